// The OpenVPN page as an administrator uses it, on the real easy-rsa,
// openssl and openvpn: the certificate authority and the server's parts
// made from the Certificates tab, the service switched on, a setting
// changed, the networks and client profiles listed, a client certificate
// re-issued and every one of them dropped with the CA and issued again with
// a new one, a profile downloaded, and the dashboard's OpenVPN card.
// Answers this host cannot give (easy-rsa missing, a session online) are
// given in the browser.
//
// Keys are elliptic-curve and the DH parameters 1024 bits (easy-rsa reads
// them from the panel's environment), and OpenSSL's security level is
// lowered for the panel's processes alone so that they are accepted: the
// defaults would spend most of a minute here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import {
  adminSession, api, changeOnHost, HOSTILE_TEXTS, toasts, waitForStatusOk, waitForToastOfKind,
} from './support/console.mjs';
import { addUplink, sh as host, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

const PKI = '/usr/local/corvatel/openvpn/pki';
const OPENSSL_CONF = '/tmp/openssl-browser-openvpn.cnf';

let panel;
let browser;

before(async () => {
  addUplink();
  fs.writeFileSync(OPENSSL_CONF, 'openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n' +
    '[ssl_sect]\nsystem_default = system_default_sect\n[system_default_sect]\nCipherString = DEFAULT:@SECLEVEL=1\n');
  Object.assign(process.env, {
    EASYRSA_ALGO: 'ec', EASYRSA_CURVE: 'prime256v1', EASYRSA_KEY_SIZE: '1024', OPENSSL_CONF,
  });
  panel = await Panel.start('openvpn');
  browser = await launchBrowser();
});

after(async () => {
  // Switching the service off stops every server the panel started.
  if (browser && panel) {
    const { context } = await adminSession(browser);
    await api(context, 'PUT', '/api/v1/openvpn', { enabled: false }).catch(() => {});
  }
  await browser?.close();
  await panel?.stop();
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

// The re-issue after a new CA runs in the background.
async function waitForIssued(context, name) {
  for (let i = 0; i < 240; i++) {
    const clients = await api(context, 'GET', '/api/v1/openvpn/clients');
    if ((clients || []).some((c) => c.name === name && c.cert_status === 'issued')) return;
    await sleep(250);
  }
  assert.fail(`no certificate was issued again to ${name}`);
}

function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));
}

