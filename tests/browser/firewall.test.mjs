// The global firewall page and the peering page: settings saved and applied
// at once; rules added, edited, moved and deleted on the two rule tabs,
// pending until Apply Firewall, then read back from iptables-save; the
// peering dialog and its own Apply button; the ipset view. Answers the
// host cannot give (no ipset, a re-apply already running) are given in the
// browser.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, shownToasts } from './support/console.mjs';
import { addUplink, iptablesSave, UPLINK_ADDRESS as PUBLIC_IP } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  addUplink();
  panel = await Panel.start('firewall');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const refused = (status, message) => ({
  status,
  contentType: 'application/json',
  body: JSON.stringify({ success: false, error: { code: status, message } }),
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

async function clearToasts(page) {
  await page.evaluate(() => toastr.remove());
}

// Fills the rule dialog and saves it.
async function saveRule(page, rule) {
  await page.waitForSelector('#ruleForm');
  for (const [name, value] of Object.entries(rule)) {
    const selector = `#ruleForm [name="${name}"]`;
    if (await page.$eval(selector, (e) => e.tagName) === 'SELECT') await page.selectOption(selector, value);
    else await page.fill(selector, value);
  }
  await page.click('#universalModalSaveBtn');
  await page.waitForSelector('#universalModal', { state: 'hidden' });
}

function forwardComments() {
  return iptablesSave('filter').split('\n').filter((l) => l.startsWith('-A FORWARD '))
    .map((l) => (l.match(/--comment (\S+)/) || [])[1]).filter(Boolean);
}

test('settings save at once and the Save button belongs to the Settings tab', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/firewall');
    await page.waitForSelector('#fwSettingsForm');
    assert.equal(await page.isVisible('#saveBtn'), true);
    // Beside the policy: what it covers, and the rules that close IPv6.
    const scope = await page.textContent('#fw_policy_input_scope');
    assert.match(scope, /INPUT policy and the panel's accepts are IPv4's/);
    assert.match(scope, /IPv6 INPUT is the host's own/);
    assert.match(scope, /--icmpv6-type neighbour-advertisement/);
    assert.match(scope, /ip6tables -P INPUT DROP/);
    assert.equal(await page.inputValue('#fw_ip_forward'), 'enabled');
    await page.selectOption('#fw_ip_forward', 'disabled');
    await page.selectOption('#fw_policy_forward', 'DROP');
    await page.click('#saveBtn');
    await waitForToast(page, 'Saved', 'Firewall configuration updated');
    const conf = await api(admin.context, 'GET', '/api/v1/firewall/conf');
    assert.equal(conf.ip_forward, false);
    assert.equal(conf.policy_forward, 'DROP');
    assert.match(iptablesSave('filter'), /^:FORWARD DROP/m);

    await page.reload();
    await page.waitForSelector('#fwSettingsForm');
    assert.equal(await page.inputValue('#fw_ip_forward'), 'disabled');
    await page.selectOption('#fw_ip_forward', 'enabled');
    await page.selectOption('#fw_policy_forward', 'ACCEPT');
    await page.click('#saveBtn');
    await waitForToast(page, 'Saved', 'Firewall configuration updated');

    await page.click('#tab-ipset');
    await page.waitForSelector('#ipsetStatus .badge');
    assert.equal(await page.isVisible('#saveBtn'), false);
    await admin.context.close();
  });
});

