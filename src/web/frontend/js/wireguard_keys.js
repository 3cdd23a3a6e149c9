// The form of a WireGuard key, checked before a key is sent: 44 characters
// of base64 ending in "=", decoding to the 32 bytes of a Curve25519 key.
function isWireGuardKey(key) {
  if (!/^[A-Za-z0-9+/]{43}=$/.test(key)) return false;
  try {
    return window.atob(key).length === 32;
  } catch (e) {
    return false;
  }
}
