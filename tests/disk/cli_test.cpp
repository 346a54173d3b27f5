// The disk commands through the built program: the banner and title lines,
// the summaries, and the exit status of a backup, a restore and a failure.
#include "disk_fixture.h"
#include "support/run.h"

namespace {

// Drives the built program through one chain in a scratch directory: back up a generated image,
// restore it, then read the same archive with the general commands. Later steps use the archive
// the first one leaves, so the exit statuses of backup and restore are asserted and a failure
// there ends the test. Texts are matched as substrings, which leaves out the parts that vary
// between runs, such as speed.
const std::string kRule =
    "  \u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\n\n";

}  // namespace

TEST(DiskCli, BackupAndRestoreRoundTrip) {
  ScratchDir d;
  // 1 MiB of text and 5 MiB of zeros in blocks of 1048576 bytes make 6 blocks, 1 data and 5 zero,
  // the counts expected below.
  const std::string image =
      make_image(d / "disk.img", {{fill::text, 1 << 20}, {fill::zeros, 5 << 20}});
  RunResult b = run_kolm(
      {"disk", "backup", "--lzhp", "-b", "1048576", "-t", "4", d / "a.kolm", d / "disk.img"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(has(b.err, "  Full-Disk Backup\n" + kRule)) << b.err;
  EXPECT_TRUE(has(b.err, "  Source:       " + (d / "disk.img") +
                             " (6.0 MB)\n"
                             "  Block size:   1048576 bytes\n"
                             "  Codec:        KOLM-LZHP\n\n"))
      << b.err;
  EXPECT_TRUE(has(b.err, "\n  Disk backup complete:\n  Source:       6.0 MB\n  Archive:      "));
  EXPECT_TRUE(has(b.err, "  Blocks:       6 (1 data, 5 sparse/zero)\n  Speed:        "));
  EXPECT_FALSE(has(b.err, "Encrypted:"));

  RunResult r = run_kolm({"disk", "restore", d / "a.kolm", d / "out.img"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "  Full-Disk Restore\n" + kRule)) << r.err;
  EXPECT_TRUE(has(r.err, "  Restoring disk image to: " + (d / "out.img") + "\n  Blocks: 6\n\n"));
  EXPECT_TRUE(has(r.err, "\n  Restore complete: 6.0 MB written ("));
  // This summary is looked for on standard output, the other restore messages on standard error.
  EXPECT_TRUE(has(r.out, "  Test: 1 passed, 0 failed (1 files)\n")) << r.out;
  EXPECT_EQ(read_file(d / "out.img"), image);

  // The archive is an ordinary one for the reading commands.
  RunResult t = run_kolm({"test", d / "a.kolm"});
  EXPECT_EQ(t.status, 0) << t.err;
  RunResult l = run_kolm({"list", d / "a.kolm"});
  EXPECT_TRUE(has(l.out, " disk.img ")) << l.out;
  EXPECT_TRUE(has(l.out, "| Disk")) << l.out;

  // The target is the scratch directory itself, which exists.
  RunResult again = run_kolm({"disk", "restore", d / "a.kolm", d.path()});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(has(again.err, "Error: refusing a reparse-point or directory restore target.\n"));
}
