// The client list page with 2,000 clients, in headless Chromium against the
// real binary on the sandbox host: the time from the start of the page's
// navigation until its table shows the first rows, and the time from typing
// a client's name into the filter box until the table shows that client
// alone. Target: both together under 2 seconds.
//
// The network is made through the API; its 2,000 clients are written as
// client files into the panel's data folder, and a reload (PUT
// /api/v1/system/reload) loads and applies them, as a restart would. Making
// them one POST each takes longer than a second per client here, most of it
// the sandbox's stand-in tools, which a benchmark of the page need not wait
// for. The network has no WireGuard: the list draws the same row for any
// protocol. Prints the set-up time, the size and time of the list's API
// answer, and the median and worst of five page loads. Run only inside
// tests/sandbox/run-in-sandbox.sh (the bench_console target does that).
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser } from '../../tests/browser/support/browser.mjs';
import { adminSession, api } from '../../tests/browser/support/console.mjs';
import { addUplink } from '../../tests/browser/support/host_state.mjs';
import { Panel } from '../../tests/browser/support/panel.mjs';

const CLIENTS = 2000;
const RUNS = 5;
const TARGET_MS = 2000;
const NETWORK = {
  name: 'bench',
  address: '10.64.0.0/21',
  address_wireguard: '10.64.0.1',
  address_openvpn: '10.64.7.254',
  address_ikev2: '10.64.7.253',
};

const DATA_DIR = '/usr/local/corvatel';

// The nth address after the network's own: 10.64.0.2 onwards.
function clientAddress(n) {
  const host = 1 + n;
  return `10.64.${Math.floor(host / 256)}.${host % 256}`;
}

async function waitForStatusOk(context) {
  for (let i = 0; i < 3000; i++) {
    const status = await api(context, 'GET', '/api/v1/system/status');
    if (status.status === 'OK') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the panel did not return to OK');
}

async function makeClients(context) {
  const started = Date.now();
  for (let n = 1; n <= CLIENTS; n++) {
    const name = `c${String(n).padStart(4, '0')}`;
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

// One page load, timed inside the page from its navigation start.
async function measure(page, wanted) {
  await page.goto('/client', { waitUntil: 'commit' });
  const firstRows = await page.evaluate(() => new Promise((resolve) => {
    const check = () => {
      if (document.querySelectorAll('#clientsTable tbody tr td a').length > 0) {
        resolve(performance.now());
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  }));
  const filter = await page.evaluate((name) => new Promise((resolve) => {
    const box = document.querySelector('.dt-search input');
    const started = performance.now();
    box.value = name;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    const check = () => {
      const rows = document.querySelectorAll('#clientsTable tbody tr');
      if (rows.length === 1 && rows[0].querySelector('a')?.textContent === name) {
        resolve(performance.now() - started);
      } else {
        requestAnimationFrame(check);
      }
    };
    check();
  }), wanted);
  const answer = await page.evaluate(() => {
    const entry = performance.getEntriesByType('resource').find((e) => /\/api\/v1\/client(\?|$)/.test(e.name));
    return entry ? { ms: entry.duration, bytes: entry.encodedBodySize, decoded: entry.decodedBodySize } : null;
  });
  return { firstRows, filter, answer };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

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

    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await measure(admin.page, `c${String(1 + ((i * 397) % CLIENTS)).padStart(4, '0')}`));
    const answer = runs[runs.length - 1].answer;
    const firstRows = runs.map((r) => r.firstRows);
    const filter = runs.map((r) => r.filter);
    const usable = runs.map((r) => r.firstRows + r.filter);
    const line = (label, values) =>
      console.log(`  ${label.padEnd(34)} median ${median(values).toFixed(0).padStart(5)} ms, worst ${Math.max(...values).toFixed(0).padStart(5)} ms`);
    console.log(`Client list page with ${CLIENTS} clients, ${RUNS} loads:`);
    if (answer) {
      console.log(`  GET /api/v1/client: ${(answer.decoded / 1024).toFixed(0)} KiB` +
        ` (${(answer.bytes / 1024).toFixed(0)} KiB sent), ${answer.ms.toFixed(0)} ms`);
    }
    line('navigation to first rows shown', firstRows);
    line('filter typed to one row shown', filter);
    line('usable (both)', usable);
    console.log(`  target: usable under ${TARGET_MS} ms: ${Math.max(...usable) < TARGET_MS ? 'met' : 'NOT met'}`);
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
