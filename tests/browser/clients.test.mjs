// The client pages: the list and its filter, the add page with the server's
// refusals under the inputs they concern, the editor's key regeneration and
// the configuration download, the online and traffic views, the shaping
// notes, and values from the server always drawn as text. The clients are
// made through the API in one WireGuard network on the sandbox host; answers
// the panel cannot give here (online sessions, traffic, odd values) are
// given in the browser instead.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, watchedPage, withFailureScreenshots } from './support/browser.mjs';
import {
  adminSession, api, drawnChart, HOSTILE_TEXTS, shownToasts, waitForStatusOk, waitForToast,
} from './support/console.mjs';
import { addUplink, removeUplink, removeWireGuardLinks } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';
import { PHONE, tabTo } from './support/sight.mjs';

const NETWORK = 'office';

let panel;
let browser;
let admin;

async function addClient(name, extra = {}) {
  const client = await api(admin.context, 'POST', '/api/v1/client', { name, network_name: NETWORK, ...extra });
  await waitForStatusOk(admin.context);
  return client;
}

before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('clients');
  browser = await launchBrowser();
  admin = await adminSession(browser);
  await api(admin.context, 'POST', '/api/v1/network', { name: NETWORK, wireguard: { enabled: true } });
  await waitForStatusOk(admin.context);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
  removeUplink();
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

// Answers the API paths of `routes` (decoded path -> answer, or a function
// of the request returning one) in the browser; every other request goes to
// the panel.
async function answerInBrowser(page, routes) {
  await page.route('**/api/v1/**', (route) => {
    const answer = routes[decodeURIComponent(new URL(route.request().url()).pathname)];
    if (answer === undefined) return route.fallback();
    return route.fulfill(typeof answer === 'function' ? answer(route.request()) : answer);
  });
}

// A table's body rows as lists of cell texts, a line break read as a space.
// Read from the markup rather than the rendering, which a table being drawn
// again may not have yet.
function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((row) => [...row.cells].map((cell) => {
      const copy = cell.cloneNode(true);
      copy.querySelectorAll('br').forEach((br) => br.replaceWith(' '));
      return copy.textContent.replace(/\s+/g, ' ').trim();
    })),
  );
}

// A new page whose dialogs and script errors are the ones admin.dialogs and
// admin.pageErrors hold from now on.
async function freshPage() {
  const { page, dialogs, pageErrors } = await watchedPage(admin.context);
  Object.assign(admin, { dialogs, pageErrors });
  return page;
}

test('the list shows every client with its network and limits, and the filter box narrows it', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const alice = await addClient('alice');
    await addClient('bob', { b_download: '10' });
    await addClient('carol', { status: 'disable' });
    const page = await freshPage();
    await page.goto('/client');
    await page.waitForFunction(() => document.querySelectorAll('#clientsTable tbody tr').length === 3);
    const rows = await tableRows(page, '#clientsTable');
    assert.deepEqual(rows.map((r) => r[0]), ['alice', 'bob', 'carol']);
    assert.deepEqual(rows[0], ['alice', alice.username, NETWORK, alice.ipv4, 'ON', 'OFF', 'OFF', 'Enabled', '∞ / ∞', '']);
    assert.equal(rows[1][8], '10M / ∞');
    const icons = await page.$$eval('#clientsTable tbody tr td:nth-child(8) i', (i) => i.map((x) => x.className));
    assert.deepEqual(icons, [
      'bi bi-check-circle-fill text-success', 'bi bi-check-circle-fill text-success', 'bi bi-x-circle-fill text-danger',
    ]);
    assert.equal(await page.getAttribute('#clientsTable tbody tr:first-child td:nth-child(1) a', 'href'), '/client/edit/alice');
    assert.equal(await page.getAttribute('#clientsTable tbody tr:first-child td:nth-child(3) a', 'href'), `/network/edit/${NETWORK}`);
    await page.screenshot({ path: artifactPath('client-list.png'), fullPage: true });

    await page.fill('.dt-search input', 'car');
    await page.waitForFunction(() => document.querySelectorAll('#clientsTable tbody tr').length === 1);
    assert.deepEqual((await tableRows(page, '#clientsTable')).map((r) => r[0]), ['carol']);
    await page.fill('.dt-search input', alice.username);
    await page.waitForFunction(() => document.querySelector('#clientsTable tbody tr td a')?.textContent === 'alice');
    await page.fill('.dt-search input', 'nobody-matches');
    await page.waitForFunction(() => document.querySelector('#clientsTable tbody td')?.textContent === 'No matching records found');
    assert.deepEqual(admin.dialogs, []);
    assert.deepEqual(admin.pageErrors, []);
    await page.close();
  });
});

