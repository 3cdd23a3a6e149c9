// The DNS page as an administrator uses it: the settings with the server's
// refusal shown at its field, static records added, edited and deleted in
// the table, the ad-block tab with its switch, built-in and custom lists and
// the whitelist; and the card shown instead when bind9 is not installed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { artifactPath, launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, toasts, waitForToastOfKind } from './support/console.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('dns');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

function tableRows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim())));
}

test('settings and static records', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    await page.goto('/dns');
    await page.waitForSelector('#dnsSaveBtn:not(.d-none)');
    assert.equal(await page.inputValue('#dnsForwarder1'), '8.8.8.8');
    assert.equal(await page.inputValue('#dnsEnabled'), '0');
    assert.match(await page.textContent('#dnsAcl'), /ACL:\s*127\.0\.0\.1/);

    await page.fill('#dnsMaxCacheTtl', '20');
    await page.click('#dnsSaveBtn');
    await page.waitForSelector('#dnsMaxCacheTtl.is-invalid');
    await page.fill('#dnsMaxCacheTtl', '600');
    await page.click('#dnsSaveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Saved / DNS configuration updated successfully');
    assert.equal((await api(context, 'GET', '/api/v1/dns')).max_cache_ttl, '600');

    await page.click('button[data-bs-target="#tab-records"]');
    await page.click('#recordAddBtn');
    await page.fill('#recordName', 'NAS.example.org');
    await page.fill('#recordValue', '192.0.2.7');
    await page.click('#universalModalSaveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Added / DNS record added');
    await page.waitForFunction(() => document.querySelector('#recordsTable tbody')?.textContent.includes('nas.example.org'));
    assert.deepEqual(await tableRows(page, '#recordsTable'), [['nas.example.org', 'A', '192.0.2.7', '']]);

    await page.click('#recordsTable .record-edit');
    await page.waitForSelector('#recordName[readonly]');
    assert.equal(await page.inputValue('#recordValue'), '192.0.2.7');
    await page.fill('#recordValue', '192.0.2.8');
    await page.click('#universalModalSaveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Updated / DNS record updated');
    await page.waitForFunction(() => document.querySelector('#recordsTable tbody')?.textContent.includes('192.0.2.8'));
    await page.screenshot({ path: artifactPath('dns-records.png'), fullPage: true });

    // Deleted elsewhere meanwhile: the editor does not open.
    await api(context, 'DELETE', '/api/v1/dns/records/nas.example.org');
    await page.click('#recordsTable .record-edit');
    await waitForToastOfKind(page, 'toast-error', 'Error / Record not found');
    assert.equal(await page.isVisible('#recordForm'), false);
  });
});

test('ad blocking: switch, lists and whitelist', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    let adblockReads = 0;
    page.on('request', (r) => { if (r.method() === 'GET' && r.url().endsWith('/api/v1/dns/adblock')) adblockReads++; });
    await page.goto('/dns');
    await page.waitForSelector('#dnsSaveBtn:not(.d-none)');
    await page.click('#adblockTabBtn');
    await page.waitForSelector('#adblockUpdateBtn');
    assert.equal(await page.isDisabled('#adblockUpdateBtn'), true, 'off: nothing to update');
    assert.match(await page.textContent('#adblockWhitelist'), /No whitelisted domains/);
    const rows = await tableRows(page, '#adblockLists');
    assert.equal(rows.length, 4);
    assert.ok(rows.every((r) => r[1].includes('builtin')));
    assert.equal(await page.locator('#adblockLists .adblock-list-delete').count(), 0);

    await page.selectOption('#adblockEnabled', '1');
    await page.uncheck('#adblockLists .adblock-list-enabled >> nth=0');
    await page.click('#adblockSaveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Saved / Ad blocking settings saved');
    await page.waitForSelector('#adblockUpdateBtn:not([disabled])');
    const view = await api(context, 'GET', '/api/v1/dns/adblock');
    assert.equal(view.adblock_enabled, true);
    assert.equal(view.adblock_lists[0].enabled, false);

    await page.click('#adblockListAddBtn');
    await page.fill('#listName', 'My List');
    await page.fill('#listUrl', 'https://lists.example.net/hosts.txt');
    await page.uncheck('#listEnabled');
    const [sent] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/v1/dns/adblock/lists')),
      page.click('#universalModalSaveBtn'),
    ]);
    assert.deepEqual(JSON.parse(sent.postData()), { name: 'My List', url: 'https://lists.example.net/hosts.txt', enabled: false });
    await waitForToastOfKind(page, 'toast-success', 'Added / Custom block list added');
    await page.waitForFunction(() => document.querySelectorAll('#adblockLists tbody tr').length === 5);
    assert.equal(await page.isChecked('#adblockLists .adblock-list-enabled >> nth=4'), false);
    assert.equal(await page.locator('#adblockLists .adblock-list-delete').count(), 1);

    await page.click('#adblockWhitelistAddBtn');
    await page.fill('#whitelistDomain', 'Good.Example.org');
    await page.click('#universalModalSaveBtn');
    await waitForToastOfKind(page, 'toast-success', 'Added / Domain added to whitelist');
    await page.waitForFunction(() => document.querySelector('#adblockWhitelist')?.textContent.includes('good.example.org'));
    await page.screenshot({ path: artifactPath('dns-adblock.png'), fullPage: true });

    await page.click('#adblockWhitelist .adblock-whitelist-remove');
    assert.equal(await page.textContent('#confirmDeleteMessage'), 'Remove "good.example.org" from whitelist?');
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction(() => document.querySelector('#adblockWhitelist')?.textContent.includes('No whitelisted domains'));
    await page.waitForSelector('#confirmDeleteModal', { state: 'hidden' });

    // Each showing of the tab reads the view again.
    const before = adblockReads;
    await page.click('button[data-bs-target="#tab-settings"]');
    await page.click('#adblockTabBtn');
    for (let i = 0; i < 100 && adblockReads === before; i++) await sleep(50);
    assert.equal(adblockReads, before + 1);
    assert.deepEqual((await toasts(page)).filter((n) => n.kind === 'toast-error'), []);
  });
});

test('without bind9 only the installation hint is shown', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page } = await adminSession(browser);
    await page.route('**/api/v1/dns', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ success: true, data: { bind9: '', pid: '', acl: [], enabled: false } }),
    }));
    await page.goto('/dns');
    await page.waitForSelector('#dnsNotInstalled:not(.d-none)');
    assert.match(await page.textContent('#dnsNotInstalled'), /not installed[\s\S]*not running[\s\S]*apt-get install bind9 -y/);
    assert.equal(await page.isVisible('#dnsSaveBtn'), false);
    assert.equal(await page.isVisible('#dnsTabs'), false);
  });
});
