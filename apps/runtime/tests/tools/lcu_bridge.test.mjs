// The bridge script's own rules, run by Node.js's test runner: its exported checks as tables, and its line
// protocol on in-memory streams with a scripted LCU client, so each case shows exactly which lines go out
// and what LCU is told.
import assert from "node:assert/strict";
import { PassThrough } from "node:stream";
import { createInterface } from "node:readline";
import { test } from "node:test";

import { approvalMessage, compatibleVersion, executionProcesses, serve } from "../../src/agent/tools/computer_use/lcu_bridge.mjs";

test("versions from 0.11.2 on are accepted, anything else refused", () => {
  const cases = [
    ["0.11.2", true],
    ["0.12.0", true],
    ["1.0.0", true],
    ["0.11.10", true],
    ["0.11.1", false],
    ["0.9.9", false],
    ["0.11.2-beta", false],
    ["0.11.2 ", false],
    ["v0.11.2", false],
    ["0.11", false],
    [undefined, false],
    [12, false],
  ];
  for (const [version, accepted] of cases) assert.equal(compatibleVersion(version), accepted, String(version));
});

test("execution processes are the launcher's REPLs with their descendants, deepest first", () => {
  const rows = [
    { pid: 10, ppid: 1, command: "node lcu/runtime.mjs" },
    { pid: 11, ppid: 10, command: "/usr/bin/node /opt/lcu/cua-repl.mjs" },
    { pid: 12, ppid: 11, command: "/bin/sh -c sleep 100" },
    { pid: 13, ppid: 12, command: "sleep 100" },
    { pid: 14, ppid: 10, command: 'node "C:\\lcu\\cua-repl.mjs" --flag' },
    { pid: 15, ppid: 10, command: "node /opt/lcu/cua-repl.mjs.bak" },
    { pid: 16, ppid: 10, command: "node cua-repl.mjs" },
    { pid: 17, ppid: 99, command: "node /opt/lcu/cua-repl.mjs" },
  ];
  assert.deepEqual(executionProcesses(rows, 10), [13, 12, 14, 11]);
  assert.deepEqual(executionProcesses(rows, 42), []);
});

test("only plain confirmation forms become approval prompts", () => {
  const form = (changes = {}) => ({
    mode: "form",
    message: "Allow it?",
    requestedSchema: { type: "object", properties: {} },
    ...changes,
  });
  const cases = [
    ["a plain form", form(), "Allow it?"],
    ["an empty required list", form({ requestedSchema: { type: "object", properties: {}, required: [] } }), "Allow it?"],
    ["1024 characters", form({ message: "m".repeat(1024) }), "m".repeat(1024)],
    ["spaces kept", form({ message: " Allow? " }), " Allow? "],
    ["1025 characters", form({ message: "m".repeat(1025) }), undefined],
    ["a blank message", form({ message: " \n\t" }), undefined],
    ["a field asked for", form({ requestedSchema: { type: "object", properties: { name: { type: "string" } } } }), undefined],
    ["a required field", form({ requestedSchema: { type: "object", properties: {}, required: ["name"] } }), undefined],
    ["another mode", form({ mode: "url" }), undefined],
    ["no schema", form({ requestedSchema: undefined }), undefined],
    ["its own prompt", form({ _meta: { tool_params: { app: "Nuvel Desktop" } } }), undefined],
    ["the script host", form({ _meta: { tool_params: { app: "C:\\Windows\\PowerShell.exe" } } }), undefined],
    ["pwsh", form({ _meta: { tool_params: { app: "PWSH" } } }), undefined],
    ["the dialog host", form({ _meta: { tool_params: { app: "osascript" } } }), undefined],
    ["another app", form({ _meta: { tool_params: { app: "Editor" } } }), "Allow it?"],
  ];
  for (const [name, params, expected] of cases) assert.equal(approvalMessage(params), expected, name);
});

// A scripted LCU: each client it makes records what it is told; `behave.call` answers the calls.
function fakeLcu(behave = {}) {
  const state = { clients: [], turnEnded: [], calls: [], options: [] };
  const make = (options) => {
    const index = state.clients.length;
    const client = {
      instructions: "Use js.",
      closed: false,
      async connect() {
        if (behave.connect) await behave.connect(index);
      },
      publicTools() {
        return behave.tools ? behave.tools(index) : [{ name: "js" }];
      },
      call(name, args, context) {
        state.calls.push({ name, args, context, client: index });
        return behave.call ? behave.call(name, args, context, options, index) : Promise.resolve({ echo: args });
      },
      async turnEnded(turn) {
        state.turnEnded.push({ ...turn, client: index });
        if (behave.turnEnded) await behave.turnEnded(turn);
      },
      async close() {
        client.closed = true;
      },
    };
    state.clients.push(client);
    state.options.push(options);
    return client;
  };
  return { make, state };
}

