// Sealing and opening of single payloads: AES-256-CTR, then HMAC-SHA256 over
// the associated data, the nonce and ciphertext, and the sequence number
// (encrypt-then-MAC).
//
// Both directions walk the payload in chunks and run the cipher and the MAC
// over each chunk while it is still in cache, instead of two passes over the
// whole buffer. The counter block of chunk k is the package nonce advanced by
// k chunks in its 64-bit big-endian low half, which is exactly where one
// uninterrupted CTR pass would be, so the bytes are those of a single pass.
// Opening MACs each chunk of ciphertext before decrypting it, so it can work
// in place; the plaintext is released only once the whole tag has matched and
// is wiped otherwise.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kolm/aes.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"

namespace {

// Bytes per chunk: a multiple of the 16-byte cipher block, small enough to
// stay in the second-level cache between the two passes over it.
constexpr size_t kChunk = 64 * 1024;
static_assert(kChunk % 16 == 0, "chunks must start on a counter boundary");

bool usable(const kolm_keyring_t* kr) { return kr != nullptr && kr->active == 1; }

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The counter block `blocks` cipher blocks after `nonce`: bytes 0-7 kept,
// bytes 8-15 advanced modulo 2^64, as the CTR mode counts.
void counter_at(const uint8_t nonce[16], uint64_t blocks, uint8_t out[16]) {
  std::memcpy(out, nonce, 8);
  store_be64(out + 8, load_be64(nonce + 8) + blocks);
}

// A MAC keyed with kr->mac_key that has absorbed the associated data.
void mac_begin(kolm_hmac_ctx* mac, const kolm_keyring_t* kr, const uint8_t* aad, size_t aad_len) {
  kolm_hmac_sha256_init(mac, kr->mac_key, sizeof kr->mac_key);
  if (aad_len > 0) kolm_hmac_sha256_update(mac, aad, aad_len);
}

// Finishes a MAC with the sequence number appended.
void mac_end_with_seq(kolm_hmac_ctx* mac, uint64_t seq, uint8_t tag[32]) {
  uint8_t s[8];
  kolm_le64_put(s, seq);
  kolm_hmac_sha256_update(mac, s, sizeof s);
  kolm_hmac_sha256_final(mac, tag);
}

}  // namespace

int kolm_encrypt_buffer_aad_into(const kolm_keyring_t* kr, const uint8_t* plain, size_t plen,
                                 uint64_t block_seq, const uint8_t* aad, size_t aad_len,
                                 uint8_t* out, size_t out_cap, size_t* olen) {
  if (!usable(kr) || out == nullptr || olen == nullptr) return -1;
  if ((plen > 0 && plain == nullptr) || (aad_len > 0 && aad == nullptr)) return -1;
  if (plen > SIZE_MAX - KOLM_SEAL_OVERHEAD || out_cap < plen + KOLM_SEAL_OVERHEAD) return -1;

  uint8_t* nonce = out;
  uint8_t* ct = out + KOLM_SEAL_NONCE_SIZE;
  kolm_random_bytes(nonce, KOLM_SEAL_NONCE_SIZE);

  kolm_hmac_ctx mac;
  mac_begin(&mac, kr, aad, aad_len);
  kolm_hmac_sha256_update(&mac, nonce, KOLM_SEAL_NONCE_SIZE);
  uint8_t counter[16];
  for (size_t off = 0; off < plen; off += kChunk) {
    const size_t len = plen - off < kChunk ? plen - off : kChunk;
    counter_at(nonce, off / 16, counter);
    kolm_aes256_ctr(kr->enc_key, counter, plain + off, ct + off, len);
    kolm_hmac_sha256_update(&mac, ct + off, len);
  }
  uint8_t tag[32];
  mac_end_with_seq(&mac, block_seq, tag);
  std::memcpy(ct + plen, tag, sizeof tag);
  kolm_secure_wipe(tag, sizeof tag);
  kolm_secure_wipe(counter, sizeof counter);
  *olen = plen + KOLM_SEAL_OVERHEAD;
  return 0;
}

