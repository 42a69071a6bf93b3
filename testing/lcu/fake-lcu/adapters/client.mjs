// The fake's client: it starts its server from the argument vector it is given and speaks JSON lines
// with it: requests {id, method, params} answered by {id, result} or {id, error}; the server's approval
// requests {id, method: "elicit", params} are passed to onElicitation and answered the same way.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { note } from "../fake_config.mjs";

export function createCuaClient({ command, env, adapter, onElicitation }) {
  let server;
  let sequence = 0;
  const waiting = new Map();
  const elicitations = new Set();
  let closed;

  const request = (method, params) =>
    new Promise((resolve, reject) => {
      if (!server || closed) {
        reject(new Error("LCU client is not connected."));
        return;
      }
      sequence += 1;
      waiting.set(sequence, { resolve, reject });
      server.stdin.write(`${JSON.stringify({ id: sequence, method, params })}\n`);
    });

  const client = {
    instructions: undefined,
    async connect() {
      note("client", process.pid, adapter, env.LCU_ALLOW_AGENT_HOST_APPROVAL ?? "-");
      server = spawn(command[0], command.slice(1), { env, stdio: ["pipe", "pipe", "inherit"] });
      server.stdin.on("error", () => {});
      server.on("exit", () => {
        for (const { reject } of waiting.values()) reject(new Error("LCU server ended."));
        waiting.clear();
      });
      createInterface({ input: server.stdout, crlfDelay: Infinity }).on("line", (line) => {
        const message = JSON.parse(line);
        if (message.method === "elicit") {
          const controller = new AbortController();
          elicitations.add(controller);
          onElicitation(message.params, controller.signal).then((answer) => {
            elicitations.delete(controller);
            if (!closed) server.stdin.write(`${JSON.stringify({ id: message.id, result: answer })}\n`);
          });
          return;
        }
        const pending = waiting.get(message.id);
        if (!pending) return;
        waiting.delete(message.id);
        if (message.error !== undefined) pending.reject(new Error(message.error));
        else pending.resolve(message.result);
      });
      const contract = await request("initialize", {});
      client.instructions = contract.instructions;
      client.tools = contract.tools;
    },
    publicTools() {
      return client.tools;
    },
    call(name, args, { sessionId, turnId, toolCallId, signal }) {
      const answer = request("call", { name, arguments: args, sessionId, turnId, toolCallId });
      // Aborting stops the wait only; the evaluation goes on until the client is closed.
      return new Promise((resolve, reject) => {
        signal.addEventListener("abort", () => reject(signal.reason), { once: true });
        answer.then(resolve, reject);
      });
    },
    turnEnded({ sessionId, turnId, event }) {
      return request("turnEnded", { sessionId, turnId, event });
    },
    async close() {
      if (closed) return closed;
      for (const controller of elicitations) controller.abort();
      closed = new Promise((resolve) => {
        if (!server || server.exitCode !== null || server.signalCode !== null) {
          resolve();
          return;
        }
        server.once("exit", () => resolve());
        server.stdin.end();
      });
      return closed;
    },
  };
  return client;
}