function start(lcu) {
  const input = new PassThrough();
  const output = new PassThrough();
  const lines = [];
  const waiters = [];
  createInterface({ input: output }).on("line", (line) => {
    const value = JSON.parse(line);
    if (waiters.length) waiters.shift()(value);
    else lines.push(value);
  });
  const served = serve(lcu.make, input, output);
  served.catch(() => {});
  return {
    served,
    send: (object) => input.write(`${typeof object === "string" ? object : JSON.stringify(object)}\n`),
    hangUp: () => input.end(),
    next: () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiters.push(resolve))),
    pending: () => lines,
  };
}

const call = (id, args = {}, turnId = "t1", name = "js") => ({ type: "call", id, name, arguments: args, sessionId: "s1", turnId });
const never = (signal) =>
  new Promise((_, reject) => signal.addEventListener("abort", () => reject(new Error("aborted by LCU")), { once: true }));
const tick = () => new Promise((resolve) => setTimeout(resolve, 20));

test("the ready line carries the contract, and finished calls ignore their cancel", async () => {
  const lcu = fakeLcu();
  const bridge = start(lcu);
  assert.deepEqual(await bridge.next(), { type: "ready", instructions: "Use js.", tools: [{ name: "js" }] });
  bridge.send(call("c1", { code: 1 }));
  assert.deepEqual(await bridge.next(), { type: "result", id: "c1", result: { echo: { code: 1 } } });
  bridge.send({ type: "cancel", id: "c1" });
  bridge.send(call("c2", {}, "t1", "js_reset"));
  assert.deepEqual(await bridge.next(), { type: "result", id: "c2", result: { echo: {} } });
  assert.equal(lcu.state.clients.length, 1, "the cancel after a finished call does not reconnect");
  assert.deepEqual(lcu.state.calls[0].context.toolCallId, "c1");
  bridge.send({ type: "close" });
  await bridge.served;
  assert.deepEqual(lcu.state.turnEnded, [{ sessionId: "s1", turnId: "t1", event: "Interrupt", client: 0 }]);
  assert.equal(lcu.state.clients[0].closed, true);
});

test("a cancelled queued call fails when its turn comes, and end events other than Stop interrupt", async () => {
  let release;
  const lcu = fakeLcu({
    call: (name, args) => (args.wait ? new Promise((resolve) => (release = resolve)) : Promise.resolve(args)),
  });
  const bridge = start(lcu);
  await bridge.next();
  bridge.send(call("first", { wait: true }));
  bridge.send(call("queued", {}));
  await tick();
  bridge.send({ type: "cancel", id: "queued" });
  await tick();
  release({ done: true });
  assert.deepEqual(await bridge.next(), { type: "result", id: "first", result: { done: true } });
  assert.deepEqual(await bridge.next(), { type: "result", id: "queued", error: "Computer use cancelled." });
  bridge.send({ type: "end", sessionId: "s1", turnId: "t1", event: "stop" });
  bridge.send(call("other", {}, "t2"));
  await bridge.next();
  bridge.send({ type: "end", sessionId: "s1", turnId: "t2", event: "Stop" });
  bridge.send({ type: "close" });
  await bridge.served;
  assert.deepEqual(
    lcu.state.turnEnded.map(({ turnId, event }) => `${turnId} ${event}`),
    ["t1 Interrupt", "t2 Stop"],
  );
});

test("cancelling a running call reconnects, and its turn is refused until it ends", async () => {
  const lcu = fakeLcu({ call: (name, args, context) => (args.hang ? never(context.signal) : Promise.resolve(args)) });
  const bridge = start(lcu);
  await bridge.next();
  bridge.send(call("long", { hang: true }));
  await tick();
  bridge.send({ type: "cancel", id: "long" });
  assert.deepEqual(await bridge.next(), { type: "result", id: "long", error: "aborted by LCU" });
  bridge.send(call("again", {}));
  assert.deepEqual(await bridge.next(), {
    type: "result",
    id: "again",
    error: "Computer use was interrupted. Wait for a new user turn before trying again.",
  });
  assert.equal(lcu.state.clients.length, 2);
  assert.equal(lcu.state.clients[0].closed, true);
  assert.deepEqual(lcu.state.turnEnded, [{ sessionId: "s1", turnId: "t1", event: "Interrupt", client: 0 }]);
  bridge.send({ type: "end", sessionId: "s1", turnId: "t1", event: "Stop" });
  bridge.send(call("later", { n: 2 }));
  assert.deepEqual(await bridge.next(), { type: "result", id: "later", result: { n: 2 } });
  assert.equal(lcu.state.calls.at(-1).client, 1, "the call ran on the new client");
  bridge.send({ type: "close" });
  await bridge.served;
});

