#!/usr/bin/node
// A stand-in for the whole helper in tests of the runtime's side of the line protocol: named as the
// node-path of a test's LCU folder, it ignores the arguments it is given and acts as scripted-helper.json
// in NUVEL_LCU_DIR says:
//   "start": [entry...]           written at start
//   "exit_after_start": true      exits once they are written
//   "replies": {"<id>": [entry...]}  written when a call with that id arrives (default: a result
//                                 {"echo": arguments})
//   "ignore_close": true          neither the close line nor the end of input ends it
//   "close_output_bytes": N       on the close line, writes N bytes of output before it exits
// An entry is {"line": object} (written as JSON), {"raw": text} (written as it stands, then a line feed),
// or {"result_bytes": N, "id": id} (a result line for id of exactly N bytes, its line feed not counted).
// Every line received is appended to received.jsonl, the environment is written to env.txt and the
// process id to pid, in that folder.
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const folder = process.env.NUVEL_LCU_DIR;
const script = JSON.parse(readFileSync(`${folder}/scripted-helper.json`, "utf8"));
writeFileSync(`${folder}/pid`, String(process.pid));
writeFileSync(`${folder}/env.txt`, Object.keys(process.env).sort().map((name) => `${name}=${process.env[name]}`).join("\n"));

const write = (text) => new Promise((resolve) => process.stdout.write(text, resolve));

function render(entry) {
  if (entry.line !== undefined) return `${JSON.stringify(entry.line)}\n`;
  if (entry.raw !== undefined) return `${entry.raw}\n`;
  const head = `{"type":"result","id":${JSON.stringify(entry.id)},"result":"`;
  const tail = `"}`;
  return `${head}${"x".repeat(entry.result_bytes - head.length - tail.length)}${tail}\n`;
}

async function writeAll(entries) {
  for (const entry of entries ?? []) await write(render(entry));
}

const stay = () => setInterval(() => {}, 1 << 30);

await writeAll(script.start);
if (script.exit_after_start) process.exit(0);

createInterface({ input: process.stdin, crlfDelay: Infinity })
  .on("line", async (line) => {
    appendFileSync(`${folder}/received.jsonl`, `${line}\n`);
    const message = JSON.parse(line);
    if (message.type === "call") {
      const entries = script.replies?.[message.id] ?? [
        { line: { type: "result", id: message.id, result: { echo: message.arguments } } },
      ];
      await writeAll(entries);
    } else if (message.type === "close") {
      if (script.close_output_bytes) await write(`${"y".repeat(script.close_output_bytes)}\n`);
      if (script.ignore_close) stay();
      else process.exit(0);
    }
  })
  .on("close", () => {
    if (script.ignore_close) stay();
    else process.exit(0);
  });