test('the add page preselects the network, lists its free addresses and shows refusals under their inputs', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const taken = await addClient('dora');
    const page = await freshPage();
    await page.goto(`/client/add?network=${NETWORK}`);
    await page.waitForFunction(() => {
      const ip = document.querySelector('select[name="ipv4"]');
      return ip && ip.options.length && ip.options[0].value !== 'Loading...';
    });
    assert.equal(await page.inputValue('select[name="network_name"]'), NETWORK);
    const addresses = await page.$$eval('select[name="ipv4"] option', (o) => o.map((x) => x.value));
    assert.ok(addresses.length > 1 && addresses.length <= 50, `${addresses.length} addresses offered`);
    assert.ok(!addresses.includes(taken.ipv4), 'a taken address is not offered');
    assert.match(await page.inputValue('input[name="name"]'), /^client_\d+$/);
    assert.equal(await page.inputValue('input[name="password"]').then((p) => p.length > 0), true);
    await page.click('#clientCard button[title="Generate password"]');
    assert.match(await page.inputValue('input[name="password"]'), /^[1-9A-HJKMNP-Za-hjkmnp-z]{12}$/);
    await page.screenshot({ path: artifactPath('client-add.png'), fullPage: true });

    const suggestedName = await page.inputValue('input[name="name"]');
    const refusals = [
      { fill: { name: 'dora' }, field: 'name', message: 'The name is already in use' },
      { fill: { name: 'no spaces' }, field: 'name', message: "Wrong name (only letters, numbers and '_', '-')" },
      { fill: { name: suggestedName, username: taken.username }, field: 'username', message: 'The username is already in use' },
      { fill: { name: suggestedName, username: 'a/b' }, field: 'username', message: "Wrong Username (only letters, numbers and '_', '-')" },
    ];
    for (const refusal of refusals) {
      for (const [field, value] of Object.entries(refusal.fill)) await page.fill(`input[name="${field}"]`, value);
      await page.click('#saveBtn');
      await page.waitForSelector('#clientForm .is-invalid');
      const marked = await page.$$eval('#clientForm .is-invalid', (e) => e.map((x) => x.name));
      assert.deepEqual(marked, [refusal.field], refusal.message);
      assert.equal(
        await page.$eval('#clientForm .is-invalid', (e) => e.parentElement.querySelector('.invalid-feedback').textContent),
        refusal.message,
      );
      assert.ok((await shownToasts(page)).some((n) => n.title === 'Error' && n.message === refusal.message));
      assert.equal(new URL(page.url()).pathname, '/client/add', 'a refused form stays open');
    }

    await page.fill('input[name="name"]', 'erin');
    await page.fill('input[name="username"]', 'erin_user');
    const chosen = addresses[addresses.length - 1];
    await page.selectOption('select[name="ipv4"]', chosen);
    await Promise.all([page.waitForURL('**/client/edit/erin'), page.click('#saveBtn')]);
    const erin = await api(admin.context, 'GET', '/api/v1/client/erin');
    assert.equal(erin.ipv4, chosen);
    assert.equal(erin.username, 'erin_user');
    await waitForStatusOk(admin.context);
    assert.deepEqual(admin.dialogs, []);
    await page.close();
  });
});

