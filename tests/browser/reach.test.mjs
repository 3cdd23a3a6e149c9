// Every control reachable and visible at every width, with names of the
// longest length the API takes: a name or description stays inside the box
// that holds it (a table cell, a group's column, the delete confirmation),
// the page never grows wider than the window, a control that takes the focus
// is never left under the menu bar that sticks to the top, and on a phone
// the actions folded out of a table row are reached and used from the
// keyboard. Keys on short and narrow screens reach what they act on: the
// one-time-link design picker and the folding diagnostics cards from the
// keyboard, the open phone menu and the dialogs keeping the focus in sight
// and inside, and no table cell a Tab stop. A table whose data are still on
// their way fits a phone's window. Screenshots of the user editor and the
// network list at 390 and 1280 px are left in the artifacts folder.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { addUser, adminSession, api, changeOnHost, userSession, waitForStatusOk } from './support/console.mjs';
import { addUplink, removeUplink, removeWireGuardLinks, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';
import { focusSeen, inSight, PHONE } from './support/sight.mjs';

// Names of the longest length the API takes. A panel user's holds letters
// and underscores, a group's and a token's letters and digits.
const NETWORK = 'northern_region_headquarters_and_regional_distribution_centre_01';
const CLIENT = 'konstantinas_laptop_at_the_northern_region_headquarters_office_1';
const PEERING = 'northern_region_headquarters_to_the_branch_offices_in_the_south1';
const USER = 'konstantina_alexandropoulou_of_the_northern_regions_headquarters';
const USER_PASSWORD = 'long-Name-pw-1';
const GROUP = 'NorthernRegionHeadquartersNetworkOperatorsOnCallAndTheirDeputies';
const GROUP_DESCRIPTION = 'Operators of the northern region\'s headquarters network, on call around the clock, ' +
  'with their deputies: they read and change networks, clients and the firewall (NorthernRegionHeadquartersOnCall)';
const TOKEN = 'NorthernRegionHeadquartersMonitoringExporterForTheNightlyReports';
const UPSTREAM = 'northern_region_headquarters_exit_through_the_southern_datacentr';

const NARROW_PHONE = { ...PHONE, viewport: { width: 360, height: 740 } };
const LAPTOP = { viewport: { width: 1280, height: 800 } };
const SIZES = { 360: NARROW_PHONE, 390: PHONE, 1280: LAPTOP };

let panel;
let browser;

before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('reach');
  browser = await launchBrowser();
  const admin = await adminSession(browser);
  await changeOnHost(admin.context, '/api/v1/network', {
    name: NETWORK, address: '10.84.0.0/24', upstream: UPLINK_ADDRESS, wireguard: { enabled: true },
  });
  await waitForStatusOk(admin.context);
  await changeOnHost(admin.context, '/api/v1/network', { name: 'branch', address: '10.85.0.0/24', upstream: UPLINK_ADDRESS });
  await waitForStatusOk(admin.context);
  await changeOnHost(admin.context, '/api/v1/client', { name: CLIENT, network_name: NETWORK });
  await waitForStatusOk(admin.context);
  await api(admin.context, 'POST', '/api/v1/peering', { name: PEERING, network_a: NETWORK, network_b: 'branch' });
  await api(admin.context, 'POST', '/api/v1/permission_groups', {
    name: GROUP, description: GROUP_DESCRIPTION, permissions: ['network:read'],
  });
  await addUser(admin, USER, USER_PASSWORD, ['admin', GROUP]);
  await api(admin.context, 'POST', '/api/v1/api_tokens', { name: TOKEN, username: USER });
  await api(admin.context, 'POST', '/api/v1/upstream/wg', {
    name: 'far', enabled: false, endpoint: '198.51.100.2:51820', address: '10.200.0.2/24',
    public_key: 'YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=', private_key: 'YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=',
  });
  await api(admin.context, 'POST', '/api/v1/upstream/wg', {
    name: UPSTREAM, enabled: false, endpoint: '198.51.100.3:51820', address: '10.201.0.2/24',
    public_key: 'IMd9NH1Xh1zNxvi2eovXN+sPzDIej4bczzlfm7cdrjA=', private_key: 'aBcG417ACPa478f5fi9gBYRd6bBpUbY4PM2fQZumElg=',
  });
  await admin.context.close();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
  removeUplink();
});

