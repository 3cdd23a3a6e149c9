// The network pages as an administrator uses them: a network created on the
// add page, changed in the editor and on its tabs, and deleted from the
// list, each step checked in the API's answers and in the sandbox's kernel
// state (links, WireGuard, netfilter); the page logic that needs no host
// (gateway proposal, tab choice, key check, traffic-control read-out); and
// values from users shown as text.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { artifactPath, launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, drawnChart, HOSTILE_TEXTS, toasts, waitForToastOfKind } from './support/console.mjs';
import { addUplink, removeWireGuardLinks, sh as host, UPLINK_ADDRESS as PUBLIC_IP } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

// The host's public address on the default route's link is the upstream a
// network names; the panel looks for it when it starts.
before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('networks');
  browser = await launchBrowser();
});

// The WireGuard links of this file's networks would keep their listen
// ports from the next file's panel.
after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

// Polls `probe` until it returns a truthy value; the host applies a
// network's change in a task of its own after the answer.
async function eventually(what, probe) {
  let last;
  for (let i = 0; i < 200; i++) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`never happened: ${what}`);
}

async function panelStatusOK(context) {
  return (await api(context, 'GET', '/api/v1/system/status')).status === 'OK';
}

async function notifications(page, kind) {
  return (await toasts(page)).filter((n) => n.kind === kind).map((n) => `${n.title} / ${n.message}`);
}

async function clearToasts(page) {
  await page.evaluate(() => toastr.remove());
}

// The rows of a DataTables table as lists of cell texts.
function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));
}

async function openTab(page, word) {
  await page.click(`#tab-${word}`);
  await page.waitForSelector(`#pane-${word} .card`);
}

