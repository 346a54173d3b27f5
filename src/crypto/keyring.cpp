// Password key derivation into the archive keyring.
#include <cstring>

#include "kolm/aes.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"

// Stretches a zero-terminated password and a salt with PBKDF2-HMAC-SHA256 into the keyring's
// encryption and MAC keys, and records the salt, nonce and iteration count beside them.
void kolm_derive_keys(kolm_keyring_t* kr, const char* pw, const uint8_t salt[32],
                      const uint8_t nonce[16], uint32_t iterations) {
  kr->canary_head = KOLM_KEYRING_CANARY;
  kr->canary_tail = KOLM_KEYRING_CANARY;
  std::memcpy(kr->salt, salt, sizeof kr->salt);
  std::memcpy(kr->base_nonce, nonce, sizeof kr->base_nonce);
  kr->iterations = iterations;
  kr->active = 1;

  // 64 bytes are two 32-byte PBKDF2 output blocks: block 1 becomes enc_key and block 2 mac_key, so
  // swapping the halves would give different keys for the same password.
  uint8_t derived[64];
  kolm_pbkdf2_sha256(pw, std::strlen(pw), salt, 32, iterations, derived, sizeof derived);
  std::memcpy(kr->enc_key, derived, 32);
  std::memcpy(kr->mac_key, derived + 32, 32);
  kolm_secure_wipe(derived, sizeof derived);

  // A refused lock does not undo the derivation; both keys are already in place.
  kolm_mlock_keys(kr->enc_key, sizeof kr->enc_key);
  kolm_mlock_keys(kr->mac_key, sizeof kr->mac_key);
}
