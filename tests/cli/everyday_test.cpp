// Everyday use of the command line: help on standard output when asked for,
// per-command usage, quiet runs, attached option values.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

class Everyday : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kolm-everyday-XXXXXX";
    dir_ = mkdtemp(tmpl);
    input_ = dir_ + "/in.txt";
    // 200000 bytes: four blocks of 65536 bytes or fewer.
    std::string data;
    for (int i = 0; data.size() < 200000; ++i) data += "line " + std::to_string(i * 7919) + "\n";
    data.resize(200000);
    write(input_, data);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static void write(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }

  std::string dir_, input_;
};

}  // namespace

TEST(EverydayHelp, EveryCommandPrintsItsUsageToStandardOutput) {
  struct {
    std::vector<std::string> args;
    std::string head;
  } rows[] = {
      {{"compress", "-h"}, "Usage: kolm compress "},
      {{"c", "--help"}, "Usage: kolm compress "},
      {{"compress", "-l", "9", "--help"}, "Usage: kolm compress "},
      {{"compress", "out.kolm", "in", "-h"}, "Usage: kolm compress "},
      {{"extract", "--help"}, "Usage: kolm extract "},
      {{"x", "a.kolm", "-o", "d", "-h"}, "Usage: kolm extract "},
      {{"list", "-h"}, "Usage: kolm list "},
      {{"l", "-v", "--help"}, "Usage: kolm list "},
      {{"test", "--help"}, "Usage: kolm test "},
      {{"info", "-h"}, "Usage: kolm info "},
      {{"i", "-q", "--help"}, "Usage: kolm info "},
      {{"disk", "--help"}, "Usage:\n  kolm disk backup  [OPTIONS] <output.kolm> <device_or_file>\n"},
      {{"disk", "restore", "-v", "-h"}, "Usage:\n  kolm disk backup  "},
      {{"keygen", "-h"}, "Usage: kolm keygen "},
      {{"keygen", "--pub", "--help"}, "Usage: kolm keygen "},
      {{"bench", "--help"}, "Usage: kolm bench "},
  };
  for (auto& r : rows) {
    RunResult res = run_kolm(r.args);
    std::string line;
    for (auto& a : r.args) line += a + " ";
    EXPECT_EQ(res.status, 0) << line;
    EXPECT_TRUE(starts_with(res.out, r.head)) << line << "\n" << res.out;
    EXPECT_TRUE(res.err.empty()) << line << "\n" << res.err;
  }
}