// A client stored whose host steps did not all take: this host applies
// every step of a client add, so the panel stores the client and the
// browser is given the answer of a step that failed.
test('an add saved but not applied opens the saved client\'s editor with the warning', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const message = 'Saved, but could not apply the client stranded: tc: exit status 2';
    await page.route('**/api/v1/client', async (route) => {
      if (route.request().method() !== 'POST') return route.fallback();
      const stored = await route.fetch();
      assert.equal(stored.status(), 200);
      return route.fulfill({ status: 500, json: { success: false, error: { message } } });
    });
    await page.goto(`/client/add?network=${NETWORK}`);
    await page.waitForFunction(() => document.querySelector('select[name="ipv4"] option')?.value.includes('.'));
    await page.fill('input[name="name"]', 'stranded');
    await Promise.all([page.waitForURL('**/client/edit/stranded', { timeout: 30000 }), page.click('#saveBtn')]);
    const warning = await page.waitForSelector('#content > .alert-warning[role="alert"]');
    assert.equal((await warning.textContent()).trim(), message);
    await waitForStatusOk(admin.context);
    await api(admin.context, 'DELETE', '/api/v1/client/stranded');
    await waitForStatusOk(admin.context);
    await page.close();
  });
});

test('the editor regenerates the keys and reloads the configuration text, which the download hands out', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    await addClient('frank', { b_download: '20', b_upload: '5' });
    const page = await freshPage();
    await page.goto('/client/edit/frank#wireguard');
    await page.waitForSelector('#wgConfigCard pre');
    await page.waitForSelector('#wgQrCard img');
    const before = {
      privateKey: await page.inputValue('input[name="wg_private_key"]'),
      config: await page.textContent('#wgConfigCard pre'),
      qr: await page.getAttribute('#wgQrCard img', 'src'),
    };
    assert.match(before.privateKey, /^[A-Za-z0-9+/]{43}=$/);
    assert.ok(before.config.includes(`PrivateKey = ${before.privateKey}`), before.config);
    assert.match(before.qr, /^data:image\/png;base64,/);
    await page.waitForSelector('#wgPeerCard table');
    await page.screenshot({ path: artifactPath('client-edit-wireguard.png'), fullPage: true });

    const download = await admin.context.request.get('/client/edit/frank/wg0.conf');
    assert.equal(download.status(), 200);
    assert.equal(download.headers()['content-disposition'], 'attachment; filename=wg0.conf');
    assert.equal(download.headers()['content-type'], 'text/plain; charset=utf-8');
    assert.equal(await download.text(), before.config);

    await page.click('#wgRegenerateBtn');
    await waitForToast(page, 'WireGuard keys regenerated', 'Success');
    await page.waitForFunction((old) => document.querySelector('#wgConfigCard pre')?.textContent !== old, before.config);
    const privateKey = await page.inputValue('input[name="wg_private_key"]');
    assert.notEqual(privateKey, before.privateKey);
    assert.ok((await page.textContent('#wgConfigCard pre')).includes(`PrivateKey = ${privateKey}`));
    await page.waitForFunction((old) => document.querySelector('#wgQrCard img')?.getAttribute('src') !== old, before.qr);
    assert.ok((await admin.context.request.get('/client/edit/frank/wg0.conf').then((a) => a.text())).includes(privateKey));

    // The page opened on the WireGuard tab; Main shows the settings.
    assert.equal(new URL(page.url()).hash, '#wireguard');
    await page.click('#clientTabs [data-tab="main"]');
    await page.waitForFunction(() => window.location.hash === '#main');
    assert.equal(await page.inputValue('input[name="b_download"]'), '20');
    await page.waitForSelector('#tab-main.show canvas');
    await page.evaluate(() => toastr.remove());
    await page.waitForTimeout(300);
    await page.screenshot({ path: artifactPath('client-edit.png'), fullPage: true });
    assert.deepEqual(admin.dialogs, []);
    assert.deepEqual(admin.pageErrors, []);
    await page.close();
  });
});

test('the configuration download sends an unknown or malformed client name to the client list', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    for (const name of ['nobody', '..%2F..%2Fetc%2Fpasswd', 'a.b', '%00']) {
      const answer = await admin.context.request.get(`/client/edit/${name}/wg0.conf`, { maxRedirects: 0 });
      assert.equal(answer.status(), 303, name);
      assert.equal(answer.headers().location, '/client', name);
    }
  });
});

