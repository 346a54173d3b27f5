// Frames with entropy-coded blocks: known frames from an independent
// reference of the block compressor (parse, optimal parse and form choice),
// round trips through every level and mode, the block-form rules, literal
// blocks of every tag the decoder reads, and damaged entropy payloads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lq_test_util.h"
#include "lumarq/lq_ans.h"
#include "lumarq/lq_format.h"
#include "lumarq/lq_huffman.h"
#include "lumarq/lumarq.h"
#include "lumarq/lumarq_api.h"

using namespace lumarq;

using lqtest::bytes;

namespace {

constexpr size_t MiB = 1024 * 1024;

lq_options_t opts(lq_mode_t mode) {
  lq_options_t o;
  lq_default_options(&o);
  o.mode = mode;
  o.checksum = 0;
  return o;
}

bytes compress(const bytes& in, const lq_options_t& o) {
  bytes out(lq_compress_bound(in.size()));
  const int64_t n = lq_compress(in.data(), in.size(), out.data(), out.size(), &o);
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// Decodes into a buffer of exactly the expected size; the result must be
// the input.
void expect_round_trip(const bytes& frame, const bytes& in, const std::string& what) {
  bytes out(in.size() + 1);
  const int64_t n = lq_decompress(frame.data(), frame.size(), out.data(), in.size());
  ASSERT_EQ(n, int64_t(in.size())) << what;
  out.resize(in.size());
  ASSERT_TRUE(out == in) << what;
}

// lit_fmt of every sequence block of a frame.
std::string sequence_literal_formats(const bytes& f) {
  std::string out;
  size_t p = 16;
  for (;;) {
    const uint32_t bh = lq_le32(f.data() + p);
    p += 4;
    if (lq_bh_type(bh) == LQ_BLOCK_RAW) {
      p += lq_bh_size(bh);
    } else {
      const size_t csz = lq_le24(f.data() + p);
      const uint8_t tag = f[p + 3];
      if (lq_bh_type(bh) == LQ_BLOCK_ENTROPY && (tag == 'S' || tag == 'T'))
        out += char('0' + f[p + 3 + 1 + 4]);
      p += 3 + csz;
    }
    if (lq_bh_last(bh)) return out;
  }
}

bytes make_input(const std::string& kind, size_t n, const std::string& seed) {
  if (kind == "hex") {
    bytes b;
    for (size_t i = 0; i + 1 < seed.size(); i += 2)
      b.push_back(uint8_t(std::stoi(seed.substr(i, 2), nullptr, 16)));
    return b;
  }
  const uint64_t s = std::stoull(seed);
  if (kind == "text") return lqtest::text_bytes(n, s);
  if (kind == "random") return lqtest::random_bytes(n, s);
  if (kind == "mixed") return lqtest::mixed_bytes(n, s);
  if (kind == "fill") return bytes(n, uint8_t(s));
  if (kind == "far") {
    const bytes t = lqtest::text_bytes(n / 2, s);
    return lqtest::concat(t, t);
  }
  ADD_FAILURE() << "unknown input kind " << kind;
  return {};
}

}  // namespace

// Every line of the fixture names an input, the options and the frame an
// independent implementation of the encoder rules wrote for it (its block
// forms, size and XXH64); a faithful encoder writes the same bytes.
TEST(LumarqKnownFrames, MatchIndependentReference) {
  std::ifstream f(std::string(KOLM_FIXTURES_DIR) + "/lumarq/frames_kat.txt");
  ASSERT_TRUE(f.good());
  std::string line;
  int cases = 0;
  std::string all_forms;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string name, kind, seed, forms, in_xxh, frame_xxh;
    size_t n = 0, frame_len = 0;
    int mode, wlog, v2, compat, no_rep, accel, depth;
    ss >> name >> kind >> n >> seed >> mode >> wlog >> v2 >> compat >> no_rep >> accel >> depth >>
        forms >> in_xxh >> frame_len >> frame_xxh;
    ASSERT_FALSE(ss.fail()) << line;
    const bytes in = make_input(kind, n, seed);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  (unsigned long long)lq_xxh64(in.data(), in.size(), 0));
    ASSERT_EQ(in_xxh, hex) << name << ": input generator differs";
    lq_options_t o = opts(lq_mode_t(mode));
    o.window_log = uint8_t(wlog);
    o.format_v2 = v2;
    o.compat_v246_5_decoder = compat;
    o.no_rep = no_rep;
    o.accel = uint32_t(accel);
    o.depth_override = uint32_t(depth);
    const bytes frame = compress(in, o);
    EXPECT_EQ(lqtest::block_forms(frame), forms) << name;
    EXPECT_EQ(frame.size(), frame_len) << name;
    std::snprintf(hex, sizeof hex, "%016llx",
                  (unsigned long long)lq_xxh64(frame.data(), frame.size(), 0));
    EXPECT_EQ(frame_xxh, hex) << name;
    expect_round_trip(frame, in, name);
    all_forms += forms;
    ++cases;
  }
  EXPECT_GE(cases, 20);
  // The fixture reaches every form the block writer produces.
  for (char form : std::string("RCSTIA"))
    EXPECT_NE(all_forms.find(form), std::string::npos) << form;
}

