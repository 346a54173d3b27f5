// compress, list, test, extract and info through the command line: round
// trips, hostile archives, repeated and damaged extraction, info on odd
// files, and the option clamps as they show in the archive.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format/archive_builder.h"
#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

// Plain substring search: a needle needs its own newline to pin the end of a line, or "Blocks: 1"
// would also match "Blocks: 12".
bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A small tree: empty files, a file of exactly one 64 KiB block and one of a
// block and a byte, nested directories, non-ASCII names.
void make_tree(const ScratchDir& d) {
  make_dirs(d / "tree/sub/deeper");
  make_dirs(d / "tree/leer");
  write_file(d / "tree/empty", "");
  write_file(d / "tree/leer/also-empty", "");
  write_file(d / "tree/exact", std::string(65536, 'e'));
  std::string more(65537, 'm');
  // This byte is alone in the second block, so losing that block or filling it from the first one
  // shows up in the comparison.
  more[65536] = 'Z';
  write_file(d / "tree/sub/more", more);
  write_file(d / "tree/sub/deeper/Grüße-ñ-日本.txt", "unicode name\n");
  write_file(d / "tree/sub/deeper/text", std::string(1000, 't'));
}

// diff -r exits with 0 only when names and contents agree on both sides, and its output becomes
// the failure message.
void expect_same_tree(const std::string& a, const std::string& b) {
  RunResult r = run_program({"/usr/bin/diff", "-r", a, b});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Each file's content names its own path, so a test can tell which entry a file on disk came from.
// The content is 11 bytes longer than the path.
Bytes archive_with_paths(const std::vector<std::string>& paths) {
  ArchiveBuilder b;
  for (const auto& p : paths) b.add_file(p, "content of " + p);
  return b.finish();
}

}  // namespace