async function createOnAddPage(page, fields) {
  await page.goto('/network/add');
  await page.waitForSelector('#networkForm [name="name"]');
  await page.waitForFunction(() => !document.querySelector('#networkForm [name="upstream"] option')?.textContent.includes('Loading'));
  for (const [name, value] of Object.entries(fields)) await page.fill(`#networkForm [name="${name}"]`, value);
  await Promise.all([page.waitForURL(/\/network\/edit\//), page.click('#saveBtn')]);
}

test('an administrator creates a WireGuard network, changes it on its tabs and deletes it', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;

    // The add page: the server's suggestion, the gateways proposed from the
    // subnet as it is typed, and on to the editor.
    await page.goto('/network/add');
    await page.waitForSelector('#networkForm [name="name"]');
    assert.equal(await page.inputValue('#networkForm [name="name"]'), 'Default');
    await page.waitForFunction((ip) => document.querySelector('#networkForm [name="upstream"]').value === ip, PUBLIC_IP);
    await page.fill('#networkForm [name="name"]', 'office');
    await page.fill('#networkForm [name="description"]', 'Head office');
    await page.fill('#networkForm [name="address"]', '10.77.0.0/24');
    const gateways = await page.$$eval(['address_wireguard', 'address_openvpn', 'address_ikev2']
      .map((n) => `#networkForm [name="${n}"]`).join(','), (inputs) => inputs.map((i) => i.value));
    assert.deepEqual(gateways, ['10.77.0.1', '10.77.0.254', '10.77.0.253']);
    await page.screenshot({ path: artifactPath('network-add-light.png'), fullPage: true });
    const [creation] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/v1/network')),
      page.waitForURL('**/network/edit/office'),
      page.click('#saveBtn'),
    ]);
    const sent = JSON.parse(creation.postData());
    assert.deepEqual([sent.ipv6, sent.disable_nat, sent.address_ipv6, sent.dns_1_ipv6, sent.dns_2_ipv6],
      [false, false, '', '', ''], 'the hidden IPv6 fields and the check boxes as flags');

    const created = await api(context, 'GET', '/api/v1/network/office');
    assert.deepEqual([created.description, created.address, created.address_wireguard, created.upstream],
      ['Head office', '10.77.0.0/24', '10.77.0.1', PUBLIC_IP]);
    assert.match(host('iptables-save'), /^:ZV_office /m);
    assert.match(host('iptables-save -t nat'), /^:ZVN_office /m);

    // The editor's Main tab: WireGuard switched on (its tab appears at
    // once) and the description changed, in one save.
    await page.waitForSelector('#networkMainForm [name="description"]');
    assert.equal(await page.isVisible('#tab-wireguard'), false);
    await page.check('#mainProtocol_wireguard');
    assert.equal(await page.isVisible('#tab-wireguard'), true);
    await page.fill('#networkMainForm [name="description"]', 'Head office, second floor');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Saved / Network updated successfully');

    const edited = await api(context, 'GET', '/api/v1/network/office');
    assert.equal(edited.description, 'Head office, second floor');
    assert.equal(edited.address, '10.77.0.0/24', 'the fields not changed are kept');
    assert.equal(edited.wireguard.enabled, true);
    const link = `wg${edited.wireguard.listen_port}`;
    await eventually('the apply step ends', () => panelStatusOK(context));
    await eventually(`the link ${link}`, () => host('ip -o link show').includes(`${link}:`));
    assert.match(host(`wg show ${link} public-key`), new RegExp(`^${edited.wireguard.public_key.replace(/[+/]/g, '\\$&')}`));
    await clearToasts(page);
    await page.screenshot({ path: artifactPath('network-edit-light.png'), fullPage: true });

    // The WireGuard tab reads the live interface.
    await openTab(page, 'wireguard');
    assert.equal(await page.textContent('#wgConfigCard [data-wg="interface"]'), link);
    await page.waitForFunction((key) => document.querySelector('#wgInfoCard [data-wg-info-key]')?.value === key,
      edited.wireguard.public_key);

    // A route, added and then deleted on its tab: the network's accept rule
    // follows.
    await openTab(page, 'routes');
    await page.click('#routeAddBtn');
    await page.fill('#routeForm [name="destination"]', '10.99.0.0/16');
    await page.fill('#routeForm [name="description"]', 'Branch office');
    await page.click('#universalModalSaveBtn');
    await page.waitForFunction(() => document.querySelector('#routesTableElement tbody')?.textContent.includes('10.99.0.0/16'));
    assert.deepEqual(await tableRows(page, '#routesTableElement'), [['10.99.0.0/16', 'Branch office', '']]);
    assert.match(host('iptables-save'), /-A ZV_office .*10\.99\.0\.0\/16.*auto_route_/);

    await page.click('#routesTableElement [data-route-destination="10.99.0.0/16"]');
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction(() => document.querySelector('#routesTableElement tbody')?.textContent.includes('No data available'));
    assert.doesNotMatch(host('iptables-save'), /10\.99\.0\.0\/16/);
    assert.deepEqual(await api(context, 'GET', '/api/v1/network/office/route'), []);

    // A port forward to a client of the network.
    const client = await api(context, 'POST', '/api/v1/client', { name: 'laptop', network_name: 'office' });
    await openTab(page, 'port-forwarding');
    await page.click('#pfAddBtn');
    await page.waitForFunction(() => document.querySelector('#pf_to_client option')?.value === 'laptop');
    await page.selectOption('#pfForm [name="protocol"]', 'udp');
    await page.fill('#pfForm [name="dst_port"]', '8080');
    await page.fill('#pfForm [name="to_port"]', '80');
    await page.click('#universalModalSaveBtn');
    await page.waitForFunction(() => document.querySelector('#pfTableElement tbody')?.textContent.includes('laptop'));
    assert.deepEqual(await tableRows(page, '#pfTableElement'), [['udp', '8080', 'laptop', '80', '']]);
    assert.match(host('iptables-save -t nat'),
      new RegExp(`-A ZVD_office .*-p udp .*--dport 8080 .*--to-destination ${client.ipv4.replace(/\./g, '\\.')}:80`));

    // The client in the network's Clients tab; no traffic recorded yet.
    await openTab(page, 'clients');
    await page.waitForFunction(() => document.querySelector('#networkClientsTable tbody')?.textContent.includes('laptop'));
    assert.deepEqual(await tableRows(page, '#networkClientsTable'),
      [['laptop', client.username, client.ipv4, 'Enabled', '\u221e / \u221e', '']]);
    await openTab(page, 'traffic');
    await page.waitForFunction(() => document.querySelector('#networkTrafficTabView [data-zov-traffic="days"]')?.textContent === 'No traffic data');

    // A filter rule placed before the automatic ones.
    await openTab(page, 'firewall');
    await page.waitForSelector('#networkRules_filter tbody tr');
    await page.click('[data-rule-add="filter"]');
    await page.fill('#ruleForm [name="name"]', 'no_telnet');
    await page.selectOption('#ruleForm [name="position"]', 'top');
    await page.selectOption('#ruleForm [name="action"]', 'DROP');
    await page.selectOption('#ruleForm [name="protocol"]', 'TCP');
    await page.fill('#ruleForm [name="d_port"]', '23');
    await page.click('#universalModalSaveBtn');
    await page.waitForFunction(() => document.querySelector('#networkRules_filter tbody td')?.textContent === 'no_telnet');
    assert.deepEqual(await tableRows(page, '#networkRules_filter'),
      [['no_telnet', 'DROP', 'TCP', '0.0.0.0/0', '0.0.0.0/0', '0', '23', '']]);
    // The client's marks are automatic rules: shown muted, not deletable.
    await page.waitForSelector('#networkRules_mangle tbody tr.zov-auto-rule');
    assert.deepEqual(await page.$$eval('#networkRules_mangle tbody tr', (rows) =>
      rows.map((r) => [r.cells[0].textContent, r.classList.contains('zov-auto-rule'), !!r.querySelector('button')])),
    [['auto_mangle_dst_laptop', true, false], ['auto_mangle_src_laptop', true, false]]);
    const filterChain = host('iptables-save').split('\n').filter((l) => l.startsWith('-A ZV_office '));
    assert.match(filterChain[0], /-p tcp .*--dport 23 .*no_telnet.*-j DROP/);

    // The firewall page lists what the tab added.
    await page.goto('/network/edit/office/firewall');
    await page.waitForFunction(() => document.querySelector('#networkRules_filter tbody td')?.textContent === 'no_telnet');
    await page.goto('/network/edit/office#firewall');
    await page.waitForSelector('#networkRules_filter tbody tr');
    // A link to another tab of the same page changes the fragment only,
    // and still switches the tab.
    await page.evaluate(() => { window.location.hash = '#routes'; });
    await page.waitForSelector('#pane-routes.active');

    // Deleted from the list once its client is gone.
    await api(context, 'DELETE', '/api/v1/client/laptop');
    await page.goto('/network');
    await page.waitForFunction(() => document.querySelector('#networksTable tbody')?.textContent.includes('office'));
    await page.screenshot({ path: artifactPath('network-list-light.png'), fullPage: true });
    await page.click('#networksTable [data-zov-delete-url="/api/v1/network/office"]');
    assert.equal(await page.textContent('#confirmDeleteMessage'), 'Are you sure you want to delete office?');
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction(() => document.querySelector('#networksTable tbody')?.textContent.includes('No data available'));
    assert.deepEqual(await api(context, 'GET', '/api/v1/network'), {});
    await eventually('the chains are removed', () => !/ZV_office/.test(host('iptables-save')));
    await eventually(`the link ${link} is removed`, () => !host('ip -o link show').includes(`${link}:`));
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

// A network made through the API for the tests of the page logic alone.
async function networkViaApi(context, name, extra = {}) {
  const subnet = { lab: '10.78.0.0/24', hostile: '10.79.0.0/24' }[name];
  await api(context, 'POST', '/api/v1/network', { name, address: subnet, upstream: PUBLIC_IP, ...extra });
  await eventually('the network is applied', () => panelStatusOK(context));
}

test('the add page proposes the gateways of a usable subnet only', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/network/add');
    await page.waitForSelector('#networkForm [name="address"]');
    const gatewayFields = ['address_wireguard', 'address_openvpn', 'address_ikev2'].map((n) => `#networkForm [name="${n}"]`);
    const gatewaysShown = () => page.$$eval(gatewayFields.join(','), (inputs) => inputs.map((i) => i.value));
    const cases = [
      // typed subnet, proposal (null: what the fields held stays)
      ['192.168.7.77/24', ['192.168.7.1', '192.168.7.254', '192.168.7.253']],
      ['10.8.0.0/30', ['10.8.0.1', '10.8.0.2', '10.8.0.1']],
      ['172.16.0.0/12', ['172.16.0.1', '172.31.255.254', '172.31.255.253']],
      ['10.0.0.0/31', null],
      ['10.0.0.0/7', null],
      ['10.0.0.0', null],
      ['10.0.0/24', null],
    ];
    for (const [subnet, proposal] of cases) {
      for (const field of gatewayFields) await page.fill(field, 'kept');
      await page.fill('#networkForm [name="address"]', subnet);
      assert.deepEqual(await gatewaysShown(), proposal || ['kept', 'kept', 'kept'], subnet);
    }
    await admin.context.close();
  });
});

