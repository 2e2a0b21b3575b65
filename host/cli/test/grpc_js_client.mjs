// A client we did not write: @grpc/grpc-js with the repository's .proto files loaded at run time
// by @grpc/proto-loader, speaking to a running `varo-cli serve`.
//
//   node grpc_js_client.mjs config.json
//   config.json: {"proto_dir": ..., "scenario": "demo", "port": 1234,
//                 "pairing_url": "varo://pair?...", ...}
//
// Scenarios: "demo" (the whole path with the demo agent), "normal" (what needs no agent),
// "restarted" (after a restart with the earlier pairing token expired: "old_pairing_token" and
// "device_token" are those of the earlier run).
//
// Every step prints one JSON line {"step": name, "ok": bool, ...facts}; the caller checks the
// facts, so a failure names its step. A step that the rest of the path needs ends the run when
// it fails. The exit status is 0 once the last line {"step": "end"} is printed.
import crypto from 'node:crypto';
import fs from 'node:fs';
import tls from 'node:tls';

import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const CALL_PATIENCE_MS = 30000;

function emit(step, facts) {
  process.stdout.write(JSON.stringify({step, ...facts}) + '\n');
}

class StepFailed extends Error {}

// Runs one step; its facts are printed, and a thrown error ends the run when `needed`.
async function step(name, body, {needed = true} = {}) {
  try {
    const facts = await body();
    emit(name, {ok: true, ...facts});
    return facts;
  } catch (e) {
    emit(name, {ok: false, error: String(e && e.stack ? e.stack : e), code: e && e.code});
    if (needed) throw new StepFailed(name);
    return undefined;
  }
}

function sha256Hex(der) {
  return crypto.createHash('sha256').update(der).digest('hex');
}

const pairingUrl = new URL(config.pairing_url);
const pin = pairingUrl.searchParams.get('fingerprint');
const pairingToken = pairingUrl.searchParams.get('token');
const authority = pairingUrl.searchParams.get('authority') || 'varo.local';
const target = `127.0.0.1:${config.port}`;

const definition = protoLoader.loadSync(
    [
      'varo/pairing/v1/pairing.proto',
      'varo/session/v1/session.proto',
      'varo/registry/v1/registry.proto',
    ],
    {
      includeDirs: [config.proto_dir],
      keepCase: true,
      longs: String,
      enums: String,
      defaults: true,
      oneofs: true,
    });
const api = grpc.loadPackageDefinition(definition).varo;

// The server's leaf certificate as presented in a handshake. Nothing is trusted here: this
// connection only reads the certificate so that its fingerprint can be compared with the pin,
// and sends nothing.
function fetchLeaf() {
  return new Promise((resolve, reject) => {
    const socket = tls.connect(
        {
          host: '127.0.0.1',
          port: config.port,
          servername: authority,
          rejectUnauthorized: false,
          ALPNProtocols: ['h2'],
        },
        () => {
          const cert = socket.getPeerCertificate();
          socket.destroy();
          if (!cert || !cert.raw) reject(new Error('no peer certificate'));
          else resolve(cert.raw);
        });
    socket.on('error', reject);
  });
}

// Channel credentials that trust exactly the pinned certificate. The server's certificate is
// self-signed, so it is its own trust anchor: with only it as the root, the chain check accepts
// that certificate and nothing else. grpc-js would then also match the host name against the
// certificate's names; `checkServerIdentity` replaces that check with the pin comparison, so the
// fingerprint alone decides (the names the server chose for itself prove nothing about a
// self-signed certificate). Node runs it during the handshake, before the HTTP/2 session sends
// any request, so a client with the wrong pin never sends its token.
function pinnedCredentials(leafDer, expectedPin) {
  const pem = new crypto.X509Certificate(leafDer).toString();
  return grpc.credentials.createSsl(Buffer.from(pem), null, null, {
    checkServerIdentity: (_host, cert) => {
      const seen = sha256Hex(cert.raw);
      return seen === expectedPin ? undefined :
                                    new Error(`certificate pin mismatch: ${seen}`);
    },
  });
}

function clients(credentials) {
  const options = {
    'grpc.ssl_target_name_override': authority,
    'grpc.default_authority': authority,
  };
  return {
    pairing: new api.pairing.v1.PairingService(target, credentials, options),
    devices: new api.pairing.v1.DeviceService(target, credentials, options),
    sessions: new api.session.v1.SessionService(target, credentials, options),
    registry: new api.registry.v1.RegistryService(target, credentials, options),
    close() {
      for (const c of [this.pairing, this.devices, this.sessions, this.registry]) c.close();
    },
  };
}

function metadata(token) {
  const md = new grpc.Metadata();
  if (token !== undefined) md.set('authorization', `Bearer ${token}`);
  return md;
}

function deadline() {
  return {deadline: Date.now() + CALL_PATIENCE_MS};
}

// A unary call: its reply, or a rejection carrying the gRPC status code.
function call(client, method, request, token) {
  return new Promise((resolve, reject) => {
    client[method](request, metadata(token), deadline(), (err, reply) => {
      if (err) reject(err);
      else resolve(reply);
    });
  });
}

