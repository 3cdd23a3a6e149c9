// The way into the console and out of it, as a person takes it: sent to the
// login page, the first login of the administrator with the initial
// password, the forced password change, the dashboard with live values,
// logout.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, openSession, withFailureScreenshots } from './support/browser.mjs';
import { ADMIN_PASSWORD, addFlaggedUser, HOSTILE_TEXTS, submitLogin } from './support/console.mjs';
import { INITIAL_ADMIN_PASSWORD, Panel } from './support/panel.mjs';
import { DESKTOP, focusDrawing, focusFault, PHONE, tabTo } from './support/sight.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('login');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

function pathOf(page) {
  return new URL(page.url()).pathname;
}

async function alertText(page) {
  const alert = await page.$('.login-box .alert-danger');
  return alert ? (await alert.textContent()).trim() : null;
}

test('a refused login shows the message as text and keeps the form', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const session = await openSession(browser);
    const { page } = session;
    for (const [username, password] of [
      ['admin', 'not-the-password'],
      [HOSTILE_TEXTS[0], HOSTILE_TEXTS[1]],
      [HOSTILE_TEXTS[1], HOSTILE_TEXTS[0]],
    ]) {
      await submitLogin(page, username, password);
      assert.equal(pathOf(page), '/login');
      assert.equal(await alertText(page), 'Invalid username or password', username);
      assert.equal(await page.$$eval('.login-box img, .login-box script', (n) => n.length), 0);
    }
    assert.deepEqual(session.dialogs, []);
    await session.context.close();
  });
});