test('a refused creation marks the field the server names and keeps what was typed', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const networksBefore = await api(admin.context, 'GET', '/api/v1/network');
    await page.goto('/network/add');
    await page.waitForFunction((ip) => document.querySelector('#networkForm [name="upstream"]')?.value === ip, PUBLIC_IP);
    await page.fill('#networkForm [name="name"]', 'two words');
    await page.click('#saveBtn');
    await page.waitForSelector('#networkForm .is-invalid');
    assert.deepEqual(await page.$$eval('#networkForm .is-invalid', (f) => f.map((x) => x.name)), ['name']);
    assert.equal(await page.inputValue('#networkForm [name="name"]'), 'two words');
    assert.deepEqual(await notifications(page, 'toast-error'), ["Error / Wrong name (only letters, numbers and '_', '-')"]);
    assert.equal(new URL(page.url()).pathname, '/network/add');

    // No egress choice at all: the select says so and the server refuses
    // the empty upstream, with the message under the select's box.
    await clearToasts(page);
    await page.unroute('**/api/v1/upstream');
    await page.route('**/api/v1/upstream', (route) => route.fulfill(ok(null)));
    await page.reload();
    await page.waitForFunction(() =>
      document.querySelector('#networkForm [name="upstream"] option')?.textContent === 'No upstreams available');
    await page.click('#saveBtn');
    await page.waitForSelector('#networkForm .is-invalid');
    assert.deepEqual(await page.$$eval('#networkForm .is-invalid', (f) => f.map((x) => x.name)), ['upstream']);
    assert.equal(await page.isVisible('#networkForm .zov-select-field .invalid-feedback'), true);
    assert.deepEqual(await api(admin.context, 'GET', '/api/v1/network'), networksBefore);
    await admin.context.close();
  });
});