test('rule changes stay pending until Apply Firewall puts them into the kernel in order', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/firewall#post-rules');
    await page.waitForSelector('#postRulesTable tbody td');
    assert.equal(await page.isVisible('#saveBtn'), false);

    await page.click('#postRuleAdd');
    await saveRule(page, { name: 'web', protocol: 'TCP', d_port: '80' });
    await waitForToast(page, 'Added', 'Rule added');
    await page.click('#postRuleAdd');
    await saveRule(page, { name: 'logged', action: 'LOG', protocol: 'UDP', s_ip: '10.9.0.0/16', d_port: '53', log_prefix: 'dns-' });
    await page.waitForFunction(() => document.querySelectorAll('#postRulesTable tbody tr').length === 2);
    assert.deepEqual(await tableRows(page, '#postRulesTable'), [
      ['1', 'web', 'FORWARD', 'ACCEPT', 'TCP', '0.0.0.0/0', '0.0.0.0/0', '', '80', ''],
      ['2', 'logged', 'FORWARD', 'LOG', 'UDP', '10.9.0.0/16', '0.0.0.0/0', '', '53', ''],
    ]);
    assert.equal(await page.getAttribute('#postRulesTable tbody tr:nth-child(2) .badge', 'class'), 'badge bg-primary');
    assert.equal(await page.isVisible('#pane-post-rules [data-fw-pending]'), true);
    assert.match(await page.getAttribute('#pane-post-rules [data-fw-apply]', 'class'), /btn-outline-warning/);
    assert.deepEqual(forwardComments(), []);

    // Moved up, edited, then applied.
    await page.click('#postRulesTable [data-rule-move="up"][data-rule-name="logged"]');
    await page.waitForFunction(() => document.querySelector('#postRulesTable tbody tr td:nth-child(2)')?.textContent === 'logged');
    await page.click('#postRulesTable [data-rule-edit][data-rule-name="web"]');
    await page.waitForSelector('#ruleForm');
    assert.equal(await page.getAttribute('#ruleForm [name="name"]', 'readonly'), '');
    await saveRule(page, { d_port: '8080' });
    await waitForToast(page, 'Updated', 'Rule updated');
    await clearToasts(page);
    await page.click('#pane-post-rules [data-fw-apply]');
    await page.waitForFunction(() => document.querySelector('#toast-container .toast-title')?.textContent === 'Applied');
    assert.match(await page.textContent('#toast-container .toast-message'), /^Firewall rules applied successfully \(\d+s\)$/);
    assert.deepEqual(forwardComments(), ['logged', 'web']);
    assert.match(iptablesSave('filter'), /--dport 8080 .*--comment web -j ACCEPT/);
    assert.match(iptablesSave('filter'), /--comment logged -j LOG --log-prefix "?dns-/);
    assert.equal(await page.isVisible('#pane-post-rules [data-fw-pending]'), false);
    assert.match(await page.getAttribute('#pane-post-rules [data-fw-apply]', 'class'), /btn-outline-secondary/);
    assert.equal(await page.isVisible('#pane-post-rules [data-fw-timer]'), false);

    // The first rule cannot move up; a rule deleted meanwhile cannot be edited.
    await clearToasts(page);
    await page.click('#postRulesTable [data-rule-move="up"][data-rule-name="logged"]');
    await waitForToast(page, 'Error', 'Rule is already at the top');
    await api(admin.context, 'DELETE', '/api/v1/firewall/rules/post/web');
    await page.click('#postRulesTable [data-rule-edit][data-rule-name="web"]');
    await waitForToast(page, 'Error', 'Rule not found');
    assert.equal(await page.isVisible('#universalModal'), false);

    await page.click('#postRulesTable [data-rule-delete][data-rule-name="logged"]');
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction(() => document.querySelector('#postRulesTable tbody')?.textContent.includes('No data available'));
    await admin.context.close();
  });
});

test('the pre-network list shows the system rule muted and without buttons', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/firewall#pre-rules');
    await page.waitForSelector('#preRulesTable tbody tr.zov-rule-auto');
    await page.click('#preRuleAdd');
    await saveRule(page, { name: 'ssh', chain: 'INPUT', protocol: 'TCP', d_port: '22' });
    await page.waitForFunction(() => document.querySelectorAll('#preRulesTable tbody tr').length === 2);
    const rows = await tableRows(page, '#preRulesTable');
    assert.deepEqual(rows.map((r) => [r[0], r[1], r[9]]), [['1', 'system_CORVATEL', ''], ['2', 'ssh', '']]);
    assert.equal(await page.$('#preRulesTable tbody tr:first-child button'), null);
    assert.notEqual(await page.$('#preRulesTable tbody tr:nth-child(2) [data-rule-delete]'), null);

    // Another apply is running: the server's refusal, the button given back.
    await page.route('**/api/v1/firewall/reload', (route) => route.fulfill(refused(409, 'Firewall rules are already being applied')));
    await page.click('#pane-pre-rules [data-fw-apply]');
    await waitForToast(page, 'Error', 'Firewall rules are already being applied');
    assert.equal(await page.isDisabled('#pane-pre-rules [data-fw-apply]'), false);
    assert.match(await page.textContent('#pane-pre-rules [data-fw-apply]'), /Apply Firewall/);
    await page.unroute('**/api/v1/firewall/reload');
    await api(admin.context, 'DELETE', '/api/v1/firewall/rules/pre/ssh');
    await admin.context.close();
  });
});