function cardRows(page, selector) {
  return page.$$eval(`${selector} tr`, (rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
}

async function openTab(page, word) {
  await page.click(`#tab-${word}`);
  await page.waitForSelector(`#pane-${word} .card`);
}

function serialOf(file) {
  return host(`openssl x509 -in ${file} -noout -serial`).trim().replace(/^serial=/, '');
}

test('the certificate authority is made from the Certificates tab and the service switched on', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    await page.goto('/openvpn');
    const tabs = await page.$$eval('#openvpnTabs .nav-link', (links) => links.map((l) => l.textContent.trim()));
    assert.deepEqual(tabs, ['Overview', 'Certificates', 'Settings', 'Networks', 'Online', 'Client Profiles']);

    // The overview sends the user to the missing parts.
    await page.waitForSelector('#ovpnOverview [data-ovpn-open="certificates"]');
    assert.deepEqual(await cardRows(page, '#ovpnOverview [data-ovpn-card="certificates"]'), [
      'CA Certificate Not found Not generated', 'Server Certificate Not found Not generated',
      'DH Parameters Not found Not generated', 'TLS Auth Key Not found Not generated']);
    assert.match(await page.textContent('#ovpnOverview [data-ovpn-card="service"]'), /easy-rsa\s*installed/);
    await page.click('#ovpnOverview [data-ovpn-open="certificates"]');
    await page.waitForSelector('#ovpnGenerateCa:visible');
    assert.equal(new URL(page.url()).hash, '#certificates');
    for (const card of ['#ovpnServerCard', '#ovpnDhCard', '#ovpnTaCard']) {
      assert.equal(await page.textContent(card), 'Generate a CA certificate first.');
    }

    await page.selectOption('#ovpnEnabled', 'true');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-error',
      'Error / Cannot enable OpenVPN: CA, Server certificate, DH parameters and TLS auth key are all required');

    // The server's refusal of a field comes back to that field.
    await page.fill('#ovpnCertForm [name="ca_common_name"]', 'Browser CA');
    await page.fill('#ovpnCertForm [name="ca_country_name"]', 'D1');
    await page.click('#ovpnGenerateCa');
    await waitForToastOfKind(page, 'toast-error', 'Error / Country must be a two-letter code');
    await page.fill('#ovpnCertForm [name="ca_country_name"]', 'DE');
    const [caRequest] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/v1/openvpn/generate_ca')),
      page.click('#ovpnGenerateCa'),
    ]);
    // Only the fields shown are sent: the server's name is not yet asked.
    assert.deepEqual(Object.keys(JSON.parse(caRequest.postData())).sort(), ['ca_common_name', 'ca_country_name', 'ca_locality',
      'ca_organization', 'ca_organizational_unit', 'ca_state_or_province_name', 'enabled']);
    await page.waitForSelector('#ovpnDownloadCa');
    assert.match(await page.textContent('#ovpnCaCard'), /Valid\s*Certificate valid/);
    assert.match(await page.textContent('[data-ovpn-info="ca"]'), /Subject: .*CN\s*=\s*Browser CA/);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ovpnDownloadCa')]);
    assert.equal(download.suggestedFilename(), 'ca.crt');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), fs.readFileSync(`${PKI}/ca.crt`, 'utf8'));
    await waitForStatusOk(context);

    await page.waitForSelector('#ovpnServerFields:not(.d-none)');
    await page.fill('#ovpnCertForm [name="server_common_name"]', 'vpn.example.com');
    await page.click('#ovpnGenerateServer');
    await page.waitForSelector('#ovpnDeleteServer');
    assert.match(host(`openssl verify -CAfile ${PKI}/ca.crt ${PKI}/issued/server.crt`), /OK/);

    await page.waitForSelector('#ovpnDhCard >> text=DH generation can take 1-5 minutes. Please wait.');
    await page.click('#ovpnGenerateDh');
    await page.waitForSelector('#ovpnDhCard >> text=DH parameters present');
    await page.click('#ovpnGenerateTa');
    await page.waitForSelector('#ovpnTaCard >> text=TLS auth key present');
    assert.match(await page.textContent('#ovpnTaCard'), /Present/);

    await page.selectOption('#ovpnEnabled', 'true');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Saved / OpenVPN configuration updated');
    const record = await api(context, 'GET', '/api/v1/openvpn/config');
    assert.equal(record.enabled, true);
    assert.equal(record.ca_key, '');

    // The overview reads the new state when shown again.
    await page.click('#tab-overview');
    await page.waitForFunction(() => /OpenVPN Enabled\s*YES/.test(
      document.querySelector('#ovpnOverview [data-ovpn-card="configuration"]')?.innerText || ''));
    assert.deepEqual(await cardRows(page, '#ovpnOverview [data-ovpn-card="certificates"]'), [
      'CA Certificate Valid Certificate valid', 'Server Certificate Valid Certificate valid',
      'DH Parameters Valid DH parameters present', 'TLS Auth Key Valid TLS auth key present']);
    assert.equal(await page.$('#ovpnOverview [data-ovpn-open="certificates"]'), null);
  });
});

test('a setting is saved, refused when the server will not take it, and restored', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    await page.goto('/openvpn#settings');
    await page.waitForSelector('#ovpnSettingsForm [name="keepalive"]');
    assert.equal(await page.inputValue('#ovpnSettingsForm [name="compress"]'), 'none');
    assert.equal(await page.inputValue('#ovpnSettingsForm [name="persist_key"]'), 'true');

    await page.selectOption('#ovpnSettingsForm [name="compress"]', 'lz4');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-error', 'Error / Invalid compression');

    await page.selectOption('#ovpnSettingsForm [name="compress"]', 'lz4-v2');
    await page.fill('#ovpnSettingsForm [name="keepalive"]', '20');
    await page.fill('#ovpnSettingsForm [name="mssfix"]', '');
    await page.selectOption('#ovpnSettingsForm [name="client_to_client"]', 'true');
    const [put] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/v1/openvpn/settings')),
      page.click('#saveBtn'),
    ]);
    const sent = JSON.parse(put.postData());
    assert.deepEqual([sent.keepalive, sent.mssfix, sent.verb, sent.client_to_client, sent.duplicate_cn], [20, 0, 3, true, false]);
    await waitForToastOfKind(page, 'toast-success', 'Saved / OpenVPN settings saved');
    const saved = await api(context, 'GET', '/api/v1/openvpn/settings');
    assert.deepEqual([saved.compress, saved.keepalive, saved.client_to_client], ['lz4-v2', 20, true]);

    await page.click('#ovpnRestoreDefaults');
    await waitForToastOfKind(page, 'toast-success', 'Defaults / Default settings restored');
    await page.waitForFunction(() => document.querySelector('#ovpnSettingsForm [name="keepalive"]')?.value === '10');
    assert.equal(await page.inputValue('#ovpnSettingsForm [name="compress"]'), 'none');
  });
});

