// The integrity check page: the last run found at page load, a run streamed
// into the log until its summary badge, the filters, an issue found by an
// audit and repaired by a fix run, the fallback to polling when the stream
// breaks, and a refused start.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, shownToasts } from './support/console.mjs';
import { sh } from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('integrity');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const badge = (page) => page.textContent('#integrityBadge');

async function waitForBadge(page, text) {
  await page.waitForFunction((wanted) => document.querySelector('#integrityBadge').textContent === wanted, text);
}

async function rows(page) {
  return page.$$eval('#integrityRows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));
}

async function counter(page, id) {
  return Number(await page.textContent(id));
}

async function openPage(session) {
  await session.page.goto('/diagnostics/integrity');
  await session.page.waitForSelector('#integrityLastRunCard', { state: 'visible' });
}

test('a clean audit streams every entry and ends with All OK', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await openPage(admin);
    const lastRun = await page.$$eval('#integrityLastRun tr', (trs) =>
      Object.fromEntries(trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])),
    );
    assert.equal(lastRun.Mode, 'audit', 'the load ends with an audit');
    assert.match(lastRun.Duration, /^\d+s$/);
    assert.equal(await page.isVisible('#integritySummaryCard'), false);
    assert.match(await page.textContent('#integrityRows'), /Click Audit to check system integrity/);

    const streamed = page.waitForRequest('**/api/v1/integrity/log/stream');
    await page.click('#integrityAuditBtn');
    await streamed;
    await waitForBadge(page, 'All OK');
    const total = await counter(page, '#integrityTotal');
    assert.ok(total >= 6, `total ${total}`);
    assert.equal(await counter(page, '#integrityOk') + await counter(page, '#integritySkipped'), total);
    assert.equal(await page.isDisabled('#integrityAuditBtn'), false);
    assert.equal(await page.textContent('#integrityInfo'), `0 / ${total} entries`);
    const notes = await shownToasts(page);
    assert.ok(notes.some((n) => n.title === 'All OK' && n.message === `All ${total} checks passed.`), JSON.stringify(notes));

    await page.click('#integrityFilters button[data-filter="all"]');
    const all = await rows(page);
    assert.equal(all.length, total);
    assert.deepEqual(all[0].slice(1, 5), ['OK', 'System', '', 'IPv4 forwarding enabled']);
    assert.match(all[0][0], /^\d\d:\d\d:\d\d$/);
    await page.click('#integrityFilters button[data-filter="fixed"]');
    assert.deepEqual(await rows(page), [['No entries match this filter.']]);
    assert.equal(await page.textContent('#integrityInfo'), `0 / ${total} entries`);
  });
});

test('an audit names a removed rule and a fix run puts it back', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await openPage(admin);
    sh("iptables -S INPUT | grep -- 'system_CORVATEL' | sed 's/^-A/-D/' | xargs -r iptables");

    await page.click('#integrityAuditBtn');
    await waitForBadge(page, '1 Issues');
    assert.deepEqual((await rows(page)).map((r) => r.slice(1, 5)), [['FAILED', 'System', '', 'system_CORVATEL rule in INPUT']]);
    assert.ok((await shownToasts(page)).some((n) => n.title === 'Issues Found' && n.message === '1 check(s) failed. Run Audit & Fix to repair.'));
    assert.doesNotMatch(sh('iptables -S INPUT'), /system_CORVATEL/, 'an audit changes nothing');

    await page.click('#integrityFixBtn');
    await waitForBadge(page, '1 Fixed');
    assert.deepEqual((await rows(page)).map((r) => r.slice(1, 6)), [['FIXED', 'System', '', 'system_CORVATEL rule in INPUT', 'Fixed']]);
    assert.ok((await shownToasts(page)).some((n) => n.title === 'Fixed' && n.message === '1 issue(s) fixed.'));
    assert.equal(sh('iptables -S INPUT').match(/system_CORVATEL/g).length, 1);
  });
});

test('a broken stream falls back to polling and the list ends complete', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.route('**/api/v1/integrity/log/stream', (route) => route.abort());
    const polled = [];
    page.on('request', (request) => {
      if (request.url().includes('/api/v1/integrity/log?')) polled.push(request.url());
    });
    await openPage(admin);
    await page.click('#integrityAuditBtn');
    await waitForBadge(page, 'All OK');
    assert.ok(polled.length >= 1);
    assert.match(polled[0], /from=0$/);
    const status = await admin.context.request.get('/api/v1/integrity/status').then((r) => r.json());
    assert.equal(await counter(page, '#integrityTotal'), status.data.last.summary.total);
    await page.click('#integrityFilters button[data-filter="all"]');
    assert.equal((await rows(page)).length, status.data.last.summary.total);
  });
});

test('a start the server refuses shows its message and the Error badge', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.route('**/api/v1/integrity/fix', (route) =>
      route.fulfill({
        status: 409,
        contentType: 'application/json',
        body: JSON.stringify({ success: false, error: { code: 409, message: 'Integrity check already running' } }),
      }),
    );
    await openPage(admin);
    await page.click('#integrityFixBtn');
    await waitForBadge(page, 'Error');
    assert.equal(await badge(page), 'Error');
    assert.equal(await page.isDisabled('#integrityFixBtn'), false);
    assert.ok((await shownToasts(page)).some((n) => n.message === 'Integrity check already running'));
  });
});
