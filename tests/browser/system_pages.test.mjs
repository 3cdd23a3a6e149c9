// The pages that look after the panel itself: the system settings (a
// refused value, the panel's title and default theme taking effect, the
// maintenance switch, the reset), the host package check, the API
// reference drawn from the panel's own document without any other host,
// and the focus kept by the confirmed resets and restore.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, shownToasts, waitForStatusOk, waitForToast } from './support/console.mjs';
import { addUplink, removeUplink, UPLINK_ADDRESS } from './support/host_state.mjs';
import { Panel, PANEL_PORT, PANEL_URL } from './support/panel.mjs';
import { LAPTOP, PHONE, tabTo } from './support/sight.mjs';

let panel;
let browser;

before(async () => {
  // An address of the host other than loopback, where the console is no
  // secure context.
  addUplink();
  panel = await Panel.start('system_pages');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeUplink();
});

async function openSettings(page) {
  await page.goto('/system_config');
  await page.waitForFunction(() => document.getElementById('panel_title').value !== '');
}

test('a saved setting takes effect and a refused one marks its field', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser, { colorScheme: 'light' });
    const { page, context } = admin;
    await openSettings(page);
    assert.equal(await page.inputValue('#wireguard_handshake_uptime'), '180');
    assert.equal(await page.title(), 'System config - CORVATEL');

    await page.fill('#wireguard_handshake_uptime', '500');
    await page.click('#saveBtn');
    await page.waitForSelector('#wireguard_handshake_uptime.is-invalid');
    assert.equal(await page.textContent('#wireguard_handshake_uptime + .invalid-feedback'), 'Value must be between 1 and 300');
    assert.ok((await shownToasts(page)).some((toast) => toast.kind === 'toast-error'));
    assert.equal((await api(context, 'GET', '/api/v1/system/config')).wireguard_handshake_uptime, 180);

    await page.fill('#wireguard_handshake_uptime', '120');
    await page.fill('#panel_title', 'Lab <Panel>');
    await page.selectOption('#default_theme', 'dark');
    await page.click('#saveBtn');
    await waitForToast(page, 'System configuration updated successfully');
    const stored = await api(context, 'GET', '/api/v1/system/config');
    assert.equal(stored.wireguard_handshake_uptime, 120);
    assert.equal(stored.maintenance_mode, false);

    // The admin chose no theme: the panel's default now decides, over the
    // browser's light preference.
    await page.goto('/');
    assert.equal(await page.title(), 'Dashboard - Lab <Panel>');
    assert.equal(await page.getAttribute('html', 'data-bs-theme'), 'dark');

    await openSettings(page);
    await page.click('#defaultBtn');
    await page.waitForSelector('#confirmDeleteModal.show');
    assert.equal(await page.textContent('#confirmDeleteMessage'), 'Reset all settings to defaults?');
    await page.click('#confirmDeleteBtn');
    await waitForToast(page, 'Configuration reset to defaults');
    await page.waitForFunction(() => document.getElementById('wireguard_handshake_uptime').value === '180');
    assert.equal(await page.inputValue('#panel_title'), 'CORVATEL');
    await page.reload();
    assert.equal(await page.getAttribute('html', 'data-bs-theme'), 'light');
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

test('maintenance mode closes the other pages until the open settings page turns it off', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    await openSettings(page);
    await page.check('#maintenance_mode');
    await page.click('#saveBtn');
    await waitForToast(page, 'System configuration updated successfully');
    assert.equal((await context.request.get('/network', { maxRedirects: 0 })).status(), 503);

    await page.evaluate(() => toastr.remove());
    await page.uncheck('#maintenance_mode');
    await page.click('#saveBtn');
    await waitForToast(page, 'System configuration updated successfully');
    assert.equal((await api(context, 'GET', '/api/v1/system/config')).maintenance_mode, false);
    assert.equal((await context.request.get('/network', { maxRedirects: 0 })).status(), 200);
    await admin.context.close();
  });
});