TEST(LumarqEntropyFrames, RoundTripEveryLevelAndMode) {
  struct Input {
    const char* name;
    bytes data;
  };
  const std::vector<Input> inputs = {
      {"empty", {}},
      {"one byte", {7}},
      {"four bytes", {1, 2, 1, 2}},
      {"small text", lqtest::text_bytes(300, 1)},
      {"text", lqtest::text_bytes(200 * 1024, 2)},
      {"records", lqtest::records_bytes(150 * 1024, 3)},
      {"random", lqtest::random_bytes(90 * 1024, 4)},
      {"mixed 1 MiB", lqtest::mixed_bytes(MiB, 5)},
  };
  for (const Input& in : inputs) {
    for (int level = 1; level <= 9; ++level) {
      if (in.data.size() >= MiB && level % 4 != 1) continue;  // 1, 5, 9
      bytes f(lqz_compress_bound(in.data.size()));
      const int64_t n = lqz_compress(in.data.data(), in.data.size(), f.data(), f.size(), level);
      ASSERT_GT(n, 0) << in.name << " level " << level;
      f.resize(size_t(n));
      expect_round_trip(f, in.data, std::string(in.name) + " level " + std::to_string(level));
    }
    // Option mixes that change the block forms.
    struct Mix {
      const char* name;
      lq_mode_t mode;
      int v2, compat, no_rep, wlog, checksum;
    };
    const Mix mixes[] = {
        {"balanced v2", LQ_MODE_BALANCED, 1, 0, 0, 0, 1},
        {"ultra v2", LQ_MODE_ULTRA_FAST, 1, 0, 0, 0, 0},
        {"extreme compat", LQ_MODE_EXTREME, 0, 1, 0, 0, 1},
        {"balanced no rep, wlog 17", LQ_MODE_BALANCED, 0, 0, 1, 17, 0},
        {"extreme wlog 17", LQ_MODE_EXTREME, 0, 0, 0, 17, 0},
    };
    if (in.data.size() >= MiB) continue;
    for (const Mix& mx : mixes) {
      lq_options_t o = opts(mx.mode);
      o.format_v2 = mx.v2;
      o.compat_v246_5_decoder = mx.compat;
      o.no_rep = mx.no_rep;
      o.window_log = uint8_t(mx.wlog);
      o.checksum = mx.checksum;
      expect_round_trip(compress(in.data, o), in.data, std::string(in.name) + ", " + mx.name);
    }
  }
}

