// The console for every hand: axe-core (WCAG 2.1 A and AA) over every page
// of the menu, every tab state of the tabbed pages and editors, and the
// login and password-change pages, the networking page's dialogs, the
// created API token's dialog and the metrics preview, and the public
// one-time-link page and the page of a used link in each design, at a
// laptop's width and a phone's; the API reference
// viewer in both themes; every tab state fitting a phone held upright with
// the menu button on screen and every box that scrolls within the
// keyboard's reach; the skip link that leads each framed page; and what
// Chromium's accessibility tree tells of icon controls, status cells,
// protocol switches and search-select fields. The
// lists are filled with long cells and names, as lists in use have them, so
// that widths are the widths a user meets. The tables of what axe found and
// of the phone widths are written to the artifacts folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, openSession, withFailureScreenshots } from './support/browser.mjs';
import { addFlaggedUser, adminSession, api, changeOnHost, userSession, waitForStatusOk } from './support/console.mjs';
import { addFileInterface, addUplink, removeWireGuardLinks, UPLINK_ADDRESS } from './support/host_state.mjs';
import { spoken } from './support/ax_tree.mjs';
import { Panel } from './support/panel.mjs';
import { DESKTOP, tabTo } from './support/sight.mjs';

const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const GRAVE = ['critical', 'serious'];

const LAPTOP = { viewport: { width: 1366, height: 768 } };
// A phone held upright, emulated as one: the page's viewport rule applies,
// so a page wider than the screen is zoomed out rather than cut.
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };

const NETWORK = 'headquarters_office';
// A name as long as people give their devices, which no table may let push a
// phone's page sideways.
const CLIENT = 'ceo_phone_with_a_rather_long_device_name_2024';
const EDITORS = [`/network/edit/${NETWORK}`, `/client/edit/${CLIENT}`];
// Pages whose content is in tabs; the others are one state each.
const TABBED = ['/wireguard', '/openvpn', '/ikev2', '/firewall', '/dns', '/otl', '/monitoring', '/networking',
  '/backups', ...EDITORS];

let panel;
let browser;
let menuPages;

// Long cells in the lists whose width a phone feels: a network and its
// client, a custom ad-block list, an active one-time link, a static route,
// a DNS record.
async function fillLists(context) {
  await changeOnHost(context, '/api/v1/network', {
    name: NETWORK, description: 'Main office of the company, second floor',
    address: '10.81.0.0/24', upstream: UPLINK_ADDRESS, wireguard: { enabled: true },
  });
  await waitForStatusOk(context);
  await changeOnHost(context, '/api/v1/client', { name: CLIENT, network_name: NETWORK, username: 'reception' });
  await waitForStatusOk(context);
  await api(context, 'POST', `/api/v1/client/${CLIENT}/otl`, {});
  await api(context, 'POST', '/api/v1/dns/adblock/lists', {
    name: 'Regional_advertising_and_tracking_servers',
    url: 'https://lists.example.org/blocklists/regional/advertising-and-tracking-servers-hosts.txt',
    enabled: false,
  });
  await api(context, 'POST', '/api/v1/networking/route',
    { destination: '198.51.100.128/25', gateway: '10.61.0.254', device: 'eth7', metric: 4242 });
  await api(context, 'POST', '/api/v1/dns/records',
    { name: 'intranet-portal.headquarters.example.org', type: 'AAAA', value: '2001:db8:4242:1:0:0:0:10' });
}

// An answer of the API carrying `data`, for a route the browser is given.
const ok = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data }) });

// The network editor is shown for a network with all three protocols on:
// this host cannot run OpenVPN or IKEv2, so the stored record says so in
// the browser, and the live state of the two services is answered there.
async function showAllProtocols(context) {
  const stored = await api(context, 'GET', `/api/v1/network/${NETWORK}`);
  const record = {
    ...stored,
    openvpn: { enabled: true, port: 1194, proto: 'udp', cipher: '', auth: 'SHA512', compress: '', mtu: 0, mssfix: 1400 },
    ikev2: { enabled: true, esp: 'aes256-sha256', ike: '', ikelifetime: 0, lifetime: 3600, dpddelay: 0, dpdtimeout: 0 },
    protocols: { wireguard: true, openvpn: true, ikev2: true },
  };
  await context.route(`**/api/v1/network/${NETWORK}`, (route) =>
    (route.request().method() === 'GET' ? route.fulfill(ok(record)) : route.continue()));
  await context.route(`**/api/v1/network/${NETWORK}/openvpn/info`, (route) => route.fulfill(ok({
    enabled: true, running: true, interface: 'ovpn1194', port: 1194, proto: 'udp', online_count: 0,
  })));
  await context.route(`**/api/v1/network/${NETWORK}/ikev2/info`, (route) =>
    route.fulfill(ok({ enabled: true, running: false })));
}

