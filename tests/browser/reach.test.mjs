// Every control reachable and visible at every width, with names of the
// longest length the API takes: a name or description stays inside the box
// that holds it (a table cell, a group's column, the delete confirmation),
// the page never grows wider than the window, a control that takes the focus
// is never left under the menu bar that sticks to the top, and on a phone
// the actions folded out of a table row are reached and used from the
// keyboard. Screenshots of the user editor and the network list at 390 and
// 1280 px are left in the artifacts folder.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { addUser, adminSession, api, changeOnHost, userSession, waitForStatusOk } from './support/console.mjs';
import { addUplink, removeUplink, removeWireGuardLinks, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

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

const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };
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
