// The console without a mouse: the arrow keys of the network editor's and
// the client editor's tab strips go round the tabs that apply and no
// others, a client whose network has no WireGuard is offered no WireGuard
// pane nor download, the focus comes back to the control that opened a
// dialog however the dialog closed, and Enter in the Add network form
// creates the network with one request; the focus stays on a busy button
// once its work has ended, or moves on to what the work made; a row deleted
// from a table hands the focus to the row that takes its place, else to the
// table.
//
// Networks and clients are made through the API on the sandbox host:
// "wgonly" runs WireGuard alone, "bare" runs no protocol.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser, watchedPage, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, waitForStatusOk, waitForToastOfKind } from './support/console.mjs';
import { addUplink, removeUplink, removeWireGuardLinks } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;
let admin;

async function make(url, body) {
  const made = await api(admin.context, 'POST', url, body);
  await waitForStatusOk(admin.context);
  return made;
}

before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('keyboard');
  browser = await launchBrowser();
  admin = await adminSession(browser);
  await make('/api/v1/network', { name: 'wgonly', address: '10.61.0.0/24', wireguard: { enabled: true } });
  await make('/api/v1/network', { name: 'bare', address: '10.62.0.0/24' });
  await make('/api/v1/client', { name: 'laptop', network_name: 'wgonly' });
  await make('/api/v1/client', { name: 'lonely', network_name: 'bare' });
  await api(admin.context, 'POST', '/api/v1/firewall/rules/pre', {
    name: 'kbrule', chain: 'FORWARD', action: 'ACCEPT', protocol: 'ANY',
    s_ip: '0.0.0.0/0', d_ip: '0.0.0.0/0', s_port: '0', d_port: '0',
  });
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
  removeUplink();
});

async function freshPage() {
  const { page, pageErrors } = await watchedPage(admin.context);
  page.errors = pageErrors;
  return page;
}

// Where the focus is, and what the strip shows: the focused tab's word,
// whether it is the highlighted (active, selected) one, the words of the
// active tabs and the ids of the panes shown.
function tabState(page, strip) {
  return page.evaluate((strip) => {
    const focused = document.activeElement;
    const buttons = [...document.querySelectorAll(`#${strip} button[data-tab]`)];
    const panes = [...document.querySelectorAll(`#${strip} + .tab-content > .tab-pane`)];
    return {
      focused: focused.getAttribute('data-tab'),
      highlighted: focused.classList.contains('active') && focused.getAttribute('aria-selected') === 'true',
      active: buttons.filter((b) => b.classList.contains('active')).map((b) => b.getAttribute('data-tab')),
      panes: panes.filter((p) => p.classList.contains('show') && p.getClientRects().length > 0).map((p) => p.id),
    };
  }, strip);
}

// Presses `key` on the focused tab once per expected word and checks that
// each press lands on that tab, highlighted, with its own pane alone shown.
async function walk(page, strip, paneOf, key, words) {
  for (const word of words) {
    await page.keyboard.press(key);
    await page.waitForFunction(({ id, strip }) =>
      document.querySelector(`#${id}.show`) && !document.querySelector(`#${strip} + .tab-content .fade.active:not(.show)`),
    { id: paneOf(word), strip });
    const state = await tabState(page, strip);
    assert.deepEqual(state, { focused: word, highlighted: true, active: [word], panes: [paneOf(word)] }, `${key} to ${word}`);
  }
}

const NETWORK_TABS_AFTER_PROTOCOLS = ['port-forwarding', 'routes', 'firewall', 'clients', 'tc', 'traffic'];

