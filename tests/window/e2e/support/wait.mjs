// Waiting in the browser tests for something outside the page (a file the launcher writes, a
// program it starts): polls a condition until it holds, or fails the test after a while.

import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

/**
 * Resolves once `condition()` is true; fails with "timed out: {what}" after `timeout` ms, which
 * only a fault should reach: the default leaves room for a small machine under load.
 */
export async function waitFor(condition, what, timeout = 60000) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) assert.fail(`timed out: ${what}`);
    await sleep(100);
  }
}
