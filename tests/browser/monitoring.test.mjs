// The monitoring page: the tab of the address, the daemons' badges on a
// host without telegraf, the refusal of Metrics without InfluxDB with its
// hint, a save that shows the pending banner and an apply followed to its
// end, the traffic tags of the loaded log fields, and the metrics preview.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, shownToasts } from './support/console.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('monitoring');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

async function openMonitoring(page, fragment = '') {
  await page.goto(`/monitoring${fragment}`);
  await page.waitForSelector('#monitoringForm');
}

const activeTab = (page) => page.getAttribute('#monitoringTabs .nav-link.active', 'data-tab');

test('the address opens the InfluxDB tab, which shows telegraf missing', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    await openMonitoring(page, '#influxdb');
    await page.waitForFunction(() => document.querySelector('#mon-influxdb').classList.contains('show'));
    assert.equal(await activeTab(page), 'influxdb');
    const badges = await page.$$eval('#mon-influxdb .card-header .badge', (b) => b.map((x) => x.textContent));
    assert.deepEqual(badges, ['telegraf not installed', 'not running']);
    await page.click('#monitoringTabs [data-tab="syslog"]');
    await page.waitForFunction(() => window.location.hash === '#syslog');
    assert.match(await page.textContent('#mon-syslog .card-header'), /rsyslog \S+/);
  });
});

test('Metrics without InfluxDB is refused on its switch; a valid save is pending until applied', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    await openMonitoring(page, '#metrics');
    await page.selectOption('[name="enabled_metrics"]', '1');
    await page.click('#monitoringSave');
    await page.waitForSelector('[name="enabled_metrics"].is-invalid');
    assert.ok((await shownToasts(page)).some((n) => n.message === 'InfluxDB must be enabled to use Metrics'));
    assert.equal(await page.isVisible('#monitoringPending'), false);

    await page.selectOption('[name="enabled_metrics"]', '0');
    await page.click('#monitoringTabs [data-tab="syslog"]');
    await page.selectOption('[name="enabled_remote_syslog"]', '1');
    await page.fill('[name="remote_syslog_server"]', '127.0.0.1');
    await page.click('#monitoringSave');
    await page.waitForSelector('#monitoringPending', { state: 'visible' });
    assert.ok((await shownToasts(page)).some((n) => n.title === 'Saved' && n.message === 'Configuration saved'));
    assert.match(await page.getAttribute('#monitoringApply', 'class'), /btn-outline-warning/);
    const stored = await api(page.context(), 'GET', '/api/v1/monitoring');
    assert.equal(stored.enabled, true, 'every connection state NO is accepted');
    assert.equal(stored.remote_syslog_server_port, 514);

    await page.click('#monitoringApply');
    assert.equal(await page.isVisible('#monitoringPending'), false);
    assert.match(await page.textContent('#monitoringTimer'), /^Applying monitoring configuration\.\.\. \(\d+s\)$/);
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-title')].some((e) => e.textContent === 'Applied'), null,
      { timeout: 30000 });
    const applied = (await shownToasts(page)).find((n) => n.title === 'Applied');
    assert.match(applied.message, /^Monitoring configuration applied \(\d+s\)$/);
    assert.match(await page.getAttribute('#monitoringApply', 'class'), /btn-outline-secondary/);
    assert.equal(await page.isVisible('#monitoringTimer'), false);
  });
});

test('the loaded log fields add their traffic tags and the preview shows the metrics text', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    await api(page.context(), 'PUT', '/api/v1/monitoring', { mark: true, interface_in: true });
    await openMonitoring(page, '#metrics');
    assert.equal(await page.textContent('#monTrafficTags'), 'PUBLIC, NETWORK, SRC, DST, PROTO, SPT, DPT, CLIENT, IN, MARK');
    await page.click('#monitoringTabs [data-tab="settings"]');
    await page.selectOption('[name="tos"]', '1');
    assert.doesNotMatch(await page.textContent('#monTrafficTags'), /TOS/, 'the table follows the loaded settings');
    await page.click('#monitoringTabs [data-tab="metrics"]');

    await page.click('#monitoringPreview');
    await page.waitForSelector('#universalModal #metricsPreview', { state: 'visible' });
    assert.equal(await page.textContent('#universalModalTitle'), 'Metrics Preview');
    assert.match(await page.textContent('#metricsPreview'), /^system,networks=0,clients_total=0,clients_enabled=0,clients_online=0,fw_pre_rules=\d+,fw_post_rules=\d+ count=1i \d+\n$/);
  });
});