// A confirmation that closes as its action starts leaves its opener busy
// until the work ends: the focus then comes back to the opener, where the
// keyboard left it, and not to the page's content. On a phone a backup's
// restore button lies in its row's details, opened by keyboard.
test('a reset or restore confirmed by keyboard gives the focus back to its opener once its work ends', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    await api(admin.context, 'PUT', '/api/v1/backups/config', { every_day: false });
    await api(admin.context, 'POST', '/api/v1/backups', {});
    const [backup] = (await api(admin.context, 'GET', '/api/v1/backups')).backups;
    await admin.context.close();
    const restore = `#backupsTable .restore-backup[data-name="${backup.backup_name}"]`;
    const cases = [
      { name: 'system settings reset', url: '/system_config', opener: '#defaultBtn',
        ready: (page) => page.waitForFunction(() => document.getElementById('panel_title').value !== ''),
        done: 'Configuration reset to defaults' },
      { name: 'one-time link settings reset', url: '/otl', opener: '#otlSettingsReset',
        ready: (page) => page.waitForSelector('#otlSettingsForm'), done: 'Settings restored to defaults' },
      { name: 'backup restore', url: '/backups', opener: restore,
        ready: async (page) => {
          await page.waitForSelector('#backupsTable tbody .restore-backup', { state: 'attached' });
          if (await page.isVisible('#backupsTable tbody .zov-row-expander')) {
            await page.focus('#backupsTable tbody .zov-row-expander');
            await page.keyboard.press('Enter');
          }
          // The row's details hold a copy of its folded buttons.
          await page.waitForSelector(`${restore} >> visible=true`);
        },
        done: 'Backup restored successfully',
        // The table is drawn again after the restore, its buttons anew.
        redrawn: (page) => page.waitForFunction((s) => ![...document.querySelectorAll(s)].some((b) => b.firstDrawing), restore) },
    ];
    const faults = [];
    for (const device of [LAPTOP, PHONE]) {
      const { page, context, pageErrors } = await adminSession(browser, device);
      // Each work outlasts the dialog's closing, as on a loaded machine.
      await page.route('**/api/v1/**', async (route) => {
        if (route.request().method() === 'PUT') await new Promise((resolve) => setTimeout(resolve, 1000));
        await route.continue();
      });
      for (const c of cases) {
        await page.goto(c.url);
        await c.ready(page);
        await page.$$eval(c.opener, (buttons) => buttons.forEach((button) => { button.firstDrawing = true; }));
        await page.focus(`${c.opener} >> visible=true`);
        await page.keyboard.press('Enter');
        await page.waitForSelector('#confirmDeleteModal.show');
        await page.waitForFunction(() => document.activeElement.closest('#confirmDeleteModal'));
        await page.focus('#confirmDeleteBtn');
        await page.keyboard.press('Enter');
        await waitForToast(page, c.done);
        if (c.redrawn) await c.redrawn(page);
        const focused = await page.waitForFunction((s) => document.activeElement.matches(s), c.opener, { timeout: 5000 })
          .then(() => null, () => page.evaluate(() => document.activeElement.outerHTML.slice(0, 120)));
        if (focused) faults.push(`${c.name} at ${device.viewport.width} px: the focus is on ${focused}`);
      }
      await waitForStatusOk(context);
      assert.deepEqual(pageErrors, [], `${device.viewport.width} px`);
      await context.close();
    }
    assert.deepEqual(faults, []);
  });
});

