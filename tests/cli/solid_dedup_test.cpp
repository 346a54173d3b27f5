// --solid and --dedup through the command line: threads without notes,
// the summaries, what list and info show, and round trips of a tree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Small source-like files, one of them twice under another name, and a
// noise file of three 256 KiB blocks copied into a second directory.
void make_tree(const ScratchDir& d) {
  make_dirs(d / "tree/src");
  make_dirs(d / "tree/copy");
  for (int i = 0; i < 30; ++i) {
    std::string text;
    for (int k = 0; k < 40; ++k) {
      text += "int f" + std::to_string(i) + "_" + std::to_string(k) + "(void) { return " +
              std::to_string(i * k) + "; }\n";
    }
    write_file(d / ("tree/src/f" + std::to_string(i) + ".c"), text);
  }
  write_file(d / "tree/src/empty", "");
  std::string noise(3 * 262144, 0);
  std::mt19937 rng(11);
  for (auto& c : noise) c = static_cast<char>(rng());
  write_file(d / "tree/src/noise.bin", noise);
  write_file(d / "tree/copy/noise.bin", noise);
}

void expect_same_tree(const std::string& a, const std::string& b) {
  RunResult r = run_program({"/usr/bin/diff", "-r", a, b});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

// A solid archive on eight threads: no note about threads, the thread line,
// and no engine flag (it marks per-file archives only).
TEST(SolidCli, RoundTripOnEightThreads) {
  ScratchDir d;
  make_tree(d);
  CwdGuard cwd(d.path());
  RunResult c = run_kolm({"compress", "--solid", "-t", "8", "s.kolm", "tree"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_FALSE(contains(c.err, "Note:"));
  // 33 files and 3 directories.
  EXPECT_TRUE(contains(c.err, "  Collected 36 file(s) for compression (SOLID MODE)\n"));
  EXPECT_TRUE(contains(c.err, "  Threads: 8\n"));
  EXPECT_TRUE(contains(c.err, "  tree/src/f0.c ("));  // the measuring pass lists every file
  EXPECT_TRUE(contains(c.err, "  Files:        36 (SOLID)\n"));
  EXPECT_TRUE(contains(c.err, "SOLID)\n  Speed:"));

  RunResult i = run_kolm({"info", "s.kolm"});
  EXPECT_TRUE(contains(i.out, "  Solid:         YES\n"));
  EXPECT_TRUE(contains(i.out, "  Flags:         0x0002\n"));
  RunResult l = run_kolm({"list", "s.kolm"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(contains(l.out, " 36 file(s)\n"));
  RunResult t = run_kolm({"test", "s.kolm"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(contains(t.out, "  Test: 36 passed, 0 failed (36 files)\n"));
  RunResult x = run_kolm({"extract", "-o", "out", "s.kolm"});
  ASSERT_EQ(x.status, 0) << x.err;
  expect_same_tree(d / "tree", d / "out/tree");

  // One thread asked for: no note. --dedup with --solid adds nothing.
  RunResult one = run_kolm({"compress", "-S", "-D", "-t", "1", "-y", "s.kolm", "tree"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_FALSE(contains(one.err, "Note:"));
  EXPECT_FALSE(contains(one.err, "  Dedup:"));
  i = run_kolm({"info", "s.kolm"});
  EXPECT_TRUE(contains(i.out, "  Flags:         0x0002\n"));
}

TEST(DedupCli, RepeatedBlocksAreStoredOnce) {
  ScratchDir d;
  make_tree(d);
  CwdGuard cwd(d.path());
  RunResult plain = run_kolm({"compress", "-t", "1", "p.kolm", "tree"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  RunResult c = run_kolm({"compress", "--dedup", "-t", "8", "d.kolm", "tree"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_FALSE(contains(c.err, "Note:"));
  // 30 source files and two noise files of three blocks; the copy repeats.
  EXPECT_TRUE(contains(c.err, "  Dedup:        3/36 blocks deduped (saved 768.0 KB, 8% dedup ratio)\n"))
      << c.err;
  EXPECT_LT(read_file(d / "d.kolm").size() + 700000, read_file(d / "p.kolm").size());

  RunResult i = run_kolm({"info", "d.kolm"});
  EXPECT_TRUE(contains(i.out, "  Dedup:         YES (block-level)\n"));
  EXPECT_TRUE(contains(i.out, "  Flags:         0x0084\n")) << i.out;
  RunResult l = run_kolm({"list", "d.kolm"});
  EXPECT_TRUE(contains(l.out, " | Dedup\n"));
  RunResult t = run_kolm({"test", "d.kolm"});
  EXPECT_EQ(t.status, 0) << t.err;
  RunResult x = run_kolm({"extract", "-o", "out", "d.kolm"});
  ASSERT_EQ(x.status, 0) << x.err;
  expect_same_tree(d / "tree", d / "out/tree");
}
