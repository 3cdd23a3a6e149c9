// The client list asks the server for one page at a time, filtered and
// ordered there; the rows a filter text and an ordering give must be the
// ones the table gave when it held the whole list and did both itself. The
// add page fetches only the free addresses it offers (any other can be
// typed in), and Enter in its form saves the client once. The clients of two networks without a
// protocol are written as files and loaded by a reload (fast, and varied:
// names in both cases, limits, disabled ones); three more are added through
// the API to a WireGuard network. On a phone, Enter on "Next" leaves the
// button it pressed in the window, where the new page's rows, folded after
// the focus came back to it, would push it out. A delete keeps the user's
// place in the list, and the online list's refresh keeps a focused link.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, watchedPage, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, heard, waitForStatusOk } from './support/console.mjs';
import { addUplink, removeUplink, removeWireGuardLinks } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';
import { focusSeen, inSight, LAPTOP, PHONE } from './support/sight.mjs';

const FILE_CLIENTS = 36;
const COLUMNS = ['name', 'username', 'network_name', 'ipv4', 'wireguard', 'openvpn', 'ikev2', 'status', 'bandwidth'];

let panel;
let browser;
let admin;
let everyClient;

function writeClientFiles() {
  const stems = ['Ant', 'bee', 'Cat', 'dog', 'Eel', 'fox'];
  const limits = ['0', '10', '5', '100', '0', '25'];
  for (let i = 1; i <= FILE_CLIENTS; i++) {
    const network = i % 2 ? 'lab' : 'depot';
    const name = `${stems[i % stems.length]}_${i}`;
    const record = {
      name, mangle: String(100 + i), status: i % 5 === 0 ? 'disable' : 'enable', username: `u_${name.toLowerCase()}`,
      password: `pw${i}`, ipv4: `${network === 'lab' ? '10.9' : '10.10'}.0.${i + 1}`, ipv6: '',
      b_download: limits[i % limits.length], b_upload: limits[(i * 5) % limits.length], network_name: network,
    };
    const folder = path.join('/usr/local/corvatel/clients', name);
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, name), JSON.stringify(record), { mode: 0o600 });
  }
}

before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('client_list_paging');
  browser = await launchBrowser();
  admin = await adminSession(browser);
  await api(admin.context, 'POST', '/api/v1/network', { name: 'office', address: '10.8.0.0/24', wireguard: { enabled: true } });
  await api(admin.context, 'POST', '/api/v1/network', { name: 'lab', address: '10.9.0.0/24' });
  await api(admin.context, 'POST', '/api/v1/network', { name: 'depot', address: '10.10.0.0/24' });
  await waitForStatusOk(admin.context);
  writeClientFiles();
  await api(admin.context, 'PUT', '/api/v1/system/reload', {});
  await waitForStatusOk(admin.context);
  for (const name of ['zed', 'Yak', 'ant_office']) {
    await api(admin.context, 'POST', '/api/v1/client', { name, network_name: 'office', b_download: '10', b_upload: '5' });
    await waitForStatusOk(admin.context);
  }
  everyClient = await api(admin.context, 'GET', '/api/v1/client');
  assert.equal(everyClient.length, FILE_CLIENTS + 3);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
  removeUplink();
});

const shownNames = (page) => page.$$eval('#clientsTable tbody tr td:first-child a', (links) => links.map((a) => a.textContent));

