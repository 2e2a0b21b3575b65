// Feeds each case of a JSON file to @xterm/headless and prints the final screens as JSON:
// the active area's rows (trailing blanks trimmed), their soft-wrap flags and the cursor.
const { readFileSync } = require('node:fs');
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

async function run(c) {
  const term = new Terminal({ cols: c.cols, rows: c.rows, scrollback: 100000, allowProposedApi: true });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  for (const step of c.steps) {
    if (step.resize) term.resize(step.resize[0], step.resize[1]);
    else await new Promise((done) => term.write(Buffer.from(step.data, 'base64'), done));
  }
  const b = term.buffer.active;
  const lines = [];
  const wrapped = [];
  for (let y = 0; y < term.rows; y++) {
    const line = b.getLine(b.baseY + y);
    lines.push(line ? line.translateToString(true) : '');
    wrapped.push(line ? line.isWrapped : false);
  }
  const result = { name: c.name, lines, wrapped, cursor: [b.cursorY, Math.min(b.cursorX, term.cols - 1)] };
  term.dispose();
  return result;
}

(async () => {
  const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
  const out = [];
  for (const c of cases) out.push(await run(c));
  process.stdout.write(JSON.stringify(out));
})();