const segment = encodeURIComponent;

// ---- Names inside their boxes ---------------------------------------------

// Opens the shared delete confirmation from the row of `name`, through its
// own Delete button (folded out of sight on a phone, still clicked).
function openDelete(table, name) {
  return async (page) => {
    await page.waitForFunction(([t, n]) =>
      [...document.querySelectorAll(`${t} tbody tr`)].some((row) => row.textContent.includes(n)), [table, name]);
    await page.evaluate(([t, n]) => {
      const row = [...document.querySelectorAll(`${t} tbody tr`)].find((r) => r.textContent.includes(n));
      row.querySelector('[title="Delete"]').click();
    }, [table, name]);
    await page.locator('#confirmDeleteModal.show').waitFor();
  };
}

// Waits until a text shows in `selector`.
function shows(selector, text) {
  return (page) => page.waitForFunction(([s, t]) =>
    [...document.querySelectorAll(s)].some((e) => e.textContent.includes(t)), [selector, text]);
}

// Each row: a page (and the tab it opens on) at a width, what to wait for
// there, and the boxes whose text must stay inside their box (`within`: the
// nearest enclosing element of that selector, else the box itself). `lines`
// bounds how many lines a name may take.
const VIEWS = [
  { path: `/system_users/edit/${segment(USER)}`, width: 390, ready: shows('#groupsCard', GROUP),
    texts: '#groupsCard .form-check label', within: '[class*="col-"]', shot: 'user-editor-390.png' },
  { path: `/system_users/edit/${segment(USER)}`, width: 1280, ready: shows('#groupsCard', GROUP),
    texts: '#groupsCard .form-check label', within: '[class*="col-"]', shot: 'user-editor-1280.png' },
  { path: '/api_tokens', width: 360, ready: shows('#tokensTable tbody', TOKEN), texts: '#tokensTable tbody td' },
  { path: '/api_tokens', width: 390, ready: shows('#tokensTable tbody', TOKEN), texts: '#tokensTable tbody td' },
  { path: '/permission_groups', width: 360, ready: shows('#groupsTable tbody', GROUP), texts: '#groupsTable tbody td' },
  { path: '/permission_groups', width: 390, ready: shows('#groupsTable tbody', GROUP), texts: '#groupsTable tbody td' },
  { path: '/client', width: 390, ready: openDelete('#clientsTable', CLIENT),
    texts: '#confirmDeleteTitle, #confirmDeleteMessage', within: '.modal-content' },
  { path: '/client', width: 1280, ready: openDelete('#clientsTable', CLIENT),
    texts: '#confirmDeleteTitle, #confirmDeleteMessage', within: '.modal-content' },
  { path: '/peering', width: 1280, ready: openDelete('#peeringTable', PEERING),
    texts: '#confirmDeleteTitle, #confirmDeleteMessage', within: '.modal-content' },
  { path: '/diagnostics/panel', width: 360, ready: (page) => page.locator('[data-log-refresh]').waitFor(),
    texts: '#content .card-header', within: '.card' },
  { path: '/network', width: 360, ready: shows('#networksTable tbody', NETWORK),
    texts: '#networksTable tbody td', lines: { selector: '#networksTable tbody td a', most: 6 } },
];

// Pages only shown in the artifacts folder, beside the views' own shots.
const SHOTS = [
  { path: '/network', width: 390, ready: shows('#networksTable tbody', NETWORK), shot: 'network-list-390.png' },
  { path: '/network', width: 1280, ready: shows('#networksTable tbody', NETWORK), shot: 'network-list-1280.png' },
];