// The status code of a call that must fail; a success is an error of the step.
async function refusal(client, method, request, token) {
  try {
    await call(client, method, request, token);
  } catch (e) {
    return {code: e.code, details: e.details};
  }
  throw new Error(`${method} succeeded`);
}

// Waits until `test` holds for the collected items, or gives up.
function waitFor(what, test, patienceMs = CALL_PATIENCE_MS) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (test()) return resolve();
      if (Date.now() - started > patienceMs) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 5);
    };
    poll();
  });
}

// The session-list stream, collecting every event; resolves once the server has answered with
// its headers, which it sends only after the subscription is in place.
function subscribeSessionList(c, token) {
  const events = [];
  const stream = c.sessions.SubscribeSessionList({}, metadata(token));
  stream.on('data', (e) => {
    const session = e[e.event];
    events.push({kind: e.event, id: e.event === 'session_removed' ? session.session_id : session.id});
  });
  stream.on('error', () => {});
  return new Promise((resolve, reject) => {
    stream.on('metadata', () => resolve({stream, events}));
    stream.on('error', reject);
  });
}

function textOf(block) {
  return block && block.content === 'text' ? block.text.text : '';
}

async function promptTurn(c, token, sessionId, text) {
  const stream = c.sessions.SendPrompt(
      {session_id: sessionId, prompt: [{text: {text}}]}, metadata(token), deadline());
  const kinds = [];
  let reply = '';
  let stopReason;
  await new Promise((resolve, reject) => {
    stream.on('data', (e) => {
      kinds.push(e.event);
      if (e.event === 'agent_message_chunk') reply += textOf(e.agent_message_chunk.content);
      if (e.event === 'prompt_done') stopReason = e.prompt_done.stop_reason;
    });
    stream.on('error', reject);
    stream.on('end', resolve);
  });
  return {reply, last: kinds[kinds.length - 1], stop_reason: stopReason, kinds};
}

// Creates a terminal session on the "shell" preset, types a line into it and waits for both the
// terminal's echo of the typed text and the shell's answer, then kills it.
async function terminalPath(c, token, listEvents) {
  const created = await step('create_terminal', async () => {
    const presets = await call(c.registry, 'ListTerminalPresets', {}, token);
    if (!presets.presets.some((p) => p.id === 'shell')) throw new Error('no "shell" preset');
    const reply = await call(c.sessions, 'CreateTerminalSession', {preset_id: 'shell'}, token);
    return {id: reply.session.id, kind: reply.session.kind};
  });

  const attach = c.sessions.AttachTerminal(metadata(token));
  let output = '';
  let exited = false;
  attach.on('data', (e) => {
    if (e.event === 'snapshot') output += e.snapshot.data.toString('latin1');
    if (e.event === 'delta') output += e.delta.toString('latin1');
    if (e.event === 'exit') exited = true;
  });
  attach.on('error', () => {});
  attach.write({attach: {session_id: created.id, cols: 80, rows: 24}});

  // The shell computes the number, so seeing it proves the line ran, not only that it echoed.
  const typed = 'echo varo-$((6*7))';
  await step('attach_terminal', async () => {
    attach.write({input: Buffer.from(typed + '\n')});
    await waitFor('the typed line and its result', () =>
      output.includes(typed) && output.includes('varo-42'));
    return {echoed: output.includes(typed), ran: output.includes('varo-42')};
  });

  await step('kill_terminal', async () => {
    await call(c.sessions, 'KillTerminal', {session_id: created.id}, token);
    await waitFor('the exit event', () => exited);
    // The exit does not end the view (it stays open to show the ended terminal); the client
    // leaves it.
    attach.end();
    attach.cancel();
    await waitFor('the terminal session updated with its exit', () =>
      listEvents.some((e) => e.kind === 'session_updated' && e.id === created.id));
    const listed = await call(c.sessions, 'ListSessions', {}, token);
    const row = listed.sessions.find((s) => s.id === created.id);
    return {exited, listed_with_exit: !!(row && row.terminal_exit)};
  });
  return created.id;
}

async function deleteSession(c, token, id, listEvents, name) {
  await step(name, async () => {
    await call(c.sessions, 'DeleteSession', {session_id: id}, token);
    await waitFor('session_removed', () =>
      listEvents.some((e) => e.kind === 'session_removed' && e.id === id));
    const listed = await call(c.sessions, 'ListSessions', {}, token);
    return {still_listed: listed.sessions.some((s) => s.id === id)};
  });
}

// The refusals every mode shares: no token and a forged one, on a guarded call.
async function tokenRefusals(c) {
  await step('refuse_no_token', () => refusal(c.sessions, 'ListSessions', {}, undefined),
             {needed: false});
  const forged = crypto.randomBytes(32).toString('hex');
  await step('refuse_forged_token', () => refusal(c.sessions, 'ListSessions', {}, forged),
             {needed: false});
}