TEST(LumarqEntropyFrames, MultiMiBInputs) {
  const bytes text = lqtest::text_bytes(2 * MiB + MiB / 2, 6);
  const bytes recs = lqtest::records_bytes(3 * MiB + 123, 7);
  for (const bytes* in : {&text, &recs}) {
    for (int level : {1, 5, 9}) {
      bytes f(lqz_compress_bound(in->size()));
      const int64_t n = lqz_compress(in->data(), in->size(), f.data(), f.size(), level);
      ASSERT_GT(n, 0) << level;
      f.resize(size_t(n));
      const std::string forms = lqtest::block_forms(f);
      EXPECT_EQ(forms.size(), (in->size() + MiB - 1) / MiB);
      if (level > 2) {
        EXPECT_NE(forms.find_first_of("ST"), std::string::npos) << forms;
      }
      expect_round_trip(f, *in, "level " + std::to_string(level));
    }
  }
}

// The forms each mode may write: ULTRA_FAST only RAW and COMPRESSED in the
// normal format; a v2 block only 'T' or RAW, in every mode; with the older
// decoder's option no four-stream Huffman literals.
TEST(LumarqEntropyFrames, BlockFormRules) {
  const bytes text = lqtest::text_bytes(300 * 1024, 8);
  const bytes recs = lqtest::records_bytes(200 * 1024, 9);
  for (const bytes* in : {&text, &recs}) {
    const std::string ultra = lqtest::block_forms(compress(*in, opts(LQ_MODE_ULTRA_FAST)));
    EXPECT_EQ(ultra.find_first_not_of("RC"), std::string::npos) << ultra;
    // The records are poorly compressible by the window trial's measure,
    // which moves them to the v2 format ('T').
    const std::string balanced = lqtest::block_forms(compress(*in, opts(LQ_MODE_BALANCED)));
    EXPECT_NE(balanced.find(in == &text ? 'S' : 'T'), std::string::npos) << balanced;
    for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED, LQ_MODE_EXTREME}) {
      lq_options_t o = opts(mode);
      o.format_v2 = 1;
      const std::string v2 = lqtest::block_forms(compress(*in, o));
      EXPECT_EQ(v2.find_first_not_of("TR"), std::string::npos) << mode << " " << v2;
      EXPECT_NE(v2.find('T'), std::string::npos) << mode << " " << v2;
    }
  }
  // Text with thousands of literals per block picks four-stream Huffman
  // literals, which the older decoder cannot read.
  const bytes lits = lqtest::text_bytes(600 * 1024, 1);
  lq_options_t o = opts(LQ_MODE_BALANCED);
  EXPECT_NE(sequence_literal_formats(compress(lits, o)).find('4'), std::string::npos);
  o.compat_v246_5_decoder = 1;
  const bytes f = compress(lits, o);
  const std::string fmts = sequence_literal_formats(f);
  EXPECT_FALSE(fmts.empty());
  EXPECT_EQ(fmts.find('4'), std::string::npos) << fmts;
  expect_round_trip(f, lits, "compat");
  // Poorly compressible input switches to the v2 format only when the older
  // decoder need not read it.
  const bytes noise = lqtest::random_bytes(100 * 1024, 10);
  o.compat_v246_5_decoder = 0;
  EXPECT_EQ(lqtest::block_forms(compress(noise, o)).find_first_not_of("TR"), std::string::npos);
}

