// One-time links as an operator and a client meet them: a link made in the
// client editor and opened in a browser without a session, showing the
// WireGuard profile with its QR code and the IKEv2 and OpenVPN parts of a
// network that has those on, then the "Link Expired" page on the second
// visit; an operator fragment holding script that shows but never runs; and
// the administration page that edits the settings and a section and deletes
// a link; every control of the page seen when focused, in every design, and
// its Copy button working over plain HTTP by the host's address.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { launchBrowser, openSession, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, changeOnHost, heard, waitForToastOfKind } from './support/console.mjs';
import { addUplink, removeUplink, removeWireGuardLinks, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel, PANEL_PORT } from './support/panel.mjs';
import { DESKTOP, focusDrawing, focusFault, PHONE, tabTo } from './support/sight.mjs';

let panel;
let browser;
let admin;

async function waitForStatusOk(context) {
  for (let i = 0; i < 1200; i++) {
    const status = await api(context, 'GET', '/api/v1/system/status');
    if (status.status === 'OK') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the panel did not return to OK');
}

const linkOf = async (client) => api(admin.context, 'POST', `/api/v1/client/${client}/otl`, {});

before(async () => {
  addUplink();
  removeWireGuardLinks();
  // 2048-bit keys keep the certificates quick; the service's default is 4096.
  process.env.CORVATEL_IKEV2_RSA_BITS = '2048';
  panel = await Panel.start('otl');
  browser = await launchBrowser();
  admin = await adminSession(browser);
  await api(admin.context, 'PUT', '/api/v1/ikev2/generate_ca_rsa', { ca_common_name: 'CA', ca_organization: 'O' });
  await api(admin.context, 'PUT', '/api/v1/ikev2/generate_server_rsa',
    { server_domain: 'vpn.example.com', server_ip: UPLINK_ADDRESS, server_common_name: 'vpn', server_organization: 'O' });
  await changeOnHost(admin.context, '/api/v1/network',
    { name: 'office', address: '10.77.0.0/24', wireguard: { enabled: true }, ikev2: { enabled: true } });
  await waitForStatusOk(admin.context);
  await changeOnHost(admin.context, '/api/v1/client', { network_name: 'office', name: 'alice', username: 'alice' });
  await waitForStatusOk(admin.context);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
  removeUplink();
});

test('a link made in the client editor opens once without a login', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = admin;
    await page.goto('/client/edit/alice');
    await page.click('#otlCreateBtn');
    await page.waitForSelector('#otlCard input');
    const address = await page.inputValue('#otlCard input');
    assert.match(address, /\/otl\/[0-9a-f]{80}$/);

    const stranger = await openSession(browser);
    await stranger.page.goto(address);
    await stranger.page.waitForSelector('#otlWireGuard');
    assert.match(await stranger.page.textContent('#otlWireGuard pre'), /\[Interface\][\s\S]*PrivateKey[\s\S]*\[Peer\]/);
    assert.ok(await stranger.page.$eval('#otlWireGuard img.otl-qr', (img) => img.complete && img.naturalWidth > 0),
      'the QR code is drawn');
    const [download] = await Promise.all([
      stranger.page.waitForEvent('download'),
      stranger.page.click('#otlWireGuard .otl-download'),
    ]);
    assert.equal(download.suggestedFilename(), 'wg0.conf');
    assert.match(fs.readFileSync(await download.path(), 'utf8'), /^\[Interface\]/);

    // The network has IKEv2 on: its credentials, certificate and profile.
    assert.match(await stranger.page.textContent('#otlIKEv2'), /Server\s*vpn\.example\.com\s*Username\s*alice/);
    const [profile] = await Promise.all([
      stranger.page.waitForEvent('download'),
      stranger.page.click('#otlIKEv2 .otl-download >> text=Dowload Profile'),
    ]);
    assert.equal(profile.suggestedFilename(), 'vpn.example.com.sswan');
    assert.match(fs.readFileSync(await profile.path(), 'utf8'), /"type": "ikev2-eap"/);
    assert.equal(await stranger.page.$('#otlOpenVPN'), null, 'OpenVPN is off in this network');
    assert.deepEqual(stranger.pageErrors, []);

    await stranger.page.reload();
    await stranger.page.waitForSelector('text=Link Expired');
    assert.equal(await stranger.page.$('#otlWireGuard'), null);
    await stranger.context.close();
  });
});