test('a filter text and an ordering keep the rows the table kept when it filtered and ordered the whole list', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const searches = ['', 'ant', 'ANT_1', 'lab disable', '"10M / 5M"', '!lab', '\u221e', 'true', '!a', '!"u_bee"', '10.9.0.1',
      'u_ 25M', 'nothing-matches'];
    const cases = [
      ...searches.map((search) => ({ search, order: [[0, 'asc']] })),
      ...COLUMNS.flatMap((_, column) => [{ search: '', order: [[column, 'asc']] }, { search: '', order: [[column, 'desc']] }]),
      { search: '', order: [[2, 'asc'], [0, 'desc']] },
      { search: 'lab', order: [[8, 'desc'], [1, 'asc']] },
      { search: 'enable', order: [[7, 'desc']] },
    ];

    const { page, dialogs, pageErrors } = await watchedPage(admin.context);
    await page.goto('/client');
    await page.waitForSelector('#clientsTable tbody td a');
    // The table as it was: every row in the browser, filtered and ordered
    // by the table library itself, with the same cell texts as before.
    const expected = await page.evaluate(({ clients, cases }) => {
      const P = ClientPages;
      const shown = (draw) => (data, type, row) => (type === 'display' ? draw(data, row) : P.text(data));
      const element = document.createElement('table');
      element.innerHTML = `<thead><tr>${'<th></th>'.repeat(10)}</tr></thead>`;
      element.style.display = 'none';
      document.body.append(element);
      const table = new DataTable(element, {
        data: clients,
        paging: false,
        columnDefs: [{ targets: '_all', defaultContent: '' }],
        columns: [
          { data: 'name', render: shown((name) => P.link(P.clientPage(name), name, true)) },
          { data: 'username', render: shown(P.esc) },
          { data: 'network_name', render: shown((network) => P.link(P.networkPage(network), network)) },
          { data: 'ipv4', render: shown((ipv4, row) => P.addresses(ipv4, row.ipv6)) },
          { data: 'protocols.wireguard', render: shown(P.onOff) },
          { data: 'protocols.openvpn', render: shown(P.onOff) },
          { data: 'protocols.ikev2', render: shown(P.onOff) },
          { data: 'status', render: shown(renderStatus) },
          { data: null, render: (data, type, row) => P.bandwidth(row.b_download, row.b_upload) },
          { data: null, orderable: false, searchable: false, render: () => '' },
        ],
      });
      const names = cases.map((c) => {
        table.search(c.search).order(c.order).draw();
        return table.rows({ search: 'applied', order: 'applied' }).data().toArray().map((row) => row.name);
      });
      table.destroy();
      element.remove();
      return names;
    }, { clients: everyClient, cases });

    for (const [i, c] of cases.entries()) {
      const order = c.order.map(([column, dir]) => `${COLUMNS[column]}:${dir}`).join(',');
      const query = new URLSearchParams({ start: '0', length: '1000', search: c.search, order });
      const answer = await api(admin.context, 'GET', `/api/v1/client?${query}`);
      const label = `search ${JSON.stringify(c.search)}, order ${order}`;
      assert.equal(answer.total, everyClient.length, label);
      assert.equal(answer.filtered, expected[i].length, label);
      assert.deepEqual(answer.clients.map((client) => client.name), expected[i], label);
    }
    assert.deepEqual([...pageErrors, ...dialogs.map((m) => `dialog: ${m}`)], []);
    await page.close();
  });
});

test('the list pages, filters and orders through the server, and its edit and delete actions work', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const byName = [...everyClient].sort((a, b) => (a.name.toLowerCase() < b.name.toLowerCase() ? -1 : 1));
    const { page, dialogs, pageErrors } = await watchedPage(admin.context);
    const asked = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/v1/client') asked.push(new URL(request.url()).searchParams);
    });
    await page.goto('/client');
    await page.waitForFunction(() => document.querySelectorAll('#clientsTable tbody tr').length === 25);
    assert.deepEqual(await shownNames(page), byName.slice(0, 25).map((c) => c.name));
    assert.match(await page.textContent('.dt-info'), new RegExp(`Showing 1 to 25 of ${everyClient.length} entries`));
    assert.equal(asked[0].get('length'), '25');

    await page.click('.dt-paging [data-dt-idx="next"]');
    await page.waitForFunction((n) => document.querySelectorAll('#clientsTable tbody tr').length === n, everyClient.length - 25);
    assert.deepEqual(await shownNames(page), byName.slice(25).map((c) => c.name));

    await page.click('#clientsTable thead th:nth-child(1)');
    await page.waitForFunction((name) => document.querySelector('#clientsTable tbody td a')?.textContent === name,
      byName[byName.length - 1].name);
    assert.equal(asked[asked.length - 1].get('order'), 'name:desc');

    await page.fill('.dt-search input', 'lab disable');
    const disabledInLab = byName.filter((c) => c.network_name === 'lab' && c.status === 'disable').map((c) => c.name).reverse();
    await page.waitForFunction((names) => JSON.stringify(
      [...document.querySelectorAll('#clientsTable tbody tr td:first-child a')].map((a) => a.textContent)) === JSON.stringify(names),
    disabledInLab);
    assert.equal(asked[asked.length - 1].get('search'), 'lab disable');
    assert.equal(await page.getAttribute('.dt-search input', 'maxlength'), '200');

    const victim = disabledInLab[0];
    const row = page.locator('#clientsTable tbody tr', { hasText: victim });
    assert.equal(await row.locator('a[title="Edit"]').getAttribute('href'), `/client/edit/${victim}`);
    await row.locator('button[title="Delete"]').click();
    await page.waitForSelector('#confirmDeleteModal.show');
    assert.equal(await page.textContent('#confirmDeleteMessage'), `Are you sure you want to delete ${victim}?`);
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction((gone) => ![...document.querySelectorAll('#clientsTable tbody tr td:first-child a')]
      .some((a) => a.textContent === gone), victim);
    await waitForStatusOk(admin.context);
    const left = await api(admin.context, 'GET', '/api/v1/client');
    assert.deepEqual(left.map((c) => c.name), everyClient.map((c) => c.name).filter((name) => name !== victim));
    everyClient = left;
    assert.deepEqual([...pageErrors, ...dialogs.map((m) => `dialog: ${m}`)], []);
    await page.close();
  });
});