test('the editor saves the settings form and shows the refusal under the address', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const grace = await addClient('grace');
    const henry = await addClient('henry');
    const page = await freshPage();
    await page.goto('/client/edit/grace');
    await page.waitForSelector('input[name="b_upload"]');
    await page.fill('input[name="b_upload"]', '7');
    await page.selectOption('select[name="status"]', 'disable');
    await page.click('#saveBtn');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Saved'));
    await waitForStatusOk(admin.context);
    const saved = await api(admin.context, 'GET', '/api/v1/client/grace');
    assert.equal(saved.b_upload, '7');
    assert.equal(saved.status, 'disable');

    await page.fill('input[name="ipv4"]', henry.ipv4);
    await page.click('#saveBtn');
    await page.waitForSelector('#clientForm .is-invalid');
    assert.equal(await page.getAttribute('#clientForm .is-invalid', 'name'), 'ipv4');
    assert.equal(await page.textContent('#clientForm .invalid-feedback'), 'IP address already in use');
    assert.equal((await api(admin.context, 'GET', '/api/v1/client/grace')).ipv4, grace.ipv4);
    await page.close();
  });
});

// The editor's page comes from the panel, which must know the client; its
// script's answers about that client are then made up in the browser.
const SHOWN = 'alice';

function madeUpClient(fields) {
  return {
    name: SHOWN, mangle: '', status: 'enable', username: 'u', password: 'p', ipv4: '10.9.0.2', ipv6: '',
    b_download: '0', b_upload: '0', network_name: 'edge', protocols: { wireguard: false, openvpn: false, ikev2: false },
    ...fields,
  };
}

test('a client\'s shaping classes are named under its bandwidth fields, and the protocol tabs follow its network', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const cases = [
      { mangle: '5', notes: ['TC: 1:8005 / 1:c005', 'TC: 1:5 / 1:4005'] },
      { mangle: '', notes: [] },
    ];
    for (const { mangle, notes } of cases) {
      const page = await freshPage();
      await answerInBrowser(page, {
        [`/api/v1/client/${SHOWN}`]: ok(madeUpClient({ mangle })),
        '/api/v1/network/edge': ok({ name: 'edge', protocols: { wireguard: false, openvpn: false, ikev2: true } }),
        [`/api/v1/client/${SHOWN}/ikev2/profile`]: ok('{"uuid":"1"}'),
      });
      await page.goto(`/client/edit/${SHOWN}`);
      await page.waitForSelector('#ikev2ProfileCard pre', { state: 'attached' });
      assert.deepEqual(await page.$$eval('#clientCard .form-text', (n) => n.map((x) => x.textContent)), notes, mangle);
      const tabs = await page.$$eval('#clientTabs li:not(.d-none)', (n) => n.map((x) => x.textContent.trim()));
      assert.deepEqual(tabs, ['Main', 'IKEv2', 'Traffic']);
      await page.close();
    }

    // A fragment naming a tab opens it once the network has it; one the
    // network lacks leaves the page on Main, its tab hidden and disabled.
    for (const { named, opened } of [{ named: 'wireguard', opened: 'main' }, { named: 'ikev2', opened: 'ikev2' }]) {
      const page = await freshPage();
      await answerInBrowser(page, {
        [`/api/v1/client/${SHOWN}`]: ok(madeUpClient({})),
        '/api/v1/network/edge': ok({ name: 'edge', protocols: { wireguard: false, openvpn: false, ikev2: true } }),
        [`/api/v1/client/${SHOWN}/ikev2/profile`]: ok('{"uuid":"1"}'),
      });
      await page.goto(`/client/edit/${SHOWN}#${named}`);
      await page.waitForSelector('#ikev2ProfileCard pre', { state: 'attached' });
      await page.waitForSelector(`#tab-${opened}.active.show`);
      assert.equal(await page.isVisible('#tab-wireguard'), false, named);
      assert.equal(await page.isVisible('#clientTabs [data-tab="wireguard"]'), false, named);
      assert.equal(await page.isDisabled('#clientTabs [data-tab="wireguard"]'), true, named);
      await page.close();
    }
  });
});

