// The console's script library (js/corvatel.js) on a framed page of the
// real panel: the request wrapper and its failure paths, forms, the shared
// dialogs, the renderers, the password generator and the theme switch.
// The API answers a case needs are given in the browser.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, HOSTILE_TEXTS, toasts } from './support/console.mjs';
import { Panel } from './support/panel.mjs';

let panel;
let browser;
let admin;

before(async () => {
  panel = await Panel.start('library');
  browser = await launchBrowser();
  admin = await adminSession(browser);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const envelope = (status, body) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });

// A fresh framed page with no script of its own, and a form to work on.
async function freshPage() {
  const { page } = admin;
  admin.dialogs.length = 0;
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.goto('/about_us');
  await page.evaluate(() => {
    document.querySelector('.content-wrapper').insertAdjacentHTML('beforeend', `
      <form id="f">
        <div class="mb-3"><input name="name" value="n1"></div>
        <div class="mb-3"><input name="email" value=""></div>
        <button type="button" id="plain" class="btn">Save</button>
        <button type="button" id="icon" class="btn btn-icon-only"><i class="bi bi-check"></i></button>
      </form>`);
  });
  return page;
}

test('ZOVajax: what a failure shows and what the promise gets', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const cases = [
      ['success false without error', envelope(200, { success: false }), 'Unknown error'],
      ['success false with error', envelope(200, { success: false, error: { code: 200, message: 'refused' } }), 'refused'],
      ['error status with envelope', envelope(400, { success: false, error: { code: 400, message: 'Name is required' } }), 'Name is required'],
      ['error status, body not JSON', { status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' }, 'Request failed'],
      ['network failure', 'abort', 'Request failed'],
      ['markup in the message', envelope(400, { success: false, error: { code: 400, message: HOSTILE_TEXTS[1] } }), HOSTILE_TEXTS[1]],
      ['script in the message', envelope(400, { success: false, error: { code: 400, message: HOSTILE_TEXTS[0] } }), HOSTILE_TEXTS[0]],
    ];
    for (const [name, answer, message] of cases) {
      await page.route('**/api/v1/case', (route) => (answer === 'abort' ? route.abort() : route.fulfill(answer)));
      await page.evaluate(() => toastr.remove());
      const outcome = await page.evaluate(() => ZOVajax('/api/v1/case', 'GET').then((d) => ['resolved', d], (m) => ['rejected', m]));
      assert.deepEqual(outcome, ['rejected', message], name);
      const shown = await toasts(page);
      assert.deepEqual(shown.map((n) => [n.kind, n.title, n.message]), [['toast-error', 'Error', message]], name);
      await page.unroute('**/api/v1/case');
    }
    assert.equal(await page.$$eval('#toast-container img, #toast-container script', (n) => n.length), 0);
    const resolved = await page.evaluate(() => ZOVajax('/api/v1/profile', 'GET').then((d) => d.username));
    assert.equal(resolved, 'admin', 'a success resolves with the data');
    assert.deepEqual(admin.dialogs, []);
  });
});

test('ZOVajax: the body is encoded by the kind of data', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const seen = [];
    await page.route('**/api/v1/echo', (route) => {
      const r = route.request();
      seen.push([r.method(), r.headers()['content-type'] || '', r.postData()]);
      return route.fulfill(envelope(200, { success: true, data: 'ok' }));
    });
    await page.evaluate(async () => {
      await ZOVajax('/api/v1/echo', 'POST', { a: 1, b: ['x'] });
      await ZOVajax('/api/v1/echo', 'PUT', 'a=1&b=%20');
      await ZOVajax('/api/v1/echo', 'DELETE');
      const data = new FormData();
      data.append('file', new Blob(['zip']), 'b.zip');
      await ZOVajax('/api/v1/echo', 'POST', data);
      await submitForm('#f', '/api/v1/echo', 'PUT', null, { 'x y': 'a&b', z: 2 });
    });
    assert.deepEqual(seen[0], ['POST', 'application/json', '{"a":1,"b":["x"]}']);
    assert.deepEqual(seen[1], ['PUT', 'application/x-www-form-urlencoded; charset=UTF-8', 'a=1&b=%20'], 'a text is sent as it is');
    assert.deepEqual(seen[2], ['DELETE', 'application/json', null]);
    assert.match(seen[3][1], /^multipart\/form-data; boundary=/);
    assert.deepEqual(seen[4], ['PUT', 'application/x-www-form-urlencoded; charset=UTF-8', 'name=n1&email=&x%20y=a%26b&z=2']);
  });
});

