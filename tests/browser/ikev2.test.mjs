// The IKEv2 page as an administrator uses it: the tabs, the certificates
// made from the Certificates tab and checked in the API and on disk, the
// advanced settings, and the lists of networks, sessions and client
// profiles. Answers this host cannot give (strongSwan missing, a session
// online, a stored value out of range) are given in the browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, changeOnHost, HOSTILE_TEXTS, toasts, waitForToastOfKind } from './support/console.mjs';
import { addUplink, sh as host, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  addUplink();
  // 2048-bit keys keep generation quick; the service's default is 4096.
  process.env.CORVATEL_IKEV2_RSA_BITS = '2048';
  panel = await Panel.start('ikev2');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  host('ipsec stop >/dev/null 2>&1 || true');
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));
}

async function openTab(page, word) {
  await page.click(`#tab-${word}`);
  await page.waitForSelector(`#pane-${word} .card`);
}

test('the certificates are made from the Certificates tab and switch the service on', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    await page.goto('/ikev2');
    const tabs = await page.$$eval('#ikev2Tabs .nav-link', (links) => links.map((l) => l.textContent.trim()));
    assert.deepEqual(tabs, ['Overview', 'Certificates', 'Advanced Settings', 'Networks', 'Online', 'Client Profiles']);

    // The overview sends the user to the missing certificates.
    await page.waitForSelector('#ikev2Overview [data-ikev2-open="certificates"]');
    const certRows = await page.$$eval('#ikev2Overview [data-ikev2-card="certificates"] tr',
      (rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(certRows, ['ROOT Certificate Not found Certificate not found',
      'SERVER Certificate Not found Certificate not found']);
    await page.click('#ikev2Overview [data-ikev2-open="certificates"]');
    await page.waitForSelector('#ikev2GenerateRoot:visible');
    assert.equal(new URL(page.url()).hash, '#certificates');

    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-error', 'Error / The ROOT certificate is not present in the system');
    assert.equal(await page.inputValue('#ikev2CertForm [name="ca_common_name"]'), UPLINK_ADDRESS);

    await page.fill('#ikev2CertForm [name="ca_common_name"]', 'Browser CA');
    await page.fill('#ikev2CertForm [name="ca_organization"]', 'Corvatel');
    await page.click('#ikev2GenerateRoot');
    await page.waitForSelector('#ikev2DownloadCaCert');
    assert.match(await page.textContent('#ikev2RootCard'), /Valid certificate trusted, lifetimes valid/);
    assert.match(await page.textContent('[data-ikev2-info="root"]'), /CN=Browser CA, O=Corvatel, OU=Browser CA/);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ikev2DownloadCaCert')]);
    assert.equal(download.suggestedFilename(), 'CaCert.pem');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), host('cat /etc/ipsec.d/cacerts/ca-cert.pem'));

    // The server's fields come preset from the host; the domain is chosen.
    await page.waitForSelector('#ikev2ServerForm:not(.d-none)');
    assert.equal(await page.inputValue('#ikev2CertForm [name="server_ip"]'), UPLINK_ADDRESS);
    await page.fill('#ikev2CertForm [name="server_domain"]', 'vpn.example.com');
    await page.fill('#ikev2CertForm [name="server_organization"]', 'Corvatel');
    await page.click('#ikev2GenerateServer');
    await page.waitForSelector('#ikev2DeleteServer');
    assert.equal(await page.inputValue('#ikev2Enabled'), 'true');
    assert.match(host('openssl verify -CAfile /etc/ipsec.d/cacerts/ca-cert.pem /etc/ipsec.d/certs/server-cert.pem'), /OK/);

    // Save takes the switch; the overview reads the new state when shown.
    await page.selectOption('#ikev2Enabled', 'false');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Saved / IKEv2 configuration updated');
    assert.equal((await api(context, 'GET', '/api/v1/ikev2/config')).enabled, false);
    await page.click('#tab-overview');
    await page.waitForFunction(() => document.querySelector('#ikev2Overview [data-ikev2-card="configuration"]')
      ?.textContent.includes('vpn.example.com'));
    assert.match(await page.textContent('#ikev2Overview [data-ikev2-card="configuration"]'), /IKEv2 Enabled\s*NO/);

    // Deleting the root also takes the server certificate.
    await page.click('#tab-certificates');
    await page.click('#ikev2DeleteRoot');
    await page.click('#confirmDeleteBtn');
    await waitForToastOfKind(page, 'toast-success', 'Deleted / Successfully deleted');
    await page.waitForSelector('#ikev2GenerateRoot:visible');
    assert.equal(await page.textContent('#ikev2ServerCard'), 'Generate or import a ROOT certificate first.');
    const record = await api(context, 'GET', '/api/v1/ikev2/config');
    assert.deepEqual([record.ca_cert, record.server_cert, record.enabled], ['', '', false]);
  });
});

