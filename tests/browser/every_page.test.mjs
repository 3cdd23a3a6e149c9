// Every page an administrator can reach from the menu is a page: it opens,
// shows more than its heading, fits a phone's width without scrolling
// sideways, and the dashboard opens without an error notification. A page
// whose template was left a bare heading, whose script dies on load, or
// whose table pushes the page wider than the screen shows up here before a
// user finds it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, shownToasts } from './support/console.mjs';
import { addUplink, removeWireGuardLinks, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

// A network takes the host's public address as its upstream.
before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('every_page');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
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

// The width of a phone held upright.
const PHONE = { width: 390, height: 844 };

async function panelStatusOK(context) {
  return (await api(context, 'GET', '/api/v1/system/status')).status === 'OK';
}

async function untilStatusOK(context) {
  for (let i = 0; i < 300 && !(await panelStatusOK(context)); i++) await new Promise((r) => setTimeout(r, 100));
}

test('no page of the menu scrolls sideways on a phone', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, { viewport: PHONE });
    const { page, context } = admin;
    // Rows with long cells, as a list in use has them.
    await api(context, 'POST', '/api/v1/network', {
      name: 'headquarters_office', description: 'Main office of the company, second floor',
      address: '10.81.0.0/24', upstream: UPLINK_ADDRESS, wireguard: { enabled: true },
    });
    await untilStatusOK(context);
    await api(context, 'POST', '/api/v1/client', { name: 'reception_laptop_1', network_name: 'headquarters_office' });
    await untilStatusOK(context);

    await page.goto('/');
    // The menu's pages, and the pages of one network whose tables list its
    // clients and rules.
    const pages = [...await linkedPages(page), '/network/edit/headquarters_office',
      '/network/edit/headquarters_office/firewall'];
    const wide = [];
    for (const path of pages) {
      await page.goto(path, { waitUntil: 'load' });
      // Tables fill from the API after the load; a page that keeps an
      // event stream open never goes quiet, and is measured as it stands.
      await page.waitForLoadState('networkidle', { timeout: 5000 }).catch(() => {});
      // A table is drawn at full width first and folded by its responsive
      // layout a moment later, which on a loaded host can come after the
      // network went quiet: a page counts as wide when it stays wide.
      await page.waitForFunction((max) => document.documentElement.scrollWidth <= max, PHONE.width,
        { timeout: 5000 }).catch(() => {});
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      if (width > PHONE.width) wide.push(`${path}: ${width} px`);
    }
    assert.deepEqual(wide, [], `pages wider than ${PHONE.width} px`);
    await admin.context.close();
  });
});