// The sandbox's `ip` refuses to make WireGuard links while its answer is a
// failure; the network is stored, its link is not made, and the server
// answers 500 "Saved, but could not apply the network …". The add form
// has no protocol switches, so the page's request is sent with WireGuard on.
test('a creation saved but not applied opens the saved network\'s editor with the warning', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const failing = `${process.env.CORVATEL_FAKE_ANSWERS}/ip`;
    host(`mkdir -p ${failing} && echo 2 > ${failing}/status && echo 'RTNETLINK answers: Operation not supported' > ${failing}/stderr`);
    try {
      await page.route('**/api/v1/network', (route) => (route.request().method() === 'POST'
        ? route.continue({ postData: JSON.stringify({ ...route.request().postDataJSON(), wireguard: { enabled: true } }) })
        : route.continue()));
      await page.goto('/network/add');
      await page.waitForFunction((ip) => document.querySelector('#networkForm [name="upstream"]')?.value === ip, PUBLIC_IP);
      await page.fill('#networkForm [name="name"]', 'stranded');
      await page.fill('#networkForm [name="address"]', '10.66.0.0/24');
      await Promise.all([page.waitForURL('**/network/edit/stranded', { timeout: 30000 }), page.click('#saveBtn')]);
      const warning = await page.waitForSelector('#content > .alert-warning[role="alert"]');
      assert.match(await warning.textContent(), /^\s*Saved, but could not apply the network stranded: /);
      assert.equal((await api(admin.context, 'GET', '/api/v1/network/stranded')).address, '10.66.0.0/24');
      // Shown once: the editor opened again reads without it.
      await page.reload();
      await page.waitForSelector('#networkMainForm [name="description"]');
      assert.equal(await page.isVisible('#content > .alert-warning'), false);
    } finally {
      host(`rm -rf ${failing}`);
    }
    await admin.context.request.delete('/api/v1/network/stranded', { timeout: 120000 });
    await eventually('the panel reads OK', () => panelStatusOK(admin.context));
    await admin.context.close();
  });
});

test('the editor opens the tab the address names, when that tab is shown', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    await networkViaApi(context, 'lab');
    // The tab fragments the page fetched, by tab word.
    let fetched = [];
    page.on('request', (r) => {
      const match = new URL(r.url()).pathname.match(/^\/network\/edit\/lab\/tab\/(.+)$/);
      if (match) fetched.push(match[1]);
    });
    const loaded = () => fetched;

    await page.goto('/network/edit/lab#routes');
    await page.waitForSelector('#pane-routes .card');
    assert.deepEqual(await loaded(), ['routes']);
    assert.match(await page.textContent('#pane-main'), /Loading\.\.\./);
    await page.click('#tab-main');
    await page.waitForSelector('#networkMainForm');
    assert.equal(new URL(page.url()).hash, '#main');

    // WireGuard is off for lab: its tab is hidden, so Main opens instead.
    await page.goto('/network');
    fetched = [];
    await page.goto('/network/edit/lab#wireguard');
    await page.waitForSelector('#networkMainForm');
    assert.deepEqual(await loaded(), ['main']);
    assert.equal(await page.isVisible('#tab-wireguard'), false);

    // A network that does not exist sends the browser to the list.
    await page.goto('/network/port_forwarding/nowhere');
    assert.equal(new URL(page.url()).pathname, '/network');
    await page.goto('/network/edit/nowhere/firewall');
    assert.equal(new URL(page.url()).pathname, '/network');
    await admin.context.close();
  });
});

