// The sandbox host under the panel, for the tests that create networks: an
// uplink with a public-looking address and a default route (a network needs
// an upstream), the removal of WireGuard links left running (their
// wireguard-go would keep the listen port for the next test file), and the
// kernel state a test reads back (`wg show`, `iptables-save`). Only ever
// run inside tests/sandbox/run-in-sandbox.sh.
import { execFileSync } from 'node:child_process';

export const UPLINK_ADDRESS = '203.0.113.7';

// A fixed host command line of the test itself, never outside input.
export function sh(command) {
  if (process.env.CORVATEL_SANDBOX !== '1') throw new Error('host commands run only inside the sandbox');
  return execFileSync('/bin/bash', ['-c', command], { encoding: 'utf8' });
}

// Idempotent: the test files of one run share the sandbox.
export function addUplink() {
  sh(`ip link show cvb0 >/dev/null 2>&1 || {
    ip link add cvb0 type veth peer name cvb1 &&
    ip address add ${UPLINK_ADDRESS}/24 dev cvb0 &&
    ip link set cvb0 up && ip link set cvb1 up &&
    ip route replace default via 203.0.113.1 dev cvb0; }`);
}

// eth7 with 10.61.0.1/24 in the host's interfaces file and up as a veth
// link: an interface the networking page lists and static routes take.
export function addFileInterface() {
  sh(`mkdir -p /etc/network && printf '%s\\n' 'auto lo' 'iface lo inet loopback' '' 'auto eth7' \
    'iface eth7 inet static' '	address 10.61.0.1/24' > /etc/network/interfaces`);
  sh('ip link show eth7 >/dev/null 2>&1 || { ip link add eth7 type veth peer name eth7p && ' +
    'ip address add 10.61.0.1/24 dev eth7 && ip link set eth7 up && ip link set eth7p up; }');
}

// Test files that run later in the same sandbox find the host as it was.
export function removeUplink() {
  sh('ip link del cvb0 2>/dev/null || true');
}

export function removeWireGuardLinks() {
  sh('for link in $(wg show interfaces); do ip link del "$link"; done');
}

// The public keys of the peers of every WireGuard link.
export function wireGuardPeers() {
  return sh('wg show all peers')
    .split('\n')
    .filter((line) => line.trim())
    .map((line) => line.split('\t')[1]);
}

// `iptables-save` of one table (filter, nat, mangle).
export function iptablesSave(table) {
  return sh(`iptables-save -t ${table}`);
}