// What sticks out where: the page's width, each box whose text runs past
// its box's edges (with the text), and the names that take too many lines.
function spills(page, view) {
  return page.evaluate(({ texts, within, lines }) => {
    const extent = (element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      return range.getBoundingClientRect();
    };
    const out = [];
    for (const element of document.querySelectorAll(texts)) {
      if (!element.getClientRects().length) continue;
      const box = (within ? element.closest(within) : element).getBoundingClientRect();
      const text = extent(element);
      if (text.width === 0) continue;
      if (text.left < box.left - 1 || text.right > box.right + 1) {
        out.push(`${element.textContent.trim().slice(0, 40)}: ${Math.round(text.left)}-${Math.round(text.right)} ` +
          `in ${Math.round(box.left)}-${Math.round(box.right)}`);
      }
    }
    const long = [];
    if (lines) {
      for (const element of document.querySelectorAll(lines.selector)) {
        const range = document.createRange();
        range.selectNodeContents(element);
        const count = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        if (count > lines.most) long.push(`${element.textContent.slice(0, 20)}: ${count} lines`);
      }
    }
    return { width: document.documentElement.scrollWidth, out, long };
  }, { texts: view.texts, within: view.within, lines: view.lines });
}

test('names of the longest length stay inside their boxes and the page inside the window at every width', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const faults = [];
    for (const width of [...new Set(VIEWS.map((v) => v.width))]) {
      const session = await userSession(browser, USER, USER_PASSWORD, SIZES[width]);
      const { page } = session;
      const open = async (view) => {
        await page.goto('about:blank');
        await page.goto(view.path);
        await view.ready(page);
        // A table is drawn at full width first and folded a moment later.
        await page.waitForFunction((max) => document.documentElement.scrollWidth <= max, width, { timeout: 3000 })
          .catch(() => {});
      };
      for (const view of SHOTS.filter((v) => v.width === width)) {
        await open(view);
        await page.screenshot({ path: artifactPath(view.shot), fullPage: true });
      }
      for (const view of VIEWS.filter((v) => v.width === width)) {
        await open(view);
        const at = await spills(page, view);
        const place = `${view.path} at ${width} px`;
        if (at.width > width) faults.push(`${place}: page ${at.width} px wide`);
        for (const spill of at.out) faults.push(`${place}: ${spill}`);
        for (const line of at.long) faults.push(`${place}: ${line}`);
        if (view.shot) await page.screenshot({ path: artifactPath(view.shot), fullPage: true });
      }
      assert.deepEqual(session.pageErrors, [], `${width} px`);
      await session.context.close();
    }
    assert.deepEqual(faults, []);
  });
});

// ---- A table on its way ------------------------------------------------------

// Each row: a page whose table the test draws on a phone while the answer
// with its data is held back (a long list takes a second or two), and the
// request that answer belongs to. Meanwhile the page must fit the window.
const LOADING = [
  { path: '/client', data: '/api/v1/client', table: '#clientsTable' },
  { path: '/client/online', data: '/api/v1/client/online', table: '#onlineTable' },
  { path: '/network', data: '/api/v1/network', table: '#networksTable' },
];

test('a table whose data are on their way takes no more than the window\'s width', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const session = await userSession(browser, USER, USER_PASSWORD, PHONE);
    const { page } = session;
    const faults = [];
    for (const row of LOADING) {
      let answer;
      const held = new Promise((resolve) => { answer = resolve; });
      const ofTable = (url) => url.pathname === row.data;
      const hold = async (route) => { await held; await route.continue(); };
      await page.route(ofTable, hold);
      await page.goto(row.path);
      await shows(`${row.table} tbody`, 'Loading...')(page);
      const at = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth, width: document.documentElement.clientWidth,
      }));
      if (at.scroll > at.width) faults.push(`${row.path} while its data load: page ${at.scroll} px wide in ${at.width}`);
      answer();
      await page.waitForFunction((t) => !document.querySelector(`${t} tbody`).textContent.includes('Loading...'), row.table);
      await page.unroute(ofTable, hold);
    }
    assert.deepEqual(session.pageErrors, []);
    await session.context.close();
    assert.deepEqual(faults, []);
  });
});