test('Derive Public Key checks the key in the page before asking the server', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    await api(context, 'PUT', '/api/v1/network/lab', { wireguard: { enabled: true } });
    await eventually('WireGuard is on', () => panelStatusOK(context));
    const asked = [];
    page.on('request', (r) => r.url().includes('derive_public_key') && asked.push(r.postData()));
    await page.goto('/network/edit/lab#wireguard');
    await page.waitForSelector('#wgConfigForm [name="wg_private_key"]');

    const key = 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=';
    for (const bad of [key.slice(1), `${key.slice(0, 43)}A`, `${key.slice(0, 42)}!=`]) {
      await page.fill('#wg_private_key', bad);
      await page.click('#wgDeriveBtn');
      assert.equal(await page.textContent('#wgConfigForm .invalid-feedback'), 'Invalid Private Key format (must be 44-char base64)', bad);
    }
    assert.deepEqual(asked, []);

    await page.fill('#wg_private_key', key);
    await page.fill('#wg_public_key', '');
    await page.click('#wgDeriveBtn');
    await page.waitForFunction(() => document.getElementById('wg_public_key').value !== '');
    assert.equal(await page.inputValue('#wg_public_key'), host(`echo '${key}' | wg pubkey`).trim());
    assert.equal(await page.$('#wgConfigForm .is-invalid'), null);
    assert.deepEqual(asked, [JSON.stringify({ private_key: key })]);
    await admin.context.close();
  });
});

// What a screen reader is told of each marked box inside `scope`: its
// aria-invalid, and the text of the field message its aria-describedby
// names.
function toldToScreenReader(page, scope) {
  return page.$$eval(`${scope} .is-invalid`, (boxes) => boxes.map((box) => [
    box.getAttribute('aria-invalid'),
    (box.getAttribute('aria-describedby') || '').split(/\s+/).map((id) => document.getElementById(id))
      .filter((described) => described && described.classList.contains('invalid-feedback'))
      .map((described) => described.textContent).join(' | '),
  ]));
}

// The protocol tabs name their inputs after the tab (`wg_keep_alive`), the
// server names the record's field (`wireguard.keep_alive`), or the section
// for a protocol switched on whose service is off: each refusal lands under
// the box the value was given in, and under no other.
test('a value refused in the editor marks its own box with the server\'s message', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    await api(context, 'PUT', '/api/v1/network/lab', { wireguard: { enabled: true } });
    await eventually('WireGuard is on', () => panelStatusOK(context));
    const before = await api(context, 'GET', '/api/v1/network/lab');
    // The OpenVPN and IKEv2 services need certificates this host has not
    // made: the page reads those sections as on and the server gets them
    // off, which it checks the same way and refuses for the value alone.
    const off = { openvpn: { enabled: false }, ikev2: { enabled: false } };
    let pretend = false;
    await page.route('**/api/v1/network/lab', async (route) => {
      if (!pretend) return route.continue();
      if (route.request().method() === 'GET') {
        const stored = await api(context, 'GET', '/api/v1/network/lab');
        return route.fulfill(ok({
          ...stored,
          openvpn: { ...stored.openvpn, enabled: true },
          ikev2: { ...stored.ikev2, enabled: true },
          protocols: { wireguard: true, openvpn: true, ikev2: true },
        }));
      }
      const sent = route.request().postDataJSON();
      for (const section of Object.keys(off)) sent[section] = { ...sent[section], ...off[section] };
      return route.continue({ postData: JSON.stringify(sent) });
    });
    const rows = [
      { tab: 'main', box: 'mainProtocol_openvpn', check: true, field: 'openvpn' },
      { tab: 'wireguard', box: 'wg_listen_port', value: '70000', field: 'wireguard.listen_port' },
      { tab: 'wireguard', box: 'wg_keep_alive', value: '100000', field: 'wireguard.keep_alive' },
      { tab: 'wireguard', box: 'wg_allowed_ips', value: 'zz', field: 'wireguard.allowed_ips' },
      { tab: 'openvpn', box: 'ovpn_port', value: '70000', field: 'openvpn.port' },
      { tab: 'openvpn', box: 'ovpn_mtu', value: '99999', field: 'openvpn.mtu' },
      { tab: 'ikev2', box: 'ike_esp', value: 'zz', field: 'ikev2.esp' },
      { tab: 'ikev2', box: 'ike_ike', value: 'zz', field: 'ikev2.ike' },
    ];
    const marked = {};
    const expected = {};
    for (const row of rows) {
      // A fresh page each time: going to the address shown only changes nothing.
      await page.goto('about:blank');
      pretend = row.tab === 'openvpn' || row.tab === 'ikev2';
      await page.goto(`/network/edit/lab#${row.tab}`);
      await page.waitForSelector(`#${row.box}`);
      if (row.check) await page.check(`#${row.box}`);
      else await page.fill(`#${row.box}`, row.value);
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/v1/network/lab')),
        page.click('#saveBtn'),
      ]);
      const { error } = await answer.json();
      assert.equal(answer.status(), 400, row.box);
      assert.deepEqual(Object.keys(error.fields), [row.field], row.box);
      await waitForToastOfKind(page, 'toast-error', `Error / ${error.message}`);
      expected[row.box] = { boxes: [row.box], messages: [error.fields[row.field]], told: [['true', error.fields[row.field]]] };
      marked[row.box] = {
        boxes: await page.$$eval(`#pane-${row.tab} .is-invalid`, (f) => f.map((x) => x.id)),
        messages: await page.$$eval(`#pane-${row.tab} .invalid-feedback`, (f) => f.map((x) => x.textContent)),
        told: await toldToScreenReader(page, `#pane-${row.tab}`),
      };
      await clearToasts(page);
    }
    assert.deepEqual(marked, expected);
    assert.deepEqual(await api(context, 'GET', '/api/v1/network/lab'), before);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

