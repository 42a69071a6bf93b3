// The test's settings for this fake, read from fake-lcu.json beside package.json (the helper's environment
// is filtered, so files carry them), and the activity log that tests read: one line per event, appended.
import { appendFileSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL(".", import.meta.url));

export function config() {
  try {
    return JSON.parse(readFileSync(`${root}fake-lcu.json`, "utf8"));
  } catch {
    return {};
  }
}

export function note(...words) {
  appendFileSync(`${root}fake-lcu.log`, `${words.join(" ")}\n`);
}

export const folder = root;