before(async () => {
  addUplink();
  addFileInterface();
  removeWireGuardLinks();
  panel = await Panel.start('accessibility');
  browser = await launchBrowser();
  fs.rmSync(artifactPath('axe.txt'), { force: true });
  const admin = await adminSession(browser);
  await fillLists(admin.context);
  await admin.page.goto('/');
  // The console's own pages the navigation bar links to, as every_page
  // finds them.
  const hrefs = await admin.page.$$eval('#mainNav a[href]', (links) =>
    links.filter((a) => a.target !== '_blank').map((a) => a.getAttribute('href')));
  menuPages = [...new Set(hrefs.filter((href) => href.startsWith('/') && !href.startsWith('/logout')))];
  await admin.context.close();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
});

// A page or tab has drawn what it will draw: its requests are done (a page
// that polls never goes quiet, and is taken as it stands) and no visible
// "Loading..." spinner is left.
async function settle(page) {
  await page.waitForLoadState('networkidle', { timeout: 4000 }).catch(() => {});
  await page.waitForFunction(() => ![...document.querySelectorAll('.spinner-border')]
    .some((s) => s.getClientRects().length > 0), null, { timeout: 3000 }).catch(() => {});
  // A table is drawn at full width first and folded by its responsive
  // layout a moment later.
  await page.waitForTimeout(150);
}

// The visible tab buttons of the page, each named by what it opens.
function visibleTabs(page) {
  return page.$$eval('[data-bs-toggle="tab"], [data-bs-toggle="pill"]', (tabs) =>
    tabs.filter((t) => t.getClientRects().length > 0 && !t.closest('.d-none'))
      .map((t) => t.getAttribute('data-bs-target') || t.getAttribute('href')));
}

// Visits `path` and each tab state reachable from it (tabs inside a tab
// included), calling `look(name)` in each.
async function eachState(page, path, look) {
  await page.goto(path, { waitUntil: 'load' });
  await settle(page);
  if (!TABBED.includes(path)) {
    await look(path);
    return;
  }
  // Depth first: the tabs inside a tab are visited while it is open.
  const seen = new Set();
  const queue = await visibleTabs(page);
  while (queue.length > 0) {
    const target = queue.shift();
    if (seen.has(target)) continue;
    seen.add(target);
    const tab = page.locator(`[data-bs-target="${target}"], [data-bs-toggle][href="${target}"]`).first();
    // A tab inside a pane that a later tab closed again is out of reach.
    if (!(await tab.isVisible())) continue;
    await tab.click();
    await settle(page);
    await look(`${path} › ${(await tab.textContent()).trim()}`);
    queue.unshift(...(await visibleTabs(page)).filter((next) => !seen.has(next)));
  }
}

// The API reference page's viewer is a third-party bundle drawn at view
// time, not the console's markup; axe looks at the page around it.
const NOT_OURS = ['#swagger-ui'];

// Each violation with its targets; a contrast fault names its colours.
async function axeViolations(page, exclude = NOT_OURS) {
  await page.evaluate((source) => { if (!window.axe) (0, eval)(source); }, AXE_SOURCE);
  return page.evaluate(async ([tags, exclude]) => {
    const result = await window.axe.run({ exclude }, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    const colours = (node) => {
      const data = node.any[0]?.data;
      return data?.contrastRatio ? ` (${data.fgColor} on ${data.bgColor}, ${data.contrastRatio}:1)` : '';
    };
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ') + colours(n)),
    }));
  }, [WCAG_TAGS, exclude]);
}

// Collects what axe finds: one table line per page state, appended to
// axe.txt in the artifacts folder, and each critical or serious violation
// with page, width, rule and its targets.
class Audit {
  lines = [];
  grave = [];