// ---- Focus below the menu bar ----------------------------------------------

// Each row: a page at a width, the control that takes the focus, and how it
// gets there: 'Shift+Tab' back from the control after it, 'Tab' on from the
// one before it, or 'script' (the page's own focus() on it). The page has
// been scrolled so that the control sits at the top of the window, under
// the bar, when the focus arrives.
const FOCUS = [
  { path: '/network/add', width: 1280, target: '#content input[name="name"]', by: 'Shift+Tab' },
  { path: `/network/edit/${segment(NETWORK)}`, width: 1280, target: '#content .form-switch input', by: 'Tab' },
  { path: `/client/edit/${segment(CLIENT)}`, width: 1280, target: '#clientForm input:not([type="hidden"])', by: 'Shift+Tab' },
  { path: `/permission_groups/edit/${segment(GROUP)}`, width: 1280, target: '#content input[type="checkbox"]', by: 'Tab' },
  { path: '/otl', width: 1280, target: '#content input[type="text"]', by: 'Shift+Tab' },
  { path: `/network/edit/${segment(NETWORK)}#wireguard`, width: 1280, target: '#content .tab-pane.active input[type="text"]', by: 'script' },
  { path: `/network/edit/${segment(NETWORK)}`, width: 390, target: '#content .form-switch input', by: 'Tab' },
  { path: `/client/edit/${segment(CLIENT)}`, width: 390, target: '#clientForm input:not([type="hidden"])', by: 'Shift+Tab' },
  { path: '/peering', width: 390, target: '#content .dt-search input', by: 'Shift+Tab' },
];

test('a control that takes the focus is never left under the menu bar', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const faults = [];
    for (const width of [...new Set(FOCUS.map((f) => f.width))]) {
      const session = await userSession(browser, USER, USER_PASSWORD, SIZES[width]);
      const { page } = session;
      for (const row of FOCUS.filter((f) => f.width === width)) {
        await page.goto('about:blank');
        await page.goto(row.path);
        const target = page.locator(row.target).first();
        await target.waitFor();
        await page.waitForLoadState('networkidle', { timeout: 4000 }).catch(() => {});
        // Room below, so that the control can be scrolled to the window's top.
        await page.evaluate(() => { document.body.style.paddingBottom = '3000px'; });
        const toTop = () => target.evaluate((element) => {
          window.scrollTo(0, element.getBoundingClientRect().top + window.scrollY);
        });
        if (row.by === 'script') {
          await toTop();
          await target.evaluate((element) => element.focus());
        } else {
          const back = row.by === 'Shift+Tab' ? 'Tab' : 'Shift+Tab';
          await target.evaluate((element) => element.focus({ preventScroll: true }));
          await page.keyboard.press(back);
          await toTop();
          await page.keyboard.press(row.by);
        }
        const seen = await target.evaluate((element) => {
          const box = element.getBoundingClientRect();
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          return { focused: document.activeElement === element, top: Math.round(box.top),
            visible: hit === element || element.contains(hit), hit: hit ? hit.tagName + '.' + hit.className : null };
        });
        const place = `${row.path} at ${width} px (${row.by})`;
        if (!seen.focused) faults.push(`${place}: the focus did not reach ${row.target}`);
        else if (!seen.visible) faults.push(`${place}: focused control at y ${seen.top} lies under ${seen.hit}`);
      }
      assert.deepEqual(session.pageErrors, [], `${width} px`);
      await session.context.close();
    }
    assert.deepEqual(faults, []);
  });
});

// ---- Row actions on a phone -------------------------------------------------

