// One administrator's round through the console, page by page, with the
// kernel read back after every step: a network created on the add page,
// switched to WireGuard and described in its editor, a client added on the
// client add page with the address left as offered, its configuration and
// QR code in the client editor, the client disabled and deleted, and the
// network deleted from the list. What the panel says it did is not trusted:
// `wg show` and `iptables-save` of the sandbox host must show it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { artifactPath, launchBrowser, withFailureScreenshots } from './support/browser.mjs';
import { adminSession, api, waitForStatusOk } from './support/console.mjs';
import {
  addUplink, iptablesSave, removeUplink, removeWireGuardLinks, sh, wireGuardPeers,
} from './support/host_state.mjs';
import { Panel } from './support/panel.mjs';

const NETWORK = 'flownet';
const CLIENT = 'laptop';
const CHAINS = { filter: [`ZV_${NETWORK}`], nat: [`ZVN_${NETWORK}`, `ZVD_${NETWORK}`], mangle: [`ZVM_${NETWORK}`] };

let panel;
let browser;

before(async () => {
  addUplink();
  removeWireGuardLinks();
  panel = await Panel.start('network_client_flow');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  removeWireGuardLinks();
  removeUplink();
});

function chainsPresent() {
  const present = {};
  for (const [table, chains] of Object.entries(CHAINS)) {
    const saved = iptablesSave(table);
    for (const chain of chains) present[chain] = saved.includes(`:${chain} `);
  }
  return present;
}

function allChains(present) {
  return Object.fromEntries(Object.values(CHAINS).flat().map((chain) => [chain, present]));
}

function markRulePresent() {
  return iptablesSave('mangle').includes(`auto_mangle_src_${CLIENT}`);
}

function wireGuardLinks() {
  return sh('wg show interfaces').trim().split(/\s+/).filter(Boolean);
}

async function saveAndWaitForToast(page, title) {
  await page.click('#saveBtn');
  await page.waitForFunction((t) => [...document.querySelectorAll('.toast-title')].some((n) => n.textContent === t), title);
}

test('a network and a client made, changed and removed on the console change the kernel as they should', async (t) => {
  await withFailureScreenshots(browser, t.name, async () => {
    const admin = await adminSession(browser);
    const { page, context } = admin;

    // Create the network on the add page, with the suggested plan.
    await page.goto('/network/add');
    await page.waitForFunction(() => {
      const name = document.querySelector('input[name="name"]');
      const upstream = document.querySelector('select[name="upstream"]');
      return name && name.value && upstream && upstream.value;
    });
    await page.fill('input[name="name"]', NETWORK);
    await Promise.all([page.waitForURL(`**/network/edit/${NETWORK}`), page.click('#saveBtn')]);
    await waitForStatusOk(context);
    assert.deepEqual(chainsPresent(), allChains(true), 'the network\'s chains after its creation');

    // In its editor: a description and WireGuard switched on.
    await page.waitForSelector('input[name="description"]');
    await page.fill('input[name="description"]', 'Field laptops');
    await page.check('#mainProtocol_wireguard');
    await saveAndWaitForToast(page, 'Saved');
    await waitForStatusOk(context);
    const network = await api(context, 'GET', `/api/v1/network/${NETWORK}`);
    assert.equal(network.description, 'Field laptops');
    assert.equal(network.protocols.wireguard, true);
    const link = network.wireguard.interface_name;
    assert.ok(link && wireGuardLinks().includes(link), `WireGuard links: ${wireGuardLinks()}, network's: ${link}`);

    // A client on the add page, the address left as the page offers it.
    await page.goto(`/client/add?network=${NETWORK}`);
    await page.waitForFunction(() => {
      const ip = document.querySelector('select[name="ipv4"]');
      return ip && ip.options.length && ip.options[0].value !== 'Loading...';
    });
    await page.fill('input[name="name"]', CLIENT);
    const offered = await page.inputValue('select[name="ipv4"]');
    await Promise.all([page.waitForURL(`**/client/edit/${CLIENT}`), page.click('#saveBtn')]);
    await waitForStatusOk(context);
    const client = await api(context, 'GET', `/api/v1/client/${CLIENT}`);
    assert.equal(client.ipv4, offered);
    const keys = await api(context, 'GET', `/api/v1/client/${CLIENT}/wireguard/keys`);
    assert.ok(wireGuardPeers().includes(keys.public_key), 'the client\'s peer after its creation');
    assert.ok(markRulePresent(), 'the client\'s mark rule after its creation');

    // Its editor shows the configuration text and the QR code.
    await page.click('#clientTabs [data-tab="wireguard"]');
    await page.waitForSelector('#wgConfigCard pre');
    await page.waitForSelector('#wgQrCard img');
    const config = await page.textContent('#wgConfigCard pre');
    assert.match(config, /\[Interface\]/);
    assert.ok(config.includes(`Address = ${offered}`), config);
    assert.ok(config.includes(network.wireguard.public_key), 'the peer section names the network\'s key');
    await page.screenshot({ path: artifactPath('flow-client-editor.png'), fullPage: true });

    // The network's Clients tab lists it.
    await page.goto(`/network/edit/${NETWORK}#clients`);
    await page.waitForFunction((name) => [...document.querySelectorAll('#pane-clients tbody td')]
      .some((cell) => cell.textContent.trim() === name), CLIENT);

    // Disabled: the peer and the mark rule go.
    await page.goto(`/client/edit/${CLIENT}`);
    await page.waitForSelector('select[name="status"]');
    await page.selectOption('select[name="status"]', 'disable');
    await saveAndWaitForToast(page, 'Saved');
    await waitForStatusOk(context);
    assert.equal((await api(context, 'GET', `/api/v1/client/${CLIENT}`)).status, 'disable');
    assert.ok(!wireGuardPeers().includes(keys.public_key), 'no peer for a disabled client');
    assert.ok(!markRulePresent(), 'no mark rule for a disabled client');

    // Deleted from its editor.
    await page.click('#deleteBtn');
    await Promise.all([page.waitForURL('**/client'), page.click('#confirmDeleteBtn')]);
    await waitForStatusOk(context);
    const gone = await context.request.get(`/api/v1/client/${CLIENT}`);
    assert.equal(gone.status(), 404);
    assert.ok(!wireGuardPeers().includes(keys.public_key));
    assert.ok(!markRulePresent());

    // The network, deleted from the list.
    await page.goto('/network');
    const deleteButton = `[data-zov-delete-url="/api/v1/network/${NETWORK}"]`;
    await page.waitForSelector(deleteButton);
    await page.click(deleteButton);
    await page.waitForSelector('#confirmDeleteModal.show');
    await page.click('#confirmDeleteBtn');
    await page.waitForSelector(deleteButton, { state: 'detached' });
    await waitForStatusOk(context);
    assert.deepEqual(chainsPresent(), allChains(false), 'no chains once the network is gone');
    assert.ok(!wireGuardLinks().includes(link), 'no WireGuard link left');
    assert.deepEqual(admin.pageErrors, []);
    assert.deepEqual(admin.dialogs, []);
    await context.close();
  });
});