test('values from the server are drawn as text on the list, online, editor and traffic pages', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const [script, markup] = HOSTILE_TEXTS;
    const hostileClient = madeUpClient({
      username: script, password: markup, ipv4: markup, ipv6: script, network_name: markup, b_download: script,
      protocols: { wireguard: true, openvpn: true, ikev2: true },
    });
    const listRow = { ...hostileClient, name: script };
    const onlineRow = {
      name: markup, network: script, protocol: markup, ip: script, endpoint: markup, latest_handshake: script, uptime: markup,
    };
    const page = await freshPage();
    await answerInBrowser(page, {
      '/api/v1/client': ok({ total: 1, filtered: 1, clients: [listRow] }),
      '/api/v1/client/online': ok([onlineRow]),
      [`/api/v1/client/${SHOWN}`]: ok(hostileClient),
      [`/api/v1/network/${markup}`]: ok({ name: markup, protocols: hostileClient.protocols }),
      [`/api/v1/client/${SHOWN}/wireguard/keys`]: ok({ private_key: script, public_key: markup }),
      [`/api/v1/client/${SHOWN}/config/text`]: ok(script),
      [`/api/v1/client/${SHOWN}/config/qr`]: ok(`"${markup}`),
      [`/api/v1/client/${SHOWN}/dump`]: ok({ [markup]: script, endpoint: markup }),
      [`/api/v1/client/${SHOWN}/otl`]: ok(markup),
      '/api/v1/openvpn/status': ok({
        ca_cert: { exists: true }, server_cert: { exists: true }, dh_pem: { exists: true }, ta_key: { exists: true },
      }),
      [`/api/v1/client/${SHOWN}/openvpn/cert_status`]: ok({ name: SHOWN, cert_status: script }),
      [`/api/v1/client/${SHOWN}/openvpn/profile`]: ok({ profile: script }),
      [`/api/v1/client/${SHOWN}/ikev2/profile`]: ok(markup),
      [`/api/v1/client/${SHOWN}/traffic/available`]: ok([{ year: script, months: [markup] }]),
    });
    const noInjection = async () => {
      assert.equal(await page.$$eval('img[src="x"]', (n) => n.length), 0);
      assert.deepEqual(admin.dialogs, []);
      assert.deepEqual(admin.pageErrors, []);
    };

    await page.goto('/client');
    await page.waitForSelector('#clientsTable tbody td a');
    const row = (await tableRows(page, '#clientsTable'))[0];
    assert.deepEqual(row.slice(0, 4), [script, script, markup, `${markup} ${script}`]);
    assert.equal(row[8], `${script}M / ∞`);
    await noInjection();

    await page.goto('/client/online');
    await page.waitForSelector('#onlineTable tbody td a');
    assert.deepEqual((await tableRows(page, '#onlineTable'))[0], [
      markup, script, markup, script, markup, `Handshake: ${script} Uptime: ${markup}`,
    ]);
    await noInjection();

    await page.goto(`/client/edit/${SHOWN}#wireguard`);
    await page.waitForSelector('#wgConfigCard pre');
    await page.waitForSelector('#wgPeerCard table');
    await page.waitForSelector('#ovpnProfileCard pre', { state: 'attached' });
    await page.waitForSelector('#ikev2ProfileCard pre', { state: 'attached' });
    assert.equal(await page.textContent('#wgConfigCard pre'), script);
    assert.equal(await page.inputValue('input[name="wg_private_key"]'), script);
    assert.deepEqual(await tableRows(page, '#wgPeerCard'), [[markup, script], ['endpoint', markup]]);
    assert.equal(await page.textContent('#ovpnProfileCard pre'), script);
    assert.equal(await page.textContent('#ikev2ProfileCard pre'), markup);
    assert.deepEqual(await tableRows(page, '#ovpnCredentials'), [['Username', script], ['Password', markup]]);
    assert.equal(await page.inputValue('input[name="ipv4"]'), markup);
    assert.equal(await page.textContent('#networkCard a'), markup);
    await page.click('#clientTabs [data-tab="main"]');
    await page.click('#otlCreateBtn');
    await page.waitForSelector('#otlCard input');
    assert.ok((await page.inputValue('#otlCard input')).endsWith(`/otl/${markup}`));
    await page.click('#clientTabs [data-tab="traffic"]');
    await page.waitForSelector('#trafficView option', { state: 'attached' });
    assert.equal(await page.textContent('#trafficView select[data-zov-traffic="year"] option'), script);
    await noInjection();
    await page.close();
  });
});