// Tabs from the start of the page's content into the table's rows, opening
// a folded row from the keyboard when the focus is on a control that says it
// is closed, until the focus is on a row's Edit. The focused controls'
// titles or labels on the way are told in the failure message.
async function tabToEdit(page, table) {
  await page.evaluate(() => document.getElementById('content').focus());
  const path = [];
  for (let presses = 0; presses < 60; presses++) {
    await page.keyboard.press('Tab');
    const at = await page.evaluate((t) => {
      const element = document.activeElement;
      return {
        inTable: !!element.closest(t),
        title: element.getAttribute('title'),
        expanded: element.getAttribute('aria-expanded'),
        name: element.getAttribute('aria-label') || element.textContent.trim().slice(0, 20) || element.tagName,
      };
    }, table);
    path.push(at.title || at.name);
    if (at.inTable && at.title === 'Edit') return path;
    if (at.inTable && at.expanded === 'false') {
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement.getAttribute('aria-expanded') === 'true');
    }
  }
  throw new Error(`Tab never reached Edit in ${table}: ${path.join(' > ')}`);
}

test('on a phone every row action is reached by Tab, and Enter uses it', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const session = await userSession(browser, USER, USER_PASSWORD, PHONE);
    const { page } = session;

    await page.goto('/network');
    await shows('#networksTable tbody', NETWORK)(page);
    await page.waitForFunction(() => document.querySelector('#networksTable').classList.contains('collapsed'));
    await tabToEdit(page, '#networksTable');
    await page.keyboard.press('Enter');
    // The first row's editor ("branch" sorts first).
    await page.waitForURL('**/network/edit/branch');

    await page.goto('/upstream');
    await shows('#wgUpstreamsTable tbody', 'far')(page);
    await page.waitForFunction(() => document.querySelector('#wgUpstreamsTable').classList.contains('collapsed'));
    await tabToEdit(page, '#wgUpstreamsTable');
    await page.keyboard.press('Enter');
    await page.locator('#universalModal.show').waitFor();
    assert.equal(await page.locator('#universalModal input[name="name"]').inputValue(), 'far');

    assert.deepEqual(session.pageErrors, []);
    await session.context.close();
  });
});

// ---- Keys on short and narrow screens -----------------------------------------

// Presses Tab until the focused element reads `text`; the elements passed
// on the way are told when it never does.
async function tabTo(page, text, presses = 40) {
  const path = [];
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press('Tab');
    const seen = await focusSeen(page);
    if (seen.text === text) return null;
    path.push(seen.text || seen.element);
  }
  return `Tab never reached "${text}": ${path.join(' > ')}`;
}

const phoneOf = (width, height) => ({ ...PHONE, viewport: { width, height } });

// The open phone menu, with "Settings" unfolded by the keyboard.
async function openSettingsMenu(page) {
  await page.focus('.navbar-toggler');
  await page.keyboard.press('Enter');
  await page.locator('#mainNav.show').waitFor();
  const missed = await tabTo(page, 'Settings');
  if (missed) return missed;
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.getAttribute('aria-expanded') === 'true');
  return null;
}

// Tabs through the open menu's entries to "API Tokens", each in sight as it
// takes the focus.
async function menuEntriesInSight(page) {
  const faults = [];
  const opened = await openSettingsMenu(page);
  if (opened) return [opened];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    const seen = await focusSeen(page);
    const fault = inSight(seen, 'menu entry');
    if (fault) faults.push(fault);
    if (seen.text === 'API Tokens') return faults;
  }
  return [...faults, 'Tab never reached "API Tokens"'];
}

// A page's tables after a sort, a search or a page turn: the cells of
// their bodies that the Tab key stops at without being controls.
function cellStops(page) {
  return page.$$eval('table.dataTable tbody td, table.dataTable tbody th', (cells) =>
    cells.filter((cell) => cell.tabIndex >= 0 && cell.getClientRects().length > 0)
      .map((cell) => `${cell.closest('table').id} cell "${cell.textContent.trim().slice(0, 20)}"`));
}

