// The backups page: the tabs and their buttons, the schedule form with its
// choices and the kept FTP password, an archive made, listed and deleted
// through the page, and an upload without a file refused at the chooser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, focusedField, heard, toasts } from './support/console.mjs';
import { Panel } from './support/panel.mjs';
import { LAPTOP, PHONE } from './support/sight.mjs';

const SETTINGS_FILE = '/usr/local/corvatel/backups/config';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('backups');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

async function waitForToast(page, message) {
  await page.waitForFunction(
    (text) => [...document.querySelectorAll('#toast-container .toast-message')].some((n) => n.textContent === text),
    message,
  );
}

test('the configuration tab keeps the stored password and saves the daily minute', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    await api(context, 'PUT', '/api/v1/backups/config', {
      backup_to_ftp: true, ftp_server: '127.0.0.1', ftp_user: 'backup', ftp_password: 'kept-secret', ftp_path: 'up',
    });

    await page.goto('/backups#configuration');
    await page.waitForSelector('#saveBtn', { state: 'visible' });
    assert.equal(await page.isVisible('#createBtn'), false);
    assert.equal(await page.inputValue('#ftp_password'), '***');
    // The default daily archive at 00:00 offers no minute 00: it reads 05.
    assert.equal(await page.$eval('#every_day_minute', (s) => s.options[s.selectedIndex].text), '05');
    assert.equal(await page.$eval('#every_day', (s) => s.options[s.selectedIndex].text), 'YES');

    await page.click('#saveBtn');
    await waitForToast(page, 'Backup configuration updated successfully');
    const stored = JSON.parse(fs.readFileSync(SETTINGS_FILE, 'utf8'));
    assert.equal(stored.every_day_minute, 5);
    assert.equal(stored.ftp_password, 'kept-secret');

    await page.fill('#ftp_password', 'typed-new');
    await page.click('#saveBtn');
    await page.waitForFunction(() => document.querySelectorAll('#toast-container .toast-message').length >= 2);
    assert.equal(JSON.parse(fs.readFileSync(SETTINGS_FILE, 'utf8')).ftp_password, 'typed-new');
    await api(context, 'PUT', '/api/v1/backups/config', { backup_to_ftp: false });

    // A refused count is shown at its field, as on every other form.
    await page.fill('#number_backups', '-1');
    await page.click('#saveBtn');
    await page.waitForSelector('#number_backups.is-invalid');
    assert.equal(
      (await page.textContent('#number_backups ~ .invalid-feedback')).trim(),
      'Number backups parameter must be greater than 0',
    );
    assert.equal(JSON.parse(fs.readFileSync(SETTINGS_FILE, 'utf8')).number_backups, 10);
  });
});

test('an archive is made, listed, offered for download and deleted', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const { page, context } = await adminSession(browser);
    // No scheduled archive may join the one this test makes.
    await api(context, 'PUT', '/api/v1/backups/config', { every_day: false });
    await page.goto('/backups');
    await page.waitForSelector('#createNoStatsBtn', { state: 'visible' });
    assert.equal(await page.isVisible('#saveBtn'), false);

    await page.click('#createNoStatsBtn');
    await waitForToast(page, 'Backup created successfully');
    await page.waitForSelector('#backupsTable tbody .delete-backup');
    // The newest row: the page sorts by creation, newest first.
    const name = await page.$eval('#backupsTable tbody tr td', (td) => td.textContent);
    assert.match(name, /_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.zip$/);
    assert.equal(await page.$eval('#backupsTable a[title="Download"]', (a) => a.getAttribute('href')),
      `/backups/${encodeURIComponent(name)}`);

    await page.click('#tab-configuration');
    await page.waitForSelector('#testFtpBtn', { state: 'visible' });
    assert.equal(new URL(page.url()).hash, '#configuration');
    await page.click('#tab-backups');
    await page.waitForSelector('#createBtn', { state: 'visible' });

    await page.click(`#backupsTable .delete-backup[data-name="${name}"]`);
    await page.waitForSelector('#confirmDeleteModal.show');
    assert.equal(await page.textContent('#confirmDeleteMessage'), `Are you sure you want to delete: ${name}?`);
    await page.click('#confirmDeleteBtn');
    await page.waitForFunction((deleted) =>
      ![...document.querySelectorAll('#backupsTable tbody tr td:first-child')].some((td) => td.textContent === deleted), name);
    assert.ok((await toasts(page)).every((toast) => toast.kind !== 'toast-error'));
  });
});

// As every refusal the page finds itself: the chooser is marked, described
// by the message and focused, and the message is read out once.
test('an upload without a file is refused on the page, at the file chooser', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    for (const device of [LAPTOP, PHONE]) {
      const { page, context } = await adminSession(browser, device);
      await page.goto('/backups');
      await page.waitForSelector('#uploadBtn', { state: 'visible' });
      await page.focus('#uploadBtn');
      await page.keyboard.press('Enter');
      await waitForToast(page, 'Please select a file');
      const told = {
        heard: await heard(page, 'Please select a file'),
        focus: await focusedField(page),
        invalid: await page.getAttribute('#backupFile', 'aria-invalid'),
      };
      assert.deepEqual(told, {
        heard: ['Please select a file'], focus: { field: 'backupFile', described: ['Please select a file'] }, invalid: 'true',
      }, `${device.viewport.width} px`);
      await context.close();
    }
  });
});