test('ZOVajax: a busy button shows a spinner and comes back as it was', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    for (const [button, answer] of [
      ['#plain', envelope(200, { success: true, data: 1 })],
      ['#icon', envelope(400, { success: false, error: { code: 400, message: 'no' } })],
    ]) {
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route('**/api/v1/slow', async (route) => {
        await held;
        await route.fulfill(answer);
      });
      const before = await page.innerHTML(button);
      await page.evaluate((b) => { window.done = ZOVajax('/api/v1/slow', 'GET', null, b).catch(() => {}); }, button);
      const busy = await page.$eval(button, (b) => [b.disabled, b.querySelectorAll('.spinner-border').length, b.textContent.trim()]);
      assert.deepEqual(busy, [true, 1, button === '#icon' ? '' : 'Loading...'], button);
      release();
      await page.evaluate(() => window.done);
      assert.deepEqual(await page.$eval(button, (b) => [b.disabled, b.innerHTML]), [false, before], button);
      await page.unroute('**/api/v1/slow');
    }
  });
});

test('ZOVajax: field messages reach the form that was passed', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    await page.route('**/api/v1/fields', (route) =>
      route.fulfill(envelope(400, { success: false, error: { code: 400, message: 'Invalid', fields: { name: HOSTILE_TEXTS[0], email: 'E-mail is required' } } })));
    await page.evaluate(() => ZOVajax('/api/v1/fields', 'POST', {}, null, '#f').catch(() => {}));
    const marked = await page.$$eval('#f .is-invalid', (n) => n.map((e) => e.name));
    assert.deepEqual(marked, ['name', 'email']);
    const feedback = await page.$$eval('#f .invalid-feedback', (n) => n.map((e) => [e.previousElementSibling.name, e.textContent]));
    assert.deepEqual(feedback, [['name', HOSTILE_TEXTS[0]], ['email', 'E-mail is required']]);

    // The next request through the form clears them first; without the
    // form, fields are not touched.
    await page.evaluate(() => ZOVajax('/api/v1/fields', 'POST', {}).catch(() => {}));
    assert.equal(await page.$$eval('#f .is-invalid', (n) => n.length), 2);
    await page.route('**/api/v1/fine', (route) => route.fulfill(envelope(200, { success: true })));
    await page.evaluate(() => ZOVajax('/api/v1/fine', 'POST', {}, null, '#f'));
    assert.equal(await page.$$eval('#f .is-invalid, #f .invalid-feedback', (n) => n.length), 0);

    await page.evaluate(() => toastr.remove());
    await page.evaluate(() => showFormErrors('#f', 'Just a message'));
    assert.equal(await page.$$eval('#f .is-invalid', (n) => n.length), 0);
    assert.deepEqual((await toasts(page)).map((n) => n.message), ['Just a message']);
    await page.evaluate(() => { showFormErrors('#f', { name: 'first' }); showFormErrors('#f', { email: 'second' }); });
    assert.deepEqual(await page.$$eval('#f .invalid-feedback', (n) => n.map((e) => e.textContent)), ['second']);
    assert.deepEqual(await page.$$eval('#f .is-invalid', (n) => n.map((e) => e.name)), ['email']);
  });
});

// What a screen reader is told of each field of the form: whether it is
// invalid, and the texts its aria-describedby names, in order.
function toldOfFields(page) {
  return page.$$eval('#f [name]', (fields) => Object.fromEntries(fields.map((field) => [field.name, {
    invalid: field.getAttribute('aria-invalid'),
    described: (field.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent ?? `missing ${id}`),
  }])));
}