  async look(page, state, width, exclude) {
    const violations = await axeViolations(page, exclude);
    const count = (impact) => violations.filter((v) => v.impact === impact).length;
    this.lines.push(`${state}\t${width}\t${count('critical')}\t${count('serious')}`);
    for (const v of violations.filter((x) => GRAVE.includes(x.impact))) {
      this.grave.push(`${state} @${width}: ${v.impact} ${v.id}: ${v.targets.slice(0, 8).join(' | ')}`);
    }
  }

  finish() {
    fs.appendFileSync(artifactPath('axe.txt'), this.lines.map((l) => `${l}\n`).join(''));
    assert.deepEqual(this.grave, [], 'critical or serious axe violations');
  }
}

// Runs axe over every state of `paths` at `device`.
async function auditPages(t, paths, device) {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, device);
    await showAllProtocols(admin.context);
    const audit = new Audit();
    for (const path of paths) {
      await eachState(admin.page, path, (state) => audit.look(admin.page, state, device.viewport.width));
    }
    await admin.context.close();
    audit.finish();
  });
}

// The pages in three groups of about equal cost, so that each CTest entry
// (three tests) stays short: the diagnostics pages (whose logs keep the
// network busy), the other pages of one state, and the tabbed pages.
const isDiagnostics = (p) => p.startsWith('/diagnostics/');
const diagnosticsPages = () => menuPages.filter(isDiagnostics);
const plainPages = () => menuPages.filter((p) => !TABBED.includes(p) && !isDiagnostics(p));
const tabbedPages = () => [...menuPages.filter((p) => TABBED.includes(p)), ...EDITORS];

test('axe finds nothing critical or serious on the diagnostics pages at 1366 px', async (t) => {
  await auditPages(t, diagnosticsPages(), LAPTOP);
});

test('axe finds nothing critical or serious on the other plain pages at 1366 px', async (t) => {
  await auditPages(t, plainPages(), LAPTOP);
});

test('axe finds nothing critical or serious in the tab states at 1366 px', async (t) => {
  await auditPages(t, tabbedPages(), LAPTOP);
});

test('axe finds nothing critical or serious on the diagnostics pages on a phone', async (t) => {
  await auditPages(t, diagnosticsPages(), PHONE);
});

test('axe finds nothing critical or serious on the other plain pages on a phone', async (t) => {
  await auditPages(t, plainPages(), PHONE);
});

test('axe finds nothing critical or serious in the tab states on a phone', async (t) => {
  await auditPages(t, tabbedPages(), PHONE);
});

// The dialogs drawn by the networking page's script, in each state of the
// interface form (its type shows other pickers).
test('axe finds nothing critical or serious in the networking dialogs', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const audit = new Audit();
    for (const device of [LAPTOP, PHONE]) {
      const admin = await adminSession(browser, device);
      const { page } = admin;
      const width = device.viewport.width;
      await page.goto('/networking');
      await page.click('#netAddIface');
      await page.waitForSelector('#universalModal.show #ifaceForm');
      for (const type of ['eth', 'alias', 'vlan']) {
        await page.selectOption('#ifaceForm select[name="type"]', type);
        await audit.look(page, `/networking › Add Interface (${type})`, width);
      }
      await page.keyboard.press('Escape');
      await page.waitForSelector('#universalModal', { state: 'hidden' });
      await page.click('[data-net-tab="routes"]');
      await page.click('#netAddRoute');
      await page.waitForSelector('#universalModal.show #routeForm');
      await audit.look(page, '/networking › Add Static Route', width);
      await admin.context.close();
    }
    audit.finish();
  });
});

// The dialog that shows a new API token once, on the token list (the
// user chosen in the creation dialog) and on the profile.
test('axe finds nothing critical or serious in the dialog that shows a created API token', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const audit = new Audit();
    const pages = [
      { path: '/api_tokens', opener: '#createBtn', chooseUser: true },
      { path: '/profile', opener: '#tokensCardCreate', chooseUser: false },
    ];
    for (const device of [LAPTOP, PHONE]) {
      const admin = await adminSession(browser, device);
      const { page } = admin;
      for (const [i, p] of pages.entries()) {
        await page.goto(p.path);
        await page.click(p.opener);
        await page.waitForSelector('#universalModal.show #tokenName');
        await page.fill('#tokenName', `shown${device.viewport.width}n${i}`);
        if (p.chooseUser) {
          await page.waitForSelector('#tokenUser + .select2');
          await page.evaluate(() => $('#tokenUser').val('admin').trigger('change'));
        }
        await page.click('#universalModalSaveBtn');
        await page.waitForFunction(() => document.getElementById('universalModalTitle').textContent === 'Token Created');
        await page.waitForSelector('#universalModal.show #createdToken');
        await audit.look(page, `${p.path} › Token Created`, device.viewport.width);
      }
      await admin.context.close();
    }
    audit.finish();
  });
});

