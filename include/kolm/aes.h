// AES-256 (encryption direction only), AES-256-CTR and the locking of key
// pages in memory. The cipher runs on the AES instructions when kolm_cpu
// reports AES-NI and on portable bitsliced code otherwise; both give the same
// bytes and both are constant-time: no branch and no memory address depends
// on the key, the data or the keystream, key expansion included. The cipher
// routines cannot fail and are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

// The expanded key: 15 round keys of four words each. Word i holds schedule
// bytes 4i..4i+3 big-endian (byte 4i in the top eight bits).
struct kolm_aes256_ctx {
  uint32_t rk[60];
};

// Expands a 32-byte key into ctx (FIPS 197 key schedule, 14 rounds).
void kolm_aes256_init(kolm_aes256_ctx* ctx, const uint8_t key[32]);

// out = AES-256(in) under the schedule in ctx. out may alias in.
void kolm_aes256_encrypt_block(const kolm_aes256_ctx* ctx, const uint8_t in[16], uint8_t out[16]);

// out = in XOR keystream, where the keystream is AES-256 of successive counter
// blocks starting at `nonce`. Bytes 0-7 of the counter block never change;
// bytes 8-15 are a 64-bit big-endian counter that wraps modulo 2^64. The same
// call encrypts and decrypts. in and out must be the same buffer or not
// overlap at all. len = 0 touches neither buffer (both may then be null).
// The key schedule and keystream are wiped before returning.
void kolm_aes256_ctr(const uint8_t key[32], const uint8_t nonce[16], const uint8_t* in,
                     uint8_t* out, size_t len);

// Locks the pages holding [ptr, ptr + len) in memory so the bytes are not
// written to swap. Returns 0 when they are locked. Otherwise prints
// "  Warning: <call>() failed — keys may be swappable to disk\n" (naming the
// system call used) on standard error and returns -1; callers carry on with
// unlocked keys.
int kolm_mlock_keys(void* ptr, size_t len);

// Wipes [ptr, ptr + len), then unlocks its pages. Page locks do not nest: this
// also unlocks any other bytes that share those pages.
void kolm_munlock_keys(void* ptr, size_t len);
