// A release key pair of the test's own, made with node:crypto: the launcher is given the public
// key (--release-key) and the fake release server serves what the test signs with it.

import { generateKeyPairSync, sign } from "node:crypto";

export function releaseKeys() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  // The raw 32 key bytes end the key's DER encoding.
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  return {
    /** The key text the launcher reads: base64 of the 32 raw bytes. */
    publicKey: raw.toString("base64"),
    /** A detached signature file's text for the exact bytes: base64 of 64 bytes. */
    sign: (bytes) => sign(null, Buffer.from(bytes), privateKey).toString("base64"),
  };
}
