// The account pages: a user made on the user list and given the viewer
// group, who then logs in to the reduced menu; an API token made on the
// profile, used from a script and revoked; a token made for a chosen user
// on the token list; the group editor, which keeps "*" where it makes
// administrators; and the creation dialogs' refusals, read out once with
// the focus on the refused field.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import {
  adminSession, api, drawnMenu, focusedField, heard, toasts, userSession, VIEWER_MENU, waitForToast,
} from './support/console.mjs';
import { Panel, PANEL_URL } from './support/panel.mjs';

let panel;
let browser;

before(async () => {
  panel = await Panel.start('accounts');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

async function fieldMessage(page, name) {
  return page.textContent(`#universalModalBody [name="${name}"] ~ .invalid-feedback`);
}

async function openDialog(page, button) {
  await page.click(button);
  await page.waitForSelector('#universalModal.show #universalModalSaveBtn', { state: 'visible' });
}

// The token's own routes, called as a script would call them.
async function withToken(token, path) {
  const answer = await fetch(`${PANEL_URL}${path}`, { headers: { Authorization: `Bearer ${token}` } });
  return { status: answer.status, body: await answer.json().catch(() => null) };
}

test('a user made on the page gets the viewer group and logs in to the reduced menu', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/system_users');
    await page.waitForSelector('#usersTable tbody tr td .fw-bold');
    assert.equal(await page.$$eval('#usersTable [data-user-name="admin"]', (b) => b.length), 0, 'admin cannot be deleted');

    await openDialog(page, '#createBtn');
    await page.fill('#newUsername', 'bob_1');
    await page.click('#universalModalSaveBtn');
    assert.equal(await fieldMessage(page, 'username'), 'Only letters allowed');
    await page.fill('#newUsername', 'bob');
    await page.click('#universalModalSaveBtn');
    assert.equal(await fieldMessage(page, 'password'), 'Password is required');
    await page.click('#universalModalBody [data-generate-password]');
    assert.equal((await page.inputValue('#newPassword')).length, 12);
    await page.fill('#newPassword', 'bob-password-1');
    await page.fill('#newEmail', 'bob@example.org');
    await Promise.all([page.waitForURL('**/system_users/edit/bob'), page.click('#universalModalSaveBtn')]);

    await page.waitForSelector('#groupsCard input[name="groups"]');
    const checked = await page.$$eval('#groupsCard input[name="groups"]:checked', (boxes) => boxes.map((b) => b.value));
    assert.deepEqual(checked, ['viewer']);
    assert.equal(await page.inputValue('#email'), 'bob@example.org');

    // Unchecking every group keeps the stored ones.
    await page.uncheck('#groupsCard input[value="viewer"]');
    await page.click('#saveBtn');
    await waitForToast(page, 'User updated successfully');
    assert.deepEqual((await api(admin.context, 'GET', '/api/v1/system_users/bob')).groups, ['viewer']);
    await admin.context.close();

    const bob = await userSession(browser, 'bob', 'bob-password-1');
    assert.deepEqual(await drawnMenu(bob.page), VIEWER_MENU);
    await bob.page.goto('/profile');
    await bob.page.waitForSelector('#permissionsCard .border');
    assert.equal(await bob.page.textContent('#permissionsCard .badge.bg-primary'), 'viewer');
    assert.deepEqual(bob.pageErrors, []);
    await bob.context.close();
  });
});