test('the ipset view shows the set, or that ipset is missing', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const fetched = [];
    page.on('request', (r) => r.url().includes('/firewall/tab/') && fetched.push(new URL(r.url()).pathname));
    await page.route('**/api/v1/firewall/ipset', (route) => route.fulfill(ok({
      available: true, name: 'zov_vpn_nets', members: ['10.1.0.0/24', '<b>x</b>'], size: 2, output: 'Name: zov_vpn_nets',
    })));
    await page.goto('/firewall#ipset');
    await page.waitForSelector('#ipsetMembers tbody tr');
    assert.deepEqual(fetched, ['/firewall/tab/ipset']);
    assert.deepEqual(await tableRows(page, '#ipsetMembers'), [['1', '10.1.0.0/24'], ['2', '<b>x</b>']]);
    assert.equal(await page.textContent('#ipsetStatus'), 'available');
    assert.equal(await page.textContent('#ipsetCount'), '2');

    await page.route('**/api/v1/firewall/ipset', (route) => route.fulfill(ok({
      available: false, name: 'zov_vpn_nets', members: [], size: 0, output: 'something',
    })));
    await page.click('#ipsetRefresh');
    await page.waitForFunction(() => document.getElementById('ipsetStatus').textContent === 'ipset not installed');
    assert.equal(await page.textContent('#ipsetOutput'), 'ipset binary not found on the system');
    assert.deepEqual(await tableRows(page, '#ipsetMembers'), []);
    await admin.context.close();
  });
});

test('peerings are added and deleted, and their Apply button shows while they are pending', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    // A network add builds its rules before it answers: on a busy host that
    // takes longer than a request's usual time limit.
    for (const [name, address] of [['east', '10.71.0.0/24'], ['west', '10.72.0.0/24']]) {
      const answer = await context.request.post('/api/v1/network', { data: { name, address, upstream: PUBLIC_IP }, timeout: 120000 });
      assert.equal(answer.status(), 200, await answer.text());
    }
    await page.goto('/peering');
    await page.waitForSelector('#peeringTable tbody td');
    assert.equal(await page.isVisible('#peeringApply'), false);

    await page.click('#peeringAdd');
    await page.waitForFunction(() => document.querySelectorAll('#peering_network_a option').length === 3);
    assert.deepEqual(await page.$$eval('#peering_network_b option', (o) => o.map((x) => x.textContent)),
      ['Select network...', 'east', 'west']);
    await page.fill('#peering_name', 'ew');
    await page.selectOption('#peering_network_a', 'east');
    await page.selectOption('#peering_network_b', 'west');
    await page.uncheck('#peering_bidirectional');
    await page.click('#peeringSave');
    await page.waitForSelector('#peeringModal', { state: 'hidden' });
    await page.waitForFunction(() => document.querySelector('#peeringTable tbody')?.textContent.includes('ew'));
    assert.deepEqual(await tableRows(page, '#peeringTable'), [['ew', 'east', 'west', 'No', '']]);
    assert.equal(await page.isVisible('#peeringApply'), true);
    assert.match(await page.getAttribute('#peeringApply', 'class'), /btn-outline-warning/);
    assert.doesNotMatch(iptablesSave('filter'), /auto_peering_ew/);

    await page.click('#peeringApply');
    await page.waitForSelector('#peeringApply', { state: 'hidden' });
    assert.match((await shownToasts(page)).map((n) => n.message).join('\n'), /Firewall rules applied successfully/);
    assert.match(iptablesSave('filter'), /auto_peering_ew_AtoB/);
    assert.doesNotMatch(iptablesSave('filter'), /auto_peering_ew_BtoA/);

    await page.click('#peeringTable [data-peering-delete="ew"]');
    assert.equal(await page.textContent('#confirmDeleteMessage'), 'Are you sure you want to delete peering "ew"?');
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction(() => document.querySelector('#peeringTable tbody')?.textContent.includes('No data available'));
    assert.equal(await page.isVisible('#peeringApply'), true);
    await admin.context.close();
  });
});