test('the arrow keys of the network editor go round the tabs the network has, each shown as it is reached', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const networkPane = (word) => `pane-${word}`;
    const cases = [
      { name: 'as stored: WireGuard only', protocols: null, offered: ['wireguard'] },
      // Ticked on Main and not saved: the strip follows at once.
      { name: 'OpenVPN and IKEv2 ticked, WireGuard unticked', protocols: { wireguard: false, openvpn: true, ikev2: true },
        offered: ['openvpn', 'ikev2'] },
    ];
    for (const c of cases) {
      const page = await freshPage();
      await page.goto('/network/edit/wgonly');
      await page.waitForSelector('#networkMainForm [name="description"]');
      if (c.protocols) {
        for (const [protocol, on] of Object.entries(c.protocols)) await page.setChecked(`#mainProtocol_${protocol}`, on);
      }
      const order = ['main', ...c.offered, ...NETWORK_TABS_AFTER_PROTOCOLS];
      await page.focus('#tab-main');
      await walk(page, 'networkTabs', networkPane, 'ArrowRight', [...order.slice(1), 'main']);
      await walk(page, 'networkTabs', networkPane, 'ArrowLeft', [...order].reverse());
      await walk(page, 'networkTabs', networkPane, 'End', ['traffic']);
      await walk(page, 'networkTabs', networkPane, 'Home', ['main']);

      // The withdrawn tabs are out of the Tab order too.
      const withdrawn = ['wireguard', 'openvpn', 'ikev2'].filter((w) => !c.offered.includes(w));
      const reachable = await page.$$eval('#networkTabs button', (buttons) =>
        buttons.filter((b) => !b.disabled && b.getClientRects().length > 0).map((b) => b.getAttribute('data-tab')));
      assert.deepEqual(reachable, order, c.name);
      for (const word of withdrawn) {
        assert.equal(await page.isDisabled(`#tab-${word}`), true, `${c.name}: ${word}`);
      }
      assert.deepEqual(page.errors, [], c.name);
      await page.close();
    }
  });
});

test('the client editor offers the protocol tabs, panes and download that the client\'s network has', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const clientPane = (word) => `tab-${word}`;
    const visibleSpinners = (page) => page.$$eval('.spinner-border', (spinners) =>
      spinners.filter((s) => s.getClientRects().length > 0).length);
    const cases = [
      { client: 'laptop', tabs: ['Main', 'WireGuard', 'Traffic'], opened: 'wireguard', download: 200 },
      { client: 'lonely', tabs: ['Main', 'Traffic'], opened: 'main', download: 404 },
    ];
    for (const c of cases) {
      const page = await freshPage();
      // The address names the WireGuard tab, as a bookmark of another
      // client's editor would.
      await page.goto(`/client/edit/${c.client}#wireguard`);
      await page.waitForSelector('#clientCard input[name="password"]', { state: 'attached' });
      await page.waitForSelector(`#${clientPane(c.opened)}.active.show`);
      // Every card has loaded: no spinner is left on the open pane.
      await page.waitForFunction(() => ![...document.querySelectorAll('.spinner-border')]
        .some((s) => s.getClientRects().length > 0), null, { timeout: 15000 });
      const tabs = await page.$$eval('#clientTabs button', (buttons) =>
        buttons.filter((b) => !b.disabled && b.getClientRects().length > 0).map((b) => b.textContent.trim()));
      assert.deepEqual(tabs, c.tabs, c.client);

      if (c.opened === 'wireguard') {
        await page.waitForSelector('#wgConfigCard pre');
        assert.equal(await page.isVisible('#wgDownloadLink'), true);
        assert.equal(await page.isVisible('#wgQrCard img'), true);
      } else {
        assert.equal(await page.isVisible('#tab-wireguard'), false);
        assert.equal(await page.isVisible('#wgDownloadLink'), false);
        assert.equal(await page.isVisible('#wgQrCard img'), false);
        assert.equal(new URL(page.url()).hash, '#wireguard', 'the address is left as it was');
      }
      const download = await admin.context.request.get(`/client/edit/${c.client}/wg0.conf`, { maxRedirects: 0 });
      assert.equal(download.status(), c.download, c.client);

      // The arrow keys go round the offered tabs only.
      const words = c.tabs.map((label) => label.toLowerCase());
      await page.click('#clientTabs [data-tab="main"]');
      await page.focus('#clientTabs [data-tab="main"]');
      await walk(page, 'clientTabs', clientPane, 'ArrowRight', [...words.slice(1), 'main']);
      await walk(page, 'clientTabs', clientPane, 'ArrowLeft', [...words.slice(1)].reverse());
      assert.equal(await visibleSpinners(page), 0, `${c.client}: nothing left loading`);
      assert.deepEqual(page.errors, [], c.client);
      await page.close();
    }
  });
});

