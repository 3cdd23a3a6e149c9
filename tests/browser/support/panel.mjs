// The real panel on the sandbox's throwaway host: its folders emptied, the
// binary started with a known initial administrator password, and stopped
// with SIGTERM. Only ever run inside tests/sandbox/run-in-sandbox.sh: it
// deletes the panel's folders, which outside the sandbox are this machine's.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const PANEL_PORT = 8098;
export const PANEL_URL = `http://127.0.0.1:${PANEL_PORT}`;
export const INITIAL_ADMIN_PASSWORD = 'first-Admin-pw';

const PANEL_FOLDERS = ['/etc/corvatel', '/var/log/corvatel', '/usr/local/corvatel'];
const PANEL_LOG = '/var/log/corvatel/corvatel.log';
const LOADED = 'All configuration loaded successfully';

export function artifactsDir() {
  const dir = process.env.CORVATEL_BROWSER_ARTIFACTS || path.resolve('build/browser');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// `settings` are more lines of the settings file; `dataFiles` maps paths in
// the data folder to their contents.
function prepareHost(settings, dataFiles) {
  if (process.env.CORVATEL_SANDBOX !== '1') {
    throw new Error('browser tests run only inside tests/sandbox/run-in-sandbox.sh');
  }
  for (const folder of PANEL_FOLDERS) fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync('/etc/corvatel', { recursive: true });
  fs.writeFileSync('/etc/corvatel/corvatel.conf', `WebPort=${PANEL_PORT}\n${settings}`);
  for (const [relative, text] of Object.entries(dataFiles)) {
    const file = path.join('/usr/local/corvatel', relative);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text, { mode: 0o600 });
  }
}

function panelLog() {
  try {
    return fs.readFileSync(PANEL_LOG, 'utf8');
  } catch {
    return '';
  }
}

async function waitFor(what, ready) {
  for (let i = 0; i < 600; i++) {
    if (await ready()) return;
    await sleep(50);
  }
  throw new Error(`the panel did not come up: ${what}`);
}

async function answers() {
  try {
    await fetch(`${PANEL_URL}/login`, { redirect: 'manual' });
    return true;
  } catch {
    return false;
  }
}

export class Panel {
  // Starts the binary named by CORVATEL_BINARY on a fresh host and waits
  // until it has loaded its configuration and answers on its port (in
  // certificate mode, the metrics listener's).
  static async start(name, { settings = '', dataFiles = {} } = {}) {
    prepareHost(settings, dataFiles);
    const binary = process.env.CORVATEL_BINARY;
    if (!binary) throw new Error('CORVATEL_BINARY is not set');
    const dir = artifactsDir();
    const out = fs.openSync(path.join(dir, `${name}-panel.stdout.log`), 'w');
    const err = fs.openSync(path.join(dir, `${name}-panel.stderr.log`), 'w');
    const child = spawn(binary, [], {
      env: { ...process.env, CORVATEL_ADMIN_PASSWORD: INITIAL_ADMIN_PASSWORD },
      stdio: ['ignore', out, err],
    });
    const panel = new Panel(child, name);
    await waitFor('configuration loaded', () => panelLog().includes(LOADED) || child.exitCode !== null);
    if (child.exitCode !== null) throw new Error(`the panel exited with status ${child.exitCode}`);
    await waitFor(`port ${PANEL_PORT}`, answers);
    return panel;
  }

  constructor(child, name) {
    this.child = child;
    this.name = name;
  }

  async stop() {
    fs.writeFileSync(path.join(artifactsDir(), `${this.name}-panel.log`), panelLog());
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await exited;
  }
}
