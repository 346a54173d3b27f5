// Constant-time check of the archive key set-up from a private key, under
// valgrind memcheck: ML-KEM-768 decapsulation, the X25519 exchange, the
// SHA3-512 derivation and the keyring fill, for both key-file modes.
//
// The secret key material (the ML-KEM private vector and rejection seed, the
// X25519 scalar) is marked undefined before the call; memcheck then reports
// every branch, conditional move and memory index that depends on it. The
// keyring is marked defined again afterwards and compared with the keyring
// the writer set up. Not part of CI; run it with
//   tests/ct/run_ct.sh decrypt_init_ct
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ct_support.h"
#include "kolm/keyfile.h"

namespace {

int failures = 0;

std::string read_all(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

void expect_same_keys(const char* what, const kolm_keyring_t& a, const kolm_keyring_t& b) {
  if (std::memcmp(a.enc_key, b.enc_key, 32) != 0 || std::memcmp(a.mac_key, b.mac_key, 32) != 0 ||
      std::memcmp(a.base_nonce, b.base_nonce, 16) != 0 || a.active != 1 || b.active != 1) {
    std::fprintf(stderr, "decrypt_init_ct: %s: wrong keyring\n", what);
    failures++;
  }
}

// The ML-KEM private key's secret parts: the private vector (bytes 0-1151)
// and the rejection seed z (bytes 2368-2399); the embedded public key and its
// hash are public.
void mark_mlkem_secret(uint8_t* sk) {
  SECRET(sk, 1152);
  SECRET(sk + 2368, 32);
}

void check_mode(const std::string& dir, bool hybrid) {
  uint8_t d[32], z[32], scalar[32], m[32], eph[32], nonce[16];
  for (int i = 0; i < 32; i++) {
    d[i] = static_cast<uint8_t>(i * 7 + 1);
    z[i] = static_cast<uint8_t>(0x55 ^ i);
    scalar[i] = static_cast<uint8_t>(0xA0 + i * 3);
    m[i] = static_cast<uint8_t>(0x33 * i + 9);
    eph[i] = static_cast<uint8_t>(0xC1 ^ (i * 13));
  }
  for (int i = 0; i < 16; i++) nonce[i] = static_cast<uint8_t>(i + 0xE0);
  const std::string key = dir + (hybrid ? "/hybrid.key" : "/pq.key");
  const int made = hybrid ? kolm_hybrid_keygen_derand(key.c_str(), d, z, scalar)
                          : kolm_pq_keygen_derand(key.c_str(), d, z);
  uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
  size_t len = 0;
  kolm_keyring_t writer{}, reader{}, rejected{};
  const int enc =
      hybrid ? kolm_hybrid_encrypt_init_derand(&writer, key.c_str(), m, eph, nonce, hdr, &len)
             : kolm_pq_encrypt_init_derand(&writer, key.c_str(), m, nonce, hdr, &len);
  const std::string image = read_all(key);
  if (made != 0 || enc != 0 || image.size() != (hybrid ? 3664u : 3600u)) {
    std::fprintf(stderr, "decrypt_init_ct: set-up failed\n");
    failures++;
    return;
  }
  uint8_t sk[2400], own_scalar[32];
  std::memcpy(sk, image.data() + (hybrid ? 1224 : 1192), sizeof sk);
  std::memcpy(own_scalar, image.data() + 3624 * hybrid, hybrid ? 32 : 0);

  // A valid ciphertext, then one that implicit rejection turns away.
  for (int pass = 0; pass < 2; ++pass) {
    kolm_keyring_t* out = pass == 0 ? &reader : &rejected;
    mark_mlkem_secret(sk);
    if (hybrid) SECRET(own_scalar, 32);
    const int r = hybrid ? kolm_hybrid_decrypt_init_material(out, sk, own_scalar, hdr, len)
                         : kolm_pq_decrypt_init_material(out, sk, hdr, len);
    PUBLIC(out, sizeof *out);
    PUBLIC(sk, sizeof sk);
    PUBLIC(own_scalar, sizeof own_scalar);
    if (r != 0) {
      std::fprintf(stderr, "decrypt_init_ct: decrypt-init failed\n");
      failures++;
    }
    hdr[200] ^= 0x08;  // the second pass reads a damaged ciphertext
  }
  expect_same_keys(hybrid ? "hybrid" : "full-pq", reader, writer);
  if (std::memcmp(rejected.enc_key, writer.enc_key, 32) == 0) {
    std::fprintf(stderr, "decrypt_init_ct: a damaged ciphertext gave the writer's keys\n");
    failures++;
  }
  std::remove(key.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--leak-control") == 0) return ct_leak_control();
  char tmpl[] = "/tmp/kolm-ct-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return 3;
  check_mode(dir, true);
  check_mode(dir, false);
  rmdir(dir);
  if (failures == 0) std::printf("decrypt_init_ct: keyrings match the writer's\n");
  return failures == 0 ? 0 : 2;
}