test('a marked field tells a screen reader of its message beside its own hint, and forgets it when cleared', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    await page.evaluate(() => {
      const email = document.querySelector('#f [name="email"]');
      email.insertAdjacentHTML('afterend', '<div class="form-text" id="emailHint">Where notices go</div>');
      email.setAttribute('aria-describedby', 'emailHint');
    });
    const plain = { invalid: null, described: [] };
    const hinted = { invalid: null, described: ['Where notices go'] };
    await page.evaluate(() => showFormErrors('#f', { email: 'E-mail is required' }));
    assert.deepEqual(await toldOfFields(page), {
      name: plain, email: { invalid: 'true', described: ['Where notices go', 'E-mail is required'] },
    });
    await page.evaluate(() => showFormErrors('#f', { name: 'Name is taken' }));
    assert.deepEqual(await toldOfFields(page), { name: { invalid: 'true', described: ['Name is taken'] }, email: hinted });
    await page.evaluate(() => resetFormValidation('#f'));
    assert.deepEqual(await toldOfFields(page), { name: plain, email: hinted });
  });
});

test('a 401 sends the browser to the login page, also from a plain jQuery request', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    for (const call of ["ZOVajax('/api/v1/gone', 'GET')", "$.get('/api/v1/gone')"]) {
      const page = await freshPage();
      await page.route('**/api/v1/gone', (route) =>
        route.fulfill(envelope(401, { success: false, error: { code: 401, message: 'Not authorized' } })));
      const logins = [];
      page.on('request', (r) => r.isNavigationRequest() && new URL(r.url()).pathname === '/login' && logins.push(r));
      await Promise.all([
        page.waitForEvent('load'),
        page.evaluate((code) => { eval(code); }, call),
      ]);
      assert.equal(logins.length, 1, call);
    }
  });
});

test('serializeForm and collectCheckboxes', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const cases = [
      ['<input name="a" value="x"><input name="a" value="y">', { a: ['x', 'y'] }],
      ['<input name="a" value=""><input name="a" value="y">', { a: 'y' }],
      ['<input name="a" value="x"><input name="a" value="y"><input name="a" value="z">', { a: ['x', 'y', 'z'] }],
      ['<input type="checkbox" name="c" value="1">', { c: '' }],
      ['<input type="checkbox" name="c" value="1" checked><input type="checkbox" name="c" value="2">', { c: '1' }],
      ['<input name="d" value="v" disabled><select name="s"><option value="o1">O</option></select>', { s: 'o1' }],
    ];
    for (const [markup, expected] of cases) {
      const values = await page.evaluate((m) => {
        const form = document.createElement('form');
        form.innerHTML = m;
        document.body.appendChild(form);
        const result = serializeForm(form);
        form.remove();
        return result;
      }, markup);
      assert.deepEqual(values, expected, markup);
    }
    const checked = await page.evaluate(() => {
      const form = document.createElement('form');
      form.innerHTML = '<input type="checkbox" name="g" value="a" checked><input type="checkbox" name="g" value="b">' +
        '<input type="checkbox" name="g" value="c" checked><input type="checkbox" name="gx" value="d" checked>';
      return collectCheckboxes(form, 'g');
    });
    assert.deepEqual(checked, ['a', 'c']);
  });
});

test('generatePassword draws from the browser\'s cryptographic source', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const result = await page.evaluate(() => {
      const plain = [generatePassword(), generatePassword(20)];
      const real = crypto.getRandomValues;
      let calls = 0;
      crypto.getRandomValues = (array) => {
        calls++;
        // The first and last index of the alphabet, then a middle one.
        const values = [0, 4294967295, 2147483648];
        for (let i = 0; i < array.length; i++) array[i] = values[i % 3];
        return array;
      };
      const fixed = generatePassword(6);
      crypto.getRandomValues = real;
      return { plain, fixed, calls };
    });
    assert.equal(result.plain[0].length, 12);
    assert.equal(result.plain[1].length, 20);
    for (const password of result.plain) assert.match(password, /^[1-9A-HJKMNP-Za-hjkmnp-z]+$/);
    assert.equal(result.calls, 1);
    assert.equal(result.fixed, '1zV1zV');
  });
});

