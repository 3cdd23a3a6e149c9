// The dashboard: which cards a user gets, what they show from the API's
// answers, when they load, and that values from the server stay text.
// Answers the panel cannot give on this host (its services are not set up,
// or a value must be odd) are given in the browser instead.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { addUserWithPermissions, adminSession, HOSTILE_TEXTS, shownToasts, toasts, userSession } from './support/console.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('dashboard');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });
const refused = (status, message) => ({
  status,
  contentType: 'application/json',
  body: JSON.stringify({ success: false, error: { code: status, message } }),
});

const AREA_ROUTES = {
  wireguardCard: '/api/v1/wireguard/status',
  openvpnCard: '/api/v1/openvpn/status',
  ikev2Card: '/api/v1/ikev2/status',
  firewallCard: '/api/v1/firewall/info',
  dnsCard: '/api/v1/dns',
  monitoringCard: '/api/v1/monitoring',
  backupsCard: '/api/v1/backups/config',
};

// Answers `routes` (path -> answer, or a function returning one) in the
// browser and counts the requests of every path.
async function answerInBrowser(page, routes) {
  const counts = {};
  await page.route('**/api/v1/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    counts[path] = (counts[path] || 0) + 1;
    const answer = routes[path];
    if (answer === undefined) return route.fallback();
    return route.fulfill(typeof answer === 'function' ? answer(route.request()) : answer);
  });
  return counts;
}

// The rows of a card as {label: text}.
function cardRows(page, cardId) {
  return page.$$eval(`#${cardId} tr`, (rows) =>
    Object.fromEntries(rows.map((r) => [r.cells[0].textContent.trim(), r.cells[1].textContent.replace(/\s+/g, ' ').trim()])),
  );
}

async function waitForTable(page, cardId) {
  await page.waitForSelector(`#${cardId} table`);
}

