// Constant-time check for X25519 and ML-KEM-768 under valgrind memcheck (see
// ct_support.h). Not part of CI; run it with
//   tests/ct/run_ct.sh pq_ct
#include "ct_support.h"
#include "kolm/mlkem.h"
#include "kolm/x25519.h"

namespace {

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

void run_checks() {
  check_x25519();
  check_mlkem();
}

}  // namespace

int main(int argc, char** argv) { return ct_main(argc, argv, "pq_ct", run_checks); }
