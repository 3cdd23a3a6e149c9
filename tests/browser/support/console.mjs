// Steps on the console that several tests take: logging in through the
// form, and setting up users and groups over the REST API with a session
// cookie, as a page script would.
import assert from 'node:assert/strict';

import { INITIAL_ADMIN_PASSWORD } from './panel.mjs';
import { openSession } from './browser.mjs';

export const ADMIN_PASSWORD = 'second-Admin-pw';

export const HOSTILE_TEXTS = ['</script><script>alert(1)</script>', '"><img src=x onerror=alert(1)>'];

// Fills and sends the login form; resolves once the answer has loaded.
export async function submitLogin(page, username, password) {
  await page.goto('/login');
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForNavigation(), page.click('button[name="submit"]')]);
}

// An API call made with the context's cookies; resolves with the envelope.
export async function api(context, method, url, data) {
  const answer = await context.request.fetch(url, { method, data });
  const text = await answer.text();
  let envelope;
  try {
    envelope = JSON.parse(text);
  } catch {
    throw new Error(`${method} ${url}: ${answer.status()} ${text}`);
  }
  assert.ok(envelope.success, `${method} ${url}: ${answer.status()} ${text}`);
  return envelope.data;
}

async function formLogin(context, username, password) {
  const answer = await context.request.post('/login', {
    form: { username, password, submit: 'submit' },
    maxRedirects: 0,
  });
  return answer.headers().location;
}

// A browser session of the administrator with the password changed: the
// first login of a fresh panel goes through the forced change first.
export async function adminSession(browser, options) {
  const session = await openSession(browser, options);
  let next = await formLogin(session.context, 'admin', INITIAL_ADMIN_PASSWORD);
  if (next === '/change_password') {
    await api(session.context, 'PUT', '/api/v1/change_password', { password: ADMIN_PASSWORD });
  } else {
    next = await formLogin(session.context, 'admin', ADMIN_PASSWORD);
  }
  assert.ok(next === '/' || next === '/change_password', `admin login went to ${next}`);
  return session;
}

// A permission group and a user in it, made through the API by `admin`.
export async function addUserWithPermissions(admin, username, password, permissions) {
  const group = `${username}grp`;
  await api(admin.context, 'POST', '/api/v1/permission_groups', {
    name: group,
    description: `only ${permissions.join(', ')}`,
    permissions,
  });
  await addUser(admin, username, password, [group]);
}

export async function addUser(admin, username, password, groups) {
  await api(admin.context, 'POST', '/api/v1/system_users', {
    username,
    password,
    email: `${username}@example.org`,
    groups,
  });
}

// A user of the built-in group "viewer" who must change the password at the
// next login, made by a session of the administrator of its own.
export async function addFlaggedUser(browser, username, password) {
  const admin = await adminSession(browser);
  await addUser(admin, username, password, ['viewer']);
  await api(admin.context, 'PUT', `/api/v1/system_users/${username}`, { force_password_change: true });
  await admin.context.close();
}

// A browser session of `username`, logged in through the form.
export async function userSession(browser, username, password, options) {
  const session = await openSession(browser, options);
  await submitLogin(session.page, username, password);
  return session;
}

// The navigation menu as drawn: top-level titles, a group as
// {title: [child titles, "---" for a divider]}.
export async function drawnMenu(page) {
  return page.$$eval('#mainNav > ul.navbar-nav.me-auto > li', (items) =>
    items.map((li) => {
      const toggle = li.querySelector(':scope > a');
      const list = li.querySelector(':scope > ul.dropdown-menu');
      if (!list) return toggle.textContent.trim();
      const children = [...list.querySelectorAll(':scope > li')].map((child) =>
        child.querySelector('hr') ? '---' : child.textContent.trim(),
      );
      return { [toggle.textContent.trim()]: children };
    }),
  );
}

// The menu of a user in the built-in group "viewer", as drawnMenu gives it.
export const VIEWER_MENU = [
  'Dashboard',
  { Networks: ['List of networks'] },
  { Clients: ['List of clients', '---', 'Clients online'] },
  { 'VPN Servers': ['WireGuard', 'OpenVPN', 'IKEv2'] },
  { Diagnostics: ['Integrity Check'] },
  {
    Settings: [
      'System', 'Environment', 'Firewall', 'DNS', 'Monitoring', 'Backups', '---',
      'One-time link', 'System users', 'Permission groups', 'API Tokens',
    ],
  },
  'About us',
];

