// The helper side of the runtime's outside computer-use tool: the runtime hands this module whole to
// Node.js ("--input-type=module", "--eval", the text) and speaks JSON lines with it. It loads LCU from the
// folder named by NUVEL_LCU_DIR, connects LCU's client to LCU's server, announces the contract, runs "js"
// and "js_reset" calls one at a time, turns LCU's approval requests into approval lines, and cleans up
// LCU's execution processes when a call must be interrupted or the runtime hangs up.
//
// The first argument after "--" picks the role: "nuvel-lcu" (the bridge proper, started by the runtime),
// "nuvel-lcu-provider" (the wrapper that LCU's client starts as its server process); anything else does
// nothing, so that a test can import the exported functions.
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const MAX_OUTPUT_LINE_BYTES = 2_350_000;
const MAX_INPUT_LINE_BYTES = 131_072;
const MAX_ERROR_CHARS = 2048;
const MAX_APPROVAL_CHARS = 1024;
const PS_LIMIT_MS = 1000;
const WINDOWS_TOOL_LIMIT_MS = 2000;

const OVERSIZED_RESULT = "Computer-use result exceeds the image/result limit; request a smaller capture.";
const OVERSIZED_REQUEST = "Oversized local computer-use request.";
const MISSING_TURN = "Computer use requires the active session and turn.";
const INVALID_TOOL = "Invalid local computer-use tool.";
const UNKNOWN_REQUEST = "Unknown local computer-use request.";
const CANCELLED = "Computer use cancelled.";
const INTERRUPTED = "Computer use was interrupted. Wait for a new user turn before trying again.";
const CONTRACT_CHANGED = "Computer-use runtime changed during recovery; restart the call.";
const OLD_VERSION = "Nuvel requires LCU 0.11.2 or newer for safe turn/reset cleanup.";