// The public page a one-time link opens, without a session, and the page
// the spent link opens next, in each of the four designs; each view spends
// its link.
test('axe finds nothing critical or serious on the one-time-link page and the used link\'s page, in every design', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const settings = await api(admin.context, 'GET', '/api/v1/otl/config');
    const audit = new Audit();
    for (const design of ['1', '2', '3', '4']) {
      await api(admin.context, 'PUT', '/api/v1/otl/config', { ...settings, design });
      for (const device of [LAPTOP, PHONE]) {
        const key = await api(admin.context, 'POST', `/api/v1/client/${CLIENT}/otl`, {});
        const stranger = await openSession(browser, device);
        await stranger.page.goto(`/otl/${key}`);
        await stranger.page.waitForSelector(`body.d${design} #otlWireGuard pre`);
        await audit.look(stranger.page, `/otl/<key> design ${design}`, device.viewport.width);
        await stranger.page.goto(`/otl/${key}`);
        await stranger.page.waitForSelector(`body.d${design} .otl-expired-box h1`);
        await audit.look(stranger.page, `/otl/<used key> design ${design}`, device.viewport.width);
        await stranger.context.close();
      }
    }
    await api(admin.context, 'PUT', '/api/v1/otl/config', settings);
    await admin.context.close();
    audit.finish();
  });
});

// The API reference page with the viewer itself looked at, an operation of
// each kind opened, in both themes, and an operation's "copy path" button
// drawn once the keyboard reaches it. What is left is the viewer's own markup,
// which the page cannot change: each operation's summary is a button that
// holds the operation's deep link.
test('axe finds nothing critical or serious in the API reference viewer but its summary buttons, in both themes', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const audit = new Audit();
    for (const theme of ['light', 'dark']) {
      const admin = await adminSession(browser, LAPTOP);
      await api(admin.context, 'PUT', '/api/v1/system_users/theme', { theme });
      const { page } = admin;
      await page.goto('/api_docs');
      for (const method of ['get', 'put']) {
        await page.click(`#swagger-ui .opblock-${method} .opblock-summary-control >> nth=0`);
        await page.waitForSelector(`#swagger-ui .opblock-${method}.is-open .responses-table`);
      }
      assert.equal(await page.getAttribute('#swagger-ui .servers select', 'aria-label'), 'Servers');
      // An operation's "copy path" button is a Tab stop: with the focus on
      // it, it is drawn, and named. The pointer rests on no operation (it
      // would show the button by itself); the button grows to its width in
      // half a second.
      await page.mouse.move(0, 0);
      const copy = page.locator('#swagger-ui .opblock-get .opblock-summary .copy-to-clipboard button').first();
      await copy.focus();
      const drawn = (button) => button.getBoundingClientRect().width > 0;
      await page.waitForFunction(drawn, await copy.elementHandle(), { timeout: 3000 }).catch(() => {});
      const shown = { width: await copy.evaluate(drawn), name: await copy.getAttribute('aria-label') };
      assert.deepEqual(shown, { width: true, name: 'Copy path to clipboard' }, theme);
      await audit.look(page, `/api_docs (${theme})`, LAPTOP.viewport.width, []);
      await admin.context.close();
    }
    const summaryButton = / nested-interactive: (#operations-\S+ > \.opblock-summary > \.opblock-summary-control( \| |$))+$/;
    audit.grave = audit.grave.filter((line) => !summaryButton.test(line));
    audit.finish();
  });
});

