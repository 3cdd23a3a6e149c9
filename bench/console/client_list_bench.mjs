// The client pages with 10,000 clients, in headless Chromium against the
// real binary on the sandbox host. For the client list: the bytes of the
// list's API answers per visit, the longest task of the page's main thread
// and its total blocking time (the part of each task beyond 50 ms), from
// the start of the navigation until the first rows show, a client's name is
// filtered down to its row, the Network column is ordered and the next page
// is shown. For the add page: the bytes of free addresses fetched until its
// IP Address select shows them. For comparison, the longest task of the
// network list page, which has the same frame and scripts and one row.
// Target: no task over 200 ms on the list;
// under 10 KB of suggestions on the add page's first paint.
//
// The network is made through the API; its 10,000 clients are written as
// client files into the panel's data folder, and a reload (PUT
// /api/v1/system/reload) loads and applies them, as a restart would. Making
// them one POST each takes longer than a second per client here, most of it
// the sandbox's stand-in tools, which a benchmark of the pages need not wait
// for. The network (a /16, so that 55,531 addresses stay free) has no
// WireGuard: the list draws the same row for any protocol. Long tasks are
// collected by a PerformanceObserver the page registers before its own
// scripts run. Run only inside tests/sandbox/run-in-sandbox.sh (the
// bench_console target does that).
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser } from '../../tests/browser/support/browser.mjs';
import { adminSession, api } from '../../tests/browser/support/console.mjs';
import { addUplink } from '../../tests/browser/support/host_state.mjs';
import { Panel } from '../../tests/browser/support/panel.mjs';

const CLIENTS = 10000;
const RUNS = 5;
const LONGEST_TASK_TARGET_MS = 200;
const SUGGESTION_BYTES_TARGET = 10 * 1024;
const NETWORK = {
  name: 'bench',
  address: '10.64.0.0/16',
  address_wireguard: '10.64.0.1',
  address_openvpn: '10.64.255.254',
  address_ikev2: '10.64.255.253',
};

const DATA_DIR = '/usr/local/corvatel';

function clientName(n) {
  return `c${String(n).padStart(5, '0')}`;
}

// The nth address after the network's own: 10.64.0.2 onwards.
function clientAddress(n) {
  const host = 1 + n;
  return `10.64.${Math.floor(host / 256)}.${host % 256}`;
}

async function waitForStatusOk(context) {
  for (let i = 0; i < 6000; i++) {
    const status = await api(context, 'GET', '/api/v1/system/status');
    if (status.status === 'OK') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the panel did not return to OK');
}

async function makeClients(context) {
  const started = Date.now();
  for (let n = 1; n <= CLIENTS; n++) {
    const name = clientName(n);
    const record = {
      name, mangle: String(n), status: 'enable', username: `u${name}`, password: `pw${name}`, ipv4: clientAddress(n),
      ipv6: '', b_download: '0', b_upload: '0', network_name: NETWORK.name,
    };
    const folder = path.join(DATA_DIR, 'clients', name);
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, name), JSON.stringify(record), { mode: 0o600 });
  }
  await api(context, 'PUT', '/api/v1/system/reload', {});
  await waitForStatusOk(context);
  const listed = await api(context, 'GET', '/api/v1/client');
  if (listed.length !== CLIENTS) throw new Error(`the panel lists ${listed.length} clients, not ${CLIENTS}`);
  return (Date.now() - started) / 1000;
}

// Registered before any script of each page: every long task of the page.
function observeLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: 'longtask', buffered: true });
}

// Resolves once `ready()` holds in the page, polled each frame.
function waitInPage(page, ready, arg) {
  return page.waitForFunction(ready, arg, { polling: 'raf', timeout: 120000 });
}

// The bytes of the page's answers whose address matches `pattern`.
function answerBytes(page, pattern) {
  return page.evaluate((source) => {
    const matching = performance.getEntriesByType('resource').filter((e) => new RegExp(source).test(e.name));
    return {
      count: matching.length,
      decoded: matching.reduce((sum, e) => sum + e.decodedBodySize, 0),
      sent: matching.reduce((sum, e) => sum + e.encodedBodySize, 0),
    };
  }, pattern.source);
}

const firstRowName = () => document.querySelector('#clientsTable tbody tr td a')?.textContent;