// The table showing `name`, after `action`: its cells that are Tab stops.
const cellStopsAfter = (table, name, action) => async (page) => {
  await shows(`${table} tbody`, name)(page);
  await action(page);
  return cellStops(page);
};

// Orders the table by its first column the other way, with the keyboard,
// as its header offers.
const sortByKeys = (table) => async (page) => {
  const header = `${table} thead th:first-child`;
  const before = await page.getAttribute(header, 'aria-sort');
  await page.focus(header);
  await page.keyboard.press('Enter');
  await page.waitForFunction(([h, b]) => document.querySelector(h).getAttribute('aria-sort') !== b, [header, before]);
};

const searchFor = (table, text) => async (page) => {
  await page.fill(`${table}_wrapper .dt-search input, #${table.slice(1)}_wrapper .dt-search input`, text);
  await page.waitForFunction(([t, n]) => {
    const rows = [...document.querySelectorAll(`${t} tbody tr`)];
    return rows.length > 0 && rows.every((row) => row.textContent.includes(n));
  }, [table, text]);
};

// The design picker of the one-time-link page, from the keyboard: the
// picked card, the hidden value, and the card the next Tab comes back to.
async function pickDesignByKeys(page) {
  await page.locator('#otlDesigns').waitFor();
  await page.focus('#otlSettingsForm [name="title"]');
  const faults = [];
  await page.keyboard.press('Tab');
  let seen = await focusSeen(page);
  if (seen.role !== 'radio' || seen.checked !== 'true') {
    return [`Tab from "Page Title" reached "${seen.text}" (role ${seen.role}), not the picked design`];
  }
  const value = () => page.inputValue('#otlSettingsForm [name="design"]');
  const checked = () => page.$$eval('#otlDesigns [aria-checked="true"]', (cards) => cards.map((c) => c.textContent.trim()));
  for (const [key, design, name] of [['ArrowRight', '2', 'Dark Pro'], ['ArrowLeft', '1', 'Clean Blue'],
    ['ArrowLeft', '4', 'Warm Sunset'], ['ArrowDown', '1', 'Clean Blue'], ['End', '4', 'Warm Sunset']]) {
    await page.keyboard.press(key);
    seen = await focusSeen(page);
    const now = { value: await value(), checked: await checked(), focused: seen.text };
    const want = { value: design, checked: [name], focused: name };
    if (JSON.stringify(now) !== JSON.stringify(want)) faults.push(`${key}: ${JSON.stringify(now)}`);
  }
  await page.keyboard.press('Tab');
  if ((await focusSeen(page)).text !== 'Custom CSS' &&
      await page.evaluate(() => document.activeElement.name) !== 'css') faults.push('Tab from the picker misses "Custom CSS"');
  await page.keyboard.press('Shift+Tab');
  seen = await focusSeen(page);
  if (seen.text !== 'Warm Sunset') faults.push(`Shift+Tab back came to "${seen.text}", not the picked design`);
  return faults;
}

// The folding card of a diagnostics page, from the keyboard.
const foldByKeys = (title, body) => async (page) => {
  await page.waitForFunction((b) => !document.querySelector(`${b} .spinner-border`), body);
  await page.evaluate(() => document.getElementById('content').focus());
  const missed = await tabTo(page, title, 10);
  if (missed) return [missed];
  const faults = [];
  const state = async () => ({ expanded: (await focusSeen(page)).expanded, shown: await page.isVisible(body) });
  if (JSON.stringify(await state()) !== '{"expanded":"true","shown":true}') faults.push(`at first ${JSON.stringify(await state())}`);
  await page.keyboard.press('Enter');
  if (JSON.stringify(await state()) !== '{"expanded":"false","shown":false}') faults.push(`after Enter ${JSON.stringify(await state())}`);
  await page.keyboard.press('Space');
  if (JSON.stringify(await state()) !== '{"expanded":"true","shown":true}') faults.push(`after Space ${JSON.stringify(await state())}`);
  return faults;
};

