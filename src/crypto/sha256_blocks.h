// The SHA-256 compression functions shared by the digest, HMAC and PBKDF2
// code of this library. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Big-endian 32-bit words, the byte order of SHA-256 messages and digests.
inline uint32_t sha256_load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void sha256_store_be32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

// The round constants K0..K63.
extern const uint32_t kolm_sha256_k[64];

// Portable compression of one 64-byte block into state (H0..H7).
void sha256_transform(uint32_t state[8], const uint8_t block[64]);

// Compression of nblocks consecutive 64-byte blocks with the SHA extensions.
// state is H0..H7 as in kolm_sha256_ctx. Executes SHA, SSSE3 and SSE4.1
// instructions: call it only through sha256_compress, or when kolm_cpu reports
// both has_shani and has_sse41.
void kolm_sha256_transform_shani(uint32_t state[8], const uint8_t* data, size_t nblocks);

// PBKDF2-HMAC-SHA256 iterations with the SHA extensions, on `lanes` (1 or 2)
// independent output blocks at once. inner and outer are the states after the
// password's 0x36 and 0x5C pad blocks. For each lane, u holds the latest U and
// t the running XOR as state words (the digest read big-endian); `count`
// times U = HMAC(password, U) and T ^= U. Same preconditions as above.
void kolm_sha256_shani_pbkdf2(const uint32_t inner[8], const uint32_t outer[8], uint32_t u[][8],
                              uint32_t t[][8], int lanes, uint32_t count);

// True when the SHA-extension path may run on this processor; read from
// kolm_cpu at every call.
bool sha256_use_shani();

// Compresses nblocks consecutive blocks, choosing the block function from
// kolm_cpu at this call: all blocks go to the hardware function in one call
// when the processor has it, otherwise one portable call per block.
void sha256_compress(uint32_t state[8], const uint8_t* data, size_t nblocks);