// A box marked on one tab stays marked while the user looks at another; a
// save the server takes, from whichever tab, stores the whole record, and
// no mark of an earlier refusal is left on any tab.
test('a save taken from one tab of the editor clears the marks left on its other tabs', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    const rows = [
      { refusedOn: 'wireguard', box: 'wg_listen_port', value: '70000', savedOn: 'main' },
      { refusedOn: 'main', box: 'networkMainForm_address', value: '10.300.0.0/24', savedOn: 'wireguard' },
    ];
    const save = async (status) => {
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/v1/network/lab')),
        page.click('#saveBtn'),
      ]);
      assert.equal(answer.status(), status, await answer.text());
    };
    // The Main tab's form is loaded when the tab first shows, and its
    // upstream choices arrive after it: a save sends the form as it stands,
    // and one made before the choices is refused for want of an upstream.
    const upstreamShown = () => page.waitForFunction(() => {
      const select = document.querySelector('#networkMainForm [name="upstream"]');
      return !select || select.value;
    });
    const left = {};
    for (const row of rows) {
      await page.goto('about:blank');
      await page.goto(`/network/edit/lab#${row.refusedOn}`);
      await page.waitForSelector(`#${row.box}`);
      await upstreamShown();
      await page.fill(`#${row.box}`, row.value);
      await save(400);
      await page.waitForSelector(`#${row.box}.is-invalid`);
      await page.click(`#tab-${row.savedOn}`);
      await page.waitForSelector(`#pane-${row.savedOn} form`);
      await upstreamShown();
      await save(200);
      await eventually('the save is applied', () => panelStatusOK(context));
      left[row.box] = await page.$$eval('#content .is-invalid, #content .invalid-feedback, #content [aria-invalid]',
        (marks) => marks.map((m) => m.id || m.textContent));
    }
    assert.deepEqual(left, { wg_listen_port: [], networkMainForm_address: [] });
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('Traffic Control: each class read back to its client, direction, rate and throughput', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    // Each read (the page reads every two seconds) finds alice's first class
    // a million bytes further on.
    let reads = 0;
    await page.route('**/api/v1/client?network=lab', (route) => route.fulfill(ok([
      { name: 'alice', mangle: '5' }, { name: 'bob', mangle: '1' }, { name: 'carol', mangle: '' },
    ])));
    await page.route('**/api/v1/diagnostics/tc/network/lab', (route) => route.fulfill(ok([
      {
        dev: 'wg51820',
        classes: [
          { handle: '1:8005', rate: 1250000, bytes: 1536 + 1_000_000 * reads++, packets: 12, drops: 0, overlimits: 0 },
          { handle: '1:4005', rate: 125, bytes: 2 * 1073741824, packets: 3, drops: 2, overlimits: 0 },
          { handle: '1:1', rate: 125000000, bytes: 5 * 1048576, packets: 1, drops: 0, overlimits: 4 },
          { handle: '1:', rate: 0, bytes: 0, packets: 0, drops: 0, overlimits: 0 },
          { handle: '2:5', rate: 0, bytes: 0, packets: 0, drops: 0, overlimits: 0 },
        ],
      },
      { dev: 'ifb0', classes: [] },
    ])));
    await page.goto('/network/edit/lab#tc');
    // The first read as drawn, in one look before the next read redraws it.
    const first = await (await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('#tcInterfaces tbody tr')].map((row) =>
        [...row.cells].map((cell) => cell.textContent.replace(/\s+/g, ' ').trim()));
      return document.querySelector('#tcInterfaces table') !== null && {
        overview: [...document.querySelectorAll('#tcOverview tr')].map((r) => [r.cells[0].textContent, r.cells[1].textContent]),
        rows,
        secondRowClass: document.querySelector('#tcInterfaces tbody tr:nth-child(2)').className,
        header: document.querySelector('#tcInterfaces .card-header').textContent,
      };
    })).jsonValue();
    assert.deepEqual(first.overview, [
      ['Interfaces', '2 (wg51820, ifb0)'], ['Client TC Classes', '5'], ['Total Bytes', '2.00 GiB'],
      ['Total Drops', '2'], ['Total Overlimits', '4'],
    ]);
    assert.deepEqual(first.rows.map((r) => r.slice(0, 8)), [
      ['alice', '1:8005', 'Download IPv4', '10 Mbit', '1.5 KiB', '12', '0', '0'],
      ['alice', '1:4005', 'Upload IPv6', '1000 bit', '2.00 GiB', '3', '2', '0'],
      ['bob', '1:1', 'Upload IPv4', '1 Gbit', '5.00 MiB', '1', '0', '4'],
      ['--', '1:', '', '0 bit', '0 B', '0', '0', '0'],
      ['--', '2:5', '', '0 bit', '0 B', '0', '0', '0'],
    ]);
    assert.deepEqual(first.rows.map((r) => r[8]), ['--', '--', '--', '--', '--'], 'no throughput before a second sample');
    assert.equal(first.secondRowClass, 'table-danger');
    assert.equal(first.header, ' wg51820 5 classes');

    // The next read has a sample to compare with.
    await page.waitForFunction(() => /bit\/s$/.test(document.querySelector('#tcInterfaces tbody td:last-child').textContent));
    assert.match((await tableRows(page, '#tcInterfaces'))[0][8], /^\d+\.\d\d Mbit\/s$|^\d+\.\d kbit\/s$/);
    await admin.context.close();
  });
});

