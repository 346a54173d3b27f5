/*
 * Runs the kolm binary with one or two arguments, or with none, and compares exit status, standard
 * output and standard error with fixed text. Results that were asked for are expected on standard
 * output with status 0, and refusals on standard error with status 1. Each test starts its own
 * processes through run_kolm and keeps nothing for the next, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "support/run.h"

namespace {

std::string fixture(const char* name) {
  return slurp_file(std::string(KOLM_FIXTURES_DIR) + "/cli/" + name);
}

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

TEST(Entry, HelpWordsPrintBannerAndHelp) {
  const std::string head = fixture("help-head.txt");
  // An empty head would be a prefix of whatever kolm prints, and the starts_with check below would
  // then pass without testing anything.
  ASSERT_FALSE(head.empty());
  RunResult bare = run_kolm({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(starts_with(bare.err, head));
  EXPECT_TRUE(bare.out.empty());
  // Asked for, the same text goes to standard output.
  for (const char* w : {"help", "--help", "-h"}) {
    RunResult r = run_kolm({w});
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, bare.err) << w;
    EXPECT_TRUE(r.err.empty()) << w;
  }
}

TEST(Entry, VersionText) {
  for (const char* w : {"version", "--version", "-V"}) {
    RunResult r = run_kolm({w});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    EXPECT_TRUE(starts_with(r.out,
                            "kolm 5.2.8 (KOLM)\n"
                            "Format: v1.6 | Archive extension: .kolm (unchanged)\n"
                            "Codec: Lumarq 2.65.3 (0x0010) \xE2\x80\x94 LZ + ANS, optimal parser + "
                            "large-window extreme\n"
                            "Encryption: AES-256-CTR + HMAC-SHA256\n"
                            "KDF: PBKDF2-SHA256 600000 iter (default; Argon2id needs WITH_SDK=1)\n"
                            "Post-quantum: --pq hybrid (ML-KEM-768 + X25519), --pq-only (ML-KEM-768 "
                            "only)\n"
                            "Build integrations: libmarqsdk=disabled, libpqlumarq=disabled\n"))
        << r.out;
    // The last line is the hardware line.
    size_t pos = r.out.rfind("HW accel (this CPU):");
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(r.out.back(), '\n');
    // Searching from the start of the hardware line, the first newline must also be the last byte
    // of the output, so nothing can follow that line.
    EXPECT_EQ(r.out.find('\n', pos), r.out.size() - 1);
  }
}

TEST(Entry, UnknownCommands) {
  // Near misses of real commands: matching is by whole word and case, and an empty argument is
  // reported as '' and not treated like a run without arguments.
  for (const char* w : {"-hx", "HELP", "Version", "compresss", "", "x1"}) {
    RunResult r = run_kolm({w});
    EXPECT_EQ(r.status, 1) << w;
    EXPECT_EQ(r.err, std::string("Unknown command '") + w + "'. Run 'kolm help'.\n");
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(Entry, InfoNeedsArchive) {
  RunResult r = run_kolm({"info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: info requires <archive.kolm>\n");
}

TEST(Entry, InvalidUtf8AnywhereIsRefusedFirst) {
  // An unpaired surrogate encoded as UTF-8 bytes, an overlong NUL, a stray
  // continuation byte: refused even in an argument the command would ignore.
  for (const char* bad : {"\xED\xA0\x80", "\xC0\x80", "\x80", "ok\xFF"}) {
    RunResult r = run_kolm({"version", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: command line is not valid Unicode.\n");
    EXPECT_TRUE(r.out.empty());
  }
  RunResult ok = run_kolm({"version", "caf\xC3\xA9"});
  EXPECT_EQ(ok.status, 0);
}