test('an administrator sees every card and the Reload button', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/');
    const cards = await page.$$eval('.card-header', (headers) => headers.map((h) => h.textContent.trim()));
    assert.deepEqual(cards, [
      'Server Information', 'CORVATEL', 'WireGuard', 'OpenVPN', 'IKEv2', 'Firewall', 'DNS Server', 'Monitoring', 'Backups',
    ]);
    assert.equal((await page.textContent('#reloadBtn')).trim(), 'Reload');
    const configure = await page.$$eval('.card a.btn-outline-success', (links) => links.map((a) => a.getAttribute('href')));
    assert.deepEqual(configure, ['/wireguard', '/openvpn', '/ikev2', '/firewall', '/dns', '/monitoring', '/backups']);

    await page.waitForSelector('#hostCard table');
    await page.waitForFunction(() => document.querySelector('#statusCard .badge')?.textContent === 'OK');
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.reload();
      assert.equal(await page.getAttribute('html', 'data-bs-theme'), scheme);
      await page.waitForSelector('#hostCard table');
      await page.waitForFunction(() => document.querySelector('#statusCard .badge')?.textContent === 'OK');
      await page.evaluate(() => toastr.remove());
      await page.screenshot({ path: artifactPath(`dashboard-${scheme}.png`), fullPage: true });
    }
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('the area cards show their answers by the badge rules', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await answerInBrowser(page, {
      '/api/v1/wireguard/status': ok({ wireguard: '1.0.20210914', wireguard_tools: '', enabled: true, network_count: 2, client_count: 7 }),
      '/api/v1/openvpn/status': ok({
        openvpn: '2.6.3', easy_rsa: '3.1.0', enabled: false, ca_cert: { exists: true, valid: true },
        server_cert: { exists: true, valid: false }, dh_pem: { exists: false }, network_count: 1, client_count: 3, online_count: 2,
      }),
      '/api/v1/ikev2/status': ok({ strongswan: '', pid_starter: 812, pid_charon: 0, enabled: true }),
      '/api/v1/firewall/info': ok({ iptables: 'v1.8.9', iproute2: '6.1.0', ip_forward: 'yes', ip_forward_ipv6: 'no' }),
      '/api/v1/dns': ok({ bind9: '9.18.28', enabled: true, pid: 0, forwarders_1: '', forwarders_2: '9.9.9.9' }),
      '/api/v1/monitoring': ok({
        enabled: true, enabled_remote_syslog: true, remote_syslog_server: 'logs.example.org:514',
        enabled_influxdb: false, influxdb_url: 'http://influx:8086', enabled_metrics: false,
      }),
      '/api/v1/backups/config': ok({ every_hour: true, every_hour_minute: 5, every_day: true, every_day_hour: 3, every_day_minute: 0, backup_to_ftp: false, number_backups: 10 }),
    });
    await page.goto('/');
    await page.waitForFunction(() => document.querySelector('#statusCard .badge')?.textContent === 'OK');
    for (const card of Object.keys(AREA_ROUTES)) await waitForTable(page, card);

    const expected = {
      wireguardCard: { WireGuard: '1.0.20210914', Tools: 'not installed', Enabled: 'ON', Networks: '2', Clients: '7', Online: '0' },
      openvpnCard: {
        OpenVPN: '2.6.3', EasyRSA: '3.1.0', Enabled: 'OFF', Certs: 'CA valid Srv invalid DH missing TA missing',
        Networks: '1', Clients: '3', Online: '2',
      },
      ikev2Card: {
        strongSwan: 'not installed', Starter: 'PID: 812', Charon: 'not running', Enabled: 'ON', Certs: 'CA missing Srv missing',
        Networks: '0', Clients: '0', Online: '0',
      },
      firewallCard: { iptables: 'v1.8.9', iproute2: '6.1.0', 'IPv4 Forward': 'yes', 'IPv6 Forward': 'no' },
      dnsCard: { bind9: '9.18.28', Enabled: 'ON', Running: 'not running', Forwarders: '9.9.9.9' },
      monitoringCard: { Logging: 'ON', 'Remote Syslog': 'ON logs.example.org:514', InfluxDB: 'OFF', Metrics: 'OFF' },
      backupsCard: { Hourly: 'ON at :05', Daily: 'ON at 03:00', 'FTP Backup': 'OFF', Backups: '10' },
    };
    for (const [card, rows] of Object.entries(expected)) {
      // Once the status is "OK", a missing PID reads "not running"; the
      // cards are loaded a second time at that moment.
      await page.waitForFunction((id) => !document.getElementById(id).textContent.includes('starting...'), card);
      assert.deepEqual(await cardRows(page, card), rows, card);
    }
    const colours = await page.$$eval('#openvpnCard .badge', (b) => b.map((x) => [x.textContent, x.className.match(/bg-\w+/)[0]]));
    assert.deepEqual(colours.slice(3, 7), [['valid', 'bg-success'], ['invalid', 'bg-warning'], ['missing', 'bg-danger'], ['missing', 'bg-danger']]);
    assert.equal(await page.getAttribute('#wireguardCard tr:nth-child(2) .badge', 'class'), 'badge bg-danger');
    assert.equal(await page.getAttribute('#openvpnCard tr:nth-child(3) .badge', 'class'), 'badge bg-secondary');
    await admin.context.close();
  });
});

test('the forwarders row is left out when neither forwarder is set', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await answerInBrowser(page, { '/api/v1/dns': ok({ bind9: '9.18.28', enabled: false, pid: 77, forwarders_1: '', forwarders_2: '' }) });
    await page.goto('/');
    await waitForTable(page, 'dnsCard');
    assert.deepEqual(await cardRows(page, 'dnsCard'), { bind9: '9.18.28', Enabled: 'OFF', Running: 'PID: 77' });
    await admin.context.close();
  });
});

test('the host card: thread count, processor bar and load colours', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const cases = [
      // cpu_threads, load1, bar width and label, bar colour
      ['', '4', '100%', 'bg-danger'],
      ['2', '4', '100%', 'bg-danger'],
      ['4', '3', '75%', 'bg-warning'],
      ['8', '1.2', '15%', 'bg-success'],
    ];
    for (const [threads, load1, percent, colour] of cases) {
      await page.unroute('**/api/v1/**');
      await answerInBrowser(page, {
        '/api/v1/system/info': ok({
          hostname: 'vpn1', timezone: 'UTC', os_name: 'Debian GNU/Linux 12', os_architecture: 'amd64', cpu_model: 'Xeon',
          cpu_threads: threads, cpu_used_load1: load1, cpu_used_load5: '0.5', cpu_used_load15: '',
          memory_total: '2000', memory_used: '1500', memory_free: '500', memory_used_percent: '75.4',
        }),
      });
      await page.goto('/');
      await waitForTable(page, 'hostCard');
      const bars = await page.$$eval('#hostCard .progress-bar', (b) =>
        b.map((x) => [x.style.width, x.textContent, x.className.match(/bg-\w+/)[0]]));
      assert.deepEqual(bars, [[percent, percent, colour], ['75.4%', '75%', 'bg-warning']], `threads "${threads}", load ${load1}`);
      const loads = await page.$$eval('#hostCard tr:nth-child(4) .badge', (b) => b.map((x) => [x.textContent, x.className.match(/bg-\w+/)[0]]));
      const loadColour = Number(load1) >= 2 ? 'bg-danger' : Number(load1) >= 1 ? 'bg-warning' : 'bg-success';
      assert.deepEqual(loads, [[load1, loadColour], ['0.5', 'bg-success'], ['0', 'bg-success']]);
    }
    const rows = await cardRows(page, 'hostCard');
    assert.equal(rows.OS, 'Debian GNU/Linux 12 (amd64)');
    assert.equal(rows.CPU, 'Xeon (8 threads)');
    assert.match(rows.Memory, /1500 \/ 2000 MiB$/);
    await admin.context.close();
  });
});