test('the advanced settings are opened by address, checked by the server and restored', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    await page.goto('/ikev2/advanced_settings');
    await page.waitForURL('**/ikev2#advanced');
    await page.waitForSelector('#ikev2AdvancedForm [name="lifetime"]');
    assert.equal(await page.inputValue('#ikev2AdvancedForm [name="lifetime"]'), '3600');

    await page.fill('#ikev2AdvancedForm [name="lifetime"]', '86401');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-error', 'Error / Incorrect value Lifetime (should be 1 to 86400)');
    await page.fill('#ikev2AdvancedForm [name="lifetime"]', '600');
    await page.selectOption('#ikev2AdvancedForm [name="charondebug_ike"]', '2');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Saved / Advanced settings saved and service restarted');
    const saved = await api(context, 'GET', '/api/v1/ikev2/advanced_settings');
    assert.deepEqual([saved.lifetime, saved.charondebug_ike, saved.esp.length > 0], [600, 2, true]);
    assert.match(host('cat /etc/ipsec.conf'), /\n\tlifetime=600s\n/);

    await page.click('#ikev2RestoreDefaults');
    await waitForToastOfKind(page, 'toast-success', 'Defaults / Default settings restored');
    await page.waitForFunction(() => document.querySelector('#ikev2AdvancedForm [name="lifetime"]')?.value === '3600');

    // A stored level out of range shows the first level, and is sent as it.
    await page.route('**/api/v1/ikev2/advanced_settings', (route) =>
      route.request().method() === 'GET' ? route.fulfill(ok({ ...saved, charondebug_dmn: 5 })) : route.fallback());
    await page.reload();
    await page.waitForSelector('#ikev2AdvancedForm [name="charondebug_dmn"]');
    assert.equal(await page.$eval('#ikev2AdvancedForm [name="charondebug_dmn"]', (s) => s.selectedOptions[0].textContent),
      '-1 (silent)');
    const [put] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/ikev2/advanced_settings')),
      page.click('#saveBtn'),
    ]);
    assert.equal(JSON.parse(put.postData()).charondebug_dmn, -1);
  });
});

test('networks, sessions and client profiles are listed with their actions', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    await api(context, 'PUT', '/api/v1/ikev2/generate_ca_rsa', { ca_common_name: 'CA', ca_organization: 'O' });
    await api(context, 'PUT', '/api/v1/ikev2/generate_server_rsa',
      { server_domain: 'vpn.example.com', server_ip: UPLINK_ADDRESS, server_common_name: 'vpn', server_organization: 'O' });
    await changeOnHost(context, '/api/v1/network', { name: 'roadwarriors', address: '10.66.0.0/24', ikev2: { enabled: true } });
    await changeOnHost(context, '/api/v1/client', { network_name: 'roadwarriors', name: 'laptop', username: 'alice' });

    await page.goto('/ikev2#networks');
    await page.waitForSelector('#ikev2NetworksTable tbody tr td a');
    assert.deepEqual((await tableRows(page, '#ikev2NetworksTable'))[0].slice(0, 4), ['roadwarriors', '1', '10.66.0.0/24', '∞ / ∞']);

    await openTab(page, 'client-profiles');
    await page.waitForSelector('#ikev2ClientsTable [data-ikev2-profile]');
    assert.deepEqual((await tableRows(page, '#ikev2ClientsTable'))[0].slice(0, 4), ['laptop', 'alice', 'roadwarriors', 'Enable']);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ikev2ClientsTable [data-ikev2-profile]')]);
    assert.equal(download.suggestedFilename(), 'laptop.sswan');
    const profile = fs.readFileSync(await download.path(), 'utf8');
    assert.match(profile, /"type": "ikev2-eap"/);
    assert.match(profile, /"id": "vpn.example.com"/);

    // No ESP here: a session is answered in the browser.
    const hostile = HOSTILE_TEXTS[0];
    // DataTables adds a cache-busting query to its address.
    await page.route((url) => url.pathname === '/api/v1/ikev2/online', (route) => route.fulfill(ok([{
      name: hostile, status: 'enable', username: 'alice', ipv4: '10.66.0.2', ipv6: '', endpoint: '198.51.100.9',
      uptime: ' 5 minutes', b_download: '0', b_upload: '10', wg_name: 'roadwarriors',
    }])));
    // The panel refuses to end a session under a name no client can have;
    // the answer is faked here so that the page's success toast, which
    // repeats the name, is the one checked for markup.
    await page.route((url) => url.pathname.startsWith('/api/v1/ikev2/online/'), (route) => route.fulfill(ok('success')));
    await openTab(page, 'online');
    await page.waitForSelector('#ikev2OnlineTable [data-ikev2-drop]');
    const row = (await tableRows(page, '#ikev2OnlineTable'))[0];
    assert.deepEqual(row.slice(0, 8), [hostile, 'Enable', 'alice', '10.66.0.2', '198.51.100.9', '5 minutes', '∞ / 10M', 'roadwarriors']);
    const [drop] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'DELETE'),
      page.click('#ikev2OnlineTable [data-ikev2-drop]'),
    ]);
    assert.equal(new URL(drop.url()).pathname, `/api/v1/ikev2/online/${encodeURIComponent(hostile)}`);
    await waitForToastOfKind(page, 'toast-success', `Dropped / Connection ${hostile} has been dropped`);
    assert.ok((await toasts(page)).every((n) => !n.markup.includes('<script>')));
  });
});

test('without strongSwan the page says how to install it and offers no Save', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    await page.route('**/api/v1/ikev2/info', (route) => route.fulfill(ok({ strongswan: '', pid_starter: '', pid_charon: '' })));
    await page.goto('/ikev2');
    await page.waitForSelector('#ikev2NotInstalled:not(.d-none)');
    assert.match(await page.textContent('#ikev2NotInstalled'), /apt-get install strongswan strongswan-pki libstrongswan-extra-plugins -y/);
    assert.equal(await page.isVisible('#saveBtn'), false);
    assert.equal(await page.isVisible('#ikev2TabArea'), false);
  });
});