// Opens the dialog from `opener` with the keyboard, closes it with
// `close`, and checks that the focus is back on the opener.
async function focusReturns(page, dialog, opener, close, label) {
  await page.focus(opener);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${dialog}.show`);
  await page.waitForFunction((dialog) => document.querySelector(dialog).contains(document.activeElement), dialog);
  await close(page);
  await page.waitForSelector(dialog, { state: 'hidden' });
  await focusComesTo(page, opener, label);
}

// Waits for the focus to be on the element `selector` finds; null when it
// comes there, else the start of the element that has it.
async function focusMissing(page, selector) {
  return page.waitForFunction((s) => document.activeElement === document.querySelector(s), selector, { timeout: 5000 })
    .then(() => null, () => page.evaluate(() => document.activeElement.outerHTML.slice(0, 120)));
}

async function focusComesTo(page, selector, label) {
  const focused = await focusMissing(page, selector);
  if (focused) assert.fail(`${label}: the focus is on ${focused}`);
}

const pressEscape = (page) => page.keyboard.press('Escape');
const pressButton = (selector) => async (page) => {
  await page.focus(selector);
  await page.keyboard.press('Enter');
};

test('the focus comes back to the control that opened a dialog, however the dialog closed', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    await api(admin.context, 'POST', '/api/v1/profile/tokens', { name: 'existing' });
    const createToken = async (page) => {
      await page.fill('#tokenName', 'keyboard1');
      await page.waitForSelector('#tokenUser + .select2');
      await page.evaluate(() => $('#tokenUser').val('admin').trigger('change'));
      await pressButton('#universalModalSaveBtn')(page);
      // The dialog closes and opens again with the token: the opener is
      // still the one to come back to.
      await page.waitForFunction(() => document.getElementById('universalModalTitle').textContent === 'Token Created');
      await page.waitForSelector('#universalModal.show');
      await pressButton('#universalModal .modal-footer [data-bs-dismiss="modal"]')(page);
    };
    const dialogs = [
      { name: 'client delete', url: '/client/edit/laptop', ready: '#clientCard input[name="password"]',
        opener: '#deleteBtn', dialog: '#confirmDeleteModal',
        closes: { Escape: pressEscape, Cancel: pressButton('#confirmDeleteModal .modal-footer [data-bs-dismiss="modal"]'),
          'close button': pressButton('#confirmDeleteModal .btn-close') } },
      { name: 'list row delete', url: '/network', ready: '#networksTable [data-zov-delete-url]',
        opener: '#networksTable [data-zov-delete-url*="wgonly"]', dialog: '#confirmDeleteModal',
        closes: { Escape: pressEscape, Cancel: pressButton('#confirmDeleteModal .modal-footer [data-bs-dismiss="modal"]') } },
      { name: 'API token create', url: '/api_tokens', ready: '#tokensTable tbody td',
        opener: '#createBtn', dialog: '#universalModal',
        closes: { Escape: pressEscape, 'close button': pressButton('#universalModal .btn-close'), 'Save, then Close': createToken } },
    ];
    for (const d of dialogs) {
      const page = await freshPage();
      await page.goto(d.url);
      await page.waitForSelector(d.ready);
      for (const [how, close] of Object.entries(d.closes)) {
        await focusReturns(page, d.dialog, d.opener, close, `${d.name} closed by ${how}`);
      }
      assert.deepEqual(page.errors, [], d.name);
      await page.close();
    }
    const tokens = await api(admin.context, 'GET', '/api/v1/api_tokens');
    assert.deepEqual(tokens.map((token) => token.name).sort(), ['existing', 'keyboard1']);
    // Nothing was deleted on the way.
    await api(admin.context, 'GET', '/api/v1/client/laptop');
    await api(admin.context, 'GET', '/api/v1/network/wgonly');
  });
});

// The end of a busy button's work: a success notification, or an element
// on the page.
const saying = (text) => (page) => waitForToastOfKind(page, 'toast-success', text);
const showing = (selector) => (page) => page.waitForSelector(selector);

const RULE_EDIT = '#preRulesTable [data-rule-edit][data-rule-name="kbrule"]';

// A busy button is disabled while its work runs, which takes the focus
// from it; the next Tab must go on from the button, not from the top of
// the page. Each case presses Enter on the button and waits for the work's
// end, then for the focus to be on `focus`.
test('when a busy button\'s work ends the focus is on the button or on what the work made', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const cases = [
      { name: 'network Save', url: '/network/edit/wgonly', ready: '#networkMainForm [name="description"]',
        button: '#saveBtn', ended: saying('Saved / Network updated successfully'), focus: '#saveBtn' },
      // A refusal takes the focus to the field it names.
      { name: 'DNS Save refused by the server', url: '/dns', ready: '#dnsSaveBtn:not(.d-none)',
        prepare: (page) => page.fill('#dnsMaxCacheTtl', '20'),
        button: '#dnsSaveBtn', ended: showing('#dnsMaxCacheTtl.is-invalid'), focus: '#dnsMaxCacheTtl' },
      // The tab is drawn again from the answer, Save button and all.
      { name: 'ad-block Save', url: '/dns', ready: '#dnsSaveBtn:not(.d-none)',
        prepare: async (page) => {
          await page.click('#adblockTabBtn');
          await page.waitForSelector('#adblockSaveBtn');
        },
        button: '#adblockSaveBtn', ended: saying('Saved / Ad blocking settings saved'), focus: '#adblockSaveBtn' },
      { name: 'one-time link Create', url: '/client/edit/laptop', ready: '#clientCard input[name="password"]',
        button: '#otlCreateBtn', ended: showing('#otlCard input'), focus: '#otlCard input' },
      // The dialog's Save closes it and reloads the table, whose rows, the
      // rule's Edit button with them, are drawn anew: the work has ended
      // once the button is a new one.
      { name: 'firewall rule dialog Save', url: '/firewall#pre-rules', ready: RULE_EDIT,
        prepare: async (page) => {
          await page.$eval(RULE_EDIT, (button) => { button.firstDrawing = true; });
          await page.focus(RULE_EDIT);
          await page.keyboard.press('Enter');
          await page.waitForSelector('#universalModal.show #ruleForm');
          await page.selectOption('#ruleForm [name="action"]', 'DROP');
        },
        button: '#universalModalSaveBtn',
        ended: async (page) => {
          await saying('Updated / Rule updated')(page);
          await page.waitForFunction((s) => document.querySelector(s).firstDrawing !== true, RULE_EDIT);
        },
        focus: RULE_EDIT },
    ];
    const lost = [];
    for (const c of cases) {
      const page = await freshPage();
      await page.goto(c.url);
      await page.waitForSelector(c.ready, { state: 'attached' });
      if (c.prepare) await c.prepare(page);
      await page.focus(c.button);
      await page.keyboard.press('Enter');
      await c.ended(page);
      const focused = await focusMissing(page, c.focus);
      if (focused) lost.push(`${c.name}: the focus is on ${focused}`);
      assert.deepEqual(page.errors, [], c.name);
      await page.close();
    }
    assert.deepEqual(lost, []);
  });
});

test('Enter in a field of the Add network form creates the network with one request', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const creations = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/v1/network') {
        creations.push(request.resourceType());
      }
    });
    await page.goto('/network/add');
    await page.waitForSelector('#networkForm [name="description"]');
    // The upstream choices arrive after the form: a user presses Enter once
    // the form shows one (on a busy machine the press came first and the
    // add was refused for want of an upstream).
    await page.waitForFunction(() => document.querySelector('#networkForm [name="upstream"]')?.value);
    await page.fill('#networkForm [name="name"]', 'entered');
    await page.fill('#networkForm [name="address"]', '10.63.0.0/24');
    await page.focus('#networkForm [name="description"]');
    // Twice, as an impatient user does: the second press finds the
    // creation on its way.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.waitForURL('**/network/edit/entered');
    const created = await api(admin.context, 'GET', '/api/v1/network/entered');
    assert.equal(created.address, '10.63.0.0/24');
    assert.deepEqual(creations, ['xhr'], 'one request, sent by the page script');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

// Where the focus is: the table it is in (its id), the item its control
// names and whether it is a delete control; the table itself; or else the
// start of the element.
function focusPlace(page, deleteSelector) {
  return page.evaluate((deleteSelector) => {
    const active = document.activeElement;
    if (active.tagName === 'TABLE') return { table: active.id };
    const table = active.closest('table');
    if (!table) return { element: active.outerHTML.slice(0, 120) };
    return { table: table.id, deletes: active.matches(deleteSelector), item: active.closest('tr').cells[0].textContent.trim() };
  }, deleteSelector);
}

function firstColumn(page, table) {
  return page.$$eval(`${table} tbody tr:not(.child)`, (rows) => rows.map((row) => row.cells[0].textContent.trim()));
}

// Each case deletes, with the keyboard alone, the item of one row of a
// table: Enter on the row's delete button, Enter on the dialog's Delete.
// Once the table is drawn again without the item, the focus is on the same
// button of the row that took its place, or on the table when no row did;
// never on the body, where the next Tab would start again at the top.
test('a row deleted with the keyboard hands the focus to the next row\'s same button, else to the table', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    for (const name of ['a.example.org', 'b.example.org', 'c.example.org']) {
      await api(admin.context, 'POST', '/api/v1/dns/records', { name, type: 'A', value: '192.0.2.1' });
    }
    for (const name of ['kb_first', 'kb_second']) await api(admin.context, 'POST', '/api/v1/profile/tokens', { name });
    await api(admin.context, 'PUT', '/api/v1/backups/config', { every_day: false });
    for (let i = 0; i < 2; i++) {
      await api(admin.context, 'POST', '/api/v1/backups', {});
      // An archive is named by the second it was made in.
      await sleep(1100);
    }
    const openRecords = (page) => page.click('button[data-bs-target="#tab-records"]');
    const cases = [
      { name: 'DNS record, first row', url: '/dns', prepare: openRecords, table: '#recordsTable', button: '.record-delete', row: 0 },
      { name: 'DNS record, last row', url: '/dns', prepare: openRecords, table: '#recordsTable', button: '.record-delete', row: 1 },
      { name: 'API token', url: '/api_tokens', table: '#tokensTable', button: '[data-token-url]', row: 0 },
      { name: 'backup', url: '/backups', table: '#backupsTable', button: '.delete-backup', row: 0 },
    ];
    const faults = [];
    for (const c of cases) {
      const page = await freshPage();
      await page.goto(c.url);
      if (c.prepare) await c.prepare(page);
      await page.waitForSelector(`${c.table} tbody ${c.button}`);
      const items = await firstColumn(page, c.table);
      const button = page.locator(`${c.table} tbody tr:not(.child)`).nth(c.row).locator(c.button);
      await button.focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('#confirmDeleteModal.show');
      await page.waitForFunction(() => document.activeElement.closest('#confirmDeleteModal'));
      await page.focus('#confirmDeleteBtn');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#confirmDeleteModal', { state: 'hidden' });
      await page.waitForFunction(([table, gone]) =>
        ![...document.querySelectorAll(`${table} tbody tr`)].some((row) => row.cells[0]?.textContent.trim() === gone),
      [c.table, items[c.row]]);
      const next = items[c.row + 1];
      const expected = next ? { table: c.table.slice(1), deletes: true, item: next } : { table: c.table.slice(1) };
      // The focus follows the redraw: it has settled once it is where it
      // belongs, or once a few seconds passed without it getting there.
      let focused;
      for (let i = 0; i < 50; i++) {
        focused = await focusPlace(page, c.button);
        if (JSON.stringify(focused) === JSON.stringify(expected)) break;
        await sleep(100);
      }
      if (JSON.stringify(focused) !== JSON.stringify(expected)) {
        faults.push(`${c.name}: the focus is on ${JSON.stringify(focused)}, not ${JSON.stringify(expected)}`);
      }
      assert.deepEqual(page.errors, [], c.name);
      await page.close();
    }
    assert.deepEqual(faults, []);
  });
});