// Tab from a dialog's last control and Shift+Tab from its first stay in it.
const dialogKeepsTab = (dialog, first, last) => async (page) => {
  const faults = [];
  for (const [from, key, to] of [[last, 'Tab', first], [first, 'Shift+Tab', last]]) {
    await page.focus(`${dialog} ${from}`);
    await page.keyboard.press(key);
    const landed = await page.evaluate(([d, s]) => document.activeElement === document.querySelector(`${d} ${s}`),
      [dialog, to]);
    if (!landed) faults.push(`${key} from ${from} went to ${(await focusSeen(page)).element} "${(await focusSeen(page)).text}"`);
  }
  return faults;
};

// Opens the edit dialog of an upstream from its row.
const editUpstream = (name) => async (page) => {
  await shows('#wgUpstreamsTable tbody', name)(page);
  await page.evaluate((n) => document.querySelector(`#wgUpstreamsTable [data-upstream-edit][data-upstream-name="${n}"]`)
    .click(), name);
  await page.locator('#universalModal.show').waitFor();
  await page.waitForFunction((n) => document.getElementById('universalModalTitle').textContent.endsWith(n), name);
};

// The dialog inside the window: no sideways scrolling, its close button in
// sight and its title within its box.
async function dialogFits(page) {
  const at = await page.evaluate(() => {
    const modal = document.querySelector('#universalModal');
    const content = modal.querySelector('.modal-content').getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('universalModalTitle'));
    const title = range.getBoundingClientRect();
    return { scroll: modal.scrollWidth, width: modal.clientWidth, titleRight: Math.round(title.right),
      contentRight: Math.round(content.right) };
  });
  const faults = [];
  if (at.scroll > at.width) faults.push(`the dialog scrolls sideways: ${at.scroll} px in ${at.width}`);
  if (at.titleRight > at.contentRight + 1) faults.push(`the title runs to ${at.titleRight} past ${at.contentRight}`);
  await page.evaluate(() => document.querySelector('#universalModal .btn-close').scrollIntoView({ block: 'nearest' }));
  const close = await page.$eval('#universalModal .btn-close', (button) => {
    const box = button.getBoundingClientRect();
    return box.right <= window.innerWidth && box.left >= 0;
  });
  if (!close) faults.push('the close button lies past the window\'s edge');
  return faults;
}

// A table's folding button that has the focus, gone when the window widens.
async function widenUnderFocus(page) {
  await shows('#networksTable tbody', NETWORK)(page);
  await page.locator('#networksTable button.zov-row-expander').first().focus();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForFunction(() => !document.querySelector('#networksTable button.zov-row-expander'));
  const on = await page.evaluate(() => {
    const element = document.activeElement;
    return element.closest('#networksTable tbody tr') ? null : element.tagName.toLowerCase();
  });
  return on ? [`the focus went to the ${on}, not to the row`] : [];
}

// Every element of `selector` within the right edge of the box it sits in.
const staysInside = (selector, box) => (page) => page.$$eval(selector, (elements, b) => elements.flatMap((element) => {
  const outer = element.closest(b).getBoundingClientRect();
  const own = element.getBoundingClientRect();
  return own.right > outer.right + 1 || own.left < outer.left - 1 ?
    [`"${element.textContent.trim().slice(0, 30)}" at ${Math.round(own.left)}-${Math.round(own.right)} ` +
      `in ${Math.round(outer.left)}-${Math.round(outer.right)}`] : [];
}), box);

