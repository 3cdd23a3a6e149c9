// What a user who may not do everything gets: the menu cut down to the
// user's permissions, and a page outside them sending the browser to the
// dashboard.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import {
  addUser, addUserWithPermissions, adminSession, drawnMenu, userSession, VIEWER_MENU,
} from './support/console.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('access');
  browser = await launchBrowser();
  const admin = await adminSession(browser);
  await addUser(admin, 'viewer', 'viewer-pw', ['viewer']);
  await addUserWithPermissions(admin, 'nobody', 'nobody-pw', []);
  await admin.context.close();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

function pathOf(page) {
  return new URL(page.url()).pathname;
}

test('a viewer sees the menu entries of the viewer group only', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const viewer = await userSession(browser, 'viewer', 'viewer-pw');
    const { page } = viewer;
    assert.equal(pathOf(page), '/');
    assert.deepEqual(await drawnMenu(page), VIEWER_MENU);
    assert.equal(await page.$('#reloadBtn'), null, 'no Reload without system_config:write');
    await viewer.context.close();
  });
});

test('a page outside the viewer\'s permissions sends the browser to the dashboard', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const viewer = await userSession(browser, 'viewer', 'viewer-pw');
    const { page } = viewer;
    for (const [target, landing] of [
      ['/network', '/network'],
      ['/system_users', '/system_users'],
      ['/peering', '/'],
      ['/upstream', '/'],
      ['/networking', '/'],
      ['/diagnostics/system', '/'],
      // Offered in the menu to firewall readers, guarded by diagnostics:read.
      ['/diagnostics/integrity', '/'],
    ]) {
      const answer = await page.goto(target);
      assert.equal(pathOf(page), landing, target);
      assert.equal(answer.status(), 200, target);
    }
    assert.equal(await page.title(), 'Dashboard - CORVATEL');
    await viewer.context.close();
  });
});

test('a user whose groups grant nothing gets Dashboard and About us only', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const nobody = await userSession(browser, 'nobody', 'nobody-pw');
    const { page } = nobody;
    assert.equal(pathOf(page), '/');
    assert.deepEqual(await drawnMenu(page), ['Dashboard', 'About us']);
    const cards = await page.$$eval('.card-header', (headers) => headers.map((h) => h.textContent.trim()));
    assert.deepEqual(cards, ['CORVATEL']);
    await page.waitForFunction(() => document.getElementById('statusCard').textContent.includes('Status not available'));
    assert.equal(await page.$$eval('#toast-container .toast', (n) => n.length), 0, 'no failing polls');
    await page.goto('/system_config');
    assert.equal(pathOf(page), '/');
    await nobody.context.close();
  });
});
