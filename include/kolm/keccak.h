// Keccak-f[1600] sponge: SHA3-256, SHA3-512, SHAKE128 and SHAKE256, byte-exact
// with FIPS 202. One-shot functions and an incremental interface whose output
// does not depend on how the input or the output is cut into pieces. Nothing
// allocates, nothing can fail, everything is re-entrant; no global state
// besides constant tables.
#pragma once

#include <cstddef>
#include <cstdint>

struct kolm_keccak_ctx {
  uint64_t st[25];   // lane (x, y) at index x + 5y
  uint8_t buf[200];  // bytes absorbed since the last permutation (first `rate` used)
  size_t rate;       // 168 (SHAKE128), 136 (SHA3-256, SHAKE256), 72 (SHA3-512)
  size_t pt;         // absorbing: bytes in buf; squeezing: bytes of the block already output
  uint8_t dsuf;      // domain suffix with the first padding bit: 0x06 SHA-3, 0x1F SHAKE
};

void kolm_sha3_256(const void* data, size_t len, uint8_t out[32]);
void kolm_sha3_512(const void* data, size_t len, uint8_t out[64]);
void kolm_shake128(const void* data, size_t dlen, uint8_t* out, size_t olen);
void kolm_shake256(const void* data, size_t dlen, uint8_t* out, size_t olen);

// Incremental SHAKE: init, any number of absorb calls, finalize exactly once,
// then any number of squeeze calls (each continues where the last stopped; a
// request of 0 bytes does nothing). Callers holding secrets in the context
// wipe it with kolm_secure_wipe when done.
void kolm_shake128_init(kolm_keccak_ctx* ctx);
void kolm_shake128_absorb(kolm_keccak_ctx* ctx, const void* data, size_t len);
void kolm_shake128_finalize(kolm_keccak_ctx* ctx);
void kolm_shake128_squeeze(kolm_keccak_ctx* ctx, uint8_t* out, size_t len);
void kolm_shake256_init(kolm_keccak_ctx* ctx);
void kolm_shake256_absorb(kolm_keccak_ctx* ctx, const void* data, size_t len);
void kolm_shake256_finalize(kolm_keccak_ctx* ctx);
void kolm_shake256_squeeze(kolm_keccak_ctx* ctx, uint8_t* out, size_t len);

// Incremental SHA3-256 / SHA3-512: init, any number of absorb calls, then final
// once (32 or 64 bytes out). Final wipes the context.
void kolm_sha3_256_init(kolm_keccak_ctx* ctx);
void kolm_sha3_512_init(kolm_keccak_ctx* ctx);
void kolm_sha3_absorb(kolm_keccak_ctx* ctx, const void* data, size_t len);
void kolm_sha3_final(kolm_keccak_ctx* ctx, uint8_t* out);

// The bare permutation, 24 rounds, on lanes indexed x + 5y.
void kolm_keccakf1600(uint64_t st[25]);