test('the online page shows each session\'s figures and refreshes in place', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    // The first answers list every session until the test has looked at
    // them; a loaded machine can let the page's five-second refresh come
    // before the first look.
    let looked = false;
    const sessions = [
      { name: 'a', network: 'n', protocol: 'WireGuard', ip: '10.0.0.2', endpoint: '198.51.100.1:4000',
        latest_handshake: '2024-01-02 03:04:05', transfer_rx: '0', transfer_tx: String(2 ** 50) },
      { name: 'b', network: 'n', protocol: 'OpenVPN', ip: '10.0.0.3', endpoint: '198.51.100.2', uptime: '1h', transfer_rx: '1536',
        transfer_tx: 'x' },
      { name: 'c', network: 'n', protocol: 'IKEv2', ip: '10.0.0.4', endpoint: '198.51.100.3', uptime: '5m' },
      { name: 'd', network: 'n', protocol: 'L2TP', ip: '10.0.0.5', endpoint: '198.51.100.4' },
    ];
    const page = await freshPage();
    await answerInBrowser(page, {
      '/api/v1/client/online': () => ok(looked ? sessions.slice(0, 1) : sessions),
    });
    await page.goto('/client/online');
    await page.waitForFunction(() => document.querySelectorAll('#onlineTable tbody tr').length === 4);
    const rows = await tableRows(page, '#onlineTable');
    assert.deepEqual(rows.map((r) => r[5]), [
      'Handshake: 2024-01-02 03:04:05 RX: 0 B TX: 1024.00 TiB',
      'Uptime: 1h RX: 1.50 KiB TX: 0 B',
      'Uptime: 5m',
      '',
    ]);
    const badges = await page.$$eval('#onlineTable tbody td:nth-child(3)', (c) => c.map((x) => x.innerHTML));
    assert.deepEqual(badges, [
      '<span class="badge bg-primary">WireGuard</span>', '<span class="badge bg-success">OpenVPN</span>',
      '<span class="badge bg-info">IKEv2</span>', 'L2TP',
    ]);
    looked = true;
    await page.waitForFunction(() => document.querySelectorAll('#onlineTable tbody tr').length === 1);
    await page.close();
  });
});

// On a phone the endpoint and the figures fold into a row's details; the
// page's refresh every five seconds must leave them open as the user left
// them, with the focus on the row's button.
test('a session\'s details opened on a phone stay open through two refreshes', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const phone = await adminSession(browser, PHONE);
    const { page } = phone;
    const sessions = ['a', 'b'].map((name, i) => ({
      name: `${name}_device_with_a_long_name`, network: NETWORK, protocol: 'WireGuard', ip: `10.0.0.${i + 2}`,
      endpoint: `198.51.100.${i + 1}:51820`, latest_handshake: '2024-01-02 03:04:05', transfer_rx: '1536', transfer_tx: '2048',
    }));
    await answerInBrowser(page, { '/api/v1/client/online': () => ok(sessions) });
    await page.goto('/client/online');
    await page.waitForSelector('#onlineTable.collapsed tbody tr button.zov-row-expander');
    await page.evaluate(() => { window.draws = 0; onlineTable.on('draw', () => { window.draws += 1; }); });
    assert.ok(await tabTo(page, () => document.activeElement.matches('#onlineTable tbody tr:nth-child(1) .zov-row-expander')));
    await page.keyboard.press('Enter');
    const opened = () => page.evaluate(() => {
      const row = document.querySelector('#onlineTable tbody tr');
      const details = row.nextElementSibling;
      return {
        expanded: row.classList.contains('dtr-expanded'),
        details: details?.classList.contains('child') ? details.textContent.includes('198.51.100.1:51820') : false,
        focus: document.activeElement === row.querySelector('.zov-row-expander'),
        said: row.querySelector('.zov-row-expander').getAttribute('aria-expanded'),
      };
    });
    const open = { expanded: true, details: true, focus: true, said: 'true' };
    assert.deepEqual(await opened(), open, 'opened');
    await page.waitForFunction(() => window.draws >= 2, null, { timeout: 20000 });
    // A redraw that closes the row and opens it again takes a tick.
    await page.waitForTimeout(300);
    assert.deepEqual(await opened(), open, 'after two refreshes');
    await phone.context.close();
  });
});