test('the Main tab charts this month\'s traffic per day in GiB, with the month\'s totals', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const GIB = 1024 ** 3;
    const now = new Date();
    const [year, month] = [now.getFullYear(), now.getMonth() + 1];
    await page.route(`**/api/v1/network/lab/traffic/${year}/${month}`, (route) => route.fulfill(ok([
      { date: `${year}-${month}-03`, traffic_download: 2 * GIB, traffic_upload: GIB / 2 },
    ])));
    await page.goto('/network/edit/lab');
    await page.waitForSelector('#mainTrafficTotals:not(.d-none)');
    const chart = await drawnChart(page, '#mainTrafficChart');
    assert.equal(chart.labels.length, new Date(year, month, 0).getDate());
    assert.deepEqual(chart.legend, ['Download (GiB)', 'Upload (GiB)']);
    assert.deepEqual(chart.series.map((bars) => bars[2]), [2, 0.5]);
    assert.equal(chart.axis, 'Day');
    assert.deepEqual(await tableRows(page, '#mainTrafficTotals'), [['Download', '2.00 GiB'], ['Upload', '512.00 MiB']]);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

// OpenVPN and IKEv2 cannot be switched on on this host (their modules are
// not set up), so the stored network and the live state are answered in the
// browser; what the tabs send back is caught there too.
test('the OpenVPN and IKEv2 tabs draw the stored sections and send back only what they edit', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    const stored = {
      ...(await api(context, 'GET', '/api/v1/network/lab')),
      routes: [{ destination: '10.1.0.0/16', description: '' }, { destination: '192.168.5.0/24', description: '' }],
      dns_1: '10.78.0.1', dns_2: '', ipv6: true, dns_1_ipv6: 'fd00::1',
      openvpn: { enabled: true, port: 0, proto: 'tcp', cipher: 'BF-CBC', auth: 'SHA512', compress: '', mtu: 0, mssfix: 1400 },
      ikev2: { enabled: true, esp: 'aes256-sha256', ike: '', ikelifetime: 0, lifetime: 3600, dpddelay: 0, dpdtimeout: 0 },
      protocols: { wireguard: true, openvpn: true, ikev2: true },
    };
    const sent = [];
    await page.route('**/api/v1/network/lab', (route) => {
      if (route.request().method() === 'PUT') {
        sent.push(JSON.parse(route.request().postData()));
        return route.fulfill(ok({ ...stored, ...sent.at(-1) }));
      }
      return route.fulfill(ok(stored));
    });
    await page.route('**/api/v1/network/lab/openvpn/info', (route) => route.fulfill(ok({
      enabled: true, running: true, interface: 'ovpn1194', port: 1194, proto: 'tcp', online_count: 3,
    })));
    await page.route('**/api/v1/network/lab/ikev2/info', (route) => route.fulfill(ok({ enabled: true, running: false })));

    await page.goto('/network/edit/lab#openvpn');
    await page.waitForSelector('#ovpnTabForm');
    const cells = (selector) => page.$$eval(`${selector} tr`, (rows) =>
      rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent.replace(/\s+/g, ' ').trim()]));
    const config = await cells('#ovpnConfigCard');
    assert.deepEqual(config.slice(0, 6), [
      ['Interface', 'ovpn1194'], ['Mark / Table', '101194 (0x18b4a)'], ['CONNMARK', 'PREROUTING + OUTPUT'],
      ['Tunnel', 'Split'], ['Routes', '10.1.0.0/16, 192.168.5.0/24'], ['DNS', '10.78.0.1, fd00::1'],
    ]);
    assert.deepEqual(await page.$$eval('#ovpnTabForm select', (s) => s.map((x) => [x.name, x.value])),
      [['ovpn_proto', 'tcp'], ['ovpn_cipher', ''], ['ovpn_auth', 'SHA512'], ['ovpn_compress', '']]);
    await page.waitForSelector('#ovpnInfoCard table');
    assert.deepEqual(await cells('#ovpnInfoCard'), [
      ['Status', 'Running'], ['Interface', 'ovpn1194'], ['Port', '1194'], ['Protocol', 'tcp'], ['Online Peers', '3'],
    ]);
    await page.fill('#ovpn_mtu', '');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Saved / OpenVPN settings updated');
    assert.deepEqual(sent[0].openvpn,
      { enabled: true, port: 1194, proto: 'tcp', cipher: '', auth: 'SHA512', compress: '', mtu: 0, mssfix: 1400 });
    assert.deepEqual(sent[0].routes, stored.routes, 'the rest of the record goes back as read');

    await page.click('#tab-ikev2');
    await page.waitForSelector('#ikev2TabForm');
    await page.waitForSelector('#ikev2InfoCard table');
    assert.deepEqual(await cells('#ikev2InfoCard'), [['Status', 'Stopped'], ['Online Peers', '0']]);
    await page.fill('#ike_ike', 'aes128-sha256-modp2048');
    await page.fill('#ike_dpddelay', '');
    await page.click('#saveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Saved / IKEv2 settings updated');
    assert.deepEqual(sent[1].ikev2, {
      enabled: true, esp: 'aes256-sha256', ike: 'aes128-sha256-modp2048', ikelifetime: 0, lifetime: 3600, dpddelay: 0, dpdtimeout: 0,
    });

    // Save on a tab of rules does nothing.
    await page.click('#tab-routes');
    await page.waitForSelector('#routesTableElement');
    await page.click('#saveBtn');
    await page.waitForLoadState('networkidle');
    assert.equal(sent.length, 2);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('values from users stay text in the list, the editor and its tables', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    const [script, img] = HOSTILE_TEXTS;
    const description = '<img src=x onerror=alert(1)>';
    await networkViaApi(context, 'hostile', { description });
    await api(context, 'POST', '/api/v1/network/hostile/route', { destination: '10.50.0.0/16', description: script });
    await page.route('**/api/v1/upstream', (route) => route.fulfill(ok([
      { name: img, label: script, primary: true, status: 'up' },
    ])));

    const injected = () => page.$$eval('.content-wrapper img, .content-wrapper script:not([src])', (n) =>
      n.filter((e) => e.tagName === 'IMG' || e.textContent.includes('alert(1)')).length);
    await page.goto('/network');
    await page.waitForFunction(() => document.querySelector('#networksTable tbody')?.textContent.includes('hostile'));
    assert.equal(await injected(), 0);
    await page.goto('/network/edit/hostile');
    await page.waitForSelector('#networkMainForm');
    assert.equal(await page.inputValue('#networkMainForm [name="description"]'), description);
    await page.waitForFunction(() => document.querySelectorAll('#networkMainForm [name="upstream"] option').length === 2);
    assert.deepEqual(await page.$$eval('#networkMainForm [name="upstream"] option', (o) => o.map((x) => [x.value, x.textContent])),
      [[PUBLIC_IP, `${PUBLIC_IP} [OFFLINE]`], [img, `${script} \u2605`]]);
    await openTab(page, 'routes');
    await page.waitForFunction(() => document.querySelector('#routesTableElement tbody')?.textContent.includes('10.50.0.0/16'));
    assert.deepEqual(await tableRows(page, '#routesTableElement'), [['10.50.0.0/16', script, '']]);
    assert.equal(await injected(), 0);
    assert.deepEqual(admin.dialogs, []);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('screenshots of the network pages in the dark theme', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, { colorScheme: 'dark' });
    const { page } = admin;
    for (const [path, ready, name] of [
      ['/network', '#networksTable tbody td a', 'network-list-dark.png'],
      ['/network/add', '#networkForm', 'network-add-dark.png'],
      ['/network/edit/lab', '#networkMainForm', 'network-edit-dark.png'],
      ['/network/edit/lab/firewall', '#networkRules_nat tbody td', 'network-firewall-dark.png'],
      ['/network/edit/lab/traffic', '#networkTrafficView table', 'network-traffic-dark.png'],
    ]) {
      await page.goto(path);
      await page.waitForSelector(ready);
      await page.waitForLoadState('networkidle');
      await clearToasts(page);
      await page.screenshot({ path: artifactPath(name), fullPage: true });
    }
    await page.goto('/network/edit/lab');
    await page.click('#tab-wireguard');
    await page.waitForSelector('#wgInfoCard table');
    await clearToasts(page);
    await page.screenshot({ path: artifactPath('network-edit-wireguard-dark.png'), fullPage: true });
    assert.equal(await page.getAttribute('html', 'data-bs-theme'), 'dark');
    await admin.context.close();
  });
});
