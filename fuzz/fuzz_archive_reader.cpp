// Feeds a byte string to the archive reader as a whole archive file: open
// (header, footer, trailer, comment, index), list and test. No input may
// crash, hang, leak or read outside a buffer.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kolm/archive.h"

#include "format/option_bits.h"
#include "kolm/options.h"
#include "kolm/reader.h"

namespace {

void run_once(const uint8_t* data, size_t size, bool legacy_allowed) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return;
  kolm_options_t o;
  kolm_default_options(&o);
  if (legacy_allowed) kolm_internal_allow_legacy_no_ait(&o);
  kolm_list_archive_stream(f, "fuzz.kolm", &o);
  kolm_default_options(&o);
  if (legacy_allowed) kolm_internal_allow_legacy_no_ait(&o);
  kolm_test_archive_stream(f, &o);
  std::fclose(f);
}

// Recomputes the unkeyed trailer of a current-layout input so that the
// fuzzer reaches what lies behind the trailer check (comment, index, blocks);
// without this every mutation of the header or footer would stop there.
void repair_trailer(std::vector<uint8_t>& b) {
  if (b.size() < 128) return;
  kolm_archive_header_t h;
  kolm_footer_t ft;
  deserialize_archive_header(b.data(), &h);
  deserialize_footer(b.data() + b.size() - 64, &ft);
  FILE* t = fmemopen(b.data() + b.size() - 32, 32, "wb");
  if (t == nullptr) return;
  kolm_format_ait_write(t, &h, &ft, nullptr);
  std::fclose(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  // The first byte chooses whether the layout without trailer is allowed
  // (bit 0) and whether the trailer is repaired (bit 1); the rest is the
  // archive.
  std::vector<uint8_t> b(data + 1, data + size);
  if (data[0] & 2) repair_trailer(b);
  run_once(b.data(), b.size(), (data[0] & 1) != 0);
  return 0;
}
