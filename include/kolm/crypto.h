// Digests and checksums: XXH64, SHA-256, HMAC-SHA256, PBKDF2-HMAC-SHA256 and a
// constant-time comparison. None allocates, none can fail; all are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t kolm_xxh64(const void* data, size_t len, uint64_t seed);

struct kolm_sha256_ctx {
  uint32_t state[8];
  uint64_t count;  // message bytes absorbed so far
  uint8_t buf[64];
};

void kolm_sha256_init(kolm_sha256_ctx* ctx);
void kolm_sha256_update(kolm_sha256_ctx* ctx, const void* data, size_t n);
void kolm_sha256_final(kolm_sha256_ctx* ctx, uint8_t out[32]);
void kolm_sha256(const void* data, size_t n, uint8_t out[32]);

struct kolm_hmac_ctx {
  kolm_sha256_ctx inner;
  kolm_sha256_ctx outer;
};

void kolm_hmac_sha256_init(kolm_hmac_ctx* ctx, const void* key, size_t klen);
void kolm_hmac_sha256_update(kolm_hmac_ctx* ctx, const void* data, size_t dlen);
// Completes the MAC, then wipes the whole context.
void kolm_hmac_sha256_final(kolm_hmac_ctx* ctx, uint8_t mac[32]);
void kolm_hmac_sha256(const void* key, size_t klen, const void* data, size_t dlen, uint8_t mac[32]);

void kolm_pbkdf2_sha256(const void* pw, size_t pwlen, const void* salt, size_t slen,
                        uint32_t iterations, uint8_t* output, size_t olen);

// 1 when the n bytes are equal (also for n = 0), 0 otherwise; no early exit.
int kolm_ct_memeq(const void* a, const void* b, size_t n);
