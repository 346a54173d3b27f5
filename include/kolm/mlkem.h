// ML-KEM-768 (FIPS 203, final standard): key generation, encapsulation and
// decapsulation with implicit rejection, and a self-test. Keys and ciphertexts
// use the FIPS 203 byte layouts. Nothing allocates (about 12 KiB of stack at
// most), no global state besides constant tables, re-entrant. Every
// intermediate that depends on a secret is wiped before return.
// Decapsulation runs in time independent of the private key, the message and
// whether the ciphertext is valid.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t KOLM_MLKEM768_PUBLICKEYBYTES = 1184;
constexpr size_t KOLM_MLKEM768_SECRETKEYBYTES = 2400;
constexpr size_t KOLM_MLKEM768_CIPHERTEXTBYTES = 1088;
constexpr size_t KOLM_MLKEM768_SSBYTES = 32;

// Fresh key pair from the system generator (d, then z). Returns 0.
int kolm_mlkem768_keygen(uint8_t pk[1184], uint8_t sk[2400]);
// Encapsulates a fresh random message to pk: ciphertext and shared secret. Returns 0.
int kolm_mlkem768_encaps(uint8_t ct[1088], uint8_t ss[32], const uint8_t pk[1184]);
// Shared secret of ct under sk. A ciphertext that does not re-encrypt to itself
// yields SHAKE256(z || ct)[0..32) instead (implicit rejection), never an error.
// Returns 0.
int kolm_mlkem768_decaps(uint8_t ss[32], const uint8_t ct[1088], const uint8_t sk[2400]);

// The same operations with the randomness supplied by the caller (the FIPS 203
// internal algorithms ML-KEM.KeyGen_internal(d, z) and Encaps_internal(ek, m)),
// for known-answer tests. Outputs depend only on the arguments. Return 0.
int kolm_mlkem768_keygen_derand(uint8_t pk[1184], uint8_t sk[2400], const uint8_t d[32],
                                const uint8_t z[32]);
int kolm_mlkem768_encaps_derand(uint8_t ct[1088], uint8_t ss[32], const uint8_t pk[1184],
                                const uint8_t m[32]);

// NTT round trip, K-PKE round trip and KEM round trip. Prints nothing and
// returns 0 when all pass; otherwise prints what failed to stderr, returns -1.
int kolm_mlkem768_selftest(void);
