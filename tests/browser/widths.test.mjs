// The console at every width, filled with names of the longest length the
// API takes: the pages that list a network by name stay within a phone's
// width, and the menu at the top never covers the start of a page, however
// many lines its items and the user's name take; at twice the zoom the DNS
// page's block lists fit the window, and on a phone a focused field of the
// one-time-link settings is shown whole. Screenshots of the network
// list on a phone and of the firewall page on a laptop are left in the
// artifacts folder.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { addUser, adminSession, api, changeOnHost, userSession, waitForStatusOk } from './support/console.mjs';
import { addUplink, removeWireGuardLinks, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

// Names of the longest length the API takes: a network's, a peering's and
// a panel user's (which holds only small letters and underscores).
const NETWORK = 'northern_region_headquarters_and_regional_distribution_centre_01';
const USER = 'konstantina_alexandropoulou_of_the_northern_regions_headquarters';
const USER_PASSWORD = 'long-Name-pw-1';
const PEERING = 'northern_region_headquarters_to_the_branch_offices_in_the_south1';

// A phone held upright, emulated as one: a page wider than the screen is
// zoomed out rather than cut, and the document reports its real width.
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };

let panel;
let browser;

before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('widths');
  browser = await launchBrowser();
  const admin = await adminSession(browser);
  await changeOnHost(admin.context, '/api/v1/network', {
    name: NETWORK, address: '10.82.0.0/24', upstream: UPLINK_ADDRESS,
    vpn_domain: 'vpn-gateway.northern-region-headquarters.example.org', wireguard: { enabled: true },
  });
  await waitForStatusOk(admin.context);
  await changeOnHost(admin.context, '/api/v1/network', { name: 'branch', address: '10.83.0.0/24', upstream: UPLINK_ADDRESS });
  await waitForStatusOk(admin.context);
  await api(admin.context, 'POST', '/api/v1/peering', { name: PEERING, network_a: NETWORK, network_b: 'branch' });
  await addUser(admin, USER, USER_PASSWORD, ['admin']);
  await admin.context.close();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
});

const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

// This host runs no OpenVPN or IKEv2 server for the network: the network
// map says it has both on, and the OpenVPN snapshot lists its instance.
async function showEveryProtocol(context) {
  const networks = await api(context, 'GET', '/api/v1/network');
  const stored = networks[NETWORK];
  const all = {
    ...networks,
    [NETWORK]: {
      ...stored,
      openvpn: { ...stored.openvpn, enabled: true, port: 1194, proto: 'udp' },
      ikev2: { ...stored.ikev2, enabled: true },
      protocols: { wireguard: true, openvpn: true, ikev2: true },
    },
  };
  await context.route((url) => url.pathname === '/api/v1/network', (route) =>
    (route.request().method() === 'GET' ? route.fulfill(ok(all)) : route.continue()));
  const info = await api(context, 'GET', '/api/v1/diagnostics/info');
  await context.route((url) => url.pathname === '/api/v1/diagnostics/info', (route) => route.fulfill(ok({
    ...info, openvpn_processes: [{ network: NETWORK, running: true, pid: '4242', port: 1194 }],
  })));
}

test('a network name of the longest length keeps every page that lists networks within a phone\'s width', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, PHONE);
    await showEveryProtocol(admin.context);
    const { page } = admin;
    const views = [
      { path: '/network', table: '#networksTable' },
      { path: '/wireguard#servers', table: '#wgNetworksTable' },
      { path: '/openvpn#networks', table: '#ovpnNetworksTable' },
      { path: '/ikev2#networks', table: '#ikev2NetworksTable' },
      { path: '/diagnostics/openvpn', table: '#diagInstances table' },
      { path: '/peering', table: '#peeringTable' },
    ];
    const widths = {};
    for (const view of views) {
      await page.goto('about:blank');
      await page.goto(view.path);
      await page.waitForFunction(([table, name]) =>
        [...document.querySelectorAll(`${table} tbody tr`)].some((row) => row.textContent.includes(name)),
      [view.table, NETWORK]);
      // A table is drawn at full width first and folded by its responsive
      // layout a moment later.
      await page.waitForFunction((max) => document.documentElement.scrollWidth <= max, PHONE.viewport.width,
        { timeout: 3000 }).catch(() => {});
      widths[view.path] = await page.evaluate(() => document.documentElement.scrollWidth);
      if (view.path === '/network') await page.screenshot({ path: artifactPath('network-list-390.png') });
    }
    assert.deepEqual(widths, Object.fromEntries(views.map((v) => [v.path, PHONE.viewport.width])));
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