// One visit of the list: load, filter to one client, clear the filter,
// order by Network, show the next page; then the figures of the visit.
async function visitList(page, wanted) {
  const started = Date.now();
  await page.goto('/client', { waitUntil: 'commit' });
  await waitInPage(page, () => document.querySelectorAll('#clientsTable tbody tr td a').length > 0);
  const firstRowsMs = Date.now() - started;

  const filterStarted = Date.now();
  await page.fill('.dt-search input', wanted);
  await waitInPage(page, (name) => {
    const rows = document.querySelectorAll('#clientsTable tbody tr');
    return rows.length === 1 && rows[0].querySelector('a')?.textContent === name;
  }, wanted);
  const filterMs = Date.now() - filterStarted;

  await page.fill('.dt-search input', '');
  await waitInPage(page, () => document.querySelectorAll('#clientsTable tbody tr').length > 1);
  await page.click('#clientsTable thead th:nth-child(3)');
  await waitInPage(page, () => document.querySelector('#clientsTable thead th:nth-child(3)')?.getAttribute('aria-sort'));
  const before = await page.evaluate(firstRowName);
  await page.click('.dt-paging button[data-dt-idx="next"], .dt-paging .next');
  await waitInPage(page, (previous) => {
    const name = document.querySelector('#clientsTable tbody tr td a')?.textContent;
    return name && name !== previous;
  }, before);
  await page.waitForTimeout(300);

  const tasks = await page.evaluate(() => window.__longTasks.slice());
  const answer = await answerBytes(page, /\/api\/v1\/client(\?|$)/);
  return {
    firstRowsMs,
    filterMs,
    longestTaskMs: tasks.length ? Math.max(...tasks) : 0,
    blockingMs: tasks.reduce((sum, d) => sum + Math.max(0, d - 50), 0),
    answer,
  };
}

// The longest task of a visit of the network list (the same page frame and
// scripts, a table of one row): what any page of the console costs before
// its own data.
async function visitFrameBaseline(page) {
  await page.goto('/network', { waitUntil: 'commit' });
  await waitInPage(page, () => document.querySelectorAll('#networksTable tbody tr td a').length > 0);
  await page.waitForTimeout(300);
  const tasks = await page.evaluate(() => window.__longTasks.slice());
  return tasks.length ? Math.max(...tasks) : 0;
}

// One visit of the add page until its IP Address select shows addresses.
async function visitAdd(page) {
  await page.goto(`/client/add?network=${NETWORK.name}`, { waitUntil: 'commit' });
  await waitInPage(page, () => {
    const ip = document.querySelector('#clientForm select[name="ipv4"]');
    return ip && ip.options.length > 0 && ip.options[0].value !== 'Loading...';
  });
  return answerBytes(page, /\/available_ip(\?|$)/);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

async function main() {
  addUplink();
  const panel = await Panel.start('bench_console');
  const browser = await launchBrowser();
  try {
    const admin = await adminSession(browser);
    await api(admin.context, 'POST', '/api/v1/network', NETWORK);
    await waitForStatusOk(admin.context);
    const setup = await makeClients(admin.context);
    console.log(`${CLIENTS} client files written and loaded by a reload in ${setup.toFixed(1)} s`);
    await admin.context.addInitScript(observeLongTasks);

    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      const page = await admin.context.newPage();
      runs.push(await visitList(page, clientName(1 + ((i * 3967) % CLIENTS))));
      await page.close();
    }
    const line = (label, values, unit = 'ms') =>
      console.log(`  ${label.padEnd(40)} median ${median(values).toFixed(0).padStart(6)} ${unit},` +
        ` worst ${Math.max(...values).toFixed(0).padStart(6)} ${unit}`);
    console.log(`Client list with ${CLIENTS} clients, ${RUNS} visits (load, filter, order, next page):`);
    const answer = runs[runs.length - 1].answer;
    console.log(`  list answers per visit: ${answer.count}, ${kib(answer.decoded)} JSON (${kib(answer.sent)} sent)`);
    line('navigation to first rows shown', runs.map((r) => r.firstRowsMs));
    line('filter typed to one row shown', runs.map((r) => r.filterMs));
    line('longest task', runs.map((r) => r.longestTaskMs));
    line('total blocking time', runs.map((r) => r.blockingMs));
    const baseline = [];
    for (let i = 0; i < RUNS; i++) {
      const page = await admin.context.newPage();
      baseline.push(await visitFrameBaseline(page));
      await page.close();
    }
    line('longest task, network list (frame only)', baseline);
    const longest = Math.max(...runs.map((r) => r.longestTaskMs));
    console.log(`  target: no task over ${LONGEST_TASK_TARGET_MS} ms: ${longest <= LONGEST_TASK_TARGET_MS ? 'met' : 'NOT met'}`);

    const adds = [];
    for (let i = 0; i < RUNS; i++) {
      const page = await admin.context.newPage();
      adds.push(await visitAdd(page));
      await page.close();
    }
    const suggestions = Math.max(...adds.map((a) => a.decoded));
    console.log(`Add client page, network with 55,531 free addresses, ${RUNS} visits:`);
    console.log(`  free-address answers on first paint: ${adds[0].count}, ${kib(suggestions)} JSON` +
      ` (${kib(adds[0].sent)} sent)`);
    console.log(`  target: under ${kib(SUGGESTION_BYTES_TARGET)} of suggestions:` +
      ` ${suggestions < SUGGESTION_BYTES_TARGET ? 'met' : 'NOT met'}`);
    await admin.context.close();
  } finally {
    await browser.close();
    await panel.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
