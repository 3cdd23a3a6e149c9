// The upstream page: the host's own addresses, and a WireGuard upstream
// added with a generated key, edited, connected and disconnected, imported
// from a configuration text and deleted, each step read back through the
// API; the state columns' wording for states this host cannot reach is
// given in the browser; the import dialog's own refusals lead to their
// field.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, focusedField, heard, shownToasts } from './support/console.mjs';
import { addUplink, sh as host, UPLINK_ADDRESS as PUBLIC_IP } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';
import { LAPTOP, PHONE } from './support/sight.mjs';

let panel;
let browser;

before(async () => {
  addUplink();
  panel = await Panel.start('upstream');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));
}

async function waitForToast(page, title, message) {
  await page.waitForFunction(([t, m]) => [...document.querySelectorAll('#toast-container > .toast')].some(
    (n) => n.querySelector('.toast-title')?.textContent === t && n.querySelector('.toast-message')?.textContent === m),
  [title, message]);
}

const remoteKey = () => host('wg genkey | wg pubkey').trim();

test('an administrator adds, edits, connects, imports and deletes WireGuard upstreams', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    await page.goto('/upstream');
    await page.waitForFunction(() => document.querySelector('#systemUpstreamsTable tbody')?.textContent.includes('203.0.113.7'));
    const system = await tableRows(page, '#systemUpstreamsTable');
    assert.deepEqual(system[0].filter((_, i) => i !== 1), [PUBLIC_IP, 'up', 'primary']);

    // Add: a generated key, the MTU left empty and the keep-alive at 0 take
    // their defaults.
    await page.click('#upstreamAdd');
    await page.waitForSelector('#upstreamForm');
    await page.click('#upGenerate');
    await page.waitForFunction(() => document.getElementById('up_private_key').value.length === 44);
    const info = (await shownToasts(page)).find((n) => n.title === 'Keys');
    assert.match(info.message, /^Generated\. Your public key: \S{43}=$/);
    await page.fill('#up_name', 'fra');
    await page.fill('#up_endpoint', '198.51.100.9:51820');
    await page.fill('#up_address', '10.99.0.2/32');
    await page.fill('#up_public_key', remoteKey());
    await page.fill('#up_mtu', '');
    await page.fill('#up_persistent_keepalive', '0');
    await page.click('#universalModalSaveBtn');
    await waitForToast(page, 'Upstream', 'Created successfully');
    const stored = await api(context, 'GET', '/api/v1/upstream/wg/fra');
    assert.equal(stored.mtu, 1340);
    assert.equal(stored.persistent_keepalive, 25);
    assert.equal(stored.enabled, false);
    await page.waitForSelector('#wgUpstreamsTable [data-upstream-action="connect"]');
    assert.deepEqual(await tableRows(page, '#wgUpstreamsTable'),
      [['fra', '198.51.100.9:51820', '10.99.0.2/32', 'wgup0', 'disconnected', 'never', '0 B / 0 B', '']]);

    // Edit: the name stays, the keys go back unchanged.
    await page.click('#wgUpstreamsTable [data-upstream-edit]');
    await page.waitForSelector('#upstreamForm #up_name_shown');
    assert.equal(await page.isDisabled('#up_name_shown'), true);
    assert.equal(await page.inputValue('#up_name_shown'), 'fra');
    await page.fill('#up_description', 'Frankfurt exit');
    const [edit] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'PUT'),
      page.click('#universalModalSaveBtn'),
    ]);
    assert.equal(new URL(edit.url()).pathname, '/api/v1/upstream/wg/fra');
    await waitForToast(page, 'Upstream', 'Updated successfully');
    const edited = await api(context, 'GET', '/api/v1/upstream/wg/fra');
    assert.equal(edited.description, 'Frankfurt exit');
    assert.equal(edited.private_key, stored.private_key);

    // Connect builds the link at once; nobody answers at the endpoint.
    await page.click('#wgUpstreamsTable [data-upstream-action="connect"]');
    await waitForToast(page, 'Upstream', 'Connected: fra');
    await page.waitForSelector('#wgUpstreamsTable [data-upstream-action="disconnect"]');
    assert.match(host('ip -o link show wgup0'), /wgup0/);
    assert.match(await page.textContent('#wgUpstreamsTable tbody'), /no handshake/);
    await page.click('#wgUpstreamsTable [data-upstream-action="disconnect"]');
    await waitForToast(page, 'Upstream', 'Disconnected: fra');
    await page.waitForSelector('#wgUpstreamsTable [data-upstream-action="connect"]');

    // Import: checked in the page first, then parsed by the server into the
    // add form.
    await page.click('#upstreamImport');
    await page.waitForSelector('#import_config');
    const importRequests = [];
    page.on('request', (r) => r.url().includes('wg_import') && importRequests.push(r.url()));
    await page.click('#universalModalSaveBtn');
    await waitForToast(page, 'Import', 'Config text is required');
    // A key pair of its own: the panel refuses a second holder of fra's.
    await page.fill('#import_config', `[Interface]\nPrivateKey = ${host('wg genkey').trim()}\nAddress = 10.98.0.2/32\n` +
      `[Peer]\nPublicKey = ${remoteKey()}\nEndpoint = 198.51.100.10:51820\n`);
    await page.click('#universalModalSaveBtn');
    await waitForToast(page, 'Import', 'Name is required');
    assert.deepEqual(importRequests, []);
    await page.fill('#import_name', 'par');
    await page.click('#universalModalSaveBtn');
    await page.waitForFunction(() => document.getElementById('universalModalTitle').textContent === 'Add WireGuard Upstream' &&
      document.getElementById('up_address')?.value === '10.98.0.2/32');
    assert.equal(await page.inputValue('#up_name'), 'par');
    assert.equal(await page.inputValue('#up_endpoint'), '198.51.100.10:51820');
    assert.equal(await page.isChecked('#up_enabled'), false);
    await page.click('#universalModalSaveBtn');
    await waitForToast(page, 'Upstream', 'Imported successfully');
    await page.waitForFunction(() => document.querySelectorAll('#wgUpstreamsTable tbody tr').length === 2);

    await page.click('#wgUpstreamsTable [data-upstream-delete][data-upstream-name="par"]');
    assert.equal(await page.textContent('#confirmDeleteMessage'), 'Delete WireGuard upstream par?');
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction(() => document.querySelectorAll('#wgUpstreamsTable tbody tr').length === 1);
    assert.deepEqual((await api(context, 'GET', '/api/v1/upstream/wg')).map((u) => u.name), ['fra']);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('the state columns word handshakes and byte counts', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const now = Math.floor(Date.now() / 1000);
    const row = (name, status, handshake, rx, tx) => ({
      name, endpoint: 'e:1', address: '10.0.0.2/32', interface_name: 'wgup0', status,
      latest_handshake: handshake, transfer_rx: rx, transfer_tx: tx,
    });
    // The table library adds a query to its requests.
    await page.route((url) => url.pathname === '/api/v1/upstream/wg', (route) => route.fulfill(ok([
      row('a', 'no_handshake', 0, 1048576, 1023),
      row('b', 'connected', now - 125, 1536, 0),
      row('c', '', now - 7300, 0, 0),
    ])));
    await page.goto('/upstream');
    await page.waitForSelector('#wgUpstreamsTable tbody tr:nth-child(3)');
    const rows = await tableRows(page, '#wgUpstreamsTable');
    assert.deepEqual(rows.map((r) => [r[0], r[4], r[5], r[6]]), [
      ['a', 'no handshake', 'never', '1.0 MB / 1023.0 B'],
      ['b', 'connected', '2m ago', '1.5 KB / 0 B'],
      ['c', 'down', '2h ago', '0 B / 0 B'],
    ]);
    const toggles = await page.$$eval('#wgUpstreamsTable [data-upstream-action]', (b) => b.map((x) => x.dataset.upstreamAction));
    assert.deepEqual(toggles, ['disconnect', 'disconnect', 'connect']);
    await admin.context.close();
  });
});

