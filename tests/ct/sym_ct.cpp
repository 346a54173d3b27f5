// Constant-time check for the symmetric primitives under sealing, under
// valgrind memcheck (see ct_support.h): AES-256 key expansion, single blocks
// and CTR on the portable path always and on the AES-NI path when the
// processor (as valgrind presents it) has it; HMAC-SHA256 and PBKDF2 with
// secret keys, and the constant-time comparison, on the portable SHA-256
// path and on the SHA extensions when present; sealing and opening of one
// buffer. Not part of CI; run it with
//   tests/ct/run_ct.sh sym_ct
#include <vector>

#include "crypto/aes_paths.h"
#include "crypto/sha256_blocks.h"
#include "ct_support.h"
#include "kolm/aes.h"
#include "kolm/crypto.h"
#include "kolm/keyring.h"
#include "kolm/platform.h"

namespace {

void fill(uint8_t* p, size_t n, unsigned seed) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>((i * 167 + seed) ^ (i >> 3));
}

using ctr_fn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t);
using block_fn = void (*)(const kolm_aes256_ctx*, const uint8_t*, uint8_t*);

// Key and plaintext secret, nonce public. Lengths cover a partial batch, one
// whole eight-block batch and whole batches followed by a partial block, out
// of place and in place. The first run, with everything defined, is the
// reference.
void check_aes_path(const char* name, ctr_fn ctr, block_fn block) {
  uint8_t key[32], nonce[16], in[300], out[300], ref[300], buf[300];
  fill(key, 32, 1);
  fill(nonce, 16, 2);
  nonce[15] = 0xFE;  // the counter carries into byte 14 within the run
  fill(in, sizeof in, 3);
  for (size_t len : {1, 16, 100, 128, 300}) {
    ctr(key, nonce, in, ref, len);
    SECRET(key, 32);
    SECRET(in, len);
    ctr(key, nonce, in, out, len);
    std::memcpy(buf, in, len);
    ctr(key, nonce, buf, buf, len);
    PUBLIC(key, 32);
    PUBLIC(in, len);
    PUBLIC(out, len);
    PUBLIC(buf, len);
    expect_same(name, out, ref, len);
    expect_same(name, buf, ref, len);
  }

  kolm_aes256_ctx ctx;
  uint8_t block_ref[16], block_out[16];
  kolm_aes256_init(&ctx, key);
  block(&ctx, in, block_ref);
  SECRET(key, 32);
  SECRET(in, 16);
  kolm_aes256_init(&ctx, key);  // key expansion with a secret key
  block(&ctx, in, block_out);
  PUBLIC(key, 32);
  PUBLIC(in, 16);
  PUBLIC(block_out, 16);
  expect_same(name, block_out, block_ref, 16);
}

void check_aes() {
  check_aes_path("aes portable", kolm_aes256_ctr_portable, kolm_aes256_encrypt_block_portable);
  if (kolm_cpu.has_aesni)
    check_aes_path("aes-ni", kolm_aes256_ctr_aesni, kolm_aes256_encrypt_block_aesni);
  else
    std::printf("sym_ct: no AES-NI here; AES-NI path not checked\n");
}

// HMAC-SHA256 with a secret key of 32 bytes (the archive's MAC key), 64
// bytes (one whole block) and 100 bytes (hashed first), over public data and,
// once, over secret data; PBKDF2 with a secret password; kolm_ct_memeq on
// secret operands, equal and unequal. SHA-256 runs on the path kolm_cpu
// selects at the time of the call.
void check_hmac(const char* name) {
  uint8_t key[100], data[200], mac_ref[32], mac[32];
  fill(key, sizeof key, 4);
  fill(data, sizeof data, 5);
  for (size_t klen : {32, 64, 100}) {
    for (int secret_data = 0; secret_data < 2; secret_data++) {
      kolm_hmac_sha256(key, klen, data, sizeof data, mac_ref);
      SECRET(key, klen);
      if (secret_data) SECRET(data, sizeof data);
      kolm_hmac_sha256(key, klen, data, sizeof data, mac);
      PUBLIC(key, klen);
      PUBLIC(data, sizeof data);
      PUBLIC(mac, 32);
      expect_same(name, mac, mac_ref, 32);
    }
  }

  uint8_t dk_ref[40], dk[40];
  const uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  kolm_pbkdf2_sha256(key, 20, salt, sizeof salt, 3, dk_ref, sizeof dk_ref);
  SECRET(key, 20);
  kolm_pbkdf2_sha256(key, 20, salt, sizeof salt, 3, dk, sizeof dk);
  PUBLIC(key, 20);
  PUBLIC(dk, sizeof dk);
  expect_same(name, dk, dk_ref, sizeof dk);

  // The verdict itself is what the caller acts on; everything before it
  // must not depend on the bytes compared.
  uint8_t a[32], b[32];
  std::memcpy(a, mac_ref, 32);
  std::memcpy(b, mac_ref, 32);
  for (int differ = 0; differ < 2; differ++) {
    b[31] ^= static_cast<uint8_t>(differ);
    SECRET(a, 32);
    SECRET(b, 32);
    int same = kolm_ct_memeq(a, b, 32);
    PUBLIC(&same, sizeof same);
    PUBLIC(a, 32);
    PUBLIC(b, 32);
    if (same != (differ ? 0 : 1)) {
      std::fprintf(stderr, "sym_ct: %s: kolm_ct_memeq: wrong result\n", name);
      ct_failures++;
    }
  }
}

