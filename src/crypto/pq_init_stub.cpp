// Stand-ins for the key-file modes until their module is part of the build:
// every key-file set-up fails, so an archive is never written or read with a
// keyring that was not really derived. The optional-library entry points
// report, as they always will in this build, that their library is absent.
#include <cstdio>

#include "kolm/keyfile.h"
#include "kolm/optional_modes.h"

int kolm_hybrid_encrypt_init(kolm_keyring_t*, const char*, uint8_t*, size_t*) { return -1; }
int kolm_hybrid_decrypt_init(kolm_keyring_t*, const char*, const uint8_t*, size_t) { return -1; }
int kolm_pq_encrypt_init(kolm_keyring_t*, const char*, uint8_t*, size_t*) { return -1; }
int kolm_pq_decrypt_init(kolm_keyring_t*, const char*, const uint8_t*, size_t) { return -1; }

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

int kolm_sdk_hybrid_encrypt_init(kolm_keyring_t*, const char*, uint8_t*, size_t*) {
  return sdk_unavailable("--pq-sdk encryption");
}
int kolm_sdk_hybrid_decrypt_init(kolm_keyring_t*, const char*, const uint8_t*, size_t) {
  return sdk_unavailable("--pq-sdk decryption");
}
int kolm_sdk_password_decrypt_init(kolm_keyring_t*, const char*, const uint8_t*, size_t) {
  return sdk_unavailable("the Argon2id password KDF (this archive needs it)");
}
int kolm_pqbox_encrypt_init(kolm_keyring_t*, const char*, uint8_t*, size_t*) {
  return pqbox_unavailable("--pq-box encryption");
}
int kolm_pqbox_decrypt_init(kolm_keyring_t*, const char*, const uint8_t*, size_t) {
  return pqbox_unavailable("--pq-box decryption (this archive needs it)");
}
