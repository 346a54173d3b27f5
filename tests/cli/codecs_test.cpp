// Every codec through the command line: the summary names the codec used,
// the archive tests and extracts identically, and the index is stored with
// KOLM-LZH when that makes it smaller.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kolm/archive.h"
#include "kolm/platform.h"
#include "kolm/record.h"
#include "kolm/stream.h"
#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Text, binary noise, zero runs and small files, spread over a few blocks.
void make_mixed_tree(const ScratchDir& d) {
  make_dirs(d / "mix/src");
  std::string text;
  // Function names repeat every 97 lines while the multiplier keeps growing, so the text is
  // repetitive without being one repeated line. The loop ends with the first line that reaches
  // 300000 bytes.
  for (int i = 0; text.size() < 300000; i++)
    text += "static int f" + std::to_string(i % 97) + "(int x) { return x * " + std::to_string(i) +
            "; }\n";
  write_file(d / "mix/src/code.c", text);
  std::string noise(200000, 0);
  // The fixed seed gives the same noise bytes on every run, so a failure can be reproduced.
  std::mt19937 rng(3);
  for (auto& c : noise) c = static_cast<char>(rng());
  write_file(d / "mix/noise.bin", noise);
  std::string sparse(150000, '\0');
  // Writes one byte at the start of each 4096-byte stretch: offset 8192 gets 2, and the last,
  // offset 147456, gets 36. Offset 0 gets 0 and stays part of the zero run.
  for (size_t i = 0; i < sparse.size(); i += 4096) sparse[i] = static_cast<char>(i / 4096);
  write_file(d / "mix/sparse.img", sparse);
  for (int i = 0; i < 40; i++)
    write_file(d / ("mix/src/small" + std::to_string(i)), "tiny " + std::to_string(i));
}

// Codec id of the archive's index block, found through the index offset in the footer. A failed
// open, footer search, seek or block read gives 0xFFFF.
uint16_t index_codec(const std::string& archive) {
  FILE* f = std::fopen(archive.c_str(), "rb");
  if (f == nullptr) return 0xFFFF;
  kolm_fseek64(f, 0, SEEK_END);
  const int64_t size = kolm_ftell64(f);
  kolm_footer_t ft;
  uint8_t ait[32];
  int has_ait = 0;
  uint16_t codec = 0xFFFF;
  if (kolm_locate_footer(f, size, &ft, ait, &has_ait) == KOLM_OK &&
      kolm_fseek64(f, static_cast<int64_t>(ft.index_offset), SEEK_SET) == 0) {
    kolm_block_t b;
    if (read_block(f, &b) == KOLM_OK) codec = b.codec_id;
    std::free(b.payload);
  }
  std::fclose(f);
  return codec;
}

}  // namespace

TEST(CodecsCli, EveryCodecRoundTrips) {
  ScratchDir d;
  make_mixed_tree(d);
  CwdGuard cwd(d.path());
  // The default codec depends on the CPU, so the test runs the detection in its own process to
  // know which name the first case must expect.
  kolm_detect_cpu(&kolm_cpu);
  const std::string auto_name = kolm_cpu.has_avx2 ? "Lumarq" : "KOLM-LZHP";
  struct Case {
    std::vector<std::string> opts;
    std::string codec_line;
  } cases[] = {
      {{}, "  Codec:        " + auto_name + " (level 7)\n"},
      {{"-f", "-l", "1"}, "  Codec:        KOLM-LZ (level 1)\n"},
      {{"--lzhp", "-l", "9"}, "  Codec:        KOLM-LZHP (level 9)\n"},
      {{"--lq", "-l", "1"}, "  Codec:        Lumarq (level 1)\n"},
      {{"--lumarq", "-l", "9", "-b", "65536"}, "  Codec:        Lumarq (level 9)\n"},
      {{"-s"}, "  Codec:        Store (level 7)\n"},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string arc = "a" + std::to_string(n) + ".kolm";
    // The increment comes after both names have used n, so the first case pairs a0.kolm with out0
    // and no case touches another's files.
    const std::string out = "out" + std::to_string(n++);
    std::vector<std::string> args{"compress"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(arc);
    args.push_back("mix");
    RunResult r = run_kolm(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, c.codec_line)) << r.err;
    RunResult t = run_kolm({"test", arc});
    EXPECT_EQ(t.status, 0) << t.err;
    // The count takes in directories: code.c, noise.bin, sparse.img and 40 small files make 43,
    // and mix and mix/src bring it to 45. A change to the tree must change this line too.
    EXPECT_TRUE(contains(t.out, "  Test: 45 passed, 0 failed (45 files)\n")) << t.out;
    RunResult x = run_kolm({"extract", "-o", out, arc});
    ASSERT_EQ(x.status, 0) << x.err;
    // Extraction recreates the stored mix/ prefix below the output directory, hence out + "/mix".
    // diff exits with 0 only when both trees match.
    RunResult diff = run_program({"/usr/bin/diff", "-r", d / "mix", d / (out + "/mix")});
    EXPECT_EQ(diff.status, 0) << diff.out;
    // 45 paths (43 files, 2 directories) compress well: the index is stored with KOLM-LZH.
    EXPECT_EQ(index_codec(arc), KOLM_CODEC_LZH) << arc;
  }
}

TEST(CodecsCli, TinyIndexStaysStored) {
  ScratchDir d;
  write_file(d / "x", "x");
  CwdGuard cwd(d.path());
  RunResult r = run_kolm({"compress", "one.kolm", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With a single one-letter path, the index has too little repetition for KOLM-LZH to make it
  // smaller.
  EXPECT_EQ(index_codec("one.kolm"), KOLM_CODEC_STORE);
}