test('an operator fragment holding script is shown but never runs', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    await api(admin.context, 'PUT', '/api/v1/otl/config', {
      before_body: '<p id="greeting">Welcome</p><script>alert("inline")</script><img src="x" onerror="alert(\'handler\')">',
      after_body: '<a id="sneaky" href="javascript:alert(\'link\')">help</a>',
    });
    const key = await linkOf('alice');
    const stranger = await openSession(browser);
    await stranger.page.goto(`/otl/${key}`);
    await stranger.page.waitForSelector('#greeting');
    assert.equal(await stranger.page.textContent('#greeting'), 'Welcome');
    await stranger.page.click('#sneaky');
    // The page's own script still runs: its download builds the file.
    const [download] = await Promise.all([
      stranger.page.waitForEvent('download'),
      stranger.page.click('#otlWireGuard .otl-download'),
    ]);
    assert.equal(download.suggestedFilename(), 'wg0.conf');
    await stranger.page.waitForTimeout(300);
    assert.deepEqual(stranger.dialogs, []);
    await stranger.context.close();
    await api(admin.context, 'PUT', '/api/v1/otl/config/default', {});
  });
});

test('the administration page edits the settings and a section and deletes a link', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = admin;
    await page.goto('/otl');
    await page.waitForSelector('#otlSettingsForm [name="title"]');
    await page.fill('#otlSettingsForm [name="title"]', 'Acme VPN');
    await page.fill('#otlSettingsForm [name="lifetime"]', '30');
    await page.click('.otl-design[data-design="2"]');
    await page.click('#otlSettingsSave');
    await waitForToastOfKind(page, 'toast-success', 'Saved / OTL settings updated');
    const conf = await api(admin.context, 'GET', '/api/v1/otl/config');
    assert.deepEqual([conf.title, conf.lifetime, conf.design], ['Acme VPN', '30', '2']);

    await page.click('#otlTabs [data-bs-target="#tabWireguard"]');
    assert.equal(new URL(page.url()).hash, '#tabWireguard');
    await page.waitForSelector('#otlSectionForm-wireguard [name="button6_label"]');
    await page.fill('#otlSectionForm-wireguard [name="button6_label"]', 'Help');
    await page.fill('#otlSectionForm-wireguard [name="button6_link"]', 'https://help.example.com');
    await page.selectOption('#otlSectionForm-wireguard [name="enable_config_qr"]', 'false');
    await page.click('#otlSave-wireguard');
    await waitForToastOfKind(page, 'toast-success', 'Saved / Wireguard OTL config updated');
    const section = await api(admin.context, 'GET', '/api/v1/otl/config_wireguard');
    assert.deepEqual([section.button6_label, section.button6_link, section.enable_config_qr, section.enable],
      ['Help', 'https://help.example.com', false, true]);

    const key = await linkOf('alice');
    // The address names the tab: a reload opens the page on it.
    await page.goto('/otl#tabLinks');
    await page.reload();
    await page.waitForSelector('#otlLinksTable [data-zov-delete-url]');
    const row = await page.$$eval('#otlLinksTable tbody tr td', (cells) => cells.map((c) => c.textContent.trim()));
    assert.equal(row[0], 'alice');
    assert.equal(row[3], `${key.slice(0, 16)}...`);
    await page.click('#otlLinksTable [data-zov-delete-url]');
    // The table is drawn again without the link, on the same tab.
    await page.click('#confirmDeleteBtn');
    await page.waitForSelector('#otlLinksTable >> text=No data available');
    assert.equal(new URL(page.url()).hash, '#tabLinks');
    assert.deepEqual(await api(admin.context, 'GET', '/api/v1/otl/list'), {});
  });
});

