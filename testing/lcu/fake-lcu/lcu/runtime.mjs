// The fake's server: "js" runs its "code" (the body of an async function) in a REPL child process started
// on first use, after asking for approval when the arguments carry "approval"; "js_reset" replaces the
// REPL. The contract and behaviours come from fake-lcu.json; every start, call and turn end is noted.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { config, note } from "../fake_config.mjs";

const settings = config();
note("server", process.pid, process.ppid);

let repl;
let replSequence = 0;
const replWaiting = new Map();
let elicitSequence = 0;
const elicitWaiting = new Map();

const reply = (object) => process.stdout.write(`${JSON.stringify(object)}\n`);

function startRepl() {
  repl = spawn(process.execPath, [fileURLToPath(new URL("cua-repl.mjs", import.meta.url))], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  repl.stdin.on("error", () => {});
  note("repl", repl.pid);
  const own = repl;
  createInterface({ input: own.stdout, crlfDelay: Infinity }).on("line", (line) => {
    const message = JSON.parse(line);
    const pending = replWaiting.get(message.id);
    replWaiting.delete(message.id);
    pending?.(message);
  });
}

function evaluate(code) {
  if (!repl) startRepl();
  replSequence += 1;
  const id = replSequence;
  return new Promise((resolve) => {
    replWaiting.set(id, resolve);
    repl.stdin.write(`${JSON.stringify({ id, code })}\n`);
  });
}

function elicit(params) {
  elicitSequence += 1;
  const id = `e${elicitSequence}`;
  return new Promise((resolve) => {
    elicitWaiting.set(id, resolve);
    reply({ id, method: "elicit", params });
  });
}

async function call({ name, arguments: args, sessionId, turnId, toolCallId }) {
  note("call", toolCallId, name, sessionId, turnId);
  if (name === "js_reset") {
    repl?.kill("SIGKILL");
    repl = undefined;
    startRepl();
    return { reset: true };
  }
  const result = {};
  if (args?.approval !== undefined) {
    const params =
      typeof args.approval === "string"
        ? { mode: "form", message: args.approval, requestedSchema: { type: "object", properties: {} } }
        : args.approval;
    result.approval = (await elicit(params)).action;
  }
  if (typeof args?.code === "string") {
    const outcome = await evaluate(args.code);
    if (outcome.error !== undefined) throw new Error(outcome.error);
    result.value = outcome.value;
  }
  return result;
}

const contract = () => {
  const base = settings.contract ?? {
    instructions: "Use js to act on the desktop.",
    tools: [{ name: "js" }, { name: "js_reset" }],
  };
  // A server that changes its contract on every start, for the recovery check.
  if (settings.changingContract) return { ...base, instructions: `${base.instructions} ${process.pid}` };
  return base;
};

createInterface({ input: process.stdin, crlfDelay: Infinity })
  .on("line", (line) => {
    const message = JSON.parse(line);
    if (message.method === undefined) {
      elicitWaiting.get(message.id)?.(message.result);
      elicitWaiting.delete(message.id);
      return;
    }
    const answer = (work) =>
      Promise.resolve()
        .then(work)
        .then(
          (result) => reply({ id: message.id, result }),
          (error) => reply({ id: message.id, error: error.message }),
        );
    if (message.method === "initialize") answer(contract);
    else if (message.method === "call") answer(() => call(message.params));
    else if (message.method === "turnEnded") {
      const { sessionId, turnId, event } = message.params;
      note("turnEnded", sessionId, turnId, event);
      answer(() => {
        if (settings.failTurnEnded) throw new Error("turn end refused");
        return {};
      });
    }
  })
  .on("close", () => {
    note("server-exit", process.pid);
    process.exit(0);
  });
