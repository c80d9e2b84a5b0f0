/*
 * Thin wrappers over nettle that hash one buffer into a 32-byte digest, with or without a key,
 * plus a byte comparison that checks the length first.
 */
#include "internal/base/crypto.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

namespace kestle {

Digest256 Sha256(ByteView data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  Digest256 out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Digest256 HmacSha256(ByteView key, ByteView data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, data.size(), data.data());
  Digest256 out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // A length mismatch returns false at once. An empty pair skips memeql_sec and counts as equal.
  return a.size() == b.size() && (a.empty() || memeql_sec(a.data(), b.data(), a.size()) != 0);
}

}  // namespace kestle
