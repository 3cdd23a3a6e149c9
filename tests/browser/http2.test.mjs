// The console in certificate mode, as a browser reaches it: over HTTP/2,
// every page and resource, from the first login through the forced
// password change to the dashboard, with nothing on the console. The
// certificate is a self-signed one in the panel's cache, which Chromium is
// told to accept; the panel's host name leads to loopback.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { ADMIN_PASSWORD, submitLogin } from './support/console.mjs';
import { INITIAL_ADMIN_PASSWORD, Panel } from './support/panel.mjs';

const DOMAIN = 'panel.corvatel.test';

let panel;
let browser;

function selfSignedPem() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'h2-cert-'));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '90',
    '-subj', `/CN=${DOMAIN}`, '-addext', `subjectAltName=DNS:${DOMAIN}`,
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'),
  ], { stdio: 'ignore' });
  const pem = fs.readFileSync(path.join(dir, 'key.pem'), 'utf8') + fs.readFileSync(path.join(dir, 'cert.pem'), 'utf8');
  fs.rmSync(dir, { recursive: true });
  return pem;
}

before(async () => {
  panel = await Panel.start('http2', {
    settings: `LetsEncrypSSL=yes\nDomain=${DOMAIN}\nACMEDirectory=https://localhost:1/dir\n`,
    dataFiles: { [`ssl/${DOMAIN}.pem`]: selfSignedPem() },
  });
  browser = await launchBrowser([`--host-resolver-rules=MAP ${DOMAIN} 127.0.0.1`, '--ignore-certificate-errors']);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// The protocol of the page itself and of every resource it loaded.
async function protocols(page) {
  return page.evaluate(() => [
    ...performance.getEntriesByType('navigation'),
    ...performance.getEntriesByType('resource'),
  ].map((entry) => `${entry.nextHopProtocol} ${new URL(entry.name).pathname}`));
}

test('the console loads over HTTP/2 with no console error', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const context = await browser.newContext({ baseURL: `https://${DOMAIN}`, ignoreHTTPSErrors: true });
    const page = await context.newPage();
    const errors = [];
    page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
    page.on('pageerror', (error) => errors.push(String(error)));

    await submitLogin(page, 'admin', INITIAL_ADMIN_PASSWORD);
    assert.equal(new URL(page.url()).pathname, '/change_password');
    const seen = await protocols(page);
    await page.fill('#password', ADMIN_PASSWORD);
    await page.fill('#password_confirm', ADMIN_PASSWORD);
    await Promise.all([page.waitForURL((url) => url.pathname === '/'), page.click('#submitBtn')]);
    await page.waitForLoadState('networkidle');
    seen.push(...(await protocols(page)));

    assert.ok(seen.length > 3, `too few entries: ${seen}`);
    assert.deepEqual(seen.filter((entry) => !entry.startsWith('h2 ')), [], 'everything came over h2');
    assert.deepEqual(errors, []);
  });
});