test('first login: forced password change, dashboard with live values, logout', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const session = await openSession(browser);
    const { page, context } = session;

    await page.goto('/');
    assert.equal(pathOf(page), '/login', 'the console sends a visitor without a session to the login page');
    assert.equal(await alertText(page), null);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: artifactPath(`login-${scheme}.png`) });
    }

    await submitLogin(page, 'ADMIN', INITIAL_ADMIN_PASSWORD);
    assert.equal(pathOf(page), '/change_password', 'the name is taken in lower case and the change is forced');
    for (const elsewhere of ['/', '/network', '/system_users']) {
      await page.goto(elsewhere);
      assert.equal(pathOf(page), '/change_password', `${elsewhere} waits for the password change`);
    }

    await page.screenshot({ path: artifactPath('change-password.png') });
    const changes = [];
    page.on('request', (r) => r.url().endsWith('/api/v1/change_password') && changes.push(r));
    const message = () => page.textContent('#errorMsg');
    for (const [password, confirmation, expected] of [
      ['seven77', 'seven77', 'Password must be at least 8 characters.'],
      ['longenough', 'different1', 'Passwords do not match.'],
    ]) {
      await page.fill('#password', password);
      await page.fill('#password_confirm', confirmation);
      await page.click('#submitBtn');
      assert.equal((await message()).trim(), expected);
    }
    assert.equal(changes.length, 0, 'entries refused in the browser send nothing');
    // One rule in the page and in the API: the minimum the page holds is the
    // API's, and what it refuses as too short the API refuses too.
    const minimum = await page.$eval('#password', (field) => field.minLength);
    assert.equal(minimum, 8);
    const tooShort = await context.request.put('/api/v1/change_password', { data: { password: 'x'.repeat(minimum - 1) } });
    assert.equal(tooShort.status(), 400);
    assert.deepEqual((await tooShort.json()).error.fields, { password: `Password must be at least ${minimum} characters` });

    // What the server answers is shown as text; the first case is the real
    // route, the others are answered in the browser.
    const refusal = (text) => ({
      status: 400,
      contentType: 'application/json',
      body: JSON.stringify({ success: false, error: { code: 400, message: text } }),
    });
    for (const [answer, expected] of [
      [null, 'Password must be at most 72 bytes.'],
      [refusal(HOSTILE_TEXTS[0]), HOSTILE_TEXTS[0]],
      [refusal(HOSTILE_TEXTS[1]), HOSTILE_TEXTS[1]],
      [{ status: 500, contentType: 'text/plain', body: 'internal' }, 'Error changing password'],
      [{ status: 400, contentType: 'application/json', body: '{"success":false}' }, 'Error changing password'],
      ['abort', 'Network error'],
    ]) {
      if (answer) {
        await page.route('**/api/v1/change_password', (route) =>
          answer === 'abort' ? route.abort() : route.fulfill(answer),
        );
      }
      const password = answer ? 'abcdefgh' : 'x'.repeat(80);
      await page.fill('#password', password);
      await page.fill('#password_confirm', password);
      await page.click('#submitBtn');
      await page.waitForSelector('#errorMsg .alert-danger');
      await page.waitForSelector('#submitBtn:not([disabled])');
      assert.equal(await page.textContent('#errorMsg .alert-danger'), expected);
      assert.equal(await page.textContent('#submitBtn'), 'CHANGE PASSWORD');
      // The button was disabled while it worked, which drops the focus:
      // it is handed back to the form, to type the password again.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'password', expected);
      assert.equal(await page.$$eval('#errorMsg img, #errorMsg script', (n) => n.length), 0);
      await page.unroute('**/api/v1/change_password');
    }
    assert.equal(pathOf(page), '/change_password');
    changes.length = 0;

    await page.fill('#password', ADMIN_PASSWORD);
    await page.fill('#password_confirm', ADMIN_PASSWORD);
    await Promise.all([page.waitForURL((url) => url.pathname === '/'), page.click('#submitBtn')]);
    assert.equal(changes.length, 1);
    assert.deepEqual(JSON.parse(changes[0].postData()), { password: ADMIN_PASSWORD });

    // Live values: the host card and the status card filled from the API.
    const host = await context.request.get('/api/v1/system/info').then((r) => r.json());
    await page.waitForSelector('#hostCard table');
    const hostRows = await page.$$eval('#hostCard tr', (rows) =>
      Object.fromEntries(rows.map((r) => [r.cells[0].textContent.trim(), r.cells[1].textContent.trim()])),
    );
    assert.equal(hostRows.Hostname, host.data.hostname);
    assert.equal(hostRows.Timezone, host.data.timezone);
    assert.match(hostRows['CPU Load'], /^\d+%/);
    assert.match(hostRows.Memory, /\d+%.*MiB$/);
    await page.waitForFunction(() => document.querySelector('#statusCard .badge.bg-success')?.textContent === 'OK');
    const statusRows = await page.$$eval('#statusCard tr', (rows) => rows.map((r) => r.cells[1].textContent.trim()));
    const status = await context.request.get('/api/v1/system/status').then((r) => r.json());
    assert.deepEqual(statusRows, [
      'OK',
      status.data.version,
      String(status.data.count_networks),
      String(status.data.count_accounts),
    ]);

    await page.goto('/change_password');
    assert.equal(pathOf(page), '/', 'the page is only for a user who must change the password');

    await Promise.all([page.waitForURL((url) => url.pathname === '/login'), page.click('form[action="/logout"] button')]);
    const cookies = await context.cookies();
    assert.ok(cookies.some((c) => c.name === 'token'), 'the cookie stays in the browser');
    await page.goto('/');
    assert.equal(pathOf(page), '/login', 'but names no session any more');

    await submitLogin(page, 'admin', ADMIN_PASSWORD);
    assert.equal(pathOf(page), '/', 'the new password opens the dashboard directly');
    await page.goto('/login');
    assert.equal(pathOf(page), '/', 'a logged-in browser never sees the login form');
    assert.deepEqual(session.dialogs, []);
    assert.deepEqual(session.pageErrors, []);
    await context.close();
  });
});

// The two pages' buttons sit on the dark box whatever the browser's colour
// scheme; focused from the keyboard they must still be seen and read.
test('the LOGIN and CHANGE PASSWORD buttons are seen focused, on a phone and a desktop, in both colour schemes', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    await addFlaggedUser(browser, 'flagged', 'flagged-pw-1');
    const faults = [];
    for (const device of [PHONE, DESKTOP]) {
      for (const colorScheme of ['light', 'dark']) {
        const where = `${device.viewport.width} px, ${colorScheme}`;
        const session = await openSession(browser, { ...device, colorScheme });
        const { page } = session;
        await page.goto('/login');
        assert.ok(await tabTo(page, () => document.activeElement.name === 'submit'), `${where}: Tab reaches LOGIN`);
        faults.push(focusFault(await focusDrawing(page), `LOGIN at ${where}`));
        await submitLogin(page, 'flagged', 'flagged-pw-1');
        assert.equal(pathOf(page), '/change_password');
        assert.ok(await tabTo(page, () => document.activeElement.id === 'submitBtn'), `${where}: Tab reaches CHANGE PASSWORD`);
        faults.push(focusFault(await focusDrawing(page), `CHANGE PASSWORD at ${where}`));
        await session.context.close();
      }
    }
    assert.deepEqual(faults.filter(Boolean), []);
  });
});
