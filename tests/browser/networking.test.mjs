// The host networking page: interfaces from the host's interfaces file with
// their live state, an interface added through the form with its proposed
// name, a route added and deleted, and the countdown of a pending apply
// picked up when the page is opened.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api } from './support/console.mjs';
import { addFileInterface, sh as host } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  addFileInterface();
  panel = await Panel.start('networking');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));
}

test('interfaces are listed, a VLAN is added with its proposed name, a route comes and goes', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    await page.goto('/networking');
    await page.waitForSelector('#ifaceTable tbody tr');
    const rows = await tableRows(page, '#ifaceTable');
    const eth7 = rows.find((r) => r[0] === 'eth7');
    assert.deepEqual(eth7.slice(0, 6), ['eth7', 'eth', 'static', '10.61.0.1/24', '-', 'UP']);
    assert.equal(await page.textContent('#netOs'), 'debian');

    await page.click('#netAddIface');
    await page.selectOption('#ifaceForm [name="type"]', 'vlan');
    await page.selectOption('#ifaceForm [name="vlan_raw_device"]', 'eth7');
    assert.equal(await page.inputValue('#ifaceForm [name="name"]'), '', 'no name without parent and id');
    await page.fill('#ifaceForm [name="vlan_id"]', '42');
    assert.equal(await page.inputValue('#ifaceForm [name="name"]'), 'eth7.42');
    await page.selectOption('#ifaceForm [name="method"]', 'manual');
    await page.click('#universalModalSaveBtn');
    await page.waitForFunction(() => [...document.querySelectorAll('#ifaceTable tbody td')]
      .some((td) => td.textContent.trim() === 'eth7.42'));
    const added = await api(context, 'GET', '/api/v1/networking/iface/eth7.42');
    assert.deepEqual([added.type, added.vlan_id, added.vlan_raw_device, added.live_status], ['vlan', 42, 'eth7', 'NOT_FOUND']);

    await page.click('[data-net-tab="routes"]');
    assert.match(page.url(), /#routes$/);
    await page.click('#netAddRoute');
    await page.fill('#routeForm [name="destination"]', '10.62.0.0/16');
    await page.selectOption('#routeForm [name="device"]', 'eth7');
    await page.click('#universalModalSaveBtn');
    await page.waitForFunction(() => [...document.querySelectorAll('#routeTable tbody td')]
      .some((td) => td.textContent.trim() === '10.62.0.0/16'));
    assert.match(host('ip route show 10.62.0.0/16'), /dev eth7/);

    await page.click('[data-net-route-delete*="10.62.0.0/16"]');
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction(() => ![...document.querySelectorAll('#routeTable tbody td')]
      .some((td) => td.textContent.trim() === '10.62.0.0/16'));
    assert.equal(host('ip route show 10.62.0.0/16'), '');
  });
});

test('a pending apply found on load counts down from the server\'s remaining seconds', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    await page.route('**/api/v1/networking/rollback_status', (route) =>
      route.fulfill(ok({ active: true, confirmed: false, timeout: 45, remaining_seconds: 12 })));
    await page.goto('/networking#routes');
    await page.waitForSelector('#netRollbackBanner:not(.d-none)');
    const shown = Number(await page.textContent('#netCountdown'));
    assert.ok(shown <= 12 && shown >= 10, `counting from 12, shows ${shown}`);
    assert.equal(await page.isVisible('#netAddRoute'), true, 'the fragment chose the Routes tab');
    assert.equal(await page.isVisible('#netApply'), false);

    await page.route('**/api/v1/networking/confirm', (route) => route.fulfill(ok('confirmed')));
    await page.click('#netConfirm');
    await page.waitForSelector('#netRollbackBanner.d-none', { state: 'attached' });
  });
});
