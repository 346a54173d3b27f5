// The two implementations behind kolm_aes256_encrypt_block and
// kolm_aes256_ctr. The public calls choose one from kolm_cpu.has_aesni at every
// call; tests, benchmarks and the constant-time check call them directly.
// Both produce the same bytes, and in neither does a branch or a memory
// address depend on the key, the counter blocks' keystream or the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/aes.h"

// Portable code: a bitsliced cipher that carries eight blocks at once as
// eight 128-bit bit planes and computes SubBytes as a Boolean circuit.
void kolm_aes256_encrypt_block_portable(const kolm_aes256_ctx* ctx, const uint8_t in[16],
                                        uint8_t out[16]);
void kolm_aes256_ctr_portable(const uint8_t key[32], const uint8_t nonce[16], const uint8_t* in,
                              uint8_t* out, size_t len);

// AES-NI: executes AES and SSE4.1 instructions (legacy SSE encoding, no AVX).
// Call only when kolm_cpu.has_aesni is set.
void kolm_aes256_encrypt_block_aesni(const kolm_aes256_ctx* ctx, const uint8_t in[16],
                                     uint8_t out[16]);
void kolm_aes256_ctr_aesni(const uint8_t key[32], const uint8_t nonce[16], const uint8_t* in,
                           uint8_t* out, size_t len);
