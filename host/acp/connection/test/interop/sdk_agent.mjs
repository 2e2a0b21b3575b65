// An agent written with the official ACP TypeScript SDK, for our client to launch:
// it advertises an auth method and session closing, creates sessions and answers a prompt with
// one session/update before the stop reason.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
let sessions = 0;

const app = acp
  .agent({ name: "interop-agent" })
  .onRequest(acp.methods.agent.initialize, ({ params }) => ({
    protocolVersion: params.protocolVersion === 1 && params.clientCapabilities?.terminal === true ? 1 : 99,
    agentCapabilities: { loadSession: false, sessionCapabilities: { close: {} } },
    authMethods: [{ id: "token", name: "Token", description: "interop" }],
    agentInfo: { name: "interop-agent", version: "1.0.0" },
  }))
  .onRequest(acp.methods.agent.session.new, () => ({ sessionId: `sdk-${++sessions}` }))
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.map((block) => (block.type === "text" ? block.text : "")).join("");
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `echo: ${text}` } },
    });
    return { stopReason: "end_turn" };
  });

const connection = app.connect(stream);
await connection.closed;