TEST(ArchiveCli, RoundTripOfASmallTree) {
  ScratchDir d;
  make_tree(d);
  // The commands use relative names, so the entries start with "tree/" and extraction rebuilds
  // that directory below its target.
  CwdGuard cwd(d.path());
  RunResult c = run_kolm({"compress", "-s", "-b", "65536", "-c", "tree comment", "t.kolm", "tree"});
  ASSERT_EQ(c.status, 0) << c.err;
  // Six files and four directories (tree, leer, sub, deeper) are entries.
  EXPECT_TRUE(contains(c.err, "  Collected 10 file(s) for compression\n"));
  // Standard error is a file: no progress line is drawn into it.
  EXPECT_FALSE(contains(c.err, "\r"));
  EXPECT_FALSE(contains(c.err, "tree/sub/more ["));
  EXPECT_TRUE(contains(c.err, "  Files:        10\n"));
  EXPECT_TRUE(contains(c.err, "  Blocks:       6\n"));  // 0 + 0 + 1 + 2 + 1 + 1 data records + comment

  RunResult l = run_kolm({"list", "t.kolm"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_TRUE(contains(l.out, "\n KOLM archive: t.kolm\n Format: v1.6 | Blocks: 6\n\n"));
  char row[128];
  // An empty file has no ratio to compute; the list shows it as 100.0%.
  std::snprintf(row, sizeof row, " %-50s %12s %12s  %5.1f%%\n", "tree/empty", "0 B", "0 B", 100.0);
  EXPECT_TRUE(contains(l.out, row)) << l.out;
  EXPECT_TRUE(contains(l.out, " 10 file(s)\n\n"));

  // The summary goes to standard output and the verbose OK lines to standard error. Directories
  // count as passed here, hence 10 and not 6.
  RunResult t = run_kolm({"test", "-v", "t.kolm"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(contains(t.out, "  Test: 10 passed, 0 failed (10 files)\n"));
  EXPECT_TRUE(contains(t.err, "  OK: tree/sub/deeper/Grüße-ñ-日本.txt\n"));

  // The contents add up to 65536 + 65537 + 1000 + 13 = 132086 bytes, which is 128.99 KiB and
  // prints as 129.0 KB.
  RunResult x = run_kolm({"extract", "-o", "out", "t.kolm"});
  ASSERT_EQ(x.status, 0) << x.err;
  // Directories are made, not counted as extracted files.
  EXPECT_TRUE(contains(x.err, "\n  Extracted 6 file(s), 129.0 KB ("));
  EXPECT_TRUE(contains(x.err, "\n  Comment: tree comment\n"));
  expect_same_tree(d / "tree", d / "out/tree");
  EXPECT_TRUE(temp_leftovers(d.path()).empty());

  // Without -o the files land below the current directory.
  make_dirs(d / "here");
  {
    // The inner guard covers only this block; the comparison after it uses paths built from the
    // scratch directory.
    CwdGuard in(d / "here");
    RunResult h = run_kolm({"extract", "../t.kolm"});
    EXPECT_EQ(h.status, 0) << h.err;
  }
  expect_same_tree(d / "tree", d / "here/tree");
}

// The 100000-byte file makes the block size visible as a count: 65536, 70000 and 71680 (70k) each
// give two blocks, and any size from 100000 up gives one. A number too long for an integer must
// end at the upper limit and not wrap round to a small value.
TEST(ArchiveCli, LevelAndBlockClampsShowInTheArchive) {
  ScratchDir d;
  write_file(d / "f", std::string(100000, 'f'));
  CwdGuard cwd(d.path());
  struct Case {
    // The failure messages print opts[1], so each row needs at least two words here.
    std::vector<std::string> opts;
    const char* blocks;
    const char* level;
  };
  const std::vector<Case> cases = {
      {{"-b", "100"}, " Blocks: 2\n", "(level 7)"},  // 65536-byte blocks
      {{"-b", "200000"}, " Blocks: 1\n", "(level 7)"},
      {{"-l", "0", "-b", "70000"}, " Blocks: 2\n", "(level 1)"},
      {{"-l", "42"}, " Blocks: 1\n", "(level 9)"},
      {{"-l", "99999999999999999999999"}, " Blocks: 1\n", "(level 9)"},
      // Suffixes count in KiB, MiB and GiB; a value above 256 MiB is clamped.
      {{"-b", "64K"}, " Blocks: 2\n", "(level 7)"},
      {{"-b", "70k"}, " Blocks: 2\n", "(level 7)"},
      {{"-b", "1M"}, " Blocks: 1\n", "(level 7)"},
      {{"-b", "1G"}, " Blocks: 1\n", "(level 7)"},
      {{"-b", "99999999999999G"}, " Blocks: 1\n", "(level 7)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"compress", "-s"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    // From the second case on a.kolm already exists and is replaced, so the list below always
    // shows the archive of the current case.
    args.insert(args.end(), {"-y", "a.kolm", "f"});
    RunResult r = run_kolm(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The level is taken from what compress reports, the block count from the finished archive.
    EXPECT_TRUE(contains(r.err, c.level)) << c.opts[1];
    RunResult l = run_kolm({"list", "a.kolm"});
    EXPECT_TRUE(contains(l.out, c.blocks)) << c.opts[1] << l.out;
  }
}

// Eight threads run on the worker pool: no fallback message, the engine flag
// in the header, and the archive extracts on eight threads too.
TEST(ArchiveCli, ThreadsRunOnTheWorkerPoolAndMarkTheHeader) {
  ScratchDir d;
  write_file(d / "f", std::string(200000, 'f'));
  CwdGuard cwd(d.path());
  // With 65536-byte blocks the 200000 bytes make four blocks, so there is more than one piece of
  // work to share out.
  RunResult r = run_kolm({"compress", "-s", "-t", "8", "-b", "65536", "a.kolm", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "  Threads: 8\n"));
  EXPECT_FALSE(contains(r.err, "Thread creation failed"));
  RunResult i = run_kolm({"info", "a.kolm"});
  EXPECT_TRUE(contains(i.out, "  Flags:         0x0004\n")) << i.out;
  EXPECT_TRUE(contains(i.out, "  Multithreaded: YES")) << i.out;
  RunResult x = run_kolm({"extract", "-t", "8", "-o", "out", "a.kolm"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(d / "out/f"), std::string(200000, 'f'));
}

// The two spellings differ as strings, so the check has to recognise the file itself. It must also
// come before any output is written, or the archive would be lost as its own input.
TEST(ArchiveCli, SameFileUnderAnotherSpellingIsRefused) {
  ScratchDir d;
  write_file(d / "f", "x");
  CwdGuard cwd(d.path());
  // The archive has to exist first, since the second run names it as an input too.
  ASSERT_EQ(run_kolm({"compress", "-s", "a.kolm", "f"}).status, 0);
  const std::string before = read_file(d / "a.kolm");
  RunResult r = run_kolm({"compress", "-s", "a.kolm", "f", "./a.kolm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: archive output and input './a.kolm' are the same file.\n"));
  EXPECT_EQ(read_file(d / "a.kolm"), before);
}

// Three of the eight entries are refused, which makes the exit status 1 although the other five
// are extracted. Their contents are 11 bytes plus the path each: 5 * 11 + 8 + 3 + 3 + 9 + 8 = 86
// bytes.
TEST(ArchiveCli, HostileEntriesAreRejectedAndTheOthersExtract) {
  ScratchDir d;
  save_bytes(d / "h.kolm", archive_with_paths({"good/one", "../x", "/abs", "con", "a:b",
                                               "dir\\..\\up", "trailing.", "good/two"}));
  CwdGuard cwd(d.path());
  RunResult x = run_kolm({"extract", "-o", "out", "h.kolm"});
  EXPECT_EQ(x.status, 1);
  for (const char* p : {"../x", "/abs", "dir\\..\\up"}) {
    EXPECT_TRUE(contains(x.err, std::string("  Error: rejected unsafe path: ") + p + "\n")) << p;
  }
  // Names only Windows cannot hold are ordinary names here.
  EXPECT_TRUE(contains(x.err, "  Extracted 5 file(s), 86 B ("));
  EXPECT_TRUE(contains(x.err, ", 3 error(s)\n"));
  EXPECT_EQ(read_file(d / "out/good/one"), "content of good/one");
  EXPECT_EQ(read_file(d / "out/good/two"), "content of good/two");
  EXPECT_EQ(read_file(d / "out/a:b"), "content of a:b");
  EXPECT_EQ(names_in(d / "out"), (std::vector<std::string>{"a:b", "con", "good", "trailing."}));
  // An entry "../x" that got through would land beside "out", so the parent directory is listed as
  // well.
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"h.kolm", "out"}));
}

TEST(ArchiveCli, DisplayControlsInTheIndexRefuseTheWholeArchive) {
  ScratchDir d;
  // The three escaped bytes are U+202E, the right-to-left override, which makes a terminal show
  // the rest of the name reversed, so that it seems to end in "exe.png". The escape stops at AE
  // because g is no hex digit.
  save_bytes(d / "b.kolm", archive_with_paths({"ok", "evil\xE2\x80\xAEgnp.exe"}));
  CwdGuard cwd(d.path());
  RunResult x = run_kolm({"extract", "-o", "out", "b.kolm"});
  EXPECT_EQ(x.status, 1);
  EXPECT_TRUE(contains(x.err, "Error: Archive is corrupt\n"));
  // Even the harmless entry "ok" is not extracted: the index is refused before the output
  // directory is made.
  EXPECT_FALSE(exists_nofollow(d / "out"));
  RunResult l = run_kolm({"list", "b.kolm"});
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.out, "");
}

TEST(ArchiveCli, ExtractingTwiceNeverOverwrites) {
  ScratchDir d;
  make_tree(d);
  CwdGuard cwd(d.path());
  ASSERT_EQ(run_kolm({"compress", "-s", "t.kolm", "tree"}).status, 0);
  ASSERT_EQ(run_kolm({"extract", "-o", "out", "t.kolm"}).status, 0);
  // With changed content an untouched file can be told from one rewritten with the same bytes.
  write_file(d / "out/tree/exact", "changed by the user");
  RunResult x = run_kolm({"extract", "-o", "out", "t.kolm"});
  EXPECT_EQ(x.status, 1);
  // Each of the six files is an error because it exists; the four directories that exist are not.
  EXPECT_TRUE(contains(x.err, "\n  Extracted 0 file(s), 0 B (0.0 MB/s), 6 error(s)\n"));
  EXPECT_EQ(read_file(d / "out/tree/exact"), "changed by the user");
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

TEST(ArchiveCli, DamagedBlockFailsOnlyItsFile) {
  ScratchDir d;
  ArchiveBuilder b;
  b.add_file("first", "one");
  b.add_file("second", "two two two");
  b.add_file("third", "three");
  Bytes a = b.finish();
  // With one-byte sizes a record header takes 2 + 1 + 2 + 2 + 1 + 1 + 8 = 17 bytes, so offset 20
  // is the fourth payload byte. A longer payload would need wider size fields and move it.
  a[b.record_offsets[1] + 20] ^= 0x40;  // inside the payload of "second"
  save_bytes(d / "d.kolm", a);
  CwdGuard cwd(d.path());
  RunResult t = run_kolm({"test", "d.kolm"});
  EXPECT_EQ(t.status, 1);
  EXPECT_TRUE(contains(t.err, "  FAIL: second (Checksum mismatch)\n"));
  EXPECT_TRUE(contains(t.out, "  Test: 2 passed, 1 failed (3 files)\n"));
  RunResult x = run_kolm({"extract", "-o", "out", "d.kolm"});
  EXPECT_EQ(x.status, 1);
  EXPECT_TRUE(contains(x.err, ", 1 error(s)\n"));
  // The damaged file leaves neither a partial output nor a temporary file behind.
  EXPECT_EQ(names_in(d / "out"), (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

TEST(ArchiveCli, IndexSizeSmallerThanTheDataIsRefused) {
  ScratchDir d;
  ArchiveBuilder b;
  b.add_file("f", "twelve bytes");
  // The index now promises 6 bytes while the block holds 12. The change comes before finish(), so
  // it is part of the archive as built and not damage done to it afterwards.
  b.meta[0].uncompressed_size = 6;
  save_bytes(d / "s.kolm", b.finish());
  CwdGuard cwd(d.path());
  RunResult x = run_kolm({"extract", "-o", "out", "s.kolm"});
  EXPECT_EQ(x.status, 1);
  EXPECT_FALSE(exists_nofollow(d / "out/f"));
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
  // A size that the blocks do not reach gives the mismatch line.
  ArchiveBuilder c;
  c.add_file("g", "short");
  // The opposite case: 5 bytes of data against a promise of 50. It is only known once the blocks
  // have run out, and the output must still not appear under its name.
  c.meta[0].uncompressed_size = 50;
  save_bytes(d / "m.kolm", c.finish());
  RunResult y = run_kolm({"extract", "-o", "out", "m.kolm"});
  EXPECT_TRUE(contains(y.err, "  Size or checksum mismatch: g\n"));
  EXPECT_FALSE(exists_nofollow(d / "out/g"));
}

TEST(ArchiveCli, CommentIsPrintedTerminalSafe) {
  ScratchDir d;
  ArchiveBuilder b;
  b.add_file("f", "x");
  // Holds a control character, an escape sequence and a byte that is never valid in UTF-8. The
  // spaces after \x07 and \xFF end those escapes; without the one after \xFF, the e of "end" would
  // be read as another hex digit.
  b.add_comment("bell\x07 esc\x1B[31m bad\xFF end");
  save_bytes(d / "c.kolm", b.finish());
  CwdGuard cwd(d.path());
  RunResult x = run_kolm({"extract", "-o", "out", "c.kolm"});
  EXPECT_EQ(x.status, 0) << x.err;
  // The doubled backslashes stand for visible text: the terminal gets the four characters \x1B and
  // not the escape byte.
  EXPECT_TRUE(contains(x.err, "\n  Comment: bell\\x07 esc\\x1B[31m bad\\xFF end\n")) << x.err;
}

TEST(ArchiveCli, LayoutWithoutTrailer) {
  ScratchDir d;
  Bytes a = archive_with_paths({"f"});
  // The trailer is the last 32 bytes, so what remains is a complete archive without it.
  a.resize(a.size() - 32);
  save_bytes(d / "old.kolm", a);
  CwdGuard cwd(d.path());
  RunResult t = run_kolm({"test", "old.kolm"});
  EXPECT_EQ(t.status, 1);
  EXPECT_TRUE(contains(t.err,
                       "Error: archive has no archive-integrity trailer.\n"
                       "       Refusing an unauthenticated legacy layout by default;\n"
                       "       use --allow-legacy-no-ait only for a trusted old archive.\n"
                       "Error: Authentication failed (wrong password?)\n"));
  RunResult ok = run_kolm({"test", "--allow-legacy-no-ait", "old.kolm"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(contains(ok.err, "Warning: explicitly accepting a trusted legacy archive without\n"));
  RunResult l = run_kolm({"list", "-v", "--allow-legacy-no-ait", "old.kolm"});
  EXPECT_EQ(l.status, 0) << l.err;  // verbose keeps the allowance
}

TEST(ArchiveCli, InfoOnOddFiles) {
  ScratchDir d;
  CwdGuard cwd(d.path());
  // An archive whose header says encrypted: info needs no key.
  Bytes enc = archive_with_paths({"f"});
  // Only the flag word at offset 8 changes; the contents stay as they were built. The lines
  // expected below therefore come from the header and not from anything decrypted.
  kolm_le32_put(enc.data() + 8, 0x0309);
  // Offset 1 leads to no comment record, so info can only be reporting that the field is not zero.
  enc[44] = 1;  // a comment offset
  save_bytes(d / "enc.kolm", enc);
  RunResult e = run_kolm({"info", "enc.kolm"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(contains(e.out, "\n  Archive:       enc.kolm\n"));
  EXPECT_TRUE(contains(e.out, "  Top-MAC:       YES (HMAC-SHA256)\n"));
  EXPECT_TRUE(contains(e.out, "  Blocks:        1\n  Encrypted:     YES\n"));
  EXPECT_TRUE(contains(e.out, "  Post-quantum:  YES (ML-KEM-768 + X25519, hybrid)\n"));
  EXPECT_TRUE(contains(
      e.out, "  Comment:       present (use 'kolm extract' with the right key to read)\n"));
  EXPECT_TRUE(contains(e.out, "  Flags:         0x0309\n\n"));
  // 100 bytes with a valid header and no footer.
  Bytes nofoot(enc.begin(), enc.begin() + 100);
  // With the flags cleared the Top-MAC line turns to "no", and with the footer cut off info leaves
  // out the block count but still succeeds.
  kolm_le32_put(nofoot.data() + 8, 0);
  save_bytes(d / "nofoot.kolm", nofoot);
  RunResult n = run_kolm({"info", "nofoot.kolm"});
  EXPECT_EQ(n.status, 0);
  EXPECT_TRUE(contains(n.out, "  Size:          100 B (100 bytes)\n"));
  EXPECT_TRUE(contains(n.out, "  Top-MAC:       no (v1.4 legacy)\n"));
  EXPECT_FALSE(contains(n.out, "Blocks:"));
  // A file of 10 bytes, a file that is no archive, a missing file.
  write_file(d / "ten", "0123456789");
  // Ten bytes fail both the size and the magic check; the message shows that size is checked
  // first.
  RunResult t = run_kolm({"info", "ten"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "Error: Not a .kolm archive (file too small)\n");
  // 200 bytes are enough to pass the size check, so here the magic decides.
  write_file(d / "text", std::string(200, 'x'));
  RunResult m = run_kolm({"info", "text"});
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.err, "Error: Not a .kolm archive (bad magic)\n");
  RunResult g = run_kolm({"info", "gone.kolm"});
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(g.err, "Error: Cannot open 'gone.kolm': No such file or directory\n");
}

TEST(ArchiveCli, ReadCommandsOnMissingOrForeignFiles) {
  ScratchDir d;
  CwdGuard cwd(d.path());
  write_file(d / "text", std::string(200, 'x'));
  for (const char* cmd : {"list", "test", "extract"}) {
    RunResult g = run_kolm({cmd, "gone.kolm"});
    EXPECT_EQ(g.status, 1);
    EXPECT_TRUE(contains(g.err, "Error: Cannot open 'gone.kolm'\n")) << cmd;
    RunResult t = run_kolm({cmd, "text"});
    EXPECT_EQ(t.status, 1);
    // For a foreign file list is held to its exit status alone; the message is checked for test
    // and extract.
    if (std::string(cmd) != "list") {
      EXPECT_TRUE(contains(t.err, "Error: Not a .kolm archive\n")) << cmd;
    }
  }
}

// A compression killed while it writes leaves the archive it would replace
// as it was, and nothing under any other name but its temporary file. The
// archive has no name while it is written, so SIGINT and SIGTERM (which also
// remove any named temporary of the run) and even SIGKILL leave nothing.
TEST(ArchiveCli, KilledCompressionLeavesTheOldArchive) {
  ScratchDir d;
  std::string data;
  uint32_t x = 12345;
  // Builds about 24 MiB of repeatable text, large enough that level 9 is still at work when the
  // signal arrives. The words use the top 12 bits of x, since the low bits of such a generator
  // repeat after short periods.
  while (data.size() < (24u << 20)) {
    x = x * 1103515245u + 12345u;
    data += "word" + std::to_string(x >> 20) + (x & 0x100 ? "\n" : " ");
  }
  write_file(d / "big", data);
  write_file(d / "small", "the archive that was there before\n");
  const std::string archive = d / "a.kolm";
  ASSERT_EQ(run_kolm({"compress", "-s", archive, d / "small"}).status, 0);
  const std::string before = read_file(archive);

  for (const int sig : {SIGKILL, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string big = d / "big";
    // Spawned directly because the test needs the process id while the program is still running.
    // argv points into the strings of args, so args must not change or go away before the spawn.
    std::vector<char*> argv;
    std::vector<std::string> args{KOLM_BIN, "compress", "--lzhp", "-l", "9", archive, big};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Signalled once it has read a few MiB of its input (or when it is done).
    const std::string io = "/proc/" + std::to_string(pid) + "/io";
    // rchar counts the bytes the process has read so far. The loop stops above 4 MiB, with most of
    // the input still to come, or when the field can no longer be read, and gives up after 3000
    // waits of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      const std::string s = read_file(io);
      const size_t at = s.find("rchar: ");
      if (at == std::string::npos || std::stoull(s.substr(at + 7)) > (4u << 20)) break;
      usleep(10000);
    }
    // The child has not been waited for yet, so its id cannot have passed to another process even
    // if it has already ended.
    kill(pid, sig);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A run that finished first would leave nothing to test, so it counts as a failure. SIGINT and
    // SIGTERM must also end the process as signals; cleaning up and then calling exit would fail
    // here.
    ASSERT_TRUE(WIFSIGNALED(ws)) << "the compression ended before it was signalled";
    EXPECT_EQ(WTERMSIG(ws), sig);

    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(run_kolm({"test", archive}).status, 0);
    for (const auto& e : std::filesystem::directory_iterator(d.path())) {
      const std::string name = e.path().filename().string();
      if (name == "a.kolm" || name == "big" || name == "small") continue;
      // Only where the file system cannot make unnamed files, and only for
      // SIGKILL, may the documented temporary stay.
      EXPECT_EQ(sig, SIGKILL) << name;
      // rfind with start position 0 can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(name.rfind(".kolm-archive-", 0), 0u) << name;
      EXPECT_EQ(name.size(), std::strlen(".kolm-archive-") + 24) << name;
      // SIGKILL comes first in the list; its leftover would otherwise be found again in the SIGINT
      // round and fail the check above.
      std::filesystem::remove(e.path());
    }
  }
}
