// Pins the exact output of the KOLM-LZ and KOLM-LZH encoders on larger
// inputs than the byte-for-byte fixtures: size and a 64-bit FNV-1a digest of
// every stream, recorded once and committed. The encoders' output is fixed by
// their rules, so any speed work that changes a single byte fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "codecs/test_data.h"
#include "kolm/lz.h"
#include "kolm/lzh.h"

namespace {

using testdata::bytes;

uint64_t fnv1a64(const bytes& b) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t c : b) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// Structured binary: fixed-size records with counters, small integers, a few
// pointer-like fields and runs of zero padding, interleaved with short random
// stretches and copies of earlier stretches from up to 80000 bytes back
// (matches at many distances and lengths, some beyond the window, and misses).
bytes pseudo_binary(size_t n, uint64_t seed) {
  bytes r = testdata::random_bytes(n, seed), out;
  out.reserve(n + 64);
  size_t k = 0;
  uint32_t counter = 0x1000;
  while (out.size() < n) {
    uint8_t kind = r[k++ % n] % 8;
    if (kind < 5) {  // a 24-byte record
      uint8_t rec[24] = {};
      counter += 1 + r[k++ % n] % 3;
      for (int i = 0; i < 4; i++) rec[i] = static_cast<uint8_t>(counter >> (8 * i));
      rec[4] = r[k++ % n] & 7;
      rec[8] = static_cast<uint8_t>(0x40 + (r[k++ % n] & 3));
      rec[9] = 0x7F;
      rec[16] = r[k++ % n];
      out.insert(out.end(), rec, rec + 24);
    } else if (kind == 5) {  // random stretch
      size_t len = 1 + r[k++ % n] % 24;
      for (size_t i = 0; i < len; i++) out.push_back(r[k++ % n]);
    } else if (kind == 6 && out.size() > 1000) {  // an earlier stretch again
      size_t back = 1 + (r[k % n] * 256u + r[(k + 1) % n]) * 80000 / 65536 % out.size();
      size_t len = 8 + r[(k + 2) % n] * 2u % 400;
      k += 3;
      size_t from = out.size() - back;
      for (size_t i = 0; i < len; i++) out.push_back(out[from + i]);
    } else {  // zero padding
      out.insert(out.end(), 1 + r[k++ % n] % 64, 0);
    }
  }
  out.resize(n);
  return out;
}

// Runs of every length from 1 to a few hundred, of a few byte values, with
// short periodic patterns between them.
bytes run_heavy(size_t n, uint64_t seed) {
  bytes r = testdata::random_bytes(n, seed), out;
  size_t k = 0;
  while (out.size() < n) {
    size_t len = 1 + (r[k % n] * 7u + r[(k + 1) % n]) % 400;
    out.insert(out.end(), len, static_cast<uint8_t>(r[(k + 2) % n] % 4 * 0x55));
    size_t period = 1 + r[(k + 3) % n] % 7, reps = r[(k + 4) % n] % 40;
    for (size_t i = 0; i < period * reps; i++) out.push_back(static_cast<uint8_t>(i % period));
    k += 5;
  }
  out.resize(n);
  return out;
}

struct pin {
  const char* input;
  const char* codec;  // "lz" or "lzh"
  int level;
  size_t size;
  uint64_t digest;
};

// Recorded from the encoders as they stood before any speed work.
constexpr pin PINS[] = {
    {"text 1 MiB", "lz", 1, 385806, 0xBF6C04A8870E17F5ull},
    {"text 1 MiB", "lz", 5, 264100, 0x0901C528915FCF25ull},
    {"text 1 MiB", "lz", 9, 247908, 0x26E89784E28EA844ull},
    {"text 1 MiB", "lzh", 1, 226594, 0x5A66A5A53E44E208ull},
    {"text 1 MiB", "lzh", 7, 187184, 0x47554FBBEA6C779Full},
    {"binary 1 MiB", "lz", 1, 183863, 0x524FAB95F67B3461ull},
    {"binary 1 MiB", "lz", 5, 171201, 0x50AE94D2FBC14B86ull},
    {"binary 1 MiB", "lz", 9, 167447, 0x8B2C05A28416159Full},
    {"binary 1 MiB", "lzh", 1, 136972, 0x473A92CBCD90DE02ull},
    {"binary 1 MiB", "lzh", 7, 135732, 0x3CEBFBA3AA97130Aull},
    {"runs 512 KiB", "lz", 1, 23982, 0x8AE5C8A7E96C4422ull},
    {"runs 512 KiB", "lz", 5, 15816, 0x616A795AFCABC142ull},
    {"runs 512 KiB", "lz", 9, 13138, 0xA10CDB3FC89C2601ull},
    {"runs 512 KiB", "lzh", 1, 12809, 0xA554687B0DA82623ull},
    {"runs 512 KiB", "lzh", 7, 8547, 0xF49F6D89BC27F308ull},
    {"small text 1000", "lz", 1, 506, 0x5D48E9431C632097ull},
    {"small text 1000", "lz", 5, 492, 0x4D66D5D013A02324ull},
    {"small text 1000", "lz", 9, 492, 0x4D66D5D013A02324ull},
    {"small text 1000", "lzh", 1, 354, 0x70B129427BBEE39Dull},
    {"small text 1000", "lzh", 7, 351, 0xC7592FDCAF0FBBF3ull},
};

TEST(EncoderPin, OutputsAreUnchanged) {
  const std::vector<testdata::named_input> inputs = {
      {"text 1 MiB", testdata::text(1 << 20, 21)},
      {"binary 1 MiB", pseudo_binary(1 << 20, 22)},
      {"runs 512 KiB", run_heavy(512 << 10, 23)},
      {"small text 1000", testdata::text(1000, 24)},
  };
  // KOLM_PIN_PRINT=1 prints the table (for a deliberate format change).
  bool print = std::getenv("KOLM_PIN_PRINT") != nullptr;
  size_t checked = 0;
  for (const auto& [name, data] : inputs) {
    for (const auto& [codec, levels] : std::vector<std::pair<std::string, std::vector<int>>>{
             {"lz", {1, 5, 9}}, {"lzh", {1, 7}}}) {
      for (int level : levels) {
        bytes out;
        if (codec == "lz") {
          out.resize(kolm_lz_bound(data.size()));
          out.resize(kolm_lz_compress(data.data(), data.size(), out.data(), out.size(), level));
        } else {
          out.resize(kolm_lzh_bound(data.size()));
          out.resize(kolm_lzh_compress(data.data(), data.size(), out.data(), out.size(), level));
        }
        ASSERT_FALSE(out.empty()) << name << " " << codec << " " << level;
        uint64_t d = fnv1a64(out);
        if (print) {
          std::printf("    {\"%s\", \"%s\", %d, %zu, 0x%016llXull},\n", name.c_str(), codec.c_str(),
                      level, out.size(), static_cast<unsigned long long>(d));
        }
        for (const pin& p : PINS) {
          if (name != p.input || codec != p.codec || level != p.level) continue;
          EXPECT_EQ(out.size(), p.size) << name << " " << codec << " " << level;
          EXPECT_EQ(d, p.digest) << name << " " << codec << " " << level;
          checked++;
        }
      }
    }
  }
  EXPECT_EQ(checked, inputs.size() * 5) << "every stream has its pin";
}

}  // namespace