// An LCU execution process: "cua-repl.mjs" after a slash or backslash, then a quote, white space or the end.
const EXECUTION_NAME = /[\\/]cua-repl\.mjs(?=["\s]|$)/;
// Computer use must never drive its own approval prompt or the native dialog host.
const OWN_PROMPT_HOSTS = /nuvel|osascript|powershell|pwsh/i;

export function compatibleVersion(version) {
  if (typeof version !== "string") return false;
  const parts = /^(\d+)\.(\d+)\.(\d+)$/.exec(version);
  if (!parts) return false;
  const [major, minor, patch] = parts.slice(1).map((digits) => BigInt(digits));
  return major > 0n || minor > 11n || (minor === 11n && patch >= 2n);
}

// The processes to end for a launcher: its execution processes and all their descendants, the deepest
// first (the reverse of the order in which they were found).
export function executionProcesses(rows, launcher) {
  const included = [];
  const seen = new Set();
  for (const row of rows) {
    if (row.ppid === launcher && EXECUTION_NAME.test(row.command) && !seen.has(row.pid)) {
      seen.add(row.pid);
      included.push(row.pid);
    }
  }
  for (let grew = true; grew; ) {
    grew = false;
    for (const row of rows) {
      if (!seen.has(row.pid) && seen.has(row.ppid)) {
        seen.add(row.pid);
        included.push(row.pid);
        grew = true;
      }
    }
  }
  return included.reverse();
}

function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The text to show for an approval request, or undefined when it is to be cancelled without asking.
export function approvalMessage(params) {
  const app = params?._meta?.tool_params?.app;
  if (typeof app === "string" && OWN_PROMPT_HOSTS.test(app)) return undefined;
  if (!isPlainObject(params) || params.mode !== "form") return undefined;
  const { message, requestedSchema: schema } = params;
  if (typeof message !== "string" || message.trim() === "" || message.length > MAX_APPROVAL_CHARS) return undefined;
  if (!isPlainObject(schema) || schema.type !== "object") return undefined;
  if (!isPlainObject(schema.properties) || Object.keys(schema.properties).length !== 0) return undefined;
  if (schema.required !== undefined && !(Array.isArray(schema.required) && schema.required.length === 0)) {
    return undefined;
  }
  return message;
}

function messageOf(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}

function nonEmptyString(value) {
  return typeof value === "string" && value.length > 0;
}

// Runs the line protocol on `input` and `output` with clients made by `makeClient(options)`.
export async function serve(makeClient, input, output) {
  const approvals = new Map();
  const calls = new Map();
  const turns = new Map();
  const interruptedTurns = new Set();
  let sequence = 0;
  let closing = false;
  let closingTask;
  // Calls and turn ends run one after another; once a step fails the chain stays failed, so nothing more
  // is driven through a worker whose clean-up failed.
  let tail = Promise.resolve();
  let client;
  let contract;
  let recovery;
  let loopFailure;

  const send = (object) => {
    const text = JSON.stringify(object);
    if (Buffer.byteLength(text, "utf8") > MAX_OUTPUT_LINE_BYTES) throw new Error(OVERSIZED_RESULT);
    output.write(text + "\n");
  };

  const onElicitation = (params, signal) => {
    const message = approvalMessage(params);
    if (message === undefined || signal?.aborted || closing) return Promise.resolve({ action: "cancel" });
    sequence += 1;
    const id = `approval-${sequence}`;
    return new Promise((resolve) => {
      const onAbort = () => finish(false);
      const finish = (accept) => {
        if (approvals.get(id) !== finish) return;
        approvals.delete(id);
        signal?.removeEventListener("abort", onAbort);
        try {
          send({ type: "approval.cancel", id });
        } catch {
          // The prompt goes with the runtime's session in any case.
        }
        resolve(accept ? { action: "accept", content: {} } : { action: "cancel" });
      };
      approvals.set(id, finish);
      signal?.addEventListener("abort", onAbort, { once: true });
      send({ type: "approval", id, message });
    });
  };

  const newClient = () => makeClient({ onElicitation });
  const contractText = async (of) => JSON.stringify({ instructions: of.instructions, tools: await of.publicTools() });

  const enqueue = (step) => {
    tail = tail.then(step);
    return tail;
  };

  const lines = createInterface({ input, crlfDelay: Infinity, terminal: false });
  const stopInput = () => {
    lines.close();
    input.destroy();
  };
  const watchQueue = () => {
    tail.catch(stopInput);
  };

  const end = async (key, event) => {
    interruptedTurns.delete(key);
    const turn = turns.get(key);
    if (!turn) return;
    await client.turnEnded({ sessionId: turn.sessionId, turnId: turn.turnId, event });
    turns.delete(key);
  };

  // A running evaluation is interrupted only by closing the whole client (and with it LCU's server and
  // its execution processes) and connecting a new one.
  const stopRunning = () => {
    if (recovery) return recovery;
    for (const call of calls.values()) call.controller.abort();
    const old = client;
    for (const [key, turn] of turns) {
      interruptedTurns.add(key);
      Promise.resolve()
        .then(() => old.turnEnded({ sessionId: turn.sessionId, turnId: turn.turnId, event: "Interrupt" }))
        .catch(() => {});
    }
    turns.clear();
    const reconnecting = (async () => {
      await old.close();
      if (closing) return;
      const next = newClient();
      client = next;
      await next.connect();
      if ((await contractText(next)) !== contract) throw new Error(CONTRACT_CHANGED);
    })();
    recovery = reconnecting.finally(() => {
      if (recovery === settled) recovery = undefined;
    });
    const settled = recovery;
    return recovery;
  };

  const close = () => {
    if (closingTask) return closingTask;
    closing = true;
    const running = [...calls.values()].some((call) => call.running);
    const reconnecting = running ? stopRunning() : recovery;
    for (const call of calls.values()) call.controller.abort();
    for (const finish of [...approvals.values()]) finish(false);
    closingTask = (async () => {
      try {
        if (reconnecting) await reconnecting;
        await tail;
        for (const key of [...turns.keys()]) await end(key, "Interrupt");
      } finally {
        try {
          await client?.close();
        } catch {
          // Closing twice, or a server that is already gone.
        }
        lines.close();
      }
    })();
    return closingTask;
  };

  const runCall = async (id, record, message) => {
    try {
      if (record.controller.signal.aborted) throw new Error(CANCELLED);
      if (interruptedTurns.has(record.key)) throw new Error(INTERRUPTED);
      record.running = true;
      turns.set(record.key, { sessionId: message.sessionId, turnId: message.turnId });
      const result = await client.call(message.name, message.arguments, {
        sessionId: message.sessionId,
        turnId: message.turnId,
        toolCallId: id,
        signal: record.controller.signal,
      });
      // Out of the running set before the result goes out: the cancel that follows every finished call
      // must find nothing to interrupt.
      calls.delete(id);
      send({ type: "result", id, result });
    } catch (error) {
      calls.delete(id);
      try {
        send({ type: "result", id, error: messageOf(error).slice(0, MAX_ERROR_CHARS) });
      } catch {
        // An error text is far below the line limit.
      }
    } finally {
      calls.delete(id);
    }
  };

  const handle = (line) => {
    if (Buffer.byteLength(line, "utf8") > MAX_INPUT_LINE_BYTES) throw new Error(OVERSIZED_REQUEST);
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      throw new Error(OVERSIZED_REQUEST);
    }
    if (!isPlainObject(message)) throw new Error(UNKNOWN_REQUEST);
    const { type } = message;
    if (type === "close") return false;
    if (type === "approval") {
      const finish = approvals.get(message.id);
      if (finish) finish(message.accept === true);
      return true;
    }
    if (type === "cancel") {
      const call = calls.get(message.id);
      if (call?.running) {
        const stopping = stopRunning();
        enqueue(() => stopping).catch(stopInput);
      } else if (call) {
        call.controller.abort();
      }
      return true;
    }
    if (type !== "end" && type !== "call") throw new Error(UNKNOWN_REQUEST);
    if (!nonEmptyString(message.sessionId) || !nonEmptyString(message.turnId)) throw new Error(MISSING_TURN);
    const key = JSON.stringify([message.sessionId, message.turnId]);
    if (type === "end") {
      const running = [...calls.values()].some((call) => call.running && call.key === key);
      if (running) {
        const stopping = stopRunning();
        enqueue(async () => {
          await stopping;
          interruptedTurns.delete(key);
        });
      } else {
        for (const call of calls.values()) if (call.key === key && !call.running) call.controller.abort();
        const event = message.event === "Stop" ? "Stop" : "Interrupt";
        enqueue(() => end(key, event));
      }
      watchQueue();
      return true;
    }
    if ((message.name !== "js" && message.name !== "js_reset") || calls.has(message.id)) {
      throw new Error(INVALID_TOOL);
    }
    const id = message.id;
    const record = { controller: new AbortController(), key, running: false };
    calls.set(id, record);
    enqueue(() => runCall(id, record, message));
    watchQueue();
    return true;
  };

  const pending = lines[Symbol.asyncIterator]();
  input.once("end", () => close().catch(() => {}));
  input.once("close", () => close().catch(() => {}));
  try {
    client = newClient();
    await client.connect();
    if (!closing) {
      contract = await contractText(client);
      send({ type: "ready", ...JSON.parse(contract) });
      for (;;) {
        const next = await pending.next();
        if (next.done || closing) break;
        if (!handle(next.value)) break;
      }
    }
  } catch (error) {
    loopFailure = error;
  }
  let closeFailure;
  try {
    await close();
  } catch (error) {
    closeFailure = error;
  }
  if (loopFailure) throw loopFailure;
  if (closeFailure) throw closeFailure;
}

function execFileText(program, args, timeout) {
  return new Promise((resolve, reject) => {
    execFile(program, args, { timeout, encoding: "utf8", windowsHide: true }, (error, stdout) => {
      if (error) reject(error);
      else resolve(stdout);
    });
  });
}

function killQuietly(pid) {
  try {
    process.kill(pid, "SIGKILL");
  } catch (error) {
    if (error.code !== "ESRCH") throw error;
  }
}

async function stopExecutionWindows(server) {
  const query =
    `Get-CimInstance Win32_Process -Filter "ParentProcessId=${server.pid}" | ` +
    `Where-Object { $_.CommandLine -match '[\\\\/]cua-repl\\.mjs(["\\s]|$)' } | ` +
    "ForEach-Object { $_.ProcessId }";
  const taskkill = (pid) =>
    execFileText("taskkill.exe", ["/PID", String(pid), "/T", "/F"], WINDOWS_TOOL_LIMIT_MS).catch(() => {});
  try {
    const text = await execFileText(
      "powershell.exe",
      ["-NoProfile", "-NonInteractive", "-Command", query],
      WINDOWS_TOOL_LIMIT_MS,
    );
    const pids = text.split(/\s+/).filter((token) => /^\d+$/.test(token));
    if (pids.length === 0) await taskkill(server.pid);
    for (const pid of pids) await taskkill(pid);
  } catch (error) {
    process.stderr.write(`Nuvel LCU execution shutdown failed: ${messageOf(error)}\n`);
    await taskkill(server.pid);
  }
}

async function stopExecutionPosix(server) {
  try {
    const text = await execFileText("/bin/ps", ["-axo", "pid=,ppid=,command="], PS_LIMIT_MS);
    const rows = [];
    for (const line of text.split("\n")) {
      const fields = /^\s*(\d+)\s+(\d+)\s?(.*)$/.exec(line);
      if (fields) rows.push({ pid: Number(fields[1]), ppid: Number(fields[2]), command: fields[3] });
    }
    const pids = executionProcesses(rows, server.pid);
    // A negative id names the server's process group.
    if (pids.length === 0) killQuietly(-server.pid);
    for (const pid of pids) killQuietly(pid);
  } catch (error) {
    process.stderr.write(`Nuvel LCU execution shutdown failed: ${messageOf(error)}\n`);
    try {
      process.kill(-server.pid, "SIGKILL");
    } catch {
      // The group has gone already.
    }
  }
}

async function provider(lcuDir) {
  const windows = process.platform === "win32";
  const server = spawn(process.execPath, [path.join(lcuDir, "lcu", "runtime.mjs")], {
    stdio: ["pipe", "inherit", "inherit"],
    windowsHide: true,
    detached: !windows,
  });
  server.stdin.on("error", () => {});
  let stopped = false;
  const stop = () => {
    if (stopped || server.exitCode !== null || server.signalCode !== null) return;
    stopped = true;
    (windows ? stopExecutionWindows(server) : stopExecutionPosix(server)).catch(() => {});
  };
  process.stdin.on("end", stop);
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdin.pipe(server.stdin);
  const [outcome] = await Promise.race([once(server, "exit"), once(server, "error").then(([error]) => [error])]);
  if (outcome instanceof Error) throw outcome;
  process.stdin.destroy();
}

async function bridge() {
  const lcuDir = process.env.NUVEL_LCU_DIR;
  if (!lcuDir) throw new Error("NUVEL_LCU_DIR is not set.");
  const moduleUrl = (...parts) => pathToFileURL(path.join(lcuDir, ...parts)).href;
  const { VERSION } = await import(moduleUrl("scripts", "bundle.mjs"));
  if (!compatibleVersion(VERSION)) throw new Error(OLD_VERSION);
  const { createCuaClient } = await import(moduleUrl("adapters", "client.mjs"));
  const env = { ...process.env };
  delete env.LCU_ALLOW_AGENT_HOST_APPROVAL;
  const command = [process.execPath, ...process.execArgv, "--", "nuvel-lcu-provider", lcuDir];
  try {
    await serve(
      (options) => createCuaClient({ command, env, adapter: "nuvel", ...options }),
      process.stdin,
      process.stdout,
    );
  } finally {
    process.stdin.destroy();
  }
}

const role = process.argv[1];
if (role === "nuvel-lcu") {
  bridge().catch((error) => {
    process.stderr.write(`Nuvel LCU: ${messageOf(error)}\n`);
    process.exitCode = 1;
  });
} else if (role === "nuvel-lcu-provider") {
  provider(process.argv[2]).catch((error) => {
    process.stderr.write(`Nuvel LCU: ${messageOf(error)}\n`);
    process.exitCode = 1;
  });
}