// The pages of the Settings menu, each with the first heading of its
// content and, where it has one, the Save button of its title bar.
const SETTINGS_PAGES = ['/networking', '/system_config', '/system_environment', '/firewall', '/dns', '/monitoring',
  '/backups', '/otl', '/system_users', '/permission_groups', '/api_tokens'];

// Where the menu ends and the page's first heading and Save button begin,
// and whether every item of the menu stays on the screen.
function framePlaces(page) {
  return page.evaluate(() => {
    const top = (element) => (element ? Math.round(element.getBoundingClientRect().top) : null);
    const save = [...document.querySelectorAll('#content .page-title-bar [title="Save"]')]
      .find((b) => b.getClientRects().length > 0);
    const items = [...document.querySelectorAll('#mainNav .nav-link')].filter((i) => i.getClientRects().length > 0);
    const cut = items.filter((i) => i.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
      .map((i) => i.textContent.trim());
    return {
      menuBottom: Math.round(document.querySelector('nav.navbar').getBoundingClientRect().bottom),
      heading: top(document.querySelector('#content h1, #content h2')),
      save: top(save),
      cut,
    };
  });
}

test('the menu covers no settings page\'s heading or Save button at laptop widths, with the longest user name', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const faults = [];
    for (const width of [1024, 1100, 1280]) {
      const user = await userSession(browser, USER, USER_PASSWORD, { viewport: { width, height: 800 } });
      const { page } = user;
      for (const path of SETTINGS_PAGES) {
        await page.goto(path);
        await page.waitForLoadState('networkidle', { timeout: 4000 }).catch(() => {});
        const at = await framePlaces(page);
        const place = `${path} at ${width} px`;
        if (at.heading === null || at.heading < at.menuBottom) {
          faults.push(`${place}: heading at ${at.heading}, menu ends at ${at.menuBottom}`);
        }
        if (at.save !== null && at.save < at.menuBottom) {
          faults.push(`${place}: Save at ${at.save}, menu ends at ${at.menuBottom}`);
        }
        if (at.cut.length) faults.push(`${place}: menu items past the right edge: ${at.cut.join(', ')}`);
        if (path === '/firewall' && width === 1100) await page.screenshot({ path: artifactPath('firewall-1100.png') });
      }
      assert.deepEqual(user.pageErrors, [], `${width} px`);
      await user.context.close();
    }
    assert.deepEqual(faults, []);
  });
});

// A laptop's window 1280 pixels wide at 200% zoom: half as many CSS
// pixels, each drawn twice.
const ZOOMED = { viewport: { width: 640, height: 400 }, deviceScaleFactor: 2 };

test('at 200% zoom the DNS page\'s block lists with a long address fit the window', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, ZOOMED);
    await api(admin.context, 'POST', '/api/v1/dns/adblock/lists', {
      name: 'Regional_advertising_and_tracking_servers',
      url: 'https://lists.example.org/blocklists/regional/advertising-and-tracking-servers-hosts.txt',
      enabled: false,
    });
    const { page } = admin;
    await page.goto('/dns');
    await page.click('#adblockTabBtn');
    await page.waitForSelector('#adblockLists .zov-list-url');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), ZOOMED.viewport.width);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

// What a field covers of the window when it has the focus: the parts above
// and below it that are out of sight, in CSS pixels.
function hiddenPartOf(page, selector) {
  return page.$eval(selector, (field) => {
    const box = field.getBoundingClientRect();
    const height = window.visualViewport ? window.visualViewport.height : window.innerHeight;
    return { above: Math.max(0, Math.round(-box.top)), below: Math.max(0, Math.round(box.bottom - height)) };
  });
}

test('on a phone each field of the one-time-link settings is shown whole once it has the focus', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, PHONE);
    const { page } = admin;
    await page.goto('/otl');
    await page.waitForSelector('#otlSettingsForm [name="not_relevant"]');
    const hidden = {};
    for (const name of ['title', 'css', 'before_body', 'after_body', 'not_relevant']) {
      await page.focus(`#otlSettingsForm [name="${name}"]`);
      hidden[name] = await hiddenPartOf(page, `#otlSettingsForm [name="${name}"]`);
    }
    const whole = { above: 0, below: 0 };
    assert.deepEqual(hidden, { title: whole, css: whole, before_body: whole, after_body: whole, not_relevant: whole });
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});
