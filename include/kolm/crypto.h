// Digests and checksums: XXH64, SHA-256, HMAC-SHA256, PBKDF2-HMAC-SHA256 and a
// constant-time comparison (none allocates, none can fail; all are
// re-entrant), then the keyring derivation and the sealing of payloads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/keyring.h"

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

// ---- Keyring derivation and sealed packages ---------------------------------
//
// A sealed package is nonce (16 fresh random bytes) || AES-256-CTR ciphertext
// of the n plaintext bytes under kr->enc_key with the nonce as the initial
// counter block || HMAC-SHA256 tag under kr->mac_key: always n + 48 bytes.
// The tag covers, in this order, the extra associated data (when any), the
// nonce and ciphertext, and the 64-bit sequence number little-endian. A tag
// over nonce and ciphertext alone (no sequence) is the legacy form; it is
// accepted only when no extra associated data is given.
//
// Sealing and opening only read the keyring; any number of threads may use
// one keyring at once. Both refuse a null or inactive keyring, so nothing is
// ever sealed under the all-zero keys of a keyring that was never derived.

constexpr size_t KOLM_SEAL_NONCE_SIZE = 16;
constexpr size_t KOLM_SEAL_TAG_SIZE = 32;
constexpr size_t KOLM_SEAL_OVERHEAD = KOLM_SEAL_NONCE_SIZE + KOLM_SEAL_TAG_SIZE;  // 48

// Fills kr from a password: both guard words; salt, nonce and iteration count
// copied in; active = 1 (use_preface_aad is left as it was); enc_key and
// mac_key = bytes 0-31 and 32-63 of PBKDF2-HMAC-SHA256(pw up to its NUL, salt,
// iterations, 64 bytes). The derived output is wiped; each key is then locked
// in memory on its own (a refusal only prints the locking warning).
void kolm_derive_keys(kolm_keyring_t* kr, const char* pw, const uint8_t salt[32],
                      const uint8_t nonce[16], uint32_t iterations);

// Seals plen bytes of `plain` into `out` (out_cap >= plen + 48) under
// block_seq and the aad_len bytes of `aad` (none when aad_len is 0). `plain`
// must not overlap `out`, except that it may start exactly at out + 16 (sealing
// in place behind room for the nonce). Sets *olen = plen + 48 and returns 0;
// -1 (nothing written) for a null or inactive keyring, null arguments, or a
// too small `out`. Allocates nothing.
int kolm_encrypt_buffer_aad_into(const kolm_keyring_t* kr, const uint8_t* plain, size_t plen,
                                 uint64_t block_seq, const uint8_t* aad, size_t aad_len,
                                 uint8_t* out, size_t out_cap, size_t* olen);

// Opens a package of pkglen bytes into `out` (out_cap >= pkglen - 48). With
// associated data (aad_len > 0) only the tag over it and block_seq is
// accepted; without, the tag with the sequence or the legacy tag without it.
// Tags are compared in constant time, over all 32 bytes. `out` must not
// overlap the package, except that it may start exactly at pkg + 16 (opening
// in place). pkglen < 48 returns -1 without touching *olen; otherwise
// *olen = pkglen - 48. Returns 0 when the tag matched; on any failure -1, and
// the bytes of `out` that may have received plaintext are wiped (in place that
// is the ciphertext). Allocates nothing.
int kolm_decrypt_buffer_aad_into(const kolm_keyring_t* kr, const uint8_t* pkg, size_t pkglen,
                                 uint64_t block_seq, const uint8_t* aad, size_t aad_len,
                                 uint8_t* out, size_t out_cap, size_t* olen);

// Allocating forms: a newly malloc'ed package (*olen = plen + 48) or
// plaintext (*olen = pkglen - 48; at least one byte is allocated, so an empty
// plaintext is a valid pointer), owned and freed by the caller; null on any
// failure. A package shorter than 48 bytes returns null without touching
// *olen; no plaintext of a package with a wrong tag is ever returned.
uint8_t* kolm_encrypt_buffer_aad(const kolm_keyring_t* kr, const uint8_t* plain, size_t plen,
                                 uint64_t block_seq, const uint8_t* aad_extra,
                                 size_t aad_extra_len, size_t* olen);
uint8_t* kolm_encrypt_buffer(const kolm_keyring_t* kr, const uint8_t* plain, size_t plen,
                             uint64_t block_seq, size_t* olen);
uint8_t* kolm_decrypt_buffer_aad(const kolm_keyring_t* kr, const uint8_t* pkg, size_t pkglen,
                                 uint64_t block_seq, const uint8_t* aad_extra,
                                 size_t aad_extra_len, size_t* olen);
uint8_t* kolm_decrypt_buffer(const kolm_keyring_t* kr, const uint8_t* pkg, size_t pkglen,
                             uint64_t block_seq, size_t* olen);