// Resolves once a notification with exactly this message (and this title,
// when given) is on screen. Notifications fade after five seconds, which a
// loaded machine can spend between an action and a later look, so wait for
// one right after the action that raises it.
export async function waitForToast(page, message, title) {
  await page.waitForFunction(
    ([text, heading]) => [...document.querySelectorAll('#toast-container > .toast')].some((n) =>
      n.querySelector('.toast-message')?.textContent === text &&
      (heading === undefined || n.querySelector('.toast-title')?.textContent === heading)),
    [message, title],
  );
}

// The visible texts of the notifications on screen, as {kind, title, message}.
export async function toasts(page) {
  return page.$$eval('#toast-container > .toast', (nodes) =>
    nodes.map((n) => ({
      kind: [...n.classList].find((c) => c.startsWith('toast-') && c !== 'toast') || '',
      title: n.querySelector('.toast-title')?.textContent ?? '',
      message: n.querySelector('.toast-message')?.textContent ?? '',
      markup: n.querySelector('.toast-message')?.innerHTML ?? '',
    })),
  );
}

// Resolves once a notification of this kind ('toast-success', 'toast-error',
// ...) reading "title / message" is on screen.
export async function waitForToastOfKind(page, kind, text) {
  await page.waitForFunction(
    ([k, t]) => [...document.querySelectorAll(`#toast-container > .${k}`)].some(
      (n) => `${n.querySelector('.toast-title')?.textContent} / ${n.querySelector('.toast-message')?.textContent}` === t),
    [kind, text],
  );
}

// A POST whose answer waits for chains, servers and services to be set up,
// which on a busy host takes longer than the api() helper waits.
export async function changeOnHost(context, url, data) {
  const answer = await context.request.post(url, { data, timeout: 120000 });
  assert.equal(answer.status(), 200, await answer.text());
}

// Every notification the page has shown since it loaded, faded or not, in
// the shape `toasts` gives (sessions record them; see openSession).
export async function shownToasts(page) {
  return page.evaluate(() => window.shownNotifications);
}

// The chart drawn on the canvas `selector` finds: the labels under its x
// axis, its series' names and values, and the axis' title.
export async function drawnChart(page, selector) {
  return page.evaluate((canvas) => {
    const chart = Chart.getChart(document.querySelector(canvas));
    return {
      labels: chart.data.labels,
      legend: chart.data.datasets.map((d) => d.label),
      series: chart.data.datasets.map((d) => d.data),
      axis: chart.options.scales.x.title.text,
    };
  }, selector);
}

// Waits until the panel reads OK again: a network or client change answers
// before the host has applied it, and a person would wait for the
// dashboard to read OK before the next change.
export async function waitForStatusOk(context) {
  for (let i = 0; i < 600; i++) {
    const status = await api(context, 'GET', '/api/v1/system/status');
    if (status.status === 'OK') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the panel did not return to OK');
}

// What a screen reader is told of `message`: the texts of the live parts of
// the page (live regions, alerts, notifications not marked silent) that
// hold it, once one holds it or a few seconds passed.
export async function heard(page, message) {
  const live = '[aria-live]:not([aria-live="off"]), [role="alert"], [role="status"]';
  await page.waitForFunction(([live, message]) => [...document.querySelectorAll(live)]
    .some((n) => n.textContent.includes(message)), [live, message], { timeout: 3000 }).catch(() => {});
  return page.$$eval(live, (nodes, message) => nodes.map((n) => n.textContent.trim())
    .filter((text) => text.includes(message)), message);
}

// The focused element's id (or, for the user choice, the id of the select
// it stands for) and the texts its aria-describedby names.
export function focusedField(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    const box = active.closest('.select2');
    const select2 = box && $('select').get().find((select) => $(select).data('select2')?.$container[0] === box);
    const described = (active.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent.trim());
    return { field: select2 ? select2.id : active.id, described };
  });
}
