// Every dialog of the console, opened from the keyboard and closed each way
// a user closes it (Escape, the footer's Cancel or Close, the × of its
// header): the focus comes back to the control that opened it, so that the
// next Tab goes on from there rather than from the top of the page. The
// shared dialogs and a page's own (the peering dialog) alike.
//
// The lists hold one row of each kind, made through the API; the upstream
// list, the certificates' state and a deletable interface are answered in
// the browser, since this host has no remote WireGuard server, no
// certificates and no interface of its own to spare.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, watchedPage, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, addUserWithPermissions, api, changeOnHost, waitForStatusOk } from './support/console.mjs';
import { addFileInterface, addUplink, removeUplink, removeWireGuardLinks, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;
let admin;

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

const UPSTREAM = {
  name: 'fra', description: '', enabled: false, endpoint: 'vpn.example.org:51820', public_key: '', preshared_key: '',
  private_key: '', address: '10.99.0.2/32', dns: '', mtu: 1340, allowed_ips: '0.0.0.0/0', persistent_keepalive: 25,
  interface_name: 'wgup0', status: 'disconnected', latest_handshake: 0, transfer_rx: 0, transfer_tx: 0,
};

// The certificates as if both were made: the delete buttons show.
async function certificatesMade(context, service) {
  await context.route(`**/api/v1/${service}/status`, async (route) => {
    const response = await route.fetch();
    const answer = await response.json();
    const made = { exists: true, info: 'CN=test' };
    answer.data = { ...answer.data, ca_cert: { ...answer.data?.ca_cert, ...made }, server_cert: { ...answer.data?.server_cert, ...made } };
    await route.fulfill({ response, json: answer });
  });
}

before(async () => {
  addUplink();
  removeWireGuardLinks();
  addFileInterface();
  panel = await Panel.start('dialogs');
  browser = await launchBrowser();
  admin = await adminSession(browser);
  const { context } = admin;
  await changeOnHost(context, '/api/v1/network',
    { name: 'office', address: '10.71.0.0/24', upstream: UPLINK_ADDRESS, wireguard: { enabled: true } });
  await waitForStatusOk(context);
  await changeOnHost(context, '/api/v1/network', { name: 'branch', address: '10.72.0.0/24', upstream: UPLINK_ADDRESS });
  await waitForStatusOk(context);
  await changeOnHost(context, '/api/v1/client', { name: 'laptop', network_name: 'office' });
  await waitForStatusOk(context);
  await api(context, 'POST', '/api/v1/network/office/route', { destination: '192.168.50.0/24', description: 'lab' });
  await api(context, 'POST', '/api/v1/network/office/port_forwarding',
    { protocol: 'tcp', dst_port: 8080, to_client: 'laptop', to_port: 80 });
  await api(context, 'POST', '/api/v1/network/office/firewall/filter?position=bottom', { name: 'nwrule', action: 'ACCEPT' });
  for (const side of ['pre', 'post']) {
    await api(context, 'POST', `/api/v1/firewall/rules/${side}`, {
      name: `${side}rule`, chain: 'FORWARD', action: 'ACCEPT', protocol: 'ANY',
      s_ip: '0.0.0.0/0', d_ip: '0.0.0.0/0', s_port: '0', d_port: '0',
    });
  }
  await api(context, 'POST', '/api/v1/peering', { name: 'link', network_a: 'office', network_b: 'branch', bidirectional: true });
  await api(context, 'POST', '/api/v1/dns/records', { name: 'intranet.example.org', type: 'A', value: '10.71.0.10' });
  await api(context, 'POST', '/api/v1/dns/adblock/lists',
    { name: 'ads', url: 'https://lists.example.org/ads.txt', enabled: false });
  await api(context, 'POST', '/api/v1/dns/adblock/whitelist', { domain: 'allowed.example.org' });
  await api(context, 'POST', '/api/v1/networking/route',
    { destination: '198.51.100.128/25', gateway: '10.61.0.254', device: 'eth7', metric: 10 });
  await api(context, 'POST', '/api/v1/profile/tokens', { name: 'existing' });
  await addUserWithPermissions(admin, 'operator', 'operator-pw-1', ['network:read']);
  await api(context, 'POST', '/api/v1/backups', { statistics: false });
  await api(context, 'POST', '/api/v1/client/laptop/otl', {});
  await context.route((url) => url.pathname === '/api/v1/upstream/wg', (route) => route.fulfill(ok([UPSTREAM])));
  await context.route((url) => url.pathname === '/api/v1/upstream/wg/fra', (route) => route.fulfill(ok(UPSTREAM)));
  // eth7 as an interface of the file that the panel may delete.
  await context.route((url) => url.pathname === '/api/v1/networking', async (route) => {
    const response = await route.fetch();
    const answer = await response.json();
    for (const row of answer.data?.interfaces || []) if (row.name === 'eth7') row.deletable = true;
    await route.fulfill({ response, json: answer });
  });
  await certificatesMade(context, 'openvpn');
  await certificatesMade(context, 'ikev2');
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
  removeUplink();
});

// The three ways a dialog closes; `dialog` is its selector.
const CLOSES = {
  Escape: (page) => page.keyboard.press('Escape'),
  Cancel: async (page, dialog) => {
    await page.focus(`${dialog} .modal-footer [data-bs-dismiss="modal"]`);
    await page.keyboard.press('Enter');
  },
  '×': async (page, dialog) => {
    await page.focus(`${dialog} .modal-header .btn-close`);
    await page.keyboard.press('Enter');
  },
};

const CONFIRM = '#confirmDeleteModal';
const FORM = '#universalModal';

// Each page with the controls on it that open a dialog: `tab` (a tab
// button to press first, its pane being loaded) and, per opener, the dialog
// it opens.
const PAGES = [
  { url: '/network', openers: [['#networksTable [data-zov-delete-url]', CONFIRM]] },
  { url: '/client', openers: [['#clientsTable [data-zov-delete-url]', CONFIRM]] },
  { url: '/client/edit/laptop', openers: [['#deleteBtn', CONFIRM]] },
  { url: '/network/edit/office#port-forwarding',
    openers: [['#pfAddBtn', FORM], ['#pane-port-forwarding [data-zov-delete-url]', CONFIRM]] },
  { url: '/network/edit/office#routes', openers: [['#routeAddBtn', FORM], ['[data-route-destination]', CONFIRM]] },
  { url: '/network/edit/office#firewall',
    openers: [
      ['[data-rule-add="filter"]', FORM], ['[data-rule-add="nat"]', FORM], ['[data-rule-add="dnat"]', FORM],
      ['[data-rule-add="mangle"]', FORM], ['#pane-firewall [title="Delete"]', CONFIRM],
    ] },
  { url: '/network/edit/office#clients', openers: [['#networkClientsTable [data-zov-delete-url]', CONFIRM]] },
  ...['pre', 'post'].map((side) => ({
    url: `/firewall#${side}-rules`,
    openers: [
      [`#${side}RuleAdd`, FORM], [`#${side}RulesTable [data-rule-edit]`, FORM], [`#${side}RulesTable [data-rule-delete]`, CONFIRM],
    ],
  })),
  { url: '/peering', openers: [['#peeringAdd', '#peeringModal'], ['[data-peering-delete]', CONFIRM]] },
  { url: '/upstream',
    openers: [['#upstreamImport', FORM], ['#upstreamAdd', FORM], ['[data-upstream-edit]', FORM], ['[data-upstream-delete]', CONFIRM]] },
  { url: '/networking',
    openers: [['#netAddIface', FORM], ['#netApply', CONFIRM], ['[data-net-edit]', FORM], ['[data-net-delete]', CONFIRM]] },
  { url: '/networking', tab: '[data-net-tab="routes"]',
    openers: [['#netAddRoute', FORM], ['[data-net-route-delete]', CONFIRM]] },
  { url: '/dns', tab: '#recordsTabBtn', openers: [['#recordAddBtn', FORM], ['#tab-records [title="Edit"]', FORM],
    ['#tab-records [title="Delete"]', CONFIRM]] },
  { url: '/dns', tab: '#adblockTabBtn', openers: [['#adblockListAddBtn', FORM], ['#adblockWhitelistAddBtn', FORM],
    ['#tab-adblock [title="Delete"]', CONFIRM], ['.adblock-whitelist-remove', CONFIRM]] },
  { url: '/backups', openers: [['#backupsTable [title="Delete"]', CONFIRM], ['#backupsTable [title="Restore"]', CONFIRM]] },
  { url: '/system_config', openers: [['#defaultBtn', CONFIRM]] },
  { url: '/otl', openers: [['#otlSettingsReset', CONFIRM]] },
  { url: '/otl', tab: '[data-bs-target="#tabLinks"]', openers: [['#otlLinksTable [data-zov-delete-url]', CONFIRM]] },
  { url: '/otl', tab: '[data-bs-target="#tabWireguard"]', openers: [['#otlReset-wireguard', CONFIRM]] },
  { url: '/monitoring#metrics', openers: [['#monitoringPreview', FORM]] },
  { url: '/api_tokens', openers: [['#createBtn', FORM], ['[data-token-url]', CONFIRM]] },
  { url: '/permission_groups', openers: [['#createBtn', FORM], ['#content [title="Delete"]', CONFIRM]] },
  { url: '/system_users', openers: [['#createBtn', FORM], ['#content [title="Delete"]:not([disabled])', CONFIRM]] },
  { url: '/openvpn#certificates', openers: [['#ovpnDeleteCa', CONFIRM], ['#ovpnDeleteServer', CONFIRM]] },
  { url: '/ikev2#certificates', openers: [['#ikev2DeleteRoot', CONFIRM], ['#ikev2DeleteServer', CONFIRM]] },
];

// Opens each dialog of `pages` from its opener with Enter, closes it each
// way and notes every close after which the focus is not on the opener.
async function walk(pages) {
  const lost = [];
  for (const p of pages) {
    const { page, pageErrors } = await watchedPage(admin.context);
    await page.goto(p.url);
    if (p.tab) await page.click(p.tab);
    for (const [opener, dialog] of p.openers) {
      const control = page.locator(opener).first();
      await control.waitFor();
      for (const [how, close] of Object.entries(CLOSES)) {
        const label = `${p.url}${p.tab ? ` ${p.tab}` : ''}: ${opener} closed by ${how}`;
        await control.focus();
        await page.keyboard.press('Enter');
        await page.waitForSelector(`${dialog}.show`);
        await page.waitForFunction((d) => document.querySelector(d).contains(document.activeElement), dialog);
        await close(page, dialog);
        await page.waitForSelector(dialog, { state: 'hidden' });
        const back = await control.evaluate((element) => new Promise((resolve) => {
          const started = Date.now();
          (function look() {
            if (document.activeElement === element) return resolve(null);
            if (Date.now() - started > 3000) return resolve(document.activeElement.outerHTML.slice(0, 100));
            setTimeout(look, 50);
          })();
        }));
        if (back !== null) lost.push(`${label}: the focus is on ${back}`);
      }
    }
    assert.deepEqual(pageErrors, [], p.url);
    await page.close();
  }
  return lost;
}

test('the focus comes back to the opener of every dialog of the console, however the dialog closed', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    assert.deepEqual(await walk(PAGES), []);
    // Every dialog was closed without its action: nothing was deleted.
    assert.deepEqual((await api(admin.context, 'GET', '/api/v1/peering')).map((p) => p.name), ['link']);
    await api(admin.context, 'GET', '/api/v1/client/laptop');
  });
});