// The controls whose names depend on a state the sandbox host does not
// reach by itself: the profile download of a client whose certificate
// (OpenVPN) or keys (WireGuard) are still being made, disabled meanwhile,
// and the network editor's read-only public key of the running WireGuard
// server. axe looks at each, and each control is found by its name as a
// screen reader's user would look for it.
test('the profile downloads while a certificate is being made and the editor\'s public key are named', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, LAPTOP);
    const { page, context } = admin;
    const waiting = { name: CLIENT, username: 'reception', network: NETWORK, status: 'enable' };
    const answer = (path, data) => context.route((url) => url.pathname === path, (route) => route.fulfill(ok(data)));
    await answer('/api/v1/openvpn/clients', [{ ...waiting, cert_status: 'none' }]);
    await answer('/api/v1/wireguard/clients', [{ ...waiting, key_status: 'none' }]);
    const audit = new Audit();
    const named = {};
    for (const [state, tab, name] of [['/openvpn › Client Profiles', '/openvpn#client-profiles', /^Download \.ovpn/],
      ['/wireguard › Client Profiles', '/wireguard#client-profiles', /^Download \.conf/]]) {
      await page.goto(tab);
      await page.waitForSelector('#content table tbody button[disabled]');
      await audit.look(page, state, LAPTOP.viewport.width);
      named[state] = await page.getByRole('button', { name, disabled: true }).count();
    }
    await page.goto(`/network/edit/${NETWORK}#wireguard`);
    await page.waitForSelector('#wgInfoCard [data-wg-info-key]');
    await audit.look(page, `/network/edit › WireGuard`, LAPTOP.viewport.width);
    named['/network/edit › WireGuard'] = await page.locator('#wgInfoCard').getByLabel('Public key', { exact: true }).count();
    await admin.context.close();
    assert.deepEqual(named, { '/openvpn › Client Profiles': 1, '/wireguard › Client Profiles': 1, '/network/edit › WireGuard': 1 });
    audit.finish();
  });
});

// The monitoring page's metrics preview holds a long text in a box that
// scrolls: the keyboard reaches it, and a screen reader names it.
test('the metrics preview scrolls by keyboard and axe finds nothing critical or serious in it', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, LAPTOP);
    const { page } = admin;
    const metrics = Array.from({ length: 400 }, (_, i) => `client,network=${NETWORK},client=device_${i} count=1i`).join('\n');
    await page.route('**/api/v1/monitoring/metrics', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data: metrics }),
    }));
    await page.goto('/monitoring#metrics');
    await page.click('#monitoringPreview');
    await page.waitForSelector('#universalModal.show #metricsPreview');
    assert.deepEqual(await unreachableScrollBoxes(page), []);
    const audit = new Audit();
    await audit.look(page, '/monitoring › Metrics Preview', LAPTOP.viewport.width);
    await admin.context.close();
    audit.finish();
  });
});

// The two pages outside the frame: the login form showing a failed
// attempt's message, and the forced password change of a flagged user.
test('axe finds nothing critical or serious on the login and password-change pages', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    await addFlaggedUser(browser, 'operator', 'operator-pw-1');
    const audit = new Audit();
    for (const device of [LAPTOP, PHONE]) {
      const stranger = await userSession(browser, 'nobody', 'wrong-password', device);
      await stranger.page.waitForSelector('.alert-danger');
      await audit.look(stranger.page, '/login (failed attempt)', device.viewport.width);
      await stranger.context.close();
      const flagged = await userSession(browser, 'operator', 'operator-pw-1', device);
      assert.match(flagged.page.url(), /\/change_password$/);
      await audit.look(flagged.page, '/change_password', device.viewport.width);
      await flagged.context.close();
    }
    audit.finish();
  });
});

// The boxes of the page that scroll (by less than axe's margin too) and
// that the keyboard cannot reach: not focusable, and holding nothing
// focusable.
function unreachableScrollBoxes(page) {
  return page.evaluate(() => [...document.querySelectorAll('body *')].filter((box) => {
    const style = getComputedStyle(box);
    const scrolls = (/auto|scroll/.test(style.overflowX) && box.scrollWidth > box.clientWidth) ||
      (/auto|scroll/.test(style.overflowY) && box.scrollHeight > box.clientHeight);
    return scrolls && box.getClientRects().length > 0 && box.tabIndex < 0 &&
      !box.querySelector('a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])');
  }).map((box) => `${box.tagName.toLowerCase()}.${[...box.classList].join('.')} ${box.scrollWidth}x${box.scrollHeight}` +
    ` in ${box.clientWidth}x${box.clientHeight}`));
}

