// HMAC-SHA256, PBKDF2-HMAC-SHA256 and the constant-time comparison. Every
// copy of a key, pad, digest or intermediate value is wiped before return.
#include <cstring>

#include "kolm/crypto.h"
#include "kolm/platform.h"
#include "sha256_blocks.h"

namespace {

constexpr size_t kBlock = 64;
// PBKDF2 hashes the salt and the 4-byte block index from one 256-byte work
// block, so at most this many salt bytes take part.
constexpr size_t kMaxSalt = 252;

// Lays out a one-block SHA-256 message whose first 32 bytes are a digest that
// follows one already-absorbed 64-byte block: the 0x80 marker, zeros and the
// bit length 96 * 8 = 768.
void init_digest_block(uint8_t b[64]) {
  std::memset(b + 32, 0, 32);
  b[32] = 0x80;
  b[62] = 0x03;
  b[63] = 0x00;
}

// U = HMAC(password, U) and T ^= U, `count` times, for one output block on
// the portable block function. u (U1) and t are state words.
void portable_iterations(const kolm_hmac_ctx& keyed, const uint32_t u[8], uint32_t t[8],
                         uint32_t count) {
  uint8_t ublock[kBlock];  // U, padded as the message after the inner pad
  uint8_t iblock[kBlock];  // inner digest, padded as the message after the outer pad
  init_digest_block(ublock);
  init_digest_block(iblock);
  uint32_t st[8];
  for (int i = 0; i < 8; i++) sha256_store_be32(ublock + 4 * i, u[i]);
  for (uint32_t it = 0; it < count; it++) {
    std::memcpy(st, keyed.inner.state, sizeof st);
    sha256_transform(st, ublock);
    for (int i = 0; i < 8; i++) sha256_store_be32(iblock + 4 * i, st[i]);
    std::memcpy(st, keyed.outer.state, sizeof st);
    sha256_transform(st, iblock);
    for (int i = 0; i < 8; i++) {
      sha256_store_be32(ublock + 4 * i, st[i]);
      t[i] ^= st[i];
    }
  }
  kolm_secure_wipe(ublock, sizeof ublock);
  kolm_secure_wipe(iblock, sizeof iblock);
  kolm_secure_wipe(st, sizeof st);
}

}  // namespace

void kolm_hmac_sha256_init(kolm_hmac_ctx* ctx, const void* key, size_t klen) {
  uint8_t digest[32];
  uint8_t pad[kBlock];
  const uint8_t* k = static_cast<const uint8_t*>(key);
  if (klen > kBlock) {
    kolm_sha256(key, klen, digest);
    k = digest;
    klen = sizeof digest;
  }
  std::memset(pad, 0, sizeof pad);
  if (klen != 0) std::memcpy(pad, k, klen);

  for (uint8_t& b : pad) b ^= 0x36;
  kolm_sha256_init(&ctx->inner);
  kolm_sha256_update(&ctx->inner, pad, sizeof pad);
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5C;
  kolm_sha256_init(&ctx->outer);
  kolm_sha256_update(&ctx->outer, pad, sizeof pad);

  kolm_secure_wipe(pad, sizeof pad);
  kolm_secure_wipe(digest, sizeof digest);
}

void kolm_hmac_sha256_update(kolm_hmac_ctx* ctx, const void* data, size_t dlen) {
  kolm_sha256_update(&ctx->inner, data, dlen);
}

void kolm_hmac_sha256_final(kolm_hmac_ctx* ctx, uint8_t mac[32]) {
  uint8_t inner[32];
  kolm_sha256_final(&ctx->inner, inner);
  kolm_sha256_update(&ctx->outer, inner, sizeof inner);
  kolm_sha256_final(&ctx->outer, mac);
  kolm_secure_wipe(inner, sizeof inner);
  kolm_secure_wipe(ctx, sizeof *ctx);
}

void kolm_hmac_sha256(const void* key, size_t klen, const void* data, size_t dlen,
                      uint8_t mac[32]) {
  kolm_hmac_ctx ctx;
  kolm_hmac_sha256_init(&ctx, key, klen);
  kolm_hmac_sha256_update(&ctx, data, dlen);
  kolm_hmac_sha256_final(&ctx, mac);
}

// The password is keyed once: the states after the 0x36 and 0x5C pad blocks
// are kept, and every later HMAC of a 32-byte U starts from copies of them.
// Such an HMAC is then exactly two compressions of one prepared block each,
// the same values a freshly keyed HMAC computes. With the SHA extensions two
// output blocks are iterated side by side.
void kolm_pbkdf2_sha256(const void* pw, size_t pwlen, const void* salt, size_t slen,
                        uint32_t iterations, uint8_t* output, size_t olen) {
  if (olen == 0) return;
  const size_t s = slen < kMaxSalt ? slen : kMaxSalt;

  kolm_hmac_ctx keyed;
  kolm_hmac_sha256_init(&keyed, pw, pwlen);

  uint8_t work[kMaxSalt + 4];
  uint8_t digest[32];
  uint32_t u[2][8];
  uint32_t t[2][8];

  for (uint32_t index = 1; olen != 0;) {
    const bool hardware = sha256_use_shani();
    const int lanes = hardware && olen > 32 ? 2 : 1;
    for (int l = 0; l < lanes; l++) {
      if (s != 0) std::memcpy(work, salt, s);
      sha256_store_be32(work + s, index + static_cast<uint32_t>(l));
      kolm_hmac_ctx first = keyed;
      kolm_hmac_sha256_update(&first, work, s + 4);
      kolm_hmac_sha256_final(&first, digest);  // U1; wipes `first`
      for (int i = 0; i < 8; i++) u[l][i] = t[l][i] = sha256_load_be32(digest + 4 * i);
    }
    if (iterations > 1) {
      if (hardware)
        kolm_sha256_shani_pbkdf2(keyed.inner.state, keyed.outer.state, u, t, lanes, iterations - 1);
      else
        portable_iterations(keyed, u[0], t[0], iterations - 1);
    }
    for (int l = 0; l < lanes; l++) {
      for (int i = 0; i < 8; i++) sha256_store_be32(digest + 4 * i, t[l][i]);
      const size_t n = olen < sizeof digest ? olen : sizeof digest;
      std::memcpy(output, digest, n);
      output += n;
      olen -= n;
    }
    index += static_cast<uint32_t>(lanes);

    kolm_secure_wipe(digest, sizeof digest);
    kolm_secure_wipe(u, sizeof u);
    kolm_secure_wipe(t, sizeof t);
    kolm_secure_wipe(work, sizeof work);
  }

  kolm_secure_wipe(&keyed, sizeof keyed);
}

int kolm_ct_memeq(const void* a, const void* b, size_t n) {
  const volatile uint8_t* pa = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* pb = static_cast<const volatile uint8_t*>(b);
  uint32_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= static_cast<uint32_t>(pa[i] ^ pb[i]);
  // acc is at most 0xFF: acc - 1 has its top bit set exactly when acc is 0.
  return static_cast<int>((acc - 1) >> 31);
}
