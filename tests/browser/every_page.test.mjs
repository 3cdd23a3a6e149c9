// Every page an administrator can reach from the menu is a page: it opens,
// shows more than its heading, and the dashboard opens without an error
// notification. A page whose template was left a bare heading, or whose
// script dies on load, shows up here before a user finds it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, shownToasts } from './support/console.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('every_page');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// The console's own pages the navigation bar links to: the menu, the help
// menu and the profile link. Links out of the console and the logout are
// left out.
async function linkedPages(page) {
  const hrefs = await page.$$eval('#mainNav a[href]', (links) =>
    links.filter((a) => a.target !== '_blank').map((a) => a.getAttribute('href')),
  );
  return [...new Set(hrefs.filter((href) => href.startsWith('/') && !href.startsWith('/logout')))];
}

// What the page shows under its title bar: visible elements of the content
// area other than the title bar and the footer's dialogs.
async function contentBeyondHeading(page) {
  return page.$$eval('.content-wrapper > *', (nodes) =>
    nodes.filter((n) => !n.classList.contains('page-title-bar') && !n.classList.contains('modal'))
      .filter((n) => n.getClientRects().length > 0 || n.querySelector('[id]') !== null)
      .map((n) => n.tagName + (n.id ? '#' + n.id : '')),
  );
}

test('every page of the menu opens with content beyond its heading', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const errors = [];
    page.on('pageerror', (error) => errors.push(`${page.url()}: ${error.message}`));
    await page.goto('/');
    const pages = await linkedPages(page);
    assert.ok(pages.includes('/api_docs') && pages.includes('/profile'), pages.join(' '));
    const bare = [];
    for (const path of pages) {
      const response = await page.goto(path, { waitUntil: 'load' });
      assert.equal(response.status(), 200, path);
      if ((await contentBeyondHeading(page)).length === 0) bare.push(path);
    }
    assert.deepEqual(bare, [], 'pages showing only their heading');
    assert.deepEqual(errors, []);
    await admin.context.close();
  });
});

test('the dashboard opens without an error notification', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/');
    await page.waitForLoadState('networkidle');
    assert.deepEqual((await shownToasts(page)).filter((n) => n.kind === 'toast-error'), []);
    await admin.context.close();
  });
});
