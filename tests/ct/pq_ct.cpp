// Constant-time check for X25519 and ML-KEM-768 under valgrind memcheck.
//
// The secret inputs are marked undefined; memcheck then reports every
// conditional branch, conditional move and memory address that depends on
// them ("Conditional jump or move depends on uninitialised value(s)", "Use of
// uninitialised value of size 8"). A clean run means no branch and no memory
// index is driven by the secrets. Outputs are marked defined again before they
// are compared with known answers. Not part of CI; run it with
//   tests/ct/run_pq_ct.sh
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "kolm/mlkem.h"
#include "kolm/x25519.h"

namespace {

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))

int failures = 0;

void expect_same(const char* what, const uint8_t* a, const uint8_t* b, size_t n) {
  if (std::memcmp(a, b, n) != 0) {
    std::fprintf(stderr, "pq_ct: %s: wrong result\n", what);
    failures++;
  }
}

void check_x25519() {
  uint8_t k[32], u[32], out[32], out_ref[32], pub[32], pub_ref[32];
  for (int i = 0; i < 32; i++) {
    k[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
    u[i] = static_cast<uint8_t>(i * 11 + 5);
  }
  // Reference results with everything defined.
  kolm_x25519(out_ref, k, u);
  kolm_x25519_base(pub_ref, k);
  // Scalar and point both secret: the ladder must not look at either.
  SECRET(k, 32);
  SECRET(u, 32);
  kolm_x25519(out, k, u);
  kolm_x25519_base(pub, k);
  PUBLIC(out, 32);
  PUBLIC(pub, 32);
  expect_same("x25519", out, out_ref, 32);
  expect_same("x25519_base", pub, pub_ref, 32);
}

void check_mlkem() {
  static uint8_t pk[1184], sk[2400], ct[1088];
  uint8_t d[32], z[32], m[32], ss[32], ss_enc[32], ss_rej[32], ss_out[32];
  for (int i = 0; i < 32; i++) {
    d[i] = static_cast<uint8_t>(i);
    z[i] = static_cast<uint8_t>(0x40 + i);
    m[i] = static_cast<uint8_t>(0x80 + i);
  }
  kolm_mlkem768_keygen_derand(pk, sk, d, z);
  kolm_mlkem768_encaps_derand(ct, ss_enc, pk, m);

  // Encapsulation with a secret message: G(m || H(pk)), the noise and the
  // encryption must not depend on m through a branch or an index.
  uint8_t ct2[1088];
  SECRET(m, 32);
  kolm_mlkem768_encaps_derand(ct2, ss, pk, m);
  PUBLIC(ct2, sizeof ct2);
  PUBLIC(ss, 32);
  PUBLIC(m, 32);
  expect_same("encaps ct", ct2, ct, sizeof ct);
  expect_same("encaps ss", ss, ss_enc, 32);

  // Reference rejection secret with everything defined.
  ct[100] ^= 0x04;
  kolm_mlkem768_decaps(ss_rej, ct, sk);
  ct[100] ^= 0x04;

  // Decapsulation: the private vector s^ and the rejection seed z are secret
  // (the public key, its hash and the ciphertext inside sk are public).
  SECRET(sk, 1152);
  SECRET(sk + 2368, 32);
  kolm_mlkem768_decaps(ss_out, ct, sk);
  PUBLIC(ss_out, 32);
  expect_same("decaps valid", ss_out, ss_enc, 32);
  ct[100] ^= 0x04;
  kolm_mlkem768_decaps(ss_out, ct, sk);
  PUBLIC(ss_out, 32);
  expect_same("decaps rejected", ss_out, ss_rej, 32);
}

// A deliberate secret-dependent branch and table index: memcheck must report
// both, which shows the marking above really reaches the checker.
int leak_control() {
  static const uint8_t table[256] = {1};
  uint8_t k[32] = {3};
  SECRET(k, 32);
  int r = table[k[1]];
  if (k[0] & 1) r += 2;
  return r == 3 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--leak-control") == 0) return leak_control();
  check_x25519();
  check_mlkem();
  if (failures == 0) std::printf("pq_ct: all results match the references\n");
  return failures == 0 ? 0 : 2;
}