test('every page and tab state fits a phone with the menu button on screen and its scroll boxes in keyboard reach', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, PHONE);
    await showAllProtocols(admin.context);
    const { page } = admin;
    const lines = [];
    const faults = [];
    for (const path of [...menuPages, ...EDITORS]) {
      await eachState(page, path, async (state) => {
        await page.waitForFunction((max) => document.documentElement.scrollWidth <= max, PHONE.viewport.width,
          { timeout: 3000 }).catch(() => {});
        const { width, toggler } = await page.evaluate(() => {
          const box = document.querySelector('.navbar-toggler').getBoundingClientRect();
          return { width: document.documentElement.scrollWidth, toggler: box.width > 0 && box.right <= 390 };
        });
        lines.push(`${state}\t${width}\t${toggler ? 'menu button on screen' : 'menu button off screen'}`);
        if (width > PHONE.viewport.width || !toggler) faults.push(`${state}: ${width} px, toggler on screen: ${toggler}`);
        for (const box of await unreachableScrollBoxes(page)) faults.push(`${state}: keyboard cannot scroll ${box}`);
      });
    }
    fs.writeFileSync(artifactPath('widths.txt'), lines.map((l) => `${l}\n`).join(''));
    await admin.context.close();
    assert.deepEqual(faults, [], `states wider than ${PHONE.viewport.width} px, hiding the menu button or with a scroll box out of keyboard reach`);
  });
});

test('the first Tab reaches "Skip to content", and Enter moves focus into the content', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, LAPTOP);
    const { page } = admin;
    for (const path of ['/', '/dns', `/network/edit/${NETWORK}`]) {
      await page.goto(path, { waitUntil: 'load' });
      // A page shows its fields once its data has come (DNS shows only
      // "Loading..." before): until then the content holds nothing to Tab to.
      await page.waitForFunction(() => [...document.querySelectorAll(
        '#content a[href], #content button, #content input, #content select, #content [tabindex="0"]')]
        .some((e) => !e.disabled && e.getClientRects().length > 0));
      await page.keyboard.press('Tab');
      const link = await page.evaluate(() => {
        const active = document.activeElement;
        const box = active.getBoundingClientRect();
        return { text: active.textContent.trim(), href: active.getAttribute('href'), shown: box.width > 1 && box.height > 1 };
      });
      assert.deepEqual(link, { text: 'Skip to content', href: '#content', shown: true }, path);
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'content', path);
      // The next Tab goes on from the content, not from the navigation bar.
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.getElementById('content').contains(document.activeElement)), path);
    }
    await admin.context.close();
  });
});

// The names and texts Chromium's accessibility tree gives the elements
// `selector` finds, those the tree leaves out (hidden, folded) dropped.
async function told(page, selector, key) {
  return (await spoken(page, selector)).filter((e) => !e.ignored).map((e) => e[key]);
}