TEST(EverydayHelp, HelpAskedForGoesToStandardOutputAndAfterAnErrorToStandardError) {
  RunResult bare = run_kolm({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(bare.out.empty());
  ASSERT_FALSE(bare.err.empty());
  for (const char* w : {"help", "--help", "-h"}) {
    RunResult r = run_kolm({w});
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, bare.err) << w;
    EXPECT_TRUE(r.err.empty()) << w;
  }
  // The licence is named where the help and the version text end.
  EXPECT_TRUE(contains(bare.err, "Apache License, Version 2.0"));
  EXPECT_TRUE(contains(run_kolm({"version"}).out, "Apache License, Version 2.0"));
  RunResult disk = run_kolm({"disk"});
  EXPECT_EQ(disk.status, 1);
  EXPECT_TRUE(disk.out.empty());
  EXPECT_TRUE(starts_with(disk.err, "Usage:\n  kolm disk backup"));
}

TEST_F(Everyday, AttachedAndEqualsValuesMeanTheSameAsSeparateOnes) {
  // Each spelling of the same settings must give the same summary: the
  // level, the block count (65536-byte blocks: 4) and the thread line.
  const std::vector<std::vector<std::string>> spellings = {
      {"-l", "3", "-b", "65536", "-t", "2", "-c", "note"},
      {"--level=3", "--block=65536", "--threads=2", "--comment=note"},
      {"-l3", "-b65536", "-t2", "-cnote"},
  };
  int n = 0;
  for (const auto& opts : spellings) {
    const std::string arc = dir_ + "/s" + std::to_string(n++) + ".kolm";
    std::vector<std::string> args{"compress"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(arc);
    args.push_back(input_);
    RunResult c = run_kolm(args);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(contains(c.err, "(level 3)")) << c.err;
    EXPECT_TRUE(contains(c.err, "  Blocks:       5\n")) << c.err;  // four data blocks + the index
    EXPECT_TRUE(contains(c.err, "  Threads: 2\n")) << c.err;
    const std::string where = dir_ + "/x" + std::to_string(n);
    for (const std::string& out : {"-o" + where + "a", "--output=" + where + "b"}) {
      RunResult x = run_kolm({"extract", out, arc});
      ASSERT_EQ(x.status, 0) << x.err;
      EXPECT_TRUE(contains(x.err, "  Comment: note\n")) << x.err;
      const std::string root = where + out.back();
      EXPECT_EQ(slurp_file(root + input_), slurp_file(input_)) << out;
    }
  }
}

TEST_F(Everyday, AttachedFormsThatAreNotValuesAreRefused) {
  const std::string arc = dir_ + "/a.kolm";
  struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      // "-p" keeps its own rule: text after it in the same argument is not a password.
      {{"compress", "-psecret", arc, input_}, "Error: Unknown option '-psecret'\n"},
      {{"compress", "--verbose=1", arc, input_}, "Error: Unknown option '--verbose=1'\n"},
      {{"compress", "-sx", arc, input_}, "Error: Unknown option '-sx'\n"},
      {{"extract", "-l3", arc}, "Unknown option '-l3'\n"},
      {{"list", "--output=d", arc}, "Unknown option '--output=d'\n"},
      {{"test", "--quiet=yes", arc}, "Unknown option '--quiet=yes'\n"},
  };
  for (auto& r : rows) {
    RunResult res = run_kolm(r.args);
    EXPECT_EQ(res.status, 1) << r.args[1];
    EXPECT_EQ(res.err, r.err) << r.args[1];
  }
}

TEST_F(Everyday, QuietRunsPrintOnlyErrorsWarningsAndResults) {
  const std::string arc = dir_ + "/q.kolm";
  for (const char* q : {"-q", "--quiet"}) {
    std::remove(arc.c_str());
    RunResult c = run_kolm({"compress", q, arc, input_});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "") << q;
    RunResult s = run_kolm({"compress", q, "--solid", "-t", "4", "-y", arc, input_});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.err, "") << q;
    const std::string out = dir_ + "/out" + q;
    RunResult x = run_kolm({"extract", q, "-o", out, arc});
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(x.err, "") << q;
    EXPECT_EQ(slurp_file(out + input_), slurp_file(input_));
    // The result line of test is its output, not a note.
    RunResult t = run_kolm({"test", arc, q});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "") << q;
    EXPECT_TRUE(contains(t.out, "Test: 1 passed, 0 failed (1 files)")) << t.out;
    RunResult l = run_kolm({"list", q, arc});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.err, "") << q;
    EXPECT_TRUE(contains(l.out, "TOTAL")) << l.out;
    RunResult i = run_kolm({"info", q, arc});
    EXPECT_EQ(i.status, 0);
    EXPECT_EQ(i.err, "") << q;
    EXPECT_TRUE(contains(i.out, "  Archive:       " + arc + "\n")) << i.out;
    // Errors are still printed.
    RunResult again = run_kolm({"extract", q, "-o", out, arc});
    EXPECT_EQ(again.status, 1);
    EXPECT_FALSE(again.err.empty());
    RunResult missing = run_kolm({"test", q, dir_ + "/missing.kolm"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: Cannot open '" + dir_ + "/missing.kolm'\n");
  }
  // A quiet key generation keeps only the reminder to protect the key.
  RunResult k = run_kolm({"keygen", "-q", "-o", dir_ + "/k.key"});
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(k.err, "  SECURITY: Keep this file secret. Back it up securely.\n");
  RunResult kp = run_kolm({"keygen", "--quiet", "--pub", "--output=" + dir_ + "/k.pub",
                           "-k" + dir_ + "/k.key"});
  EXPECT_EQ(kp.status, 0) << kp.err;
  EXPECT_EQ(kp.err, "");
  EXPECT_FALSE(slurp_file(dir_ + "/k.pub").empty());
}

namespace {

std::string source_dir() { return std::string(KOLM_FIXTURES_DIR) + "/../.."; }

std::string build_dir() {
  const std::string bin = KOLM_BIN;
  return bin.substr(0, bin.rfind('/'));
}

// The words that look like options ("-x", "--name") in a text.
std::vector<std::string> option_words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = text[i] == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '[' ||
                                           text[i - 1] == ',' || text[i - 1] == '(');
    if (!starts) continue;
    size_t j = i + 1;
    if (j < text.size() && text[j] == '-') ++j;
    const size_t first = j;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-'))
      ++j;
    if (j > first && std::isalpha(static_cast<unsigned char>(text[first]))) {
      words.push_back(text.substr(i, j - i));
    }
    i = j;
  }
  return words;
}

}  // namespace

TEST(EverydayInstall, ManualPageIsCleanAndNamesEveryOptionOfEveryCommand) {
  const std::string page = source_dir() + "/man/kolm.1";
  RunResult lint = run_program({"/usr/bin/env", "groff", "-ww", "-z", "-mandoc", page});
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(lint.err, "");
  RunResult text = run_program({"/usr/bin/env", "groff", "-mandoc", "-Tascii", "-P-cbou", page});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string& man = text.out;
  for (const char* section : {"EXIT STATUS", "ENVIRONMENT", "KOLM_TMPDIR", "FILES",
                              ".kolm-archive-", "SECURITY", "--pass-file", "Apache License"}) {
    EXPECT_TRUE(contains(man, section)) << section;
  }
  for (const char* cmd : {"compress", "extract", "list", "test", "info", "disk", "keygen"}) {
    EXPECT_TRUE(contains(man, std::string("kolm ") + cmd)) << cmd;
    const RunResult help = run_kolm({cmd, "--help"});
    ASSERT_EQ(help.status, 0) << cmd;
    EXPECT_FALSE(option_words(help.out).empty()) << cmd;
    for (const std::string& w : option_words(help.out)) {
      EXPECT_TRUE(contains(man, w)) << cmd << " " << w;
    }
  }
}

