// Entry points of the key modes that need the optional outside libraries
// (the SDK library libmarqsdk, the sealed-box library libpqlumarq). Neither is
// part of this program: each entry point says so on standard error and fails,
// writing nothing and leaving the keyring untouched.
#include <cstdio>

#include "kolm/keyfile.h"

namespace {

int sdk_unavailable(const char* what) {
  std::fprintf(stderr,
               "Error: this build has no libmarqsdk support, so %s is unavailable.\n"
               "       Use native crypto instead (password mode uses PBKDF2-SHA256; --pq uses "
               "ML-KEM-768 + X25519),\n"
               "       or rebuild with 'make WITH_SDK=1' and the system development package.\n",
               what);
  return -1;
}

int pqbox_unavailable(const char* what) {
  std::fprintf(stderr,
               "Error: this build has no libpqlumarq support, so %s is unavailable.\n"
               "       Use native --pq (ML-KEM-768 + X25519) instead, or rebuild with 'make "
               "WITH_PQBOX=1' and the system development package.\n",
               what);
  return -1;
}

}  // namespace

int kolm_sdk_hybrid_keygen(const char*, const char*) {
  return sdk_unavailable("--pq-sdk key generation");
}

int kolm_sdk_hybrid_encrypt_init(kolm_keyring_t*, const char*, uint8_t*, size_t*) {
  return sdk_unavailable("--pq-sdk encryption");
}

int kolm_sdk_hybrid_decrypt_init(kolm_keyring_t*, const char*, const uint8_t*, size_t) {
  return sdk_unavailable("--pq-sdk decryption");
}

int kolm_sdk_password_encrypt_init(kolm_keyring_t*, const char*, uint8_t*, size_t*) {
  return sdk_unavailable("the Argon2id password KDF");
}

int kolm_sdk_password_decrypt_init(kolm_keyring_t*, const char*, const uint8_t*, size_t) {
  return sdk_unavailable("the Argon2id password KDF (this archive needs it)");
}

int kolm_pqbox_keygen(const char*, const char*) {
  return pqbox_unavailable("--pq-box key generation");
}

int kolm_pqbox_encrypt_init(kolm_keyring_t*, const char*, uint8_t*, size_t*) {
  return pqbox_unavailable("--pq-box encryption");
}

int kolm_pqbox_decrypt_init(kolm_keyring_t*, const char*, const uint8_t*, size_t) {
  return pqbox_unavailable("--pq-box decryption (this archive needs it)");
}
