// The diagnostics pages: the log viewer (line count, pause, refresh, empty
// text, colouring), the issues of the WireGuard and OpenVPN pages, the
// System snapshot, the Telegraf cards of a caller without traffic:read, and
// the traffic-control classes with their throughput between two samples.
// Timers run on the page's fake clock, so no assertion depends on how fast
// the machine is.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { addUserWithPermissions, adminSession, userSession } from './support/console.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('diagnostics');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const T0 = new Date('2026-01-01T00:00:00Z').getTime();

// Answers `pattern` with the envelope of `data` (a function of the call
// number for answers that change).
async function stub(page, pattern, data) {
  let calls = 0;
  await page.route(pattern, (route) => {
    calls += 1;
    const value = typeof data === 'function' ? data(calls) : data;
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ success: true, data: value }) });
  });
}

// Opens `path` with the page's clock paused, then lets the load's own
// timers and first requests run.
async function openPaused(page, path) {
  await page.clock.install({ time: T0 });
  await page.clock.pauseAt(T0 + 1000);
  await page.goto(path);
  await page.clock.runFor(100);
}

function logRequests(page) {
  const seen = [];
  page.on('request', (request) => {
    if (request.url().includes('/api/v1/diagnostics/logs/')) seen.push(new URL(request.url()));
  });
  return seen;
}

test('the panel log viewer follows its line count, pause and refresh', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    const seen = logRequests(page);
    await openPaused(page, '/diagnostics/panel');
    assert.equal(await page.textContent('h1'), 'Diagnostics: Panel Log');
    await page.waitForFunction(() => document.querySelector('[data-log-block]').children.length > 0);
    assert.equal(seen.at(-1).searchParams.get('lines'), '100');
    assert.match(await page.textContent('[data-log-block] .log-time'), /^\d{4}-\d\d-\d\dT/);

    const recount = page.waitForRequest(/logs\/panel\?lines=500$/);
    await page.selectOption('[data-log-lines]', '500');
    await recount;

    const before = seen.length;
    const tick = page.waitForRequest(/logs\/panel/);
    await page.clock.runFor(3000);
    await tick;
    assert.equal(seen.length, before + 1, 'one refresh per 3 s');
    await page.click('[data-log-pause]');
    assert.equal(await page.getAttribute('[data-log-pause]', 'title'), 'Resume auto-refresh');
    await page.clock.runFor(9000);
    await page.waitForTimeout(300);
    assert.equal(seen.length, before + 1, 'paused: no refresh');
    const refreshed = page.waitForResponse(/logs\/panel/);
    await page.click('[data-log-refresh]');
    // The answer must have been drawn before Clear, or it fills the block
    // again after it on a slow host.
    await (await refreshed).finished();
    await page.waitForTimeout(300);
    assert.equal(seen.length, before + 2, 'Refresh works while paused');
    await page.click('[data-log-clear]');
    assert.equal(await page.textContent('[data-log-block]'), '');
  });
});

test('empty logs and coloured OpenVPN events, and the OpenVPN issues', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    await stub(page, '**/api/v1/diagnostics/logs/openvpn_connections*', [
      { timestamp: '2024-05-01 10:20:30', message: 'CONNECT cn=alice' },
      { timestamp: '', message: 'AUTH FAILED user=bob' },
    ]);
    await stub(page, '**/api/v1/diagnostics/logs/openvpn_auth*', []);
    const cert = { exists: true, valid: true };
    await stub(page, '**/api/v1/openvpn/status', {
      openvpn: '2.6.3', easy_rsa: '3.1.0', enabled: false, ca_cert: cert, server_cert: cert, dh_pem: cert,
      ta_key: { exists: false }, network_count: 0, online_count: 0,
    });
    await page.goto('/diagnostics/openvpn');
    const connections = '[data-source="openvpn_connections"] [data-log-block]';
    await page.waitForSelector(`${connections} .text-success`);
    assert.equal(await page.textContent(`${connections} .text-success`), 'CONNECT cn=alice');
    assert.equal(await page.textContent(`${connections} .text-danger`), 'AUTH FAILED user=bob');
    await page.waitForFunction(() => document.querySelector('[data-source="openvpn_auth"] [data-log-block]').textContent !== '');
    assert.equal(await page.textContent('[data-source="openvpn_auth"] [data-log-block]'), 'No entries yet');
    await page.waitForSelector('#diagIssues li');
    const issues = await page.$$eval('#diagIssues li', (lis) => lis.map((li) => li.textContent));
    assert.deepEqual(issues, [
      'Missing certificates. Go to VPN Servers → OpenVPN → Certificates to generate them.',
      'OpenVPN is globally disabled. Generate all certificates first, then enable it.',
    ]);
    assert.equal(await page.getAttribute('#diagIssues a', 'href'), '/openvpn#certificates');
    // The instances come from the panel's own snapshot, a slower read.
    await page.waitForFunction(() => !document.querySelector('#diagInstances .spinner-border'));
    assert.equal(await page.textContent('#diagInstances'), 'No OpenVPN-enabled networks found');
  });
});

