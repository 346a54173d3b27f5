// The key material of one archive. Filled by the encryption-header code (from
// a password or a key file) and read by every sealing and opening call of the
// run; it stays unchanged for the whole operation, so worker threads may read
// it concurrently.
#pragma once

#include <cstdint>

// Guard word written at both ends of the key material whenever a keyring is
// initialised; nothing compares it.
constexpr uint64_t KOLM_KEYRING_CANARY = 0x4B4F4C4D4B455953ULL;  // "KOLMKEYS"

struct kolm_keyring_t {
  uint64_t canary_head;
  uint8_t enc_key[32];     // AES-256 key
  uint8_t mac_key[32];     // HMAC-SHA256 key
  uint8_t salt[32];        // password salt (password mode)
  uint8_t base_nonce[16];  // archive nonce of the encryption header; packages draw their own
  uint32_t iterations;     // PBKDF2 iteration count (password mode), 0 for key files
  int active;              // 1 when payloads are sealed and opened
  uint64_t canary_tail;
  int use_preface_aad;  // 1: sealed payloads are bound to their 29-byte record preface
};
