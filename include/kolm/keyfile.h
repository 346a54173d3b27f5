// Key-file modes of the encryption header. The encrypt-init functions load a
// public (or private) key file, encapsulate a fresh archive key to it, fill
// the keyring (guard words, both keys locked in memory, a fresh base nonce,
// active = 1, use_preface_aad untouched) and return the whole
// encryption-header payload, type byte included, in enc_hdr (at most 1137
// bytes, the hybrid payload) with its length in *enc_hdr_len. The decrypt-init
// functions take that payload back with a private key file and rebuild the
// same keyring. All return 0, or -1 after wiping what they touched; the caller
// prints the message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/keyring.h"

// Hybrid ML-KEM-768 + X25519 (payload type 2).
int kolm_hybrid_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                             size_t* enc_hdr_len);
int kolm_hybrid_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile, const uint8_t* enc_hdr,
                             size_t enc_hdr_len);

// Full post-quantum, ML-KEM-768 only (payload type 6).
int kolm_pq_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                         size_t* enc_hdr_len);
int kolm_pq_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile, const uint8_t* enc_hdr,
                         size_t enc_hdr_len);
