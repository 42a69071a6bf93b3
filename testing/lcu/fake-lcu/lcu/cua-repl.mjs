// The fake's execution process: each input line {id, code} runs `code` as the body of an async function
// and answers {id, value} or {id, error}. It keeps running until it is killed.
import { createInterface } from "node:readline";

const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;

createInterface({ input: process.stdin, crlfDelay: Infinity }).on("line", async (line) => {
  const { id, code } = JSON.parse(line);
  try {
    const value = await new AsyncFunction(code)();
    process.stdout.write(`${JSON.stringify({ id, value })}\n`);
  } catch (error) {
    process.stdout.write(`${JSON.stringify({ id, error: error.message })}\n`);
  }
});
// Execution processes outlive the end of their input: only the provider's clean-up ends them.
setInterval(() => {}, 1 << 30);