test('while the panel loads: the step in yellow, PIDs "starting...", and the cards load again at "OK"', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    let status = 'Loading (Users read)';
    const counts = await answerInBrowser(page, {
      '/api/v1/system/status': () => ok({ version: '2.1.2', status, count_networks: 0, count_accounts: 0 }),
      '/api/v1/ikev2/status': ok({ strongswan: '5.9.8', pid_starter: 0, pid_charon: 0, enabled: true }),
      '/api/v1/dns': ok({ bind9: '9.18.28', enabled: true, pid: 0 }),
    });
    await page.goto('/');
    await page.waitForFunction(() => document.querySelector('#statusCard .badge.bg-warning')?.textContent.trim() === 'Loading (Users read)');
    await waitForTable(page, 'ikev2Card');
    await waitForTable(page, 'dnsCard');
    assert.equal((await cardRows(page, 'ikev2Card')).Starter, 'starting...');
    assert.equal((await cardRows(page, 'dnsCard')).Running, 'starting...');
    assert.equal(counts['/api/v1/ikev2/status'], 1, 'loaded once at page start');

    status = '';
    await page.waitForFunction(() => document.querySelector('#statusCard .badge.bg-warning')?.textContent.trim() === 'Loading...');
    status = 'OK';
    // The cards load with requests of their own: on a busy machine the DNS
    // answer can land after the IKEv2 one.
    await page.waitForFunction(() =>
      ['ikev2Card', 'dnsCard'].every((id) => document.getElementById(id).textContent.includes('not running')));
    assert.equal((await cardRows(page, 'dnsCard')).Running, 'not running');
    assert.equal(counts['/api/v1/ikev2/status'], 2, 'and once more on the return to "OK"');
    // The next poll answers "OK" again. A load it started would be sent
    // before a request the test makes after that answer has arrived.
    await page.waitForResponse((r) => r.url().endsWith('/api/v1/system/status'));
    await page.evaluate(() => fetch('/api/v1/probe'));
    assert.equal(counts['/api/v1/ikev2/status'], 2, 'an "OK" after an "OK" loads nothing');
    await admin.context.close();
  });
});

test('failures: the card says so, the notification names the cause, the rest goes on', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await answerInBrowser(page, {
      '/api/v1/system/status': refused(500, 'status is broken'),
      '/api/v1/wireguard/status': refused(400, 'wg is broken'),
      '/api/v1/firewall/info': ok({ iptables: 'v1.8.9', iproute2: '6.1.0', ip_forward: 'no', ip_forward_ipv6: 'no' }),
    });
    await page.goto('/');
    await page.waitForFunction(() => document.getElementById('wireguardCard').textContent.includes('Failed to load'));
    await page.waitForFunction(() => document.getElementById('statusCard').textContent.includes('Failed to load'));
    await waitForTable(page, 'firewallCard');
    const messages = (await shownToasts(page)).map((n) => `${n.kind} ${n.title}: ${n.message}`);
    assert.ok(messages.includes('toast-error Error: wg is broken'), messages.join('\n'));
    assert.ok(messages.includes('toast-error Error: status is broken'), messages.join('\n'));
    assert.equal(await page.$eval('#wireguardCard .text-danger', (e) => e.textContent.trim()), 'Failed to load');
    await admin.context.close();
  });
});