test('networks and client profiles are listed, a certificate re-issued and a profile downloaded', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    await changeOnHost(context, '/api/v1/network', { name: 'office', address: '10.77.0.0/24', openvpn: { enabled: true } });
    await changeOnHost(context, '/api/v1/client', { network_name: 'office', name: 'laptop', username: 'alice' });
    assert.match(host('ip -br link show ovpn1194'), /^ovpn1194/);

    await page.goto('/openvpn#networks');
    await page.waitForSelector('#ovpnNetworksTable tbody tr td a');
    assert.deepEqual((await tableRows(page, '#ovpnNetworksTable'))[0].slice(0, 6),
      ['office', '1', '1194', 'udp', '10.77.0.0/24', '∞ / ∞']);
    assert.equal(await page.getAttribute('#ovpnNetworksTable tbody a.fw-bold', 'href'), '/network/edit/office#openvpn');

    await openTab(page, 'client-profiles');
    await page.waitForSelector('#ovpnClientsTable [data-ovpn-profile]');
    assert.deepEqual((await tableRows(page, '#ovpnClientsTable'))[0].slice(0, 5), ['laptop', 'alice', 'office', 'Enable', 'Issued']);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ovpnClientsTable [data-ovpn-profile]')]);
    assert.equal(download.suggestedFilename(), 'laptop.ovpn');
    const profile = fs.readFileSync(await download.path(), 'utf8');
    assert.equal(profile, (await api(context, 'GET', '/api/v1/openvpn/client_profile/laptop')).profile);
    assert.match(profile, new RegExp(`remote ${UPLINK_ADDRESS.replace(/\./g, '\\.')} 1194`));
    assert.match(profile, /<cert>[\s\S]*BEGIN CERTIFICATE[\s\S]*<\/cert>/);

    // The dashboard's card sums the service up.
    const { openvpn: version } = await api(context, 'GET', '/api/v1/openvpn/status');
    assert.ok(version);
    await page.goto('/');
    await page.waitForSelector('#openvpnCard table');
    assert.deepEqual(await cardRows(page, '#openvpnCard'), [
      `OpenVPN ${version}`, 'EasyRSA installed', 'Enabled ON',
      'Certs CA valid Srv valid DH valid TA valid', 'Networks 1', 'Clients 1', 'Online 0']);

    // The client editor re-issues the certificate; the old one is revoked.
    const oldSerial = serialOf(`${PKI}/issued/laptop.crt`);
    await page.goto('/client/edit/laptop#openvpn');
    await page.click('#ovpnRegenerateBtn');
    await waitForToastOfKind(page, 'toast-success', 'Success / OpenVPN certificate regenerated');
    assert.notEqual(serialOf(`${PKI}/issued/laptop.crt`), oldSerial);
    assert.match(fs.readFileSync(`${PKI}/index.txt`, 'utf8'), new RegExp(`^R\\t.*\\t${oldSerial}\\t.*CN=laptop`, 'm'));

    // Deleting the CA takes every client certificate with it...
    await page.goto('/openvpn#certificates');
    await page.click('#ovpnDeleteCa');
    assert.equal(await page.textContent('#confirmDeleteMessage'),
      'This will delete the CA certificate and ALL dependent certificates (server, client). Continue?');
    await page.click('#confirmDeleteBtn');
    await waitForToastOfKind(page, 'toast-success', 'Deleted / Successfully deleted');
    await page.waitForSelector('#ovpnGenerateCa:visible');
    for (const card of ['#ovpnServerCard', '#ovpnDhCard', '#ovpnTaCard']) {
      assert.equal(await page.textContent(card), 'Generate a CA certificate first.');
    }
    assert.equal(await page.inputValue('#ovpnEnabled'), 'false');
    await openTab(page, 'client-profiles');
    await page.waitForSelector('#ovpnClientsTable tbody tr td a');
    assert.equal((await tableRows(page, '#ovpnClientsTable'))[0][4], 'None');
    assert.equal(await page.isDisabled('#ovpnClientsTable span[title="No certificate"] button'), true);

    // ...and a new CA issues them again.
    await page.click('#tab-certificates');
    await page.fill('#ovpnCertForm [name="ca_common_name"]', 'Second CA');
    await page.click('#ovpnGenerateCa');
    await page.waitForSelector('#ovpnDownloadCa');
    await waitForIssued(context, 'laptop');
    // A tab already loaded is not fetched again: the page is.
    await page.goto('/openvpn#client-profiles');
    await page.reload();
    await page.waitForSelector('#ovpnClientsTable [data-ovpn-profile]');
    assert.equal((await tableRows(page, '#ovpnClientsTable'))[0][4], 'Issued');
    assert.match(host(`openssl verify -CAfile ${PKI}/ca.crt ${PKI}/issued/laptop.crt`), /OK/);
  });
});

