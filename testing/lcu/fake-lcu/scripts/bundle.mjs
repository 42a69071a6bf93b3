import { config } from "../fake_config.mjs";

export const VERSION = config().version ?? "0.11.2";