test('a token made on the profile works from a script until it is deleted', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    await page.goto('/profile');
    await page.waitForSelector('#permissionsCard .badge.bg-success');
    assert.equal((await page.textContent('#permissionsCard .badge.bg-success')).trim(), 'Full access (all permissions)');

    await openDialog(page, '#tokensCardCreate');
    await page.fill('#tokenName', 'ci-bot');
    await page.click('#universalModalSaveBtn');
    assert.equal(await fieldMessage(page, 'name'), 'Only letters and numbers allowed');
    await page.fill('#tokenName', 'cibot');
    await page.fill('#tokenIp', '127.0.0.1');
    await page.click('#universalModalSaveBtn');
    await page.waitForFunction(() => document.getElementById('universalModalTitle').textContent === 'Token Created');
    await page.waitForSelector('#universalModal.show #createdToken');
    assert.equal(await page.isVisible('#universalModalSaveBtn'), false);
    const token = await page.inputValue('#createdToken');
    assert.match(token, /\S{20,}/);
    assert.equal(await page.textContent('#universalModalBody code'), `Authorization: Bearer ${token}`);
    await page.click('#copyTokenBtn');
    await waitForToast(page, 'Token copied to clipboard');

    const own = await withToken(token, '/api/v1/profile');
    assert.equal(own.status, 200);
    assert.equal(own.body.data.username, 'admin');

    await page.click('#universalModal .btn-close');
    await page.waitForSelector('#universalModal', { state: 'hidden' });
    // Save is back for the next dialog, and the token has left the page.
    await page.waitForFunction(() => document.getElementById('universalModalSaveBtn').style.display !== 'none');
    const row = await page.$$eval('#tokensCardTable tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.equal(row.length, 1);
    assert.equal(row[0][0], 'cibot');
    assert.equal(row[0][1], '127.0.0.1');
    assert.match(row[0][2], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    assert.equal(row[0][4], 'never');
    assert.ok(!(await page.content()).includes(token), 'the plain token is shown once only');

    await page.click('#tokensCardTable [data-token-name="cibot"]');
    await page.waitForSelector('#confirmDeleteModal.show');
    assert.equal(await page.textContent('#confirmDeleteMessage'), 'Are you sure you want to delete token: cibot?');
    await page.click('#confirmDeleteBtn');
    await page.waitForSelector('#tokensCardTable tbody td.dt-empty');
    assert.equal((await withToken(token, '/api/v1/profile')).status, 401);
    assert.ok((await toasts(page)).every((toast) => toast.kind !== 'toast-error'));
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('the token list makes a token for the user chosen in the dialog', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    await api(context, 'POST', '/api/v1/system_users', {
      username: 'carol', password: 'carol-password', email: 'carol@example.org', groups: ['viewer'],
    });
    await page.goto('/api_tokens');
    await openDialog(page, '#createBtn');
    await page.waitForSelector('#universalModal .select2-selection');
    assert.equal((await page.textContent('#universalModal .select2-selection__placeholder')).trim(), 'Select user');
    await page.fill('#tokenName', 'deploy');
    await page.click('#universalModalSaveBtn');
    assert.equal(await page.textContent('#universalModalBody .invalid-feedback'), 'User is required');

    await page.click('#universalModal .select2-selection');
    await page.click('.select2-results__option >> text=carol');
    const expires = '2099-12-31T23:59';
    await page.fill('#tokenExpires', expires);
    await page.click('#universalModalSaveBtn');
    await page.waitForSelector('#universalModal.show #createdToken');
    const token = await page.inputValue('#createdToken');
    assert.equal((await withToken(token, '/api/v1/profile')).body.data.username, 'carol');

    await page.click('#universalModal .btn-close');
    await page.waitForSelector('#tokensTable tbody tr td span.fw-bold');
    const rows = await page.$$eval('#tokensTable tbody tr', (list) => list.map((r) => [...r.cells].map((c) => c.textContent)));
    const carols = rows.filter((r) => r[1] === 'carol');
    assert.deepEqual(carols.map((r) => r.slice(0, 2)), [['deploy', 'carol']]);
    assert.equal(carols[0][5], '2099-12-31 23:59:00');
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('the group editor keeps "*" for the admin group and for a full group saved whole', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;

    await page.goto('/permission_groups');
    await page.waitForSelector('#groupsTable tbody tr td .fw-bold');
    const badges = await page.$$eval('#groupsTable tbody tr', (rows) =>
      Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[2].textContent])));
    assert.equal(badges.admin, '* (all)');
    assert.equal(await page.$$eval('#groupsTable [data-group-name="admin"]', (b) => b.length), 0);

    await page.goto('/permission_groups/edit/admin');
    await page.waitForSelector('#permissionsCard input[name="permissions"]');
    assert.equal(await page.$$eval('#permissionsCard input:not(:checked)', (b) => b.length), 0);
    assert.equal(await page.isDisabled('#permissionsCard input[name="permissions"] >> nth=0'), true);
    await page.fill('#description', 'Administrators');
    await page.click('#saveBtn');
    await waitForToast(page, 'Permission group updated successfully');
    const adminGroup = await api(context, 'GET', '/api/v1/permission_groups/admin');
    assert.deepEqual(adminGroup.permissions, ['*']);
    assert.equal(adminGroup.description, 'Administrators');
    // Still an administrator: the admin group can be given to a user.
    await api(context, 'PUT', '/api/v1/system_users/admin', { email: 'admin@example.org', groups: ['admin'] });

    // Another group with "*": saved whole it keeps "*", cut down it becomes a list.
    await api(context, 'POST', '/api/v1/permission_groups', { name: 'full', description: '', permissions: ['*'] });
    await page.goto('/permission_groups/edit/full');
    await page.waitForSelector('#permissionsCard input[name="permissions"]');
    await page.click('#saveBtn');
    await waitForToast(page, 'Permission group updated successfully');
    assert.deepEqual((await api(context, 'GET', '/api/v1/permission_groups/full')).permissions, ['*']);

    await page.click('#deselectAllBtn');
    await page.click('#selectReadBtn');
    const reads = await page.$$eval('#permissionsCard input:checked', (boxes) => boxes.map((b) => b.value));
    assert.ok(reads.length > 0 && reads.every((key) => key.includes(':read')));
    await page.evaluate(() => toastr.remove());
    await page.click('#saveBtn');
    await waitForToast(page, 'Permission group updated successfully');
    assert.deepEqual((await api(context, 'GET', '/api/v1/permission_groups/full')).permissions, reads);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

// Each creation dialog refused once as the browser checks it, and the user
// dialog once more as the server answers: the message is read out once and
// the focus is on the refused field, whose description is the message.
test('a refused creation dialog reads its message out once and puts the focus on the refused field', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const cases = [
      { name: 'Create System User', url: '/system_users', opener: '#createBtn',
        message: 'Username is required', field: 'newUsername' },
      { name: 'Create System User, refused by the server', url: '/system_users', opener: '#createBtn',
        fill: { '#newUsername': 'admin', '#newPassword': 'other-password-1', '#newEmail': 'admin@example.org' },
        message: 'User already exists', field: 'newUsername' },
      { name: 'Create Permission Group', url: '/permission_groups', opener: '#createBtn',
        message: 'Name is required', field: 'newGroupName' },
      { name: 'Create API Token on the token list', url: '/api_tokens', opener: '#createBtn',
        message: 'User is required', field: 'tokenUser' },
      { name: 'Create API Token on the profile', url: '/profile', opener: '#tokensCardCreate',
        message: 'Token name is required', field: 'tokenName' },
      { name: 'Create API Token on a user\'s page', url: '/system_users/edit/admin', opener: '#tokensCardCreate',
        message: 'Token name is required', field: 'tokenName' },
    ];
    const faults = [];
    for (const c of cases) {
      await page.goto(c.url);
      await page.waitForSelector(c.opener);
      await openDialog(page, c.opener);
      for (const [selector, value] of Object.entries(c.fill || {})) await page.fill(selector, value);
      await page.focus('#universalModalSaveBtn');
      await page.keyboard.press('Enter');
      const told = { heard: await heard(page, c.message), focus: await focusedField(page) };
      const expected = { heard: [c.message], focus: { field: c.field, described: [c.message] } };
      if (JSON.stringify(told) !== JSON.stringify(expected)) faults.push(`${c.name}: ${JSON.stringify(told)}`);
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});