test('the WireGuard page names a host without networks and the System page shows the snapshot', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    await stub(page, '**/api/v1/diagnostics/logs/wireguard*', []);
    await page.goto('/diagnostics/wireguard');
    await page.waitForSelector('#diagIssues li');
    const issues = await page.$$eval('#diagIssues li', (lis) => lis.map((li) => li.textContent));
    assert.ok(issues.includes('No WireGuard networks configured. Go to VPN Servers → WireGuard to add one.'), issues.join('|'));
    assert.equal(await page.getAttribute('#diagIssues a[href="/wireguard"]', 'href'), '/wireguard');
    await page.waitForFunction(() => !document.querySelector('#diagCommand .spinner-border'));
    await page.waitForFunction(() => document.querySelector('[data-log-block]').textContent !== '');
    assert.equal(await page.textContent('[data-log-block]'), 'No log entries found');

    await page.goto('/diagnostics/system');
    await page.waitForSelector('#diagInterfaces pre');
    assert.match(await page.textContent('#diagInterfaces'), /lo\s+UNKNOWN/);
    assert.match(await page.textContent('#diagDisk'), /Mounted on/);
  });
});

test('a caller without traffic:read sees the Telegraf cards fail and still reads the log', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    await addUserWithPermissions(admin, 'watcher', 'watcher-Pw-123', ['diagnostics:read']);
    const { page } = await userSession(browser, 'watcher', 'watcher-Pw-123');
    await stub(page, '**/api/v1/diagnostics/logs/telegraf*', [{ timestamp: '', message: '2024 E! [outputs] failed' }]);
    await page.goto('/diagnostics/telegraf');
    for (const id of ['#diagTelegraf', '#diagInflux', '#diagInputs']) {
      await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Failed to load', id);
    }
    await page.waitForSelector('[data-log-block] .text-danger');
    assert.equal(await page.textContent('[data-log-block] .text-danger'), '2024 E! [outputs] failed');
  });
});

test('traffic-control classes are labelled and their throughput taken between samples', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    const classes = (bytes) => [{
      dev: 'wg51820',
      classes: [
        { handle: '1:8005', rate: 1250000, bytes, packets: 10, drops: 2, overlimits: 0 },
        { handle: '1:c001', rate: 125, bytes: 900, packets: 1, drops: 0, overlimits: 3 },
        { handle: '1:0', rate: 0, bytes: 0, packets: 0, drops: 0, overlimits: 0 },
      ],
    }];
    const samples = [1000, 1250, 100];
    await stub(page, '**/api/v1/diagnostics/tc', (n) => classes(samples[Math.min(n, samples.length) - 1]));
    await openPaused(page, '/diagnostics/traffic_control');
    await page.waitForSelector('[data-tc-dev="wg51820"] tbody tr');
    const cells = () => page.$$eval('[data-tc-dev] tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    let rows = await cells();
    assert.deepEqual(rows.map((r) => r.slice(0, 3)), [['1:8005', 'DL IPv4 #5', '10 Mbit'], ['1:c001', 'DL IPv6 #1', '1 kbit'], ['1:0', '1:0', '0 bit']]);
    assert.equal(rows[0][7], '--', 'the first sample has no throughput');
    assert.equal(await page.getAttribute('[data-tc-dev] tbody tr', 'class'), 'table-danger');
    assert.equal(await page.textContent('#tcDrops'), '2');

    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('[data-tc-dev] tbody td:last-child').textContent !== '--');
    rows = await cells();
    assert.equal(rows[0][7], '1.0 kbit/s', '250 bytes in 2 s');
    assert.equal(rows[1][7], '0 bit/s');

    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('[data-tc-dev] tbody td:nth-child(4)').textContent === '100 B');
    assert.equal((await cells())[0][7], '0 bit/s', 'a counter that went down counts as nothing');
  });
});