test('renderers escape every value for where it lands', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const [script, img] = HOSTILE_TEXTS;
    const out = await page.evaluate(([s, i]) => {
      const box = document.createElement('div');
      box.innerHTML = renderEditLink(i) + renderBadge(s, i) + renderDeleteButton('/api/v1/x/' + i, s);
      document.body.appendChild(box);
      const link = box.querySelector('a');
      const badge = box.querySelector('.badge');
      const button = box.querySelector('button');
      return {
        elements: box.querySelectorAll('*').length,
        href: link.getAttribute('href'),
        badgeText: badge.textContent,
        badgeClass: badge.className,
        deleteUrl: button.getAttribute('data-zov-delete-url'),
        names: [link.getAttribute('aria-label'), button.getAttribute('aria-label')],
        statuses: ['enable', true, 'yes', 'active', 'enabled', 1, false, 'no', null].map((v) =>
          renderStatus(v).includes('bi-check-circle-fill text-success')),
        defaultBadge: renderBadge('x'),
      };
    }, [script, img]);
    // a > i, span, button > i
    assert.equal(out.elements, 5);
    assert.equal(out.href, img);
    assert.equal(out.badgeText, script);
    assert.equal(out.badgeClass, `badge bg-${img}`);
    assert.equal(out.deleteUrl, `/api/v1/x/${img}`);
    assert.deepEqual(out.names, ['Edit', `Delete ${script}`]);
    assert.deepEqual(out.statuses, [true, true, true, true, false, false, false, false, false]);
    assert.equal(out.defaultBadge, '<span class="badge bg-secondary">x</span>');
    assert.deepEqual(admin.dialogs, []);
  });
});

test('the delete button asks, deletes, confirms and reloads; a refusal keeps the dialog', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    let status = 400;
    const deletes = [];
    await page.route('**/api/v1/thing/**', (route) => {
      deletes.push([route.request().method(), new URL(route.request().url()).pathname]);
      return route.fulfill(status === 200 ? envelope(200, { success: true, data: 'deleted' })
        : envelope(400, { success: false, error: { code: 400, message: 'Still in use' } }));
    });
    await page.evaluate((name) => {
      document.querySelector('.content-wrapper').insertAdjacentHTML('beforeend', renderDeleteButton('/api/v1/thing/t1', name));
      window.marker = 'still here';
    }, HOSTILE_TEXTS[0]);
    await page.click('[data-zov-delete-url]');
    await page.waitForSelector('#confirmDeleteModal.show');
    assert.equal(await page.textContent('#confirmDeleteMessage'), `Are you sure you want to delete ${HOSTILE_TEXTS[0]}?`);
    assert.equal(await page.textContent('#confirmDeleteTitle'), 'Delete');

    await page.click('#confirmDeleteBtn');
    await page.waitForSelector('#toast-container .toast-error');
    assert.equal(await page.isVisible('#confirmDeleteModal'), true, 'a refusal leaves the dialog open');
    assert.equal(await page.isDisabled('#confirmDeleteBtn'), false);

    status = 200;
    await Promise.all([page.waitForEvent('load'), page.click('#confirmDeleteBtn')]);
    assert.equal(await page.evaluate(() => window.marker), undefined, 'the page was reloaded');
    assert.deepEqual(deletes, [['DELETE', '/api/v1/thing/t1'], ['DELETE', '/api/v1/thing/t1']]);
    assert.deepEqual(admin.dialogs, []);
  });
});

