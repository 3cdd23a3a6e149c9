// The WireGuard page: the package check before the tabs, the tab chosen by
// the address and each fragment fetched once, the five tabs' read-outs of a
// real WireGuard network with a client, the settings saved and restored,
// and a client's configuration downloaded. The package check's odd answers
// are given in the browser.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, toasts } from './support/console.mjs';
import { addUplink, removeWireGuardLinks, UPLINK_ADDRESS as PUBLIC_IP } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

// A network add builds links and rules before it answers: on a busy host
// that takes longer than a request's usual time limit.
async function create(context, url, data) {
  const answer = await context.request.post(url, { data, timeout: 120000 });
  assert.equal(answer.status(), 200, await answer.text());
}

before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('wireguard');
  browser = await launchBrowser();
  const admin = await adminSession(browser);
  await create(admin.context, '/api/v1/network', {
    name: 'office', address: '10.61.0.0/24', upstream: PUBLIC_IP, b_download: '0', b_upload: '50',
    wireguard: { enabled: true },
  });
  await create(admin.context, '/api/v1/client', { name: 'laptop', network_name: 'office' });
  await create(admin.context, '/api/v1/network', { name: 'plain', address: '10.62.0.0/24', upstream: PUBLIC_IP });
  await admin.context.close();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));
}

// The tab words whose fragments the page fetched, in order.
function fragmentLog(page) {
  const fetched = [];
  page.on('request', (r) => {
    const match = new URL(r.url()).pathname.match(/^\/wireguard\/tab\/(.+)$/);
    if (match) fetched.push(match[1]);
  });
  return fetched;
}

test('the address picks the tab, and each fragment is fetched once', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const fetched = fragmentLog(page);
    await page.goto('/wireguard#online');
    await page.waitForSelector('#wgOnlineTable tbody tr');
    assert.equal(await page.getAttribute('#tab-online', 'aria-selected'), 'true');
    assert.deepEqual(fetched, ['online']);

    await page.click('#tab-overview');
    await page.waitForFunction(() => document.getElementById('wgOnlineCount')?.textContent === '0');
    await page.click('#tab-online');
    await page.click('#tab-overview');
    assert.deepEqual(fetched, ['online', 'overview']);
    assert.equal(new URL(page.url()).hash, '#overview');

    // From another page: a change of the fragment alone loads nothing.
    await page.goto('/');
    fetched.length = 0;
    await page.goto('/wireguard#unknown');
    await page.waitForSelector('#wgServiceBody table');
    assert.deepEqual(fetched, ['overview']);
    await admin.context.close();
  });
});

