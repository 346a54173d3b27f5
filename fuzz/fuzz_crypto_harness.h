// Support shared by the fuzz targets of encrypted archives: the fixture key
// files, the password they open with, and the bound on the PBKDF2 iteration
// count of an encryption-header payload, so that a run spends its time in the
// parsers rather than in key derivation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "kolm/options.h"
#include "kolm/record.h"

#ifndef KOLM_FUZZ_FIXTURES
#error "KOLM_FUZZ_FIXTURES must name tests/fixtures"
#endif

namespace fuzz_crypto {

// The password the seed archives were written with (one PBKDF2 iteration).
constexpr const char* kPassword = "fuzz-password";

// Private key files of the fixtures; the seeds of the key-file modes were
// sealed to their public halves.
inline const std::string& hybrid_key() {
  static const std::string p = std::string(KOLM_FUZZ_FIXTURES) + "/crypto/keyfile/hybrid_priv.key";
  return p;
}
inline const std::string& pq_key() {
  static const std::string p = std::string(KOLM_FUZZ_FIXTURES) + "/crypto/keyfile/pq_priv.key";
  return p;
}

// Iteration counts the reader accepts are brought down to 1-16; counts it
// refuses (0, above 100000000) stay as they are so the refusal is reached.
// The payload layouts are those of the encryption header: type 1 keeps the
// count at byte 49, the legacy layout (first byte 0 or 7-255) at byte 48.
inline void tame_iterations(uint8_t* p, size_t len) {
  size_t at;
  if (len >= 53 && p[0] == 1) {
    at = 49;
  } else if (len >= 52 && (p[0] == 0 || p[0] >= 7)) {
    at = 48;
  } else {
    return;
  }
  const uint32_t it = kolm_le32_get(p + at);
  if (it > 16 && it <= 100000000) kolm_le32_put(p + at, 1 + it % 16);
}

// Where the record header at b[0..len) ends, its payload size and the offset
// of its checksum; false when the bytes do not hold a whole record.
struct record_span_t {
  size_t checksum_at, payload_at;
  uint64_t payload_len;
};
inline bool record_span(const uint8_t* b, size_t len, record_span_t* s) {
  if (len < 7) return false;
  size_t n = 7;
  uint64_t usize = 0, csize = 0;
  int k = kolm_decode_varint(b + n, len - n, &usize);
  if (k < 0) return false;
  n += static_cast<size_t>(k);
  k = kolm_decode_varint(b + n, len - n, &csize);
  if (k < 0) return false;
  n += static_cast<size_t>(k);
  if (len - n < 8 || csize > len - n - 8) return false;
  s->checksum_at = n;
  s->payload_at = n + 8;
  s->payload_len = csize;
  return true;
}

// Tames the iteration count of the encryption-header record at b[0..len)
// (when it is one) and, when `repair` is set or its checksum matched before,
// rewrites the checksum so that the record still passes it.
inline void tame_enc_record(uint8_t* b, size_t len, bool repair) {
  record_span_t s;
  if (!record_span(b, len, &s) || b[2] != KOLM_BLOCK_ENC_HEADER) return;
  uint8_t* p = b + s.payload_at;
  const size_t plen = static_cast<size_t>(s.payload_len);
  const bool matched = kolm_le64_get(b + s.checksum_at) == kolm_xxh64(p, plen, 0);
  tame_iterations(p, plen);
  if (repair || matched) kolm_le64_put(b + s.checksum_at, kolm_xxh64(p, plen, 0));
}

// Options that open with the password (key == 0), the hybrid key file
// (key == 1), the full post-quantum key file (key == 2), or nothing.
inline void key_options(kolm_options_t* o, int key) {
  switch (key) {
    case 0:
      std::snprintf(o->password, sizeof o->password, "%s", kPassword);
      break;
    case 1:
      o->pq_mode = 1;
      std::snprintf(o->keyfile, sizeof o->keyfile, "%s", hybrid_key().c_str());
      break;
    case 2:
      o->pqonly_mode = 1;
      std::snprintf(o->keyfile, sizeof o->keyfile, "%s", pq_key().c_str());
      break;
    default:
      break;
  }
}

}  // namespace fuzz_crypto