// Each row: a page at a window size, the keys pressed there (with the
// waits a person would make) and what must hold; `run` gives the faults.
const KEYS = [
  { name: 'the design picker is a radio group', path: '/otl', size: LAPTOP, run: pickDesignByKeys },
  { name: 'the open menu shows each entry it focuses', path: '/network', size: phoneOf(360, 640), run: menuEntriesInSight },
  { name: 'the open menu shows each entry it focuses', path: '/network', size: phoneOf(740, 360), run: menuEntriesInSight },
  { name: 'Tab out of the open menu lands in sight', path: '/network', size: phoneOf(740, 360),
    run: async (page) => {
      const opened = await openSettingsMenu(page);
      if (opened) return [opened];
      const out = await tabTo(page, 'Logout', 20);
      if (out) return [out];
      await page.keyboard.press('Tab');
      const seen = await focusSeen(page);
      const inMenu = await page.evaluate(() => !!document.activeElement.closest('nav'));
      return [inMenu ? `the focus stayed in the menu on "${seen.text}"` : inSight(seen, 'the control after the menu')]
        .filter(Boolean);
    } },
  { name: '"wg show" folds by the keyboard', path: '/diagnostics/wireguard', size: LAPTOP,
    run: foldByKeys('wg show', '#diagCommand') },
  { name: '"ipsec statusall" folds by the keyboard', path: '/diagnostics/ikev2', size: LAPTOP,
    run: foldByKeys('ipsec statusall', '#diagCommand') },
  { name: 'the delete confirmation keeps Tab inside', path: '/peering', size: LAPTOP,
    run: async (page) => {
      await openDelete('#peeringTable', PEERING)(page);
      return dialogKeepsTab('#confirmDeleteModal', '.btn-close', '#confirmDeleteBtn')(page);
    } },
  { name: 'the general dialog keeps Tab inside', path: '/upstream', size: LAPTOP,
    run: async (page) => {
      await editUpstream('far')(page);
      return dialogKeepsTab('#universalModal', '.btn-close', '#universalModalSaveBtn')(page);
    } },
  { name: 'the upstream dialog\'s title wraps', path: '/upstream', size: PHONE,
    run: async (page) => {
      await editUpstream(UPSTREAM)(page);
      return dialogFits(page);
    } },
  { name: 'no cell is a Tab stop after a sort', path: '/system_users', size: LAPTOP,
    run: cellStopsAfter('#usersTable', USER, sortByKeys('#usersTable')) },
  { name: 'no cell is a Tab stop after a search', path: '/network', size: LAPTOP,
    run: cellStopsAfter('#networksTable', NETWORK, searchFor('#networksTable', 'branch')) },
  { name: 'no cell is a Tab stop after a sort', path: '/api_tokens', size: LAPTOP,
    run: cellStopsAfter('#tokensTable', TOKEN, sortByKeys('#tokensTable')) },
  { name: 'a widening hands the focus of a gone fold button to its row', path: '/network', size: PHONE,
    run: widenUnderFocus },
  { name: 'the WireGuard service card holds its badges', path: '/wireguard', size: { viewport: { width: 768, height: 900 } },
    run: async (page) => {
      await page.locator('#wgServiceBody .badge').first().waitFor();
      return staysInside('#wgServiceBody .badge, #wgServiceBody td', '.card')(page);
    } },
];

test('keys on short and narrow screens reach, change and show what they act on', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const faults = [];
    for (const row of KEYS) {
      const session = await userSession(browser, USER, USER_PASSWORD, row.size);
      const { page } = session;
      // A wait of a row that never ends is its fault, told well before the
      // long ceiling the other tests give a loaded machine.
      page.setDefaultTimeout(30000);
      await page.goto(row.path);
      await page.waitForLoadState('networkidle', { timeout: 4000 }).catch(() => {});
      const place = `${row.name}: ${row.path} at ${row.size.viewport.width}x${row.size.viewport.height}`;
      // A row that cannot go on (a wait that never ends) is a fault of that
      // row; the rows after it still run.
      const found = await row.run(page, row.size.viewport.width).catch((failure) => [failure.message.split('\n')[0]]);
      for (const fault of found) faults.push(`${place}: ${fault}`);
      console.log(`${place}: ${found.length ? found.join('; ') : 'holds'}`);
      if (session.pageErrors.length) faults.push(`${place}: ${session.pageErrors.join('; ')}`);
      await session.context.close();
    }
    assert.deepEqual(faults, []);
  });
});