// Literal blocks of the two tags the encoder never writes ('H' one-stream
// Huffman, 'C' order-1 context ANS) decode through the frame reader like 'A'
// and 'I': 60000 literals, then a match back to the start, then the end.
TEST(LumarqEntropyFrames, EveryLiteralBlockTagDecodes) {
  const bytes lits = lqtest::text_bytes(60000, 11);
  bytes in = lits;
  in.insert(in.end(), lits.begin(), lits.begin() + 1000);
  // Stripped tokens: 15 + extension literals, offset 60000, match of 1000
  // (4 + 15 + extension), then an empty literal-only token.
  bytes stripped = {0xFF};
  for (size_t v = lits.size() - 15;; v -= 255) {
    stripped.push_back(uint8_t(v < 255 ? v : 255));
    if (v < 255) break;
  }
  stripped.push_back(uint8_t(60000 & 255));
  stripped.push_back(uint8_t(60000 >> 8));
  for (size_t v = 1000 - 19;; v -= 255) {
    stripped.push_back(uint8_t(v < 255 ? v : 255));
    if (v < 255) break;
  }
  stripped.push_back(0x00);
  using enc_fn = lq_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t*);
  struct Tag {
    uint8_t tag;
    enc_fn enc;
  };
  const Tag tags[] = {
      {'A', lqa_encode}, {'I', lqa_encode4}, {'H', lqh_encode}, {'C', lqa_encode_ctx}};
  const size_t nlit = lits.size();
  for (const Tag& t : tags) {
    bytes enc(nlit + 4096);
    size_t elen = 0;
    ASSERT_EQ(t.enc(lits.data(), nlit, enc.data(), enc.size(), &elen), LQ_OK) << t.tag;
    ASSERT_LE(elen, 65535u);
    bytes f = {0x00, 0x01, 0x4C, 0x51, 1, 0, 1, 16, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint32_t bh = lq_bh_pack(LQ_BLOCK_ENTROPY, 1, uint32_t(in.size()));
    const size_t csz = 1 + 4 + elen + stripped.size();
    for (int k = 0; k < 4; ++k) f.push_back(uint8_t(bh >> (8 * k)));
    for (int k = 0; k < 3; ++k) f.push_back(uint8_t(csz >> (8 * k)));
    f.push_back(t.tag);
    f.push_back(uint8_t(nlit));
    f.push_back(uint8_t(nlit >> 8));
    f.push_back(uint8_t(elen));
    f.push_back(uint8_t(elen >> 8));
    f.insert(f.end(), enc.begin(), enc.begin() + long(elen));
    f.insert(f.end(), stripped.begin(), stripped.end());
    expect_round_trip(f, in, std::string(1, char(t.tag)));
    // One literal fewer than the tokens use: refused.
    f[16 + 8] = uint8_t(nlit - 1);
    f[16 + 9] = uint8_t((nlit - 1) >> 8);
    bytes out(in.size());
    EXPECT_EQ(lq_decompress(f.data(), f.size(), out.data(), out.size()), LQ_ERR_CORRUPT) << t.tag;
  }
}

// Damaged frames of every entropy form: each single-bit flip and each
// truncation is refused or decodes to the block's size, never reading or
// writing outside the buffers (the sanitizer build checks that).
TEST(LumarqEntropyFrames, DamagedPayloadsAreContained) {
  std::vector<bytes> frames;
  {
    const bytes t = lqtest::text_bytes(1500, 12);
    lq_options_t o = opts(LQ_MODE_BALANCED);
    frames.push_back(compress(t, o));  // S
    o.format_v2 = 1;
    frames.push_back(compress(t, o));  // T
    o = opts(LQ_MODE_EXTREME);
    frames.push_back(compress(lqtest::text_bytes(2000, 13), o));
  }
  std::ifstream kat(std::string(KOLM_FIXTURES_DIR) + "/lumarq/frames_kat.txt");
  std::string line;
  while (std::getline(kat, line)) {
    std::istringstream ss(line);
    std::string name, kind;
    size_t n;
    std::string seed;
    ss >> name >> kind >> n >> seed;
    if (kind == "hex")
      frames.push_back(compress(make_input(kind, 0, seed), opts(LQ_MODE_BALANCED)));
  }
  std::string forms;
  for (const bytes& f : frames) forms += lqtest::block_forms(f);
  EXPECT_EQ(forms, "STSIA");
  for (const bytes& f : frames) {
    const size_t size = lq_bh_size(lq_le32(f.data() + 16));
    bytes out(size);
    for (size_t i = 16 + 7; i < f.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        bytes g = f;
        g[i] ^= uint8_t(1 << bit);
        const int64_t r = lqz_decompress(g.data(), g.size(), out.data(), out.size());
        ASSERT_TRUE(r < 0 || r == int64_t(size)) << i << " " << bit;
      }
    }
    for (size_t len = 0; len < f.size(); ++len) {
      bytes g(f.begin(), f.begin() + long(len));
      ASSERT_LT(lqz_decompress(g.data(), g.size(), out.data(), out.size()), 0) << len;
    }
  }
}