test('confirmDelete calls back with the data; confirmAction borrows the button and gives it back', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    await page.route('**/api/v1/thing/**', (route) => route.fulfill(envelope(200, { success: true, data: { gone: 'x' } })));
    await page.evaluate(() => {
      window.confirmed = 0;
      confirmAction('Restart', 'Restart now?', () => { window.confirmed++; }, 'Restart', 'btn-outline-success');
    });
    await page.waitForSelector('#confirmDeleteModal.show');
    assert.deepEqual(await page.$eval('#confirmDeleteBtn', (b) => [b.textContent, b.className]),
      ['Restart', 'btn btn-outline-2x btn-outline-success']);
    await page.click('#confirmDeleteBtn');
    await page.waitForSelector('#confirmDeleteModal', { state: 'hidden' });
    assert.equal(await page.evaluate(() => window.confirmed), 1);
    await page.waitForFunction(() => !document.getElementById('confirmDeleteModal').classList.contains('show') &&
      !document.querySelector('.modal-backdrop'));
    assert.deepEqual(await page.$eval('#confirmDeleteBtn', (b) => [b.innerHTML, b.className]),
      ['<i class="bi bi-trash" aria-hidden="true"></i> Delete', 'btn btn-outline-2x btn-outline-danger']);

    await page.evaluate(() => {
      window.called = null;
      confirmDelete('Delete user', 'Delete bob?', '/api/v1/thing/bob', (data) => { window.called = data; });
    });
    await page.waitForSelector('#confirmDeleteModal.show');
    await page.click('#confirmDeleteBtn');
    await page.waitForSelector('#confirmDeleteModal', { state: 'hidden' });
    assert.deepEqual(await page.evaluate(() => window.called), { gone: 'x' });
    assert.equal(await page.evaluate(() => window.confirmed), 1, 'the earlier action is not run again');
    const success = (await toasts(page)).filter((n) => n.kind === 'toast-success');
    assert.deepEqual(success.map((n) => [n.title, n.message]), [['Deleted', 'Successfully deleted']]);
  });
});

test('openModal sizes the dialog and shows Save only with a handler', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const state = () => page.$eval('#universalModal', (m) => ({
      size: [...m.querySelector('.modal-dialog').classList].filter((c) => c.startsWith('modal-') && c !== 'modal-dialog'),
      title: m.querySelector('#universalModalTitle').textContent,
      body: m.querySelector('#universalModalBody').innerHTML,
      save: getComputedStyle(m.querySelector('#universalModalSaveBtn')).display !== 'none',
    }));
    await page.evaluate(() => openModal('<b>T</b>', '<p id="inside">body</p>', () => { window.saved = true; }, 'modal-xl'));
    await page.waitForSelector('#universalModal.show');
    assert.deepEqual(await state(), { size: ['modal-xl'], title: '<b>T</b>', body: '<p id="inside">body</p>', save: true });
    await page.click('#universalModalSaveBtn');
    assert.equal(await page.evaluate(() => window.saved), true);
    assert.equal(await page.isVisible('#universalModal'), true, 'saving does not close the dialog');
    await page.evaluate(() => bootstrap.Modal.getInstance(document.getElementById('universalModal')).hide());
    await page.waitForSelector('#universalModal', { state: 'hidden' });
    await page.evaluate(() => openModal('Plain', 'text'));
    await page.waitForSelector('#universalModal.show');
    assert.deepEqual(await state(), { size: ['modal-lg'], title: 'Plain', body: 'text', save: false });
  });
});

test('blockUI and unblockUI add and remove one overlay each', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const counts = await page.evaluate(() => {
      const overlays = () => document.querySelectorAll('#f > .zov-loading-overlay').length;
      const seen = [];
      blockUI('f');
      blockUI('f');
      seen.push(overlays());
      unblockUI('f');
      seen.push(overlays());
      unblockUI('f');
      unblockUI('f');
      seen.push(overlays());
      blockUI('missing');
      return { seen, position: document.getElementById('f').style.position };
    });
    assert.deepEqual(counts, { seen: [2, 1, 0], position: 'relative' });
  });
});