test('the environment page counts the host packages and groups them by category', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page } = admin;
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/system/environment')),
      page.goto('/system_environment'),
    ]);
    const check = (await answer.json()).data;
    // This host was set up by scripts/install-deps.sh, which installs every
    // package the page checks but two it cannot: the WireGuard kernel
    // module's package (it comes with a kernel) and telegraf (not in Debian).
    const outsideTheScript = ['wireguard', 'telegraf'];
    assert.deepEqual(check.packages.filter((p) => p.required && !p.installed && !outsideTheScript.includes(p.name))
      .map((p) => p.name), []);
    await page.waitForSelector('#packagesArea table');
    assert.equal(await page.textContent('#installedCount'), String(check.installed_count));
    assert.equal(await page.textContent('#missingCount'), String(check.missing_count));
    assert.equal(await page.textContent('#totalCount'), String(check.total_count));
    assert.equal(await page.isVisible('#installAllCard'), check.install_all_cmd !== '');
    assert.equal(await page.$('#packagesArea_overlay'), null);

    const categories = [...new Set(check.packages.map((p) => p.category))];
    const headers = await page.$$eval('#packagesArea .card-header', (h) => h.map((n) => n.textContent.trim()));
    assert.deepEqual(headers, categories);
    const names = await page.$$eval('#packagesArea tbody code', (c) => c.map((n) => n.textContent));
    assert.deepEqual(names, categories.flatMap((c) => check.packages.filter((p) => p.category === c).map((p) => p.name)));
    const copyButtons = await page.$$eval('#packagesArea [data-install-cmd]', (b) => b.length);
    assert.equal(copyButtons, check.packages.filter((p) => !p.installed).length);

    // Served without TLS, the page copies through the browser's copy command.
    if (copyButtons > 0) {
      await page.click('#packagesArea [data-install-cmd] >> nth=0');
      await waitForToast(page, 'Command copied to clipboard');

      // By the host's address over plain HTTP the browser offers no
      // clipboard interface: the copy selects a field of its own, and the
      // focus comes back to the button.
      const remote = await adminSession(browser, { baseURL: `http://${UPLINK_ADDRESS}:${PANEL_PORT}` });
      await remote.page.goto('/system_environment');
      await remote.page.waitForSelector('#packagesArea [data-install-cmd]');
      assert.equal(await remote.page.evaluate(() => window.isSecureContext), false);
      assert.ok(await tabTo(remote.page, () => document.activeElement.hasAttribute('data-install-cmd'), { limit: 80 }));
      await remote.page.keyboard.press('Enter');
      await waitForToast(remote.page, 'Command copied to clipboard');
      assert.equal(await remote.page.evaluate(() => document.activeElement.hasAttribute('data-install-cmd')), true,
        'the focus stays on the copy button');
      await remote.context.close();
    }
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});

// Swagger UI draws the operations of the tags in view only, so the check
// reads the first tag's operations and the schema list, which it draws whole.
test('the API reference page draws the served document from this host only', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;
    const document = await (await context.request.get('/api/v1/openapi.json')).json();
    const otherHosts = [];
    page.on('request', (request) => {
      if (!request.url().startsWith(PANEL_URL) && !request.url().startsWith('data:')) otherHosts.push(request.url());
    });
    await api(context, 'PUT', '/api/v1/system_users/theme', { theme: 'dark' });
    await page.goto('/api_docs');
    await page.waitForSelector('#swagger-ui .opblock', { timeout: 90000 });
    assert.ok((await page.textContent('#swagger-ui .info .title')).includes(document.info.title));
    assert.equal(await page.isVisible('#swagger-ui .topbar'), false);

    // The list runs tag heading, its operations, the next heading, ...
    const firstTag = await page.getAttribute('#swagger-ui .opblock-tag >> nth=0', 'data-tag');
    const drawn = await page.$$eval('#swagger-ui .opblock-tag, #swagger-ui .opblock-summary-path', (nodes) => {
      const paths = [];
      for (const node of nodes.slice(1)) {
        if (node.classList.contains('opblock-tag')) break;
        paths.push(node.getAttribute('data-path'));
      }
      return paths;
    });
    const served = Object.entries(document.paths)
      .filter(([, item]) => Object.values(item).some((operation) => (operation.tags || []).includes(firstTag)))
      .map(([path]) => path);
    assert.ok(drawn.length > 0);
    assert.deepEqual([...new Set(drawn)].sort(), [...new Set(served)].sort());
    const schemas = await page.$$eval('#swagger-ui section.models .model-container', (m) => m.map((e) => e.getAttribute('data-name')));
    assert.deepEqual(schemas.sort(), Object.keys(document.components.schemas).sort());

    // In the dark theme an operation's code blocks are dark.
    await page.click('#swagger-ui .opblock-summary >> nth=0');
    await page.waitForSelector('#swagger-ui .opblock.is-open .microlight');
    const background = await page.$eval('#swagger-ui .opblock.is-open .microlight', (code) => getComputedStyle(code).backgroundColor);
    assert.equal(background, 'rgb(26, 29, 33)');
    await page.screenshot({ path: artifactPath('api-docs-dark.png') });
    assert.deepEqual(otherHosts, []);
    assert.deepEqual(admin.pageErrors, []);
    await admin.context.close();
  });
});
