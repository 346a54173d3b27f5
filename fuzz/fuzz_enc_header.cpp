// Feeds a byte string to the encryption-header reader as the record after a
// valid 64-byte header of an encrypted archive, with a password, a key file of
// either key-file mode, or nothing given. No input may crash, leak or read
// outside a buffer, and a header that is accepted leaves an active keyring.
// PBKDF2 counts above 16 are brought down (see fuzz_crypto_harness.h), so a
// run does not spend its time deriving keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_crypto_harness.h"
#include "kolm/archive.h"
#include "kolm/encheader.h"
#include "kolm/options.h"
#include "kolm/platform.h"

namespace {

// The first input byte:
constexpr uint8_t kKeyMask = 0x03;      // 0 password, 1 hybrid, 2 full PQ, 3 nothing
constexpr uint8_t kRaw = 0x04;          // the rest is the record itself, framing included
constexpr uint8_t kRepair = 0x08;       // raw: the record's checksum is recomputed
constexpr uint8_t kOffsetAtEnd = 0x10;  // the header points at the end of the file...
constexpr uint8_t kOffsetPast = 0x20;   // ...or one byte past it

std::vector<uint8_t> build_archive(uint8_t ctl, const uint8_t* rest, size_t n) {
  std::vector<uint8_t> b(KOLM_HEADER_SIZE);
  if (ctl & kRaw) {
    b.insert(b.end(), rest, rest + n);
    fuzz_crypto::tame_enc_record(b.data() + KOLM_HEADER_SIZE, n, (ctl & kRepair) != 0);
  } else {
    std::vector<uint8_t> payload(rest, rest + n);
    fuzz_crypto::tame_iterations(payload.data(), payload.size());
    kolm_block_t rec{KOLM_BLOCK_ENC_HEADER, 0, 0, n, n, kolm_xxh64(payload.data(), n, 0),
                     payload.data()};
    uint8_t head[KOLM_RECORD_HEADER_MAX];
    const size_t hl = kolm_encode_record_header(&rec, head);
    b.insert(b.end(), head, head + hl);
    b.insert(b.end(), payload.begin(), payload.end());
  }
  kolm_archive_header_t h{};
  for (size_t i = 0; i < sizeof h.magic; i++) h.magic[i] = KOLM_MAGIC[i];
  h.version_major = KOLM_VERSION_MAJOR;
  h.version_minor = KOLM_VERSION_MINOR;
  h.global_flags = KOLM_FLAGS_ENCRYPTED;
  h.encryption_header_off = KOLM_HEADER_SIZE;
  if (ctl & (kOffsetAtEnd | kOffsetPast))
    h.encryption_header_off = b.size() + ((ctl & kOffsetPast) ? 1 : 0);
  kolm_serialize_archive_header(&h, b.data());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t ctl = data[0];
  std::vector<uint8_t> b = build_archive(ctl, data + 1, size - 1);
  FILE* f = fmemopen(b.data(), b.size(), "rb");
  if (f == nullptr) return 0;
  kolm_archive_header_t h;
  deserialize_archive_header(b.data(), &h);
  kolm_options_t o;
  kolm_default_options(&o);
  fuzz_crypto::key_options(&o, ctl & kKeyMask);
  const kolm_error_t err = read_enc_header(f, &h, &o);
  std::fclose(f);
  // An accepted header has set up the keys every later record is opened with.
  if (err == KOLM_OK && o.keyring.active != 1) std::abort();
  kolm_secure_wipe(&o.keyring, sizeof o.keyring);
  return 0;
}