// The import dialog's own checks, as every refusal the page finds itself:
// the field is marked, described by the message and focused, the message
// read out once, and nothing is sent. With neither text nor name only the
// text is refused.
test('the import dialog\'s refusals mark their field and take the focus to it', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const cases = [
      { fill: {}, message: 'Config text is required', field: 'import_config' },
      { fill: { '#import_config': '[Interface]' }, message: 'Name is required', field: 'import_name' },
    ];
    const faults = [];
    for (const device of [LAPTOP, PHONE]) {
      const admin = await adminSession(browser, device);
      const { page } = admin;
      const sent = [];
      page.on('request', (r) => r.url().includes('wg_import') && sent.push(r.url()));
      await page.goto('/upstream');
      await page.waitForSelector('#upstreamImport');
      for (const c of cases) {
        await page.click('#upstreamImport');
        await page.waitForSelector('#universalModal.show #import_config');
        for (const [selector, value] of Object.entries(c.fill)) await page.fill(selector, value);
        await page.focus('#universalModalSaveBtn');
        await page.keyboard.press('Enter');
        await waitForToast(page, 'Import', c.message);
        const told = {
          heard: await heard(page, c.message),
          focus: await focusedField(page),
          invalid: await page.getAttribute(`#${c.field}`, 'aria-invalid'),
        };
        const expected = { heard: [c.message], focus: { field: c.field, described: [c.message] }, invalid: 'true' };
        if (JSON.stringify(told) !== JSON.stringify(expected)) {
          faults.push(`${device.viewport.width} px, ${c.message}: ${JSON.stringify(told)}`);
        }
        await page.keyboard.press('Escape');
        await page.waitForSelector('#universalModal', { state: 'hidden' });
      }
      assert.deepEqual(sent, [], `${device.viewport.width} px`);
      assert.deepEqual(admin.pageErrors, []);
      await admin.context.close();
    }
    assert.deepEqual(faults, []);
  });
});
