// Key modes that need an optional outside library this build does not carry:
// the SDK hybrid mode (encryption-header type 3), the SDK password mode
// (type 4) and the sealed-box mode (type 5). Each entry point prints on
// standard error that the feature is unavailable in this build and how to get
// it, and returns -1 without touching the keyring or the output arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/keyring.h"

int kolm_sdk_hybrid_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                                 size_t* enc_hdr_len);
int kolm_sdk_hybrid_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile,
                                 const uint8_t* enc_hdr, size_t enc_hdr_len);
int kolm_sdk_password_decrypt_init(kolm_keyring_t* kr, const char* password, const uint8_t* enc_hdr,
                                   size_t enc_hdr_len);
int kolm_pqbox_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                            size_t* enc_hdr_len);
int kolm_pqbox_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile, const uint8_t* payload,
                            size_t payload_len);