test("a contract that changes during recovery ends the bridge", async () => {
  const lcu = fakeLcu({
    tools: (index) => [{ name: `js-${index}` }],
    call: (name, args, context) => never(context.signal),
  });
  const bridge = start(lcu);
  await bridge.next();
  bridge.send(call("long"));
  await tick();
  bridge.send({ type: "cancel", id: "long" });
  await assert.rejects(bridge.served, { message: "Computer-use runtime changed during recovery; restart the call." });
});

test("approvals become approval lines, each followed by its approval.cancel", async () => {
  const answers = [];
  const lcu = fakeLcu({
    call: async (name, args, context, options) => {
      const answer = await options.onElicitation(args.params, context.signal);
      answers.push(answer);
      return answer;
    },
  });
  const bridge = start(lcu);
  await bridge.next();
  const form = { mode: "form", message: "Allow?", requestedSchema: { type: "object", properties: {} } };
  bridge.send(call("yes", { params: form }));
  assert.deepEqual(await bridge.next(), { type: "approval", id: "approval-1", message: "Allow?" });
  bridge.send({ type: "approval", id: "approval-1", accept: true });
  assert.deepEqual(await bridge.next(), { type: "approval.cancel", id: "approval-1" });
  assert.deepEqual(await bridge.next(), { type: "result", id: "yes", result: { action: "accept", content: {} } });
  bridge.send(call("truthy", { params: form }));
  assert.deepEqual(await bridge.next(), { type: "approval", id: "approval-2", message: "Allow?" });
  bridge.send({ type: "approval", id: "approval-2", accept: "true" });
  assert.deepEqual(await bridge.next(), { type: "approval.cancel", id: "approval-2" });
  assert.deepEqual(await bridge.next(), { type: "result", id: "truthy", result: { action: "cancel" } });
  bridge.send(call("long-message", { params: { ...form, message: "m".repeat(1025) } }));
  assert.deepEqual(await bridge.next(), { type: "result", id: "long-message", result: { action: "cancel" } });
  bridge.send({ type: "close" });
  await bridge.served;
});

test("an oversized result and a long failure become error results", async () => {
  const lcu = fakeLcu({
    call: (name, args) => (args.big ? Promise.resolve("x".repeat(2_350_001)) : Promise.reject(new Error("é".repeat(3000)))),
  });
  const bridge = start(lcu);
  await bridge.next();
  bridge.send(call("big", { big: true }));
  assert.deepEqual(await bridge.next(), {
    type: "result",
    id: "big",
    error: "Computer-use result exceeds the image/result limit; request a smaller capture.",
  });
  bridge.send(call("fails", {}));
  assert.deepEqual(await bridge.next(), { type: "result", id: "fails", error: "é".repeat(2048) });
  bridge.send({ type: "close" });
  await bridge.served;
});

test("faulty requests end the bridge with their texts", async () => {
  const cases = [
    ["a line past the bound", JSON.stringify({ ...call("c"), arguments: "x".repeat(131_072) }), "Oversized local computer-use request."],
    ["not JSON", "{", "Oversized local computer-use request."],
    ["no turn", { type: "call", id: "c", name: "js", sessionId: "s1" }, "Computer use requires the active session and turn."],
    ["an empty session", { ...call("c"), sessionId: "" }, "Computer use requires the active session and turn."],
    ["another tool", call("c", {}, "t1", "shell"), "Invalid local computer-use tool."],
    ["an unknown kind", { type: "hello" }, "Unknown local computer-use request."],
  ];
  for (const [name, line, message] of cases) {
    const bridge = start(fakeLcu());
    await bridge.next();
    bridge.send(line);
    await assert.rejects(bridge.served, { message }, name);
  }
  const lcu = fakeLcu({ call: (name, args, context) => never(context.signal) });
  const bridge = start(lcu);
  await bridge.next();
  bridge.send(call("same"));
  bridge.send(call("same"));
  await assert.rejects(bridge.served, { message: "Invalid local computer-use tool." }, "a repeated call id");
  assert.equal(lcu.state.clients.at(-1).closed, true);
});

test("the end of input while LCU is still connecting closes without a ready line", async () => {
  let connected;
  const lcu = fakeLcu({ connect: () => new Promise((resolve) => (connected = resolve)) });
  const bridge = start(lcu);
  await tick();
  bridge.send(call("c"));
  bridge.hangUp();
  await tick();
  connected();
  await bridge.served;
  assert.deepEqual(bridge.pending(), [], "no ready line and no result");
  assert.equal(lcu.state.calls.length, 0);
});