// A client opens the link by the host's address over plain HTTP, which is
// no secure context: the browser offers no clipboard interface there.
const HOST_URL = `http://${UPLINK_ADDRESS}:${PANEL_PORT}`;

// Keeps in window.copiedText what the page's last copy put on the
// clipboard (the selection of the text field it copied from).
function recordCopies() {
  document.addEventListener('copy', (event) => {
    const field = event.target;
    window.copiedText = field && 'value' in field ? field.value.slice(field.selectionStart, field.selectionEnd)
      : String(document.getSelection());
  });
}

test('every control of the link page is seen focused in every design, and Copy works over plain HTTP', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const settings = await api(admin.context, 'GET', '/api/v1/otl/config');
    const section = await api(admin.context, 'GET', '/api/v1/otl/config_wireguard');
    const links = {};
    for (let n = 1; n <= 6; n++) {
      links[`button${n}_label`] = `App ${n}`;
      links[`button${n}_link`] = `https://apps.example.com/${n}`;
    }
    await api(admin.context, 'PUT', '/api/v1/otl/config_wireguard',
      { ...section, ...links, enable: true, enable_config_text: true });
    const faults = [];
    for (const design of ['1', '2', '3', '4']) {
      await api(admin.context, 'PUT', '/api/v1/otl/config', { ...settings, design });
      for (const device of [PHONE, DESKTOP]) {
        const where = `design ${design} at ${device.viewport.width} px`;
        const stranger = await openSession(browser, device);
        await stranger.context.addInitScript(recordCopies);
        const { page } = stranger;
        await page.goto(`${HOST_URL}/otl/${await linkOf('alice')}`);
        await page.waitForSelector(`body.d${design} #otlWireGuard pre`);
        assert.equal(await page.evaluate(() => window.isSecureContext), false);

        // Every stop of the Tab order, once round the page.
        const seen = new Set();
        for (let i = 0; i < 60; i++) {
          await page.keyboard.press('Tab');
          const stop = await page.evaluate((count) => {
            const element = document.activeElement;
            if (element === document.body) return null;
            element.dataset.tabStop ||= String(count);
            return `${element.dataset.tabStop} ${element.tagName.toLowerCase()} "${element.textContent.trim().slice(0, 30)}"`;
          }, seen.size);
          if (stop === null || seen.has(stop)) break;
          seen.add(stop);
          faults.push(focusFault(await focusDrawing(page), `${where}: ${stop}`));
        }
        assert.ok(seen.size >= 9, `${where}: the download, Copy, the text and six links are Tab stops (${[...seen]})`);

        assert.ok(await tabTo(page, () => document.activeElement.hasAttribute('data-otl-copy')), `${where}: Tab reaches Copy`);
        await page.keyboard.press('Enter');
        if ((await heard(page, 'Copied')).length === 0) faults.push(`${where}: nothing is said of the copy`);
        const copied = await page.evaluate(() => window.copiedText);
        if (copied !== await page.textContent('#otlWireGuard pre')) faults.push(`${where}: copied ${JSON.stringify(copied)}`);
        const focus = await page.evaluate(() => document.activeElement.hasAttribute('data-otl-copy') ||
          document.activeElement.outerHTML.slice(0, 60));
        if (focus !== true) faults.push(`${where}: the focus left Copy for ${focus}`);
        faults.push(...stranger.pageErrors.map((error) => `${where}: ${error}`));
        await stranger.context.close();
      }
    }
    await api(admin.context, 'PUT', '/api/v1/otl/config', settings);
    await api(admin.context, 'PUT', '/api/v1/otl/config_wireguard/default', {});
    assert.deepEqual(faults.filter(Boolean), []);
  });
});