test('the add page fetches only the free addresses it offers, takes a typed one, and Enter in a field saves the client once', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, dialogs, pageErrors } = await watchedPage(admin.context);
    const posts = [];
    const offered = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/v1/client') posts.push(request);
    });
    page.on('response', async (response) => {
      if (new URL(response.url()).pathname.endsWith('/available_ip')) offered.push({ url: response.url(), body: await response.text() });
    });
    await page.goto('/client/add?network=office');
    await page.waitForFunction(() => {
      const ip = document.querySelector('select[name="ipv4"]');
      return ip && ip.options.length && ip.options[0].value !== 'Loading...';
    });
    const free = await api(admin.context, 'GET', '/api/v1/network/office/available_ip');
    assert.ok(free.length > 200, `${free.length} free addresses in office`);
    assert.equal(offered.length, 1);
    assert.equal(new URL(offered[0].url).searchParams.get('limit'), '50');
    assert.deepEqual(JSON.parse(offered[0].body).data, free.slice(0, 50));
    assert.deepEqual(await page.$$eval('select[name="ipv4"] option', (o) => o.map((x) => x.value)), free.slice(0, 50));

    // An address beyond those offered can be typed in.
    await page.fill('input[name="name"]', 'enter_saved');
    await page.click('#networkCard .select2-selection');
    await page.fill('.select2-search__field', free[120]);
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('select[name="ipv4"]'), free[120]);
    assert.equal(posts.length, 0, 'choosing an address saves nothing');
    await page.focus('input[name="b_upload"]');
    await Promise.all([
      page.waitForURL('**/client/edit/enter_saved'),
      page.keyboard.press('Enter').then(() => page.keyboard.press('Enter')),
    ]);
    assert.equal(posts.length, 1);
    await waitForStatusOk(admin.context);
    const saved = await api(admin.context, 'GET', '/api/v1/client/enter_saved');
    assert.equal(saved.ipv4, free[120]);
    assert.deepEqual([...pageErrors, ...dialogs.map((m) => `dialog: ${m}`)], []);
    await page.close();
  });
});

test('on a phone Enter on "Next" keeps the focused button in sight', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const phone = await adminSession(browser, PHONE);
    const { page } = phone;
    await page.goto('/client');
    await page.waitForFunction(() => document.querySelectorAll('#clientsTable tbody tr').length === 25);
    // Pages of ten, so that "Next" still leads on after the turn.
    await page.selectOption('.dt-length select', '10');
    await page.waitForFunction(() => document.querySelectorAll('#clientsTable tbody tr').length === 10);
    const first = await page.textContent('#clientsTable tbody td a');
    // The focus scrolls the button into the window, near its foot: the
    // page ends below it.
    await page.focus('.dt-paging [data-dt-idx="next"]');
    const before = await focusSeen(page);
    assert.equal(inSight(before, '"Next" before the turn'), null);
    await page.keyboard.press('Enter');
    await page.waitForFunction((name) => document.querySelector('#clientsTable tbody td a')?.textContent !== name, first);
    // The new page as the window shows it, once its rows are folded.
    await page.evaluate(() => new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn))));
    const after = await focusSeen(page);
    assert.equal(after.text, 'Next');
    assert.equal(inSight(after, 'the focused "Next" after the turn'), null);
    assert.deepEqual(phone.pageErrors, []);
    await phone.context.close();
  });
});

// The Delete button focused, where the focus is: the name in the first
// cell of its row (the row a details row belongs to), else the start of
// the element that has it.
function focusedDelete(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    if (!active.matches('[data-zov-delete-url]')) return active === document.body ? 'body' : active.outerHTML.slice(0, 100);
    let row = active.closest('tr');
    if (row.classList.contains('child')) row = row.previousElementSibling;
    return row.cells[0].textContent.trim();
  });
}

