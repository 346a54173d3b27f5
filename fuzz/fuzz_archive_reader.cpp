// Feeds a byte string to the archive reader as a whole archive file: open
// (header, footer, trailer, encryption header, comment, index), list and
// test, with no key, the password or a key file of either key-file mode. No
// input may crash, hang, leak or read outside a buffer. PBKDF2 counts above
// 16 in the encryption header are brought down (see fuzz_crypto_harness.h),
// so encrypted inputs are opened at the speed of plain ones.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format/option_bits.h"
#include "fuzz_crypto_harness.h"
#include "kolm/archive.h"
#include "kolm/encheader.h"
#include "kolm/options.h"
#include "kolm/platform.h"
#include "kolm/reader.h"

namespace {

// Options of one run: the legacy allowance and the key (see below).
void run_options(kolm_options_t* o, bool legacy_allowed, int key) {
  kolm_default_options(o);
  if (legacy_allowed) kolm_internal_allow_legacy_no_ait(o);
  fuzz_crypto::key_options(o, key);
}

void run_once(const uint8_t* data, size_t size, bool legacy_allowed, int key) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return;
  kolm_options_t o;
  run_options(&o, legacy_allowed, key);
  kolm_list_archive_stream(f, "fuzz.kolm", &o);
  kolm_secure_wipe(&o.keyring, sizeof o.keyring);
  run_options(&o, legacy_allowed, key);
  kolm_test_archive_stream(f, &o);
  kolm_secure_wipe(&o.keyring, sizeof o.keyring);
  std::fclose(f);
}

// The encryption-header record of an encrypted input, its iteration count
// tamed (its checksum kept valid when it was).
void tame_enc_header(std::vector<uint8_t>& b) {
  if (b.size() < KOLM_HEADER_SIZE) return;
  kolm_archive_header_t h;
  deserialize_archive_header(b.data(), &h);
  if (!(h.global_flags & KOLM_FLAG_ENCRYPTED) || h.encryption_header_off >= b.size()) return;
  const size_t off = static_cast<size_t>(h.encryption_header_off);
  fuzz_crypto::tame_enc_record(b.data() + off, b.size() - off, false);
}

// Recomputes the trailer of a current-layout input so that the fuzzer
// reaches what lies behind the trailer check (comment, index, blocks);
// without this every mutation of the header or footer would stop there. The
// trailer of an encrypted input is keyed with what its encryption header
// yields under the run's key; when that fails the trailer stays as it is.
void repair_trailer(std::vector<uint8_t>& b, int key) {
  if (b.size() < 128) return;
  kolm_archive_header_t h;
  kolm_footer_t ft;
  deserialize_archive_header(b.data(), &h);
  deserialize_footer(b.data() + b.size() - 64, &ft);
  kolm_options_t o;
  run_options(&o, false, key);
  if (h.global_flags & KOLM_FLAG_ENCRYPTED) {
    FILE* r = fmemopen(b.data(), b.size(), "rb");
    if (r == nullptr) return;
    const kolm_error_t err = read_enc_header(r, &h, &o);
    std::fclose(r);
    if (err != KOLM_OK || !o.keyring.active) {
      kolm_secure_wipe(&o.keyring, sizeof o.keyring);
      return;
    }
  }
  // One byte more than the trailer: a stream open for writing ends the
  // buffer with a NUL when it closes, which must not land on the trailer.
  uint8_t ait[KOLM_AIT_SIZE + 1];
  FILE* t = fmemopen(ait, sizeof ait, "wb");
  if (t != nullptr) {
    const int w = kolm_format_ait_write(t, &h, &ft, o.keyring.active ? &o.keyring : nullptr);
    std::fclose(t);
    if (w == 0) std::memcpy(b.data() + b.size() - KOLM_AIT_SIZE, ait, KOLM_AIT_SIZE);
  }
  kolm_secure_wipe(&o.keyring, sizeof o.keyring);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  // The first byte chooses whether the layout without trailer is allowed
  // (bit 0), whether the trailer is repaired (bit 1) and the key (bits 2-3:
  // none, the password, the hybrid or the full post-quantum key file); the
  // rest is the archive.
  const int key = (data[0] >> 2) & 3;
  const int keys[] = {3, 0, 1, 2};  // in fuzz_crypto::key_options' numbering
  std::vector<uint8_t> b(data + 1, data + size);
  tame_enc_header(b);
  if (data[0] & 2) repair_trailer(b, keys[key]);
  run_once(b.data(), b.size(), (data[0] & 1) != 0, keys[key]);
  return 0;
}
