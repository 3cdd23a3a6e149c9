// Debian's Chromium headless shell (CORVATEL_CHROMIUM names another build)
// driven by playwright-core, with the flags a machine without outside
// network needs (no background connections, no component or sync traffic)
// and a fresh profile per launch. Pages record every dialog they open, so a
// test can tell that an injected script never ran; a failing test leaves a
// screenshot of each of its pages.
import { chromium } from 'playwright-core';
import path from 'node:path';

import { artifactsDir, PANEL_URL } from './panel.mjs';

const CHROMIUM = process.env.CORVATEL_CHROMIUM || '/usr/bin/chromium-headless-shell';

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

const WAIT_CEILING_MS = 90_000;

// Playwright hands Chromium a new empty --user-data-dir of its own on every
// launch; it refuses one passed in the flags. `extraFlags` come after the
// usual ones.
export async function launchBrowser(extraFlags = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...FLAGS, ...extraFlags] });
}

// Runs in every page before its own scripts: keeps every notification the
// page shows in window.shownNotifications, as {kind, title, message,
// markup}, so a test can look for one after it has faded (five seconds,
// which a loaded machine can spend between the action and the look).
// Notifications are built whole before they are put on the page.
function recordNotifications() {
  const shown = [];
  Object.defineProperty(window, 'shownNotifications', { value: shown });
  const record = (toast) => shown.push({
    kind: [...toast.classList].find((c) => c.startsWith('toast-') && c !== 'toast') || '',
    title: toast.querySelector('.toast-title')?.textContent ?? '',
    message: toast.querySelector('.toast-message')?.textContent ?? '',
    markup: toast.querySelector('.toast-message')?.innerHTML ?? '',
  });
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        if (node.classList.contains('toast')) record(node);
        else node.querySelectorAll('.toast').forEach(record);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// A browser context of its own (cookies, storage) on the panel, with one
// page. `dialogs` collects the message of every alert/confirm/prompt, which
// are dismissed at once; `pageErrors` every uncaught script error.
export async function openSession(browser, options = {}) {
  // Reduced motion turns the console's fades and sliding dialogs off: a
  // click aimed at a dialog's button while it still slides in, on a loaded
  // machine, lands beside it.
  const context = await browser.newContext({
    baseURL: PANEL_URL, viewport: { width: 1400, height: 900 }, reducedMotion: 'reduce', ...options,
  });
  await context.addInitScript(recordNotifications);
  // Every wait is for a state, so a long ceiling costs nothing when things
  // work; a loaded two-core machine can take more than the default 30 s to
  // apply a whole firewall.
  context.setDefaultTimeout(WAIT_CEILING_MS);
  return { context, ...await watchedPage(context) };
}

// A new page of `context` whose alert/confirm/prompt messages (dismissed at
// once) gather in `dialogs` and whose uncaught script errors in `pageErrors`.
export async function watchedPage(context) {
  const page = await context.newPage();
  navigateAgainAfterNetworkChange(page);
  const watched = { page, dialogs: [], pageErrors: [] };
  page.on('dialog', (dialog) => {
    watched.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => watched.pageErrors.push(String(error)));
  return watched;
}

// The browser shares the host's network with the panel it drives, so a
// test's own network add or edit changes the addresses Chromium watches, and
// Chromium then aborts the navigation in flight with ERR_NETWORK_CHANGED. An
// administrator's browser sits on another machine and never sees that; a
// page load is a GET, so it is simply asked for again.
const NETWORK_CHANGED = 'net::ERR_NETWORK_CHANGED';
const NAVIGATION_TRIES = 3;

function navigateAgainAfterNetworkChange(page) {
  for (const method of ['goto', 'reload']) {
    const navigate = page[method].bind(page);
    page[method] = async (...args) => {
      for (let tried = 1; ; tried++) {
        try {
          return await navigate(...args);
        } catch (failure) {
          if (tried === NAVIGATION_TRIES || !String(failure.message).includes(NETWORK_CHANGED)) throw failure;
        }
      }
    };
  }
}

export function artifactPath(name) {
  return path.join(artifactsDir(), name);
}

function fileName(text) {
  return text.replace(/[^A-Za-z0-9_-]+/g, '_').slice(0, 100);
}

// Runs `body`; when it throws, saves a screenshot of every open page of
// `browser` under the test's name before passing the failure on.
export async function withFailureScreenshots(browser, testName, body) {
  try {
    await body();
  } catch (failure) {
    let n = 0;
    for (const context of browser.contexts()) {
      for (const page of context.pages()) {
        await page
          .screenshot({ path: artifactPath(`FAILED-${fileName(testName)}-${n++}.png`), fullPage: true })
          .catch(() => {});
      }
    }
    throw failure;
  }
}