test('Reload asks the server and confirms', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const bodies = [];
    // Failing area cards would stack notifications over the button.
    await answerInBrowser(page, Object.fromEntries(Object.values(AREA_ROUTES).map((r) => [r, ok({})])));
    await page.route('**/api/v1/system/reload', async (route) => {
      bodies.push([route.request().method(), route.request().postData(), route.request().headers()['content-type']]);
      await held;
      await route.fulfill(ok('success'));
    });
    await page.goto('/');
    await page.click('#reloadBtn');
    await page.waitForFunction(() => document.getElementById('reloadBtn').disabled);
    assert.match(await page.textContent('#reloadBtn'), /Loading\.\.\./);
    release();
    await page.waitForFunction(() => !document.getElementById('reloadBtn').disabled);
    assert.equal((await page.textContent('#reloadBtn')).trim(), 'Reload');
    await page.waitForSelector('#toast-container .toast-success');
    assert.deepEqual((await toasts(page)).filter((n) => n.kind === 'toast-success').map((n) => [n.title, n.message]),
      [['Reload', 'System reloaded successfully']]);
    assert.deepEqual(bodies, [['PUT', '{}', 'application/json']]);
    await admin.context.close();
  });
});

test('a user with wireguard:read alone gets the status and WireGuard cards, and no call to anything else', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    await addUserWithPermissions(admin, 'wgreader', 'wgreader-pw', ['wireguard:read']);
    await admin.context.close();
    const user = await userSession(browser, 'wgreader', 'wgreader-pw');
    const { page } = user;
    const requested = [];
    page.on('request', (r) => r.url().includes('/api/') && requested.push(new URL(r.url()).pathname));
    await page.goto('/');
    const cards = await page.$$eval('.card-header', (headers) => headers.map((h) => h.textContent.trim()));
    assert.deepEqual(cards, ['CORVATEL', 'WireGuard']);
    assert.equal(await page.$('#reloadBtn'), null);
    await page.waitForFunction(() => document.getElementById('statusCard').textContent.includes('Status not available'));
    await page.waitForFunction(() => !document.querySelector('#wireguardCard .spinner-border'));
    assert.deepEqual([...new Set(requested)], ['/api/v1/wireguard/status']);
    assert.deepEqual(user.pageErrors, []);
    await user.context.close();
  });
});

test('hostile values in answers are shown as text and the page keeps working', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const [script, img] = HOSTILE_TEXTS;
    await answerInBrowser(page, {
      ...Object.fromEntries(Object.values(AREA_ROUTES).map((r) => [r, ok({})])),
      '/api/v1/system/info': ok({ hostname: script, timezone: img, os_name: img, os_architecture: script, cpu_model: img, cpu_threads: img, cpu_used_load1: img }),
      '/api/v1/system/status': ok({ version: script, status: img, count_networks: img, count_accounts: script }),
      '/api/v1/dns': ok({ bind9: img, enabled: true, pid: script, forwarders_1: img, forwarders_2: script }),
      '/api/v1/monitoring': ok({ enabled: true, enabled_remote_syslog: true, remote_syslog_server: script, enabled_influxdb: true, influxdb_url: img }),
      '/api/v1/wireguard/status': refused(400, img),
      '/api/v1/openvpn/status': refused(400, script),
      '/api/v1/system/reload': ok('success'),
    });
    await page.goto('/');
    await waitForTable(page, 'hostCard');
    await waitForTable(page, 'dnsCard');
    await waitForTable(page, 'monitoringCard');
    await page.waitForSelector('#statusCard table');
    await page.waitForFunction(() => document.getElementById('openvpnCard').textContent.includes('Failed to load'));
    assert.equal((await cardRows(page, 'hostCard')).Hostname, script);
    assert.equal((await cardRows(page, 'statusCard')).Status, img);
    assert.equal((await cardRows(page, 'dnsCard')).Forwarders, `${img}, ${script}`);
    assert.equal((await cardRows(page, 'monitoringCard'))['Remote Syslog'], `ON ${script}`);
    const errors = (await shownToasts(page)).filter((n) => n.kind === 'toast-error').map((n) => n.message);
    assert.ok(errors.includes(img) && errors.includes(script), errors.join('\n'));
    assert.equal(await page.$$eval('.content-wrapper img, #toast-container img', (n) => n.length), 0);

    await page.click('#reloadBtn');
    await page.waitForSelector('#toast-container .toast-success');
    assert.deepEqual(admin.dialogs, []);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});