void check_digests() {
  const kolm_cpu_features_t detected = kolm_cpu;
  kolm_cpu.has_shani = 0;
  check_hmac("hmac portable");
  kolm_cpu = detected;
  if (sha256_use_shani())
    check_hmac("hmac sha-ni");
  else
    std::printf("sym_ct: no SHA extensions here; SHA-NI path not checked\n");
}

// Sealing and opening of one buffer with associated data. Sealing: both keys
// and the plaintext secret. Opening: the encryption key secret, the package
// public, genuine and with one ciphertext byte flipped, out of place and in
// place. The MAC key stays public while opening: the verdict is a branch on
// the tag comparison by design, which memcheck would report for a secret MAC
// key; the tag computation and comparison under a secret MAC key are the
// HMAC and kolm_ct_memeq checks above. 70000 bytes cross the sealing code's
// chunk boundary.
void check_sealing() {
  static uint8_t plain[70000], pkg[70000 + KOLM_SEAL_OVERHEAD], out[70000];
  const uint8_t aad[29] = {1, 2, 3, 4, 5};
  const uint64_t seq = (uint64_t{3} << 32) | 7;
  kolm_keyring_t kr{};
  kr.canary_head = kr.canary_tail = KOLM_KEYRING_CANARY;
  fill(kr.enc_key, 32, 6);
  fill(kr.mac_key, 32, 7);
  kr.active = 1;
  fill(plain, sizeof plain, 8);
  for (size_t len : {size_t{0}, size_t{1}, size_t{300}, sizeof plain}) {
    size_t olen = 0, plen = 0;
    SECRET(kr.enc_key, 32);
    SECRET(kr.mac_key, 32);
    SECRET(plain, len);
    const int sealed =
        kolm_encrypt_buffer_aad_into(&kr, plain, len, seq, aad, sizeof aad, pkg, sizeof pkg, &olen);
    PUBLIC(kr.mac_key, 32);
    PUBLIC(plain, len);
    PUBLIC(pkg, sizeof pkg);
    const int opened =
        kolm_decrypt_buffer_aad_into(&kr, pkg, olen, seq, aad, sizeof aad, out, sizeof out, &plen);
    PUBLIC(out, sizeof out);
    if (sealed != 0 || opened != 0 || plen != len) {
      std::fprintf(stderr, "sym_ct: sealing round trip of %zu bytes failed\n", len);
      ct_failures++;
      continue;
    }
    expect_same("seal then open", out, plain, len);
    const int in_place = kolm_decrypt_buffer_aad_into(&kr, pkg, olen, seq, aad, sizeof aad,
                                                      pkg + KOLM_SEAL_NONCE_SIZE, len, &plen);
    PUBLIC(pkg, sizeof pkg);
    if (in_place != 0) ct_failures++;
    expect_same("open in place", pkg + KOLM_SEAL_NONCE_SIZE, plain, len);
    if (len == 0) continue;
    kolm_encrypt_buffer_aad_into(&kr, plain, len, seq, aad, sizeof aad, pkg, sizeof pkg, &olen);
    PUBLIC(pkg, sizeof pkg);
    pkg[KOLM_SEAL_NONCE_SIZE + len / 2] ^= 0x20;
    const int refused =
        kolm_decrypt_buffer_aad_into(&kr, pkg, olen, seq, aad, sizeof aad, out, sizeof out, &plen);
    PUBLIC(out, sizeof out);
    if (refused != -1) {
      std::fprintf(stderr, "sym_ct: a damaged package of %zu bytes was opened\n", len);
      ct_failures++;
    }
  }
  PUBLIC(kr.enc_key, 32);
}

void run_checks() {
  kolm_detect_cpu(&kolm_cpu);
  check_aes();
  check_digests();
  check_sealing();
}

}  // namespace

int main(int argc, char** argv) { return ct_main(argc, argv, "sym_ct", run_checks); }