int kolm_decrypt_buffer_aad_into(const kolm_keyring_t* kr, const uint8_t* pkg, size_t pkglen,
                                 uint64_t block_seq, const uint8_t* aad, size_t aad_len,
                                 uint8_t* out, size_t out_cap, size_t* olen) {
  if (pkg == nullptr || olen == nullptr || pkglen < KOLM_SEAL_OVERHEAD) return -1;
  const size_t n = pkglen - KOLM_SEAL_OVERHEAD;
  *olen = n;
  if (!usable(kr) || (aad_len > 0 && aad == nullptr)) return -1;
  if (n > 0 && (out == nullptr || out_cap < n)) return -1;

  const uint8_t* nonce = pkg;
  const uint8_t* ct = pkg + KOLM_SEAL_NONCE_SIZE;
  const uint8_t* stored = ct + n;

  kolm_hmac_ctx mac;
  mac_begin(&mac, kr, aad, aad_len);
  kolm_hmac_sha256_update(&mac, nonce, KOLM_SEAL_NONCE_SIZE);
  uint8_t counter[16];
  for (size_t off = 0; off < n; off += kChunk) {
    const size_t len = n - off < kChunk ? n - off : kChunk;
    kolm_hmac_sha256_update(&mac, ct + off, len);  // before `out` may overwrite it
    counter_at(nonce, off / 16, counter);
    kolm_aes256_ctr(kr->enc_key, counter, ct + off, out + off, len);
  }

  uint8_t expected[32];
  int ok;
  if (aad_len > 0) {
    mac_end_with_seq(&mac, block_seq, expected);
    ok = kolm_ct_memeq(expected, stored, sizeof expected);
  } else {
    // Without associated data the package may carry either tag form; both
    // are computed and compared in full, whichever matches.
    kolm_hmac_ctx legacy = mac;
    uint8_t legacy_tag[32];
    kolm_hmac_sha256_final(&legacy, legacy_tag);
    mac_end_with_seq(&mac, block_seq, expected);
    ok = kolm_ct_memeq(expected, stored, sizeof expected) |
         kolm_ct_memeq(legacy_tag, stored, sizeof legacy_tag);
    kolm_secure_wipe(legacy_tag, sizeof legacy_tag);
  }
  kolm_secure_wipe(expected, sizeof expected);
  kolm_secure_wipe(counter, sizeof counter);
  if (ok != 1) {
    if (n > 0) kolm_secure_wipe(out, n);
    return -1;
  }
  return 0;
}

uint8_t* kolm_encrypt_buffer_aad(const kolm_keyring_t* kr, const uint8_t* plain, size_t plen,
                                 uint64_t block_seq, const uint8_t* aad_extra,
                                 size_t aad_extra_len, size_t* olen) {
  if (olen == nullptr || plen > SIZE_MAX - KOLM_SEAL_OVERHEAD) return nullptr;
  const size_t cap = plen + KOLM_SEAL_OVERHEAD;
  *olen = cap;
  uint8_t* pkg = static_cast<uint8_t*>(std::malloc(cap));
  if (pkg == nullptr) return nullptr;
  if (kolm_encrypt_buffer_aad_into(kr, plain, plen, block_seq, aad_extra, aad_extra_len, pkg, cap,
                                   olen) != 0) {
    std::free(pkg);
    return nullptr;
  }
  return pkg;
}

uint8_t* kolm_encrypt_buffer(const kolm_keyring_t* kr, const uint8_t* plain, size_t plen,
                             uint64_t block_seq, size_t* olen) {
  return kolm_encrypt_buffer_aad(kr, plain, plen, block_seq, nullptr, 0, olen);
}

uint8_t* kolm_decrypt_buffer_aad(const kolm_keyring_t* kr, const uint8_t* pkg, size_t pkglen,
                                 uint64_t block_seq, const uint8_t* aad_extra,
                                 size_t aad_extra_len, size_t* olen) {
  if (pkg == nullptr || olen == nullptr || pkglen < KOLM_SEAL_OVERHEAD) return nullptr;
  const size_t n = pkglen - KOLM_SEAL_OVERHEAD;
  *olen = n;
  uint8_t* plain = static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1));
  if (plain == nullptr) return nullptr;
  if (kolm_decrypt_buffer_aad_into(kr, pkg, pkglen, block_seq, aad_extra, aad_extra_len, plain, n,
                                   olen) != 0) {
    std::free(plain);  // already wiped
    return nullptr;
  }
  return plain;
}

uint8_t* kolm_decrypt_buffer(const kolm_keyring_t* kr, const uint8_t* pkg, size_t pkglen,
                             uint64_t block_seq, size_t* olen) {
  return kolm_decrypt_buffer_aad(kr, pkg, pkglen, block_seq, nullptr, 0, olen);
}