test('the traffic page shows the latest month with its totals, chart and daily breakdown', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const GIB = 1024 ** 3;
    const page = await freshPage();
    await answerInBrowser(page, {
      [`/api/v1/client/${SHOWN}/traffic/available`]: ok([{ year: 2024, months: [9, 11] }, { year: 2023, months: [1] }]),
      [`/api/v1/client/${SHOWN}/traffic/2024/11`]: ok([
        { date: '2024-11-02', traffic_download: 1536, traffic_upload: 0 },
        { date: '2024-11-05', traffic_download: 2 * GIB, traffic_upload: GIB / 2 },
        { date: '2024-11-31', traffic_download: GIB, traffic_upload: 0 },
      ]),
      [`/api/v1/client/${SHOWN}/traffic/2023/1`]: ok([]),
    });
    await page.goto(`/client/edit/${SHOWN}/traffic`);
    await page.waitForSelector('#trafficView tbody[data-zov-traffic="days"] tr td:nth-child(4)');
    const options = (name) => page.$$eval(`#trafficView select[data-zov-traffic="${name}"] option`, (o) => o.map((x) => x.textContent));
    assert.deepEqual(await options('year'), ['2024', '2023']);
    assert.deepEqual(await options('month'), ['September', 'November']);
    assert.equal(await page.inputValue('#trafficView select[data-zov-traffic="month"]'), '11');
    const total = (name) => page.textContent(`#trafficView td[data-zov-traffic="${name}"]`);
    assert.equal(await total('download'), '3.00 GiB');
    assert.equal(await total('upload'), '512.00 MiB');
    assert.equal(await total('total'), '3.50 GiB');
    assert.deepEqual(await tableRows(page, '#trafficView table:has(tbody[data-zov-traffic="days"])'), [
      ['2024-11-02', '1.50 KiB', '0 B', '1.50 KiB'],
      ['2024-11-05', '2.00 GiB', '512.00 MiB', '2.50 GiB'],
    ]);
    const chart = await drawnChart(page, '#trafficView canvas');
    assert.equal(chart.series[0].length, 30);
    assert.equal(chart.series[0][4], 2);
    assert.deepEqual(chart.legend, ['Download', 'Upload']);
    assert.equal(chart.axis, 'Day of Month');
    await page.screenshot({ path: artifactPath('client-traffic.png'), fullPage: true });

    await page.selectOption('#trafficView select[data-zov-traffic="year"]', '2023');
    await page.waitForFunction(() => document.querySelector('#trafficView td[data-zov-traffic="download"]').textContent === '0 B');
    assert.deepEqual(await options('month'), ['January']);
    assert.deepEqual(await tableRows(page, '#trafficView table:has(tbody[data-zov-traffic="days"])'), [['No traffic data']]);
    await page.close();
  });
});

test('the editor\'s Main tab charts this month\'s traffic per day in GiB, with the month\'s totals', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const GIB = 1024 ** 3;
    const now = new Date();
    const [year, month] = [now.getFullYear(), now.getMonth() + 1];
    const page = await freshPage();
    await answerInBrowser(page, {
      [`/api/v1/client/${SHOWN}`]: ok(madeUpClient({})),
      '/api/v1/network/edge': ok({ name: 'edge', protocols: {} }),
      [`/api/v1/client/${SHOWN}/traffic/${year}/${month}`]: ok([
        { date: `${year}-${month}-02`, traffic_download: GIB, traffic_upload: GIB / 4 },
      ]),
    });
    await page.goto(`/client/edit/${SHOWN}`);
    await page.waitForSelector('#trafficStatsCard canvas');
    const chart = await drawnChart(page, '#trafficStatsCard canvas');
    assert.equal(chart.labels.length, new Date(year, month, 0).getDate());
    assert.deepEqual(chart.legend, ['Download (GiB)', 'Upload (GiB)']);
    assert.deepEqual(chart.series.map((bars) => bars[1]), [1, 0.25]);
    assert.equal(chart.axis, 'Day');
    assert.deepEqual(await tableRows(page, '#trafficStatsCard'), [
      ['Period', `${year}-${String(month).padStart(2, '0')}`], ['Download', '1.000 GiB'], ['Upload', '0.250 GiB'],
    ]);
    assert.deepEqual(admin.pageErrors, []);
    await page.close();
  });
});