TEST(EverydayInstall, InstallPutsEveryFileInItsPlace) {
  char tmpl[] = "/tmp/kolm-install-XXXXXX";
  const std::string prefix = mkdtemp(tmpl);
  RunResult inst = run_program({"/usr/bin/env", "cmake", "--install", build_dir(), "--prefix", prefix});
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  for (const char* f : {"bin/kolm", "share/man/man1/kolm.1", "share/doc/kolm/LICENSE",
                        "share/doc/kolm/README.md", "share/bash-completion/completions/kolm",
                        "share/zsh/vendor-completions/_kolm",
                        "share/fish/vendor_completions.d/kolm.fish"}) {
    EXPECT_FALSE(slurp_file(prefix + "/" + f).empty()) << f;
  }
  RunResult v = run_program({prefix + "/bin/kolm", "version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(starts_with(v.out, "kolm 5.2.8 (KOLM)\n"));
  EXPECT_TRUE(contains(slurp_file(prefix + "/share/doc/kolm/LICENSE"), "Apache License"));
  std::system(("rm -rf '" + prefix + "'").c_str());
}

namespace {

// Runs kolm with standard error on a pseudo-terminal of `columns` columns
// (standard output to /dev/null) and returns what the terminal received.
std::string run_on_terminal(const std::vector<std::string>& args, int columns) {
  std::string got;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return got;
  const char* slave_name = ptsname(master);
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  ioctl(master, TIOCSWINSZ, &ws);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, slave_name, O_RDWR | O_NOCTTY, 0);
  std::vector<std::string> full{KOLM_BIN};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    // Read while the child runs, so it never blocks on a full terminal.
    bool exited = false;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      if (exited) break;
      int ws_status = 0;
      if (waitpid(pid, &ws_status, WNOHANG) == pid) exited = true;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  close(master);
  return got;
}

// The pieces between carriage returns and line ends that hold a progress line.
std::vector<std::string> progress_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text + "\n") {
    if (c != '\r' && c != '\n') {
      cur += c;
      continue;
    }
    const size_t esc = cur.find("\x1b[K");
    if (esc != std::string::npos) cur.erase(esc);
    for (const char* verb : {"  Compressing", "  Extracting", "  Testing"}) {
      if (cur.rfind(verb, 0) == 0) lines.push_back(cur);
    }
    cur.clear();
  }
  return lines;
}

}  // namespace

TEST_F(Everyday, ProgressOnlyOnATerminalAndWithinItsWidth) {
  const std::string arc = dir_ + "/p.kolm";
  // Five blocks of 65536 bytes (the file is 200000 bytes) and a second file.
  write(dir_ + "/second.txt", "second\n");
  RunResult c = run_kolm({"compress", "-b", "65536", arc, input_, dir_ + "/second.txt"});
  ASSERT_EQ(c.status, 0) << c.err;
  RunResult x = run_kolm({"extract", "-o", dir_ + "/x1", arc});
  ASSERT_EQ(x.status, 0) << x.err;
  RunResult t = run_kolm({"test", arc});
  ASSERT_EQ(t.status, 0) << t.err;
  for (const RunResult* r : {&c, &x, &t}) {
    EXPECT_EQ(r->err.find('\r'), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find('\x1b'), std::string::npos) << r->err;
  }
  struct {
    std::vector<std::string> args;
    const char* verb;
  } rows[] = {
      {{"compress", "-y", "-b", "65536", arc, input_, dir_ + "/second.txt"}, "  Compressing"},
      {{"compress", "-y", "--solid", arc, input_, dir_ + "/second.txt"}, "  Compressing"},
      {{"extract", "-o", dir_ + "/x2", arc}, "  Extracting"},
      {{"test", arc}, "  Testing"},
  };
  for (int columns : {30, 200}) {
    for (auto& r : rows) {
      if (r.args[0] == "extract") r.args[2] = dir_ + "/x" + std::to_string(columns);
      const std::string got = run_on_terminal(r.args, columns);
      const std::vector<std::string> lines = progress_lines(got);
      ASSERT_FALSE(lines.empty()) << r.args[0] << "\n" << got;
      for (const std::string& l : lines) {
        EXPECT_LT(l.size(), static_cast<size_t>(columns)) << l;
        EXPECT_EQ(l.rfind(r.verb, 0), 0u) << l;
      }
      if (columns == 200 && r.args[1] != "--solid" && r.args[0] != "compress") {
        EXPECT_TRUE(contains(lines.front(), "0/2 files")) << lines.front();
      }
      // The line is erased before the summary: the terminal ends clean.
      EXPECT_TRUE(contains(got, "\r\x1b[K")) << got;
    }
  }
  // Quiet and verbose runs draw no line.
  EXPECT_TRUE(progress_lines(run_on_terminal({"test", "-q", arc}, 80)).empty());
  EXPECT_TRUE(progress_lines(run_on_terminal({"test", "-v", arc}, 80)).empty());
}
