// The key material of one archive. Filled by the encryption-header code and
// read by every sealing and opening call of the run.
#pragma once

#include <cstdint>

// Guard word written at both ends of the key material whenever a keyring is
// initialised; nothing compares it.
constexpr uint64_t KOLM_KEYRING_CANARY = 0x4B4F4C4D4B455953ULL;  // "KOLMKEYS"

struct kolm_keyring_t {
  uint64_t canary_head;
  uint8_t enc_key[32];
  uint8_t mac_key[32];
  uint8_t salt[32];
  uint8_t base_nonce[16];
  uint32_t iterations;
  int active;
  uint64_t canary_tail;
  int use_preface_aad;
};
