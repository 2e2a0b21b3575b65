// Drives our demo agent with the official ACP TypeScript SDK in the client role:
// initialize, session/new, a prompt (through the SDK's session helper), session/load.
// Usage: node client_drives_demo.mjs <demo agent program>. Prints "OK" and exits 0 on success.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const agentPath = process.argv[2];
const child = spawn(agentPath, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, VARO_DEMO_CHUNK_DELAY_MS: "1" } });
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
}

const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const app = acp.client({ name: "interop-client" });

await app.connectWith(stream, async (ctx) => {
  const init = await ctx.request(acp.methods.agent.initialize, {
    protocolVersion: acp.PROTOCOL_VERSION,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    clientInfo: { name: "interop-client", version: "1.0.0" },
  });
  check(init.protocolVersion === 1, "protocol version echoed");
  check(init.agentCapabilities.loadSession === true, "loadSession advertised");
  check(Array.isArray(init.authMethods) && init.authMethods.length === 0, "no auth methods");

  const session = await ctx.buildSession("/tmp").start();
  check(session.sessionId.startsWith("demo-"), "session id prefix");
  const prompt = "hello from the SDK";
  const response = await session.prompt(prompt);
  check(response.stopReason === "end_turn", "prompt ends the turn");
  let text = "";
  for (;;) {
    const message = await session.nextUpdate();
    if (message.kind === "stop") break;
    if (message.update.sessionUpdate === "agent_message_chunk") text += message.update.content.text;
  }
  check(text.startsWith(`Varo Demo Agent received: "${prompt}"\n\n`), `reply text: ${JSON.stringify(text)}`);
  session.dispose();

  const loaded = await ctx.request(acp.methods.agent.session.load, {
    sessionId: session.sessionId,
    cwd: "/tmp",
    mcpServers: [],
  });
  check(loaded && typeof loaded === "object", "load answered");

  let refused = false;
  try {
    await ctx.request(acp.methods.agent.session.setMode, { sessionId: session.sessionId, modeId: "x" });
  } catch (error) {
    refused = error.code === -32603 && error.data === "unhandled message";
  }
  check(refused, "unknown method refused with the internal error");
});

child.stdin.end();
const { code } = await exited;
check(code === 0, `demo agent exit code ${code}`);
console.log("OK");