test('a session is listed online and dropped, and a host without easy-rsa is told what to install', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    // A connected client needs a second host: its session is answered in
    // the browser. DataTables adds a cache-busting query to its address.
    const hostile = HOSTILE_TEXTS[0];
    await page.route((url) => url.pathname === '/api/v1/openvpn/online', (route) => route.fulfill(ok([{
      name: hostile, username: 'alice', virtual_ip: '10.77.0.2', real_ip: '198.51.100.9:51820', bytes_rx: 1024,
      bytes_tx: 2048, connected_since: '2026-12-15 01:02:03', network: 'office',
    }])));
    await page.goto('/openvpn#online');
    await page.waitForSelector('#ovpnOnlineTable [data-ovpn-drop]');
    assert.deepEqual((await tableRows(page, '#ovpnOnlineTable'))[0].slice(0, 8),
      [hostile, 'alice', '10.77.0.2', '198.51.100.9:51820', '1024', '2048', '2026-12-15 01:02:03', 'office']);
    assert.equal(await page.getAttribute('#ovpnOnlineTable tbody a.fw-bold', 'href'),
      `/client/edit/${encodeURIComponent(hostile)}#openvpn`);
    // The server refuses a name no client can have; the page's drop is
    // what is tested here, so the answer is the one a real client gets.
    await page.route((url) => url.pathname.startsWith('/api/v1/openvpn/online/'), (route) =>
      route.fulfill(ok('success')));
    const [drop] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'DELETE'),
      page.click('#ovpnOnlineTable [data-ovpn-drop]'),
    ]);
    assert.equal(new URL(drop.url()).pathname, `/api/v1/openvpn/online/${encodeURIComponent(hostile)}`);
    await waitForToastOfKind(page, 'toast-success', `Dropped / Connection ${hostile} has been dropped`);
    assert.ok((await toasts(page)).every((n) => !n.markup.includes('<script>')));

    // Without easy-rsa the page says how to install it and offers no Save.
    await page.route('**/api/v1/openvpn/info', (route) => route.fulfill(ok({ openvpn: '2.6.3', easy_rsa: '' })));
    await page.goto('/openvpn');
    await page.waitForSelector('#ovpnNotInstalled:not(.d-none)');
    assert.match(await page.textContent('#ovpnNotInstalled'), /OpenVPN \/ easy-rsa not installed/);
    assert.match(await page.textContent('#ovpnNotInstalled'), /apt-get update\s+apt-get install openvpn easy-rsa -y/);
    assert.equal(await page.isVisible('#saveBtn'), false);
    assert.equal(await page.isVisible('#ovpnTabArea'), false);
  });
});