test('the tabs show the WireGuard network, its client, and the settings', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const puts = [];
    page.on('request', (r) => r.method() === 'PUT' && puts.push(new URL(r.url()).pathname));
    await page.goto('/wireguard');
    await page.waitForSelector('#wgSummaryBody table');
    assert.deepEqual(await tableRows(page, '#wgSummaryBody'), [['Networks', '1'], ['Total Clients', '1']]);
    assert.equal(await page.isVisible('#wgViewOnline'), false);
    await page.click('#saveBtn');

    // Only the network with WireGuard on; "0" is no limit.
    await page.click('#wgViewNetworks');
    await page.waitForSelector('#wgNetworksTable tbody tr td a');
    assert.deepEqual(await tableRows(page, '#wgNetworksTable'),
      [['office', '1', 'wg51820', '10.61.0.0/24', `${PUBLIC_IP}:51820`, '\u221e / 50M', '']]);
    assert.equal(await page.getAttribute('#wgNetworksTable tbody a.fw-bold', 'href'), '/network/edit/office#wireguard');

    await page.click('#tab-client-profiles');
    await page.waitForSelector('#wgClientsTable [data-wg-download]');
    assert.deepEqual(await tableRows(page, '#wgClientsTable'), [['laptop', 'user_1', 'office', 'Enable', 'Active', '', '']]);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#wgClientsTable [data-wg-download]')]);
    assert.equal(download.suggestedFilename(), 'laptop.conf');
    const text = await (await download.createReadStream()).toArray();
    assert.match(Buffer.concat(text).toString(), /^\[Interface\]/);

    // Settings: an empty MTU saves 0; a keep-alive out of range is refused at
    // its field; the defaults come back.
    await page.click('#tab-settings');
    await page.waitForSelector('#wg_mtu');
    assert.equal(await page.inputValue('#wg_mtu'), '1420');
    await page.fill('#wg_mtu', '');
    await page.click('#saveBtn');
    await page.waitForFunction(() => [...document.querySelectorAll('#toast-container .toast-message')]
      .some((m) => m.textContent === 'WireGuard settings saved'));
    assert.equal((await api(admin.context, 'GET', '/api/v1/wireguard/settings')).mtu, 0);
    await page.fill('#wg_keep_alive', '4000');
    await page.click('#saveBtn');
    await page.waitForSelector('#wg_keep_alive.is-invalid');
    assert.equal(await page.textContent('#wgSettingsForm .invalid-feedback'), 'Keep-alive must be from 0 to 3600 seconds');
    assert.equal((await api(admin.context, 'GET', '/api/v1/wireguard/settings')).keep_alive, 25);
    await page.click('#wgRestoreDefaults');
    await page.waitForFunction(() => document.getElementById('wg_mtu')?.value === '1420');
    assert.equal(await page.inputValue('#wg_keep_alive'), '25');
    // The Overview's Save sent nothing.
    assert.deepEqual(puts, ['/api/v1/wireguard/settings', '/api/v1/wireguard/settings', '/api/v1/wireguard/settings/default']);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('the package check decides between the install card and the tabs', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    let info = { wireguard: '', 'wireguard-dkms': '', 'wireguard-tools': '' };
    await page.route('**/api/v1/wireguard/info', (route) => route.fulfill(ok(info)));
    await page.route('**/api/v1/wireguard/status', (route) => route.fulfill(ok({
      wireguard: '1.0.20210914', wireguard_tools: '', network_count: 0, client_count: 0, online_count: 0,
    })));
    const fetched = fragmentLog(page);
    await page.goto('/wireguard');
    await page.waitForSelector('#wgNotInstalled:not(.d-none)');
    assert.match(await page.textContent('#wgNotInstalled'), /apt-get install wireguard wireguard-tools -y/);
    assert.equal(await page.isVisible('#wgTabArea'), false);
    assert.equal(await page.isVisible('#saveBtn'), true);
    await sleep(300);
    assert.deepEqual(fetched, []);

    info = { wireguard: '1.0.20210914', 'wireguard-dkms': '', 'wireguard-tools': '' };
    await page.reload();
    await page.waitForSelector('#wgServiceBody table');
    assert.deepEqual(await tableRows(page, '#wgServiceBody'),
      [['wireguard', '1.0.20210914'], ['wireguard-tools', 'Not installed']]);
    assert.equal(await page.isVisible('#wgNotInstalled'), false);
    assert.deepEqual((await toasts(page)).filter((n) => n.kind === 'toast-error'), []);
    await admin.context.close();
  });
});

test("the dashboard's WireGuard and firewall cards read the live service", async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/');
    await page.waitForSelector('#wireguardCard tr');
    await page.waitForSelector('#firewallCard tr');
    const rows = (card) => page.$$eval(`#${card} tr`, (trs) =>
      Object.fromEntries(trs.map((r) => [r.cells[0].textContent.trim(), r.cells[1].textContent.replace(/\s+/g, ' ').trim()])));
    const wireguard = await rows('wireguardCard');
    assert.equal(wireguard.Enabled, 'ON');
    assert.equal(wireguard.Networks, '1');
    assert.equal(wireguard.Clients, '1');
    const firewall = await rows('firewallCard');
    assert.match(firewall.iptables, /\d/);
    assert.equal(firewall['IPv4 Forward'], 'yes');
    await admin.context.close();
  });
});