// A client pinned to another fingerprint: the comparison before trusting fails, and a channel
// built anyway fails its handshake, so the probe device's token never reaches the server (its
// device entry stays never-seen).
async function wrongPin(c, token, leaf) {
  await step('refuse_wrong_pin', async () => {
    const probeName = `pin-probe-${crypto.randomBytes(4).toString('hex')}`;
    const probe = await call(c.pairing, 'Pair',
                             {pairing_token: pairingToken, device_name: probeName});
    const last = pin[pin.length - 1] === '0' ? '1' : '0';
    const otherPin = pin.slice(0, -1) + last;
    const precheckRefused = sha256Hex(await fetchLeaf()) !== otherPin;
    const wrong = clients(pinnedCredentials(leaf, otherPin));
    let code;
    try {
      await call(wrong.sessions, 'ListSessions', {}, probe.device_token);
    } catch (e) {
      code = e.code;
    } finally {
      wrong.close();
    }
    const devices = await call(c.devices, 'ListDevices', {}, token);
    const entry = devices.devices.find((d) => d.device_name === probeName);
    return {
      precheck_refused: precheckRefused,
      code,
      probe_listed: !!entry,
      probe_token_seen: !!entry && entry.last_seen_at !== '0',
    };
  }, {needed: false});
}

async function pinAndConnect() {
  let leaf;
  await step('pin', async () => {
    leaf = await fetchLeaf();
    const seen = sha256Hex(leaf);
    if (seen !== pin) throw new Error(`fingerprint ${seen} differs from the pin ${pin}`);
    return {fingerprint: seen};
  });
  return {leaf, c: clients(pinnedCredentials(leaf, pin))};
}

async function pair(c, name) {
  const paired = await step('pair', async () => {
    const reply = await call(c.pairing, 'Pair', {pairing_token: pairingToken, device_name: name});
    return {device_token: reply.device_token};
  });
  return paired.device_token;
}

async function registryAgents(c, token) {
  return step('registry', async () => {
    const listed = await call(c.registry, 'List', {}, token);
    return {agents: listed.agents.map((a) => a.id)};
  });
}

// The start both modes share: pin, the token refusals, pairing and the two lists.
async function pairedAndListed() {
  const {leaf, c} = await pinAndConnect();
  await tokenRefusals(c);
  const token = await pair(c, 'grpc-js');
  await step('list_sessions', async () => {
    const listed = await call(c.sessions, 'ListSessions', {}, token);
    return {count: listed.sessions.length};
  });
  await registryAgents(c, token);
  return {leaf, c, token};
}

async function demo() {
  const {leaf, c, token} = await pairedAndListed();
  const {stream, events} = await subscribeSessionList(c, token);

  const created = await step('create_session', async () => {
    const reply =
        await call(c.sessions, 'CreateSession', {agent_id: 'varo-demo-agent'}, token);
    return {id: reply.session.id, agent_id: reply.session.agent_id, kind: reply.session.kind};
  });
  const prompt = 'hello from grpc-js';
  await step('send_prompt', () => promptTurn(c, token, created.id, prompt));
  await step('open_session', async () => {
    const opened = await call(c.sessions, 'OpenSession', {session_id: created.id}, token);
    return {
      messages: opened.messages.map((m) => ({
        role: m.role,
        text: m.parts.filter((p) => p.part === 'content').map((p) => textOf(p.content)).join(''),
      })),
    };
  });
  await waitFor('the session updated by its turn', () =>
    events.some((e) => e.kind === 'session_updated' && e.id === created.id));

  const terminalId = await terminalPath(c, token, events);
  await deleteSession(c, token, terminalId, events, 'delete_terminal_session');
  await deleteSession(c, token, created.id, events, 'delete_session');
  stream.cancel();
  emit('session_list_events', {ok: true, events});

  await wrongPin(c, token, leaf);
  c.close();
  return {device_token: token};
}

async function normal() {
  const {leaf, c, token} = await pairedAndListed();
  await step('refuse_demo_agent',
             () => refusal(c.sessions, 'CreateSession', {agent_id: 'varo-demo-agent'}, token),
             {needed: false});
  const {stream, events} = await subscribeSessionList(c, token);
  const terminalId = await terminalPath(c, token, events);
  await deleteSession(c, token, terminalId, events, 'delete_terminal_session');
  stream.cancel();
  emit('session_list_events', {ok: true, events});
  await wrongPin(c, token, leaf);
  c.close();
}

async function restarted() {
  const {c} = await pinAndConnect();
  await step('refuse_expired_pairing_token',
             () => refusal(c.pairing, 'Pair',
                           {pairing_token: config.old_pairing_token, device_name: 'late'}),
             {needed: false});
  await step('earlier_device_token', async () => {
    const listed = await call(c.sessions, 'ListSessions', {}, config.device_token);
    return {count: listed.sessions.length};
  }, {needed: false});
  await pair(c, 'after-restart');
  c.close();
}

// Streams left open by a failed step would keep the process alive: leave explicitly.
const scenarios = {demo, normal, restarted};
let status = 0;
try {
  await scenarios[config.scenario]();
  emit('end', {ok: true});
} catch (e) {
  if (!(e instanceof StepFailed)) emit('crash', {ok: false, error: String(e && e.stack)});
  status = 1;
}
process.stdout.write('', () => process.exit(status));