// A keyboard user deletes a client on the second page of a filtered list:
// the list is drawn again in place, on the same page with the same filter,
// the focus on the Delete button of the row that took the deleted row's
// place (on a phone, in that row's details, which it opens), and the
// notice "Successfully deleted" is read out once.
test('a client deleted by keyboard from a filtered list\'s second page keeps the page, the filter and the place', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const faults = [];
    for (const device of [LAPTOP, PHONE]) {
      const session = await adminSession(browser, device);
      const { page } = session;
      await page.goto('/client');
      await page.waitForFunction(() => document.querySelectorAll('#clientsTable tbody tr').length === 25);
      await page.selectOption('.dt-length select', '10');
      await page.fill('.dt-search input', 'lab');
      await page.waitForFunction(() => /^Showing 1 to 10 of \d+ entries \(filtered/.test(document.querySelector('.dt-info').textContent));
      await page.focus('.dt-paging [data-dt-idx="next"]');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('.dt-info').textContent.startsWith('Showing 11 to'));
      const names = await shownNames(page);
      const [victim, next] = [names[2], names[3]];
      await page.evaluate(() => { window.notReloaded = true; });

      const expander = page.locator('#clientsTable tbody tr:not(.child)').nth(2).locator('.zov-row-expander');
      if (await expander.isVisible()) {
        await expander.focus();
        await page.keyboard.press('Enter');
      }
      // On a phone the row's details hold a copy of its folded buttons.
      await page.focus(`#clientsTable [data-zov-delete-url="/api/v1/client/${victim}"] >> visible=true`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('#confirmDeleteModal.show');
      await page.waitForFunction(() => document.activeElement.closest('#confirmDeleteModal'));
      await page.focus('#confirmDeleteBtn');
      await page.keyboard.press('Enter');
      await page.waitForFunction((gone) => ![...document.querySelectorAll('#clientsTable tbody tr td:first-child a')]
        .some((a) => a.textContent === gone), victim);
      // The focus follows the redraw: settled once it is where it belongs,
      // or once a few seconds passed without it getting there.
      let focused;
      for (let i = 0; i < 30 && focused !== next; i++) {
        focused = await focusedDelete(page);
        if (focused !== next) await page.waitForTimeout(100);
      }
      const told = {
        focused,
        reloaded: !(await page.evaluate(() => window.notReloaded === true)),
        filter: await page.inputValue('.dt-search input'),
        page: (await page.textContent('.dt-info')).startsWith('Showing 11 to'),
        heard: await heard(page, 'Successfully deleted'),
      };
      const expected = { focused: next, reloaded: false, filter: 'lab', page: true, heard: ['Successfully deleted'] };
      if (JSON.stringify(told) !== JSON.stringify(expected)) faults.push(`${device.viewport.width} px: ${JSON.stringify(told)}`);
      await waitForStatusOk(admin.context);
      assert.deepEqual(session.pageErrors, [], `${device.viewport.width} px`);
      await session.context.close();
    }
    everyClient = await api(admin.context, 'GET', '/api/v1/client');
    assert.deepEqual(faults, []);
  });
});

// Clients online is read again every five seconds. A keyboard user on a
// row's link stays on it: the same link of the same row after each
// redraw. The sessions are the test's: one client over two protocols, so
// that both rows hold the same links.
test('a focused link of the clients online list stays focused in its row across the refresh', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const faults = [];
    for (const device of [LAPTOP, PHONE]) {
      const session = await adminSession(browser, device);
      const { page } = session;
      let reads = 0;
      await page.route((url) => url.pathname === '/api/v1/client/online', (route) => {
        reads += 1;
        const online = (protocol, ip, extra) => ({ name: 'roamer', network: 'office', protocol, ip, endpoint: '198.51.100.7:4000', ...extra });
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data: [
          online('WireGuard', '10.8.0.9', { transfer_rx: String(reads * 1000) }),
          online('OpenVPN', '10.8.0.10', { uptime: `${reads * 5}s` }),
        ] }) });
      });
      await page.goto('/client/online');
      await page.waitForFunction(() => document.querySelectorAll('#onlineTable tbody tr:not(.child) a').length >= 2);
      const secondRow = '#onlineTable tbody tr:not(.child):nth-child(2)';
      await page.focus(`${secondRow} a[href="/client/edit/roamer"]`);
      for (let refresh = 0; refresh < 2; refresh++) {
        await page.$eval(secondRow, (row) => { row.firstDrawing = true; });
        await page.waitForFunction((s) => document.querySelector(s)?.firstDrawing !== true, secondRow, { timeout: 15000 });
      }
      const focused = await page.evaluate(() => {
        const active = document.activeElement;
        const rows = [...document.querySelectorAll('#onlineTable tbody tr:not(.child)')];
        return { row: rows.findIndex((row) => row.contains(active)), href: active.getAttribute('href') };
      });
      if (focused.row !== 1 || focused.href !== '/client/edit/roamer') {
        faults.push(`${device.viewport.width} px: ${JSON.stringify(focused)}`);
      }
      assert.deepEqual(session.pageErrors, [], `${device.viewport.width} px`);
      await session.context.close();
    }
    assert.deepEqual(faults, []);
  });
});