test('notifications take the page\'s own markup', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    await page.evaluate(() => {
      alert_warning('Issues Found', '2 check(s) failed. Run <b>Audit &amp; Fix</b> to repair.');
      alert_info('Info');
    });
    const shown = await toasts(page);
    // Newest first.
    assert.deepEqual(shown.map((n) => [n.kind, n.title, n.markup]), [
      ['toast-info', 'Info', ''],
      ['toast-warning', 'Issues Found', '2 check(s) failed. Run <b>Audit &amp; Fix</b> to repair.'],
    ]);
  });
});

test('the theme switch changes the page at once and stores the choice', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const stored = [];
    page.on('request', (r) => r.url().endsWith('/api/v1/system_users/theme') && stored.push(r.postData()));
    for (const [from, to, icon] of [['dark', 'light', 'bi bi-moon-stars'], ['light', 'dark', 'bi bi-sun']]) {
      await page.evaluate((theme) => document.documentElement.setAttribute('data-bs-theme', theme), from);
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/v1/system_users/theme'));
      await page.click('#themeToggle');
      assert.equal((await answered).status(), 200);
      assert.equal(await page.getAttribute('html', 'data-bs-theme'), to);
      assert.equal(await page.getAttribute('#themeIcon', 'class'), icon);
    }
    assert.deepEqual(stored.map((b) => JSON.parse(b)), [{ theme: 'light' }, { theme: 'dark' }]);
    assert.equal(new URL(page.url()).hash, '', 'the link is not followed');
    await page.reload();
    assert.equal(await page.getAttribute('html', 'data-bs-theme'), 'dark', 'the next page load has the stored theme');
    assert.equal(await page.getAttribute('#themeIcon', 'class'), 'bi bi-sun');

    await page.route('**/api/v1/system_users/theme', (route) =>
      route.fulfill(envelope(400, { success: false, error: { code: 400, message: 'Invalid theme value' } })));
    await page.click('#themeToggle');
    await page.waitForSelector('#toast-container .toast-error');
    assert.equal(await page.getAttribute('html', 'data-bs-theme'), 'light', 'a failed store keeps the new theme');
  });
});

test('members of CORVATEL and the global names', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const names = await page.evaluate(() => ({
      members: Object.keys(CORVATEL),
      globals: Object.keys(CORVATEL).filter((k) => window[k] === CORVATEL[k]),
      wrapper: window.ZOVajax === CORVATEL.ajax,
    }));
    assert.deepEqual(names.members, [
      'ajax', 'submitForm', 'alert_success', 'alert_error', 'alert_warning', 'alert_info', 'confirmDelete', 'confirmAction',
      'openModal', 'initDataTable', 'initSelect2', 'serializeForm', 'collectCheckboxes', 'showFormErrors',
      'resetFormValidation', 'generatePassword', 'renderEditLink', 'renderDeleteButton', 'renderStatus', 'renderBadge',
      'blockUI', 'unblockUI', 'toggleTheme',
    ]);
    assert.deepEqual(names.globals, names.members.filter((m) => m !== 'ajax' && m !== 'toggleTheme'));
    assert.equal(names.wrapper, true);
  });
});

test('tables and select boxes get the console\'s defaults, merged with the page\'s', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const page = await freshPage();
    const settings = await page.evaluate(() => {
      document.querySelector('.content-wrapper').insertAdjacentHTML('beforeend',
        '<table id="t"><thead><tr><th>A</th><th>B</th></tr></thead><tbody></tbody></table><select id="s"><option>1</option></select>');
      const table = initDataTable('t', { language: { emptyTable: 'Nothing here' }, order: [[1, 'desc']] });
      const s = initSelect2('#s', { placeholder: 'pick' });
      const options = s.data('select2').options.options;
      return {
        pageLength: table.page.len(),
        order: table.order(),
        empty: document.querySelector('#t td.dt-empty')?.textContent,
        search: document.querySelector('.dt-search label')?.textContent,
        select: [options.theme, options.width, options.placeholder],
      };
    });
    assert.deepEqual(settings, {
      pageLength: 25,
      order: [[1, 'desc']],
      empty: 'Nothing here',
      search: 'Filter:',
      select: ['bootstrap-5', '100%', 'pick'],
    });
  });
});
