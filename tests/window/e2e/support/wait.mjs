// Waiting in the browser tests for something outside the page (a file the launcher writes, a
// program it starts): polls a condition until it holds, or fails the test after a while.

import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

/**
 * Resolves once `condition()` is true (it may answer a promise, such as a question to the
 * bridge); fails with "timed out: {what}" after `timeout` ms, which
 * only a fault should reach: the default leaves room for a 2-core machine that also builds
 * (two installs and a launch under the sanitizers took over a minute there). When `page` is
 * given, the failure also quotes the text of the page's open dialogs, which tells a hang from
 * a step that failed.
 */
export async function waitFor(condition, what, { timeout = 180000, page } = {}) {
  const end = Date.now() + timeout;
  while (!(await condition())) {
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

let watches = 0;

/**
 * Watches the page for a text that is shown only for a while (a completion note the screen
 * replaces after a fixed time). A look from the test after the text appeared can come too late
 * on a loaded machine, so the page notes the moment itself: from this call on, the first DOM
 * change that shows `text` records the `attribute` of the element at `selector` (when given).
 * `seen()` waits for that moment and answers the recorded value.
 */
export async function watchForText(page, text, { selector, attribute } = {}) {
  const key = `__talvornWatch${watches++}`;
  await page.evaluate(
    ({ key, text, selector, attribute }) => {
      const look = () => {
        if (window[key] !== undefined || !document.body.textContent.includes(text)) return;
        const element = selector ? document.querySelector(selector) : null;
        window[key] = { value: element ? element.getAttribute(attribute) : null };
        observer.disconnect();
      };
      const observer = new MutationObserver(look);
      observer.observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
      look();
    },
    { key, text, selector, attribute },
  );
  return {
    async seen() {
      const noted = await page.waitForFunction((key) => window[key], key);
      return (await noted.jsonValue()).value;
    },
  };
}