// Opens the folded details of the table's row that holds `text`, from the
// keyboard, when the table is folded.
async function unfoldRow(page, table, text) {
  if (!(await page.$(`${table}.collapsed`))) return;
  assert.ok(await tabTo(page, ([table, text]) => document.activeElement.matches(`${table} tbody tr .zov-row-expander`) &&
    document.activeElement.closest('tr').textContent.includes(text), { arg: [table, text], limit: 80 }),
  `Tab reaches the details of ${text}`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${table} tbody tr.child`);
}

// A cell's text, or its line in a folded row's details, which the
// column's title leads.
const folded = (texts) => texts.map((text) => text.replace(/^Status /, ''));

// The select a search-select field stands for: its visible box.
const box = (select) => `${select} + .select2 .select2-selection`;

test('icon controls, status cells, protocol switches and search-select fields are named by what they do', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const faults = [];
    const expect = (what, got, wanted) => {
      if (JSON.stringify(got) !== JSON.stringify(wanted)) faults.push(`${what}: ${JSON.stringify(got)}, wanted ${JSON.stringify(wanted)}`);
    };
    const iconsHeard = (page) => page.$$eval('i.bi:not([aria-hidden="true"])', (icons) => icons.map((i) => i.className));
    for (const device of [DESKTOP, PHONE]) {
      const at = `${device.viewport.width} px`;
      const admin = await adminSession(browser, device);
      await showAllProtocols(admin.context);
      const { page } = admin;

      await page.goto('/client');
      await page.waitForSelector(`#clientsTable [data-zov-delete-name="${CLIENT}"]`, { state: 'attached' });
      await unfoldRow(page, '#clientsTable', CLIENT);
      expect(`client list row actions at ${at}`, await told(page, '#clientsTable tbody a.btn, #clientsTable tbody button.btn', 'name'),
        [`Edit ${CLIENT}`, `Delete ${CLIENT}`]);
      expect(`client list status at ${at}`, folded(await told(page,
        '#clientsTable tbody td:nth-child(8), #clientsTable tbody tr.child li[data-dt-column="7"]', 'text')), ['Enabled']);
      expect(`Add Client at ${at}`, await told(page, '.page-title-bar a.btn', 'name'), ['Add Client']);
      if (device === DESKTOP) expect('the theme switch', await told(page, '#themeToggle', 'name'), ['Toggle theme']);
      expect(`icons read out on the client list at ${at}`, await iconsHeard(page), []);

      await page.goto(`/network/edit/${NETWORK}`);
      await page.waitForSelector('#mainProtocol_ikev2');
      await page.waitForSelector(box('#networkMainForm_upstream'));
      expect(`protocol switches at ${at}`, await told(page, '#networkProtocolsCard input', 'name'),
        ['WireGuard Enabled', 'OpenVPN Enabled', 'IKEv2 Enabled']);
      expect(`Upstream at ${at}`, await told(page, box('#networkMainForm_upstream'), 'name'), ['Upstream']);
      await page.click('#tab-clients');
      await page.waitForSelector(`#networkClientsTable [data-zov-delete-name="${CLIENT}"]`, { state: 'attached' });
      await unfoldRow(page, '#networkClientsTable', CLIENT);
      expect(`network clients row actions at ${at}`,
        await told(page, '#networkClientsTable tbody a.btn, #networkClientsTable tbody button.btn', 'name'),
        [`Edit ${CLIENT}`, `Delete ${CLIENT}`]);
      expect(`network clients status at ${at}`, folded(await told(page,
        '#networkClientsTable tbody td:nth-child(4), #networkClientsTable tbody tr.child li[data-dt-column="3"]', 'text')),
      ['Enabled']);
      expect(`icons read out in the network editor at ${at}`, await iconsHeard(page), []);

      await page.goto(`/client/add?network=${NETWORK}`);
      await page.waitForSelector(box('#client_ipv4'));
      expect(`IP Address at ${at}`, await told(page, box('#client_ipv4'), 'name'), ['IP Address']);
      // The choice is still told, as the field's value.
      const ip = await page.$eval('#client_ipv4', (select) => select.value);
      expect(`IP Address value at ${at}`, await told(page, box('#client_ipv4'), 'value'), [ip]);

      await page.goto('/system_environment');
      await page.waitForSelector('#packagesArea tbody tr');
      const statuses = await told(page, '#packagesArea tbody td:first-child', 'text');
      expect(`environment statuses at ${at}`, statuses.filter((s) => !['Installed', 'Missing', 'Not installed'].includes(s)), []);
      const copies = await page.$$eval('#packagesArea [data-install-cmd]', (b) => b.map((n) => n.closest('tr').querySelector('code').textContent));
      expect(`environment copy buttons at ${at}`, await told(page, '#packagesArea [data-install-cmd]', 'name'),
        copies.map((name) => `Copy install command for ${name}`));

      // The token dialog's user, refused when none is chosen: the focus
      // goes to the box a person uses, not to the select it hides.
      await page.goto('/api_tokens');
      await page.click('#createBtn');
      await page.waitForSelector(box('#tokenUser'));
      expect(`User at ${at}`, await told(page, box('#tokenUser'), 'name'), ['User']);
      await page.click('#universalModalSaveBtn');
      await page.waitForSelector('#tokenUser.is-invalid', { state: 'attached' });
      expect(`focus after the refused User at ${at}`, await page.evaluate(() => document.activeElement.matches('.select2-selection') &&
        $('#tokenUser').data('select2').$container[0].contains(document.activeElement)), true);
      await admin.context.close();
    }
    assert.deepEqual(faults, []);
  });
});
