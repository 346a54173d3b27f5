// Archives sealed to key files, from the command line: made with the public
// file (or the private one, which holds the public half too), opened only
// with the private file of the same pair and kind, and refused with the
// mode's own message when the kinds are mixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

class KeyFileArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(d_ / "in/sub");
    write_file(d_ / "in/a.txt", std::string(3000, 'a') + "tail");
    write_file(d_ / "in/sub/b.bin", "\x01\x02\x03 binary");
    for (const auto& [flag, name] : {std::pair{"", "h"}, std::pair{"--pq-only", "q"}}) {
      const std::string priv = d_ / (std::string(name) + ".key");
      const std::string pub = d_ / (std::string(name) + ".pub");
      std::vector<std::string> gen{"keygen"}, exp{"keygen", "--pub"};
      if (*flag) gen.push_back(flag), exp.push_back(flag);
      gen.insert(gen.end(), {"-o", priv});
      exp.insert(exp.end(), {"-o", pub, "-k", priv});
      ASSERT_EQ(run_kolm(gen).status, 0);
      ASSERT_EQ(run_kolm(exp).status, 0);
    }
  }

  // Runs kolm inside the scratch directory, so archive paths are relative.
  RunResult kolm(const std::vector<std::string>& args) {
    CwdGuard here(d_.path());
    return run_kolm(args);
  }

  ScratchDir d_;
};

}  // namespace

// Hybrid and full post-quantum archives round-trip; compressing takes the
// public or the private file; the private file opens list, test and
// extract, and info reads the mode without any key.
TEST_F(KeyFileArchive, BothModesRoundTrip) {
  struct Row {
    const char* option;
    const char* for_writing;
    const char* kind_line;
  } rows[] = {
      {"--pq", "h.pub", "  Post-quantum:  YES (ML-KEM-768 + X25519, hybrid)\n"},
      {"--pq", "h.key", "  Post-quantum:  YES (ML-KEM-768 + X25519, hybrid)\n"},
      {"--pq-only", "q.pub", "  Post-quantum:  YES (ML-KEM-768 only, no classical layer)\n"},
      {"--pq-only", "q.key", "  Post-quantum:  YES (ML-KEM-768 only, no classical layer)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.option) + " " + r.for_writing);
    std::filesystem::remove_all(d_ / "out");
    std::filesystem::remove(d_ / "k.kolm");
    const std::string priv = r.for_writing[0] == 'h' ? "h.key" : "q.key";
    RunResult c = kolm({"compress", r.option, r.for_writing, "k.kolm", "in"});
    ASSERT_EQ(c.status, 0) << c.err;
    RunResult info = kolm({"info", "k.kolm"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(r.kind_line), std::string::npos) << info.out;
    EXPECT_NE(kolm({"list", r.option, priv, "k.kolm"}).out.find("in/sub/b.bin"), std::string::npos);
    RunResult t = kolm({"test", r.option, priv, "k.kolm"});
    EXPECT_EQ(t.status, 0) << t.err;
    RunResult x = kolm({"extract", r.option, priv, "k.kolm", "-o", "out"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(d_ / "out/in/a.txt"), std::string(3000, 'a') + "tail");
    EXPECT_EQ(read_file(d_ / "out/in/sub/b.bin"), "\x01\x02\x03 binary");
  }
}

// Mixed kinds: compressing to the other kind's key fails with the mode's
// message and leaves no archive; opening with the public file, with the other
// kind's key or with the wrong option fails with the reader's message and
// extracts nothing.
TEST_F(KeyFileArchive, MixedKindsAreRefused) {
  struct Writing {
    std::vector<std::string> args;
    std::string message;
  } writing[] = {
      {{"--pq", "q.pub"}, "Error: PQ hybrid key encapsulation failed.\n"},
      {{"--pq-only", "h.pub"}, "Error: full-PQ key encapsulation failed (wrong key file?).\n"},
  };
  for (const Writing& w : writing) {
    SCOPED_TRACE(w.args[0] + " " + w.args[1]);
    std::vector<std::string> args{"compress", w.args[0], w.args[1], "bad.kolm", "in"};
    RunResult r = kolm(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d_ / "bad.kolm"));
  }

  ASSERT_EQ(kolm({"compress", "--pq", "h.pub", "h.kolm", "in"}).status, 0);
  ASSERT_EQ(kolm({"compress", "--pq-only", "q.pub", "q.kolm", "in"}).status, 0);
  const std::string hybrid_failed = "Error: PQ decryption key derivation failed (wrong key?).\n";
  const std::string pq_failed = "Error: full-PQ decryption key derivation failed (wrong key?).\n";
  struct Reading {
    std::string archive, option, key, message;
  } reading[] = {
      {"h.kolm", "--pq", "h.pub", hybrid_failed},
      {"h.kolm", "--pq", "q.key", hybrid_failed},
      {"h.kolm", "--pq-only", "h.key",
       "Error: Archive uses post-quantum encryption. Use --pq <keyfile>.\n"},
      {"q.kolm", "--pq-only", "q.pub", pq_failed},
      {"q.kolm", "--pq-only", "h.key", pq_failed},
      {"q.kolm", "--pq", "h.key", pq_failed},
  };
  for (const Reading& r : reading) {
    SCOPED_TRACE(r.archive + " " + r.option + " " + r.key);
    for (const char* cmd : {"list", "test", "extract"}) {
      std::vector<std::string> args{cmd, r.option, r.key, r.archive};
      if (std::string(cmd) == "extract") args.insert(args.end(), {"-o", "out"});
      RunResult x = kolm(args);
      EXPECT_EQ(x.status, 1) << cmd;
      EXPECT_NE(x.err.find(r.message), std::string::npos) << cmd << ": " << x.err;
    }
    EXPECT_FALSE(std::filesystem::exists(d_ / "out"));
  }
}
