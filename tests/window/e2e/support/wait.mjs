// Waiting in the browser tests for something outside the page (a file the launcher writes, a
// program it starts): polls a condition until it holds, or fails the test after a while.

import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

/**
 * Resolves once `condition()` is true; fails with "timed out: {what}" after `timeout` ms, which
 * only a fault should reach: the default leaves room for a 2-core machine that also builds
 * (two installs and a launch under the sanitizers took over a minute there). When `page` is
 * given, the failure also quotes the text of the page's open dialogs, which tells a hang from
 * a step that failed.
 */
export async function waitFor(condition, what, { timeout = 180000, page } = {}) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) assert.fail(`timed out: ${what}${await openDialogs(page)}`);
    await sleep(100);
  }
}

async function openDialogs(page) {
  if (!page) return "";
  try {
    const texts = await page.getByRole("dialog").allInnerTexts();
    return texts.length === 0 ? " (no dialog open)" : ` (open: ${JSON.stringify(texts)})`;
  } catch (error) {
    return ` (the page could not be read: ${error.message})`;
  }
}