test('the live monitor charts the IPv4 rates and warns at 90 % of the client\'s limit', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const megabit = 1e6 / 8;
    const limit = 10 * megabit;  // bytes per second
    // The shaping route's answers (the page reads every two seconds): no
    // classes and then the classes at rest, each until the test has seen
    // it, then one answer with the IPv4 download at 300 % and the next ones
    // at 5 % of the limit; the IPv6 class moves too but does not count. The
    // page measures over its own clock, which a loaded machine stretches or
    // squeezes (a late read followed by a prompt one), so the two rates
    // stand far from the 90 % line: the high one falls under it only if two
    // reads come more than six seconds apart, the low one crosses it only if
    // they come less than a tenth of a second apart.
    let seen = 'nothing';
    const moving = [60 * megabit, 61 * megabit];
    let refresh = 0;
    const answer = () => {
      const download = seen === 'at rest' ? moving[Math.min(refresh++, moving.length - 1)] : 0;
      return ok(seen === 'nothing' ? [] : [
        { direction: 'download', protocol: 'ipv4', dev: 'wg51820', handle: '1:8005', rate: limit, bytes: download, drops: 3, overlimits: 0 },
        { direction: 'upload', protocol: 'ipv4', dev: 'ifb0', handle: '1:5', rate: limit, bytes: 2048, drops: 0, overlimits: 2 },
        { direction: 'download', protocol: 'ipv6', dev: 'wg51820', handle: '1:c005', rate: limit, bytes: download * 7, drops: 0, overlimits: 0 },
      ]);
    };
    const page = await freshPage();
    await answerInBrowser(page, {
      [`/api/v1/client/${SHOWN}`]: ok(madeUpClient({ mangle: '5', b_download: '10', b_upload: '10' })),
      '/api/v1/network/edge': ok({ name: 'edge', protocols: {} }),
      [`/api/v1/diagnostics/tc/client/${SHOWN}`]: answer,
    });
    await page.goto(`/client/edit/${SHOWN}`);
    // One look at both: the page may read again (it reads once more when a
    // tab is shown) and draw the chart right after.
    await page.waitForFunction(() => document.getElementById('tcStats').textContent ===
      'No traffic control rules. Set bandwidth limits to enable TC.' &&
      document.getElementById('tcChartBox').classList.contains('d-none'));
    seen = 'empty';

    await page.waitForSelector('#tcStats table');
    assert.deepEqual(await tableRows(page, '#tcStats'), [
      ['DL IPv4', 'wg51820', '10 Mbit', '0 B', '3 drops', ''],
      ['UL IPv4', 'ifb0', '10 Mbit', '2 KiB', '', '2 ovl'],
      ['DL IPv6', 'wg51820', '10 Mbit', '0 B', '', ''],
    ]);
    const legend = await page.evaluate(() => Chart.getChart(document.getElementById('tcChart')).data.datasets.map((d) => d.label));
    assert.deepEqual(legend, ['Download', 'Upload', 'Limit (10 Mbit/s)']);
    seen = 'at rest';

    // The rates are measured over the browser's own two seconds, so they
    // come out near 30 and 0.5 Mbit/s rather than exactly.
    // The classes and the rates are read in one look, before the next read
    // replaces both.
    const throughput = async (rows) => {
      const look = await page.waitForFunction((mib) =>
        document.querySelector('#tcStats td:nth-child(4)')?.textContent === mib &&
        document.querySelector('#tcThroughput [data-zov-rate="download"]') !== null &&
        document.getElementById('tcThroughput').innerText, rows);
      const line = await look.jsonValue();
      const [, download, unit] = line.match(/Current:\s*([\d.]+) ([kM]?)bit\/s\s*0 bit\/s/) || [];
      const perMegabit = { M: 1, k: 1e-3, '': 1e-6 }[unit];
      return { download: Number(download) * perMegabit, warned: line.includes('Bandwidth limit reached') };
    };
    const high = await throughput('7.2 MiB');
    assert.ok(high.download > 9, `${high.download} Mbit/s`);
    assert.equal(high.warned, true);
    const lower = await throughput('7.3 MiB');
    assert.ok(lower.download > 0 && lower.download < 9, `${lower.download} Mbit/s`);
    assert.equal(lower.warned, false);
    assert.deepEqual(admin.pageErrors, []);
    await page.close();
  });
});
