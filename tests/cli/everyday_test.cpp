// Everyday use of the command line: help on standard output when asked for,
// per-command usage, quiet runs, attached option values.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "format/archive_builder.h"
#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

// Gives a test its own scratch directory with a 200000-byte text file in it, and removes both
// afterwards. Since the directory is new for each test, fixed names such as a.kolm cannot collide
// between tests.
class Everyday : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array; dir_ copies
    // the resulting text.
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

  // ASSERT_NE returns from the function it stands in, which is why this helper returns void. A
  // failed open marks the test as failed, but the caller carries on after the call.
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
  // The help option comes first, after other options and after positional arguments. This test
  // creates none of the archives or inputs named, so the usage text must appear without them.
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
    // The output option is tried in both spellings, into directories that differ in the last
    // letter. That lets out.back() pick the matching root below, and keeps the second extraction
    // from meeting the files of the first.
    for (const std::string& out : {"-o" + where + "a", "--output=" + where + "b"}) {
      RunResult x = run_kolm({"extract", out, arc});
      ASSERT_EQ(x.status, 0) << x.err;
      EXPECT_TRUE(contains(x.err, "  Comment: note\n")) << x.err;
      const std::string root = where + out.back();
      // The stored path is input_ without its leading slash, so below the root it reappears in
      // full: for /tmp/d/in.txt and root /tmp/d/x1a the file is /tmp/d/x1a/tmp/d/in.txt.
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
    // The first compress runs without -y, so the archive of the previous pass has to go first. The
    // solid run after it passes -y because it writes to the same path again.
    std::remove(arc.c_str());
    RunResult c = run_kolm({"compress", q, arc, input_});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "") << q;
    RunResult s = run_kolm({"compress", q, "--solid", "-t", "4", "-y", arc, input_});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.err, "") << q;
    // The flag is part of the name, giving out-q and out--quiet, so this extraction starts without
    // existing files in both passes. The later run named again uses the same directory and must
    // fail.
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
    // A disk image and back: the banner and heading go; the image
    // operations' own result lines, which they print whatever quiet says,
    // stay.
    const std::string image = dir_ + "/image" + q + ".kolm";
    RunResult b = run_kolm({"disk", "backup", q, "-b", "65536", image, input_});
    EXPECT_EQ(b.status, 0) << b.err;
    const std::string restored = dir_ + "/restored" + q;
    RunResult rs = run_kolm({"disk", "restore", q, image, restored});
    EXPECT_EQ(rs.status, 0) << rs.err;
    for (const RunResult* r : {&b, &rs}) {
      EXPECT_FALSE(contains(r->err, "KOLM 5.2.8")) << r->err;
      EXPECT_FALSE(contains(r->err, "Full-Disk")) << r->err;
    }
    EXPECT_TRUE(contains(rs.err, "  Restore complete: ")) << rs.err;
    EXPECT_TRUE(slurp_file(restored) == slurp_file(input_));
    RunResult missing = run_kolm({"test", q, dir_ + "/missing.kolm"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: Cannot open '" + dir_ + "/missing.kolm'\n");
  }
  // A quiet key generation keeps only the reminder to protect the key.
  RunResult k = run_kolm({"keygen", "-q", "-o", dir_ + "/k.key"});
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(k.err, "  SECURITY: Keep this file secret. Back it up securely.\n");
  // This run names the k.key file written by the run above, so the two cannot be swapped. With
  // --pub the reminder is absent and standard error stays empty.
  RunResult kp = run_kolm({"keygen", "--quiet", "--pub", "--output=" + dir_ + "/k.pub",
                           "-k" + dir_ + "/k.key"});
  EXPECT_EQ(kp.status, 0) << kp.err;
  EXPECT_EQ(kp.err, "");
  EXPECT_FALSE(slurp_file(dir_ + "/k.pub").empty());
}

namespace {

// Steps two levels up from the fixtures directory, which must therefore stay two levels below the
// directory that holds man/kolm.1.
std::string source_dir() { return std::string(KOLM_FIXTURES_DIR) + "/../.."; }

// Cuts the file name off the path of the binary, so /b/kolm gives /b. The install test hands the
// result to cmake --install, which needs the top of the build tree, so the binary has to lie
// directly there.
std::string build_dir() {
  const std::string bin = KOLM_BIN;
  return bin.substr(0, bin.rfind('/'));
}

// The words that look like options ("-x", "--name") in a text.
std::vector<std::string> option_words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t i = 0; i < text.size(); ++i) {
    // A dash starts an option word only at the start of the text or after one of these four
    // characters. In "[-o, --output" both words count, while the dash inside pass-file does not.
    const bool starts = text[i] == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '[' ||
                                           text[i - 1] == ',' || text[i - 1] == '(');
    if (!starts) continue;
    size_t j = i + 1;
    if (j < text.size() && text[j] == '-') ++j;
    const size_t first = j;
    // Dashes are kept inside the word, so --pass-file comes out whole. The cast is needed because
    // isalnum is undefined for negative char values.
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-'))
      ++j;
    // The first character after the dashes must be a letter. This drops a lone dash, a bare -- and
    // numbers such as -1.
    if (j > first && std::isalpha(static_cast<unsigned char>(text[first]))) {
      words.push_back(text.substr(i, j - i));
    }
    // Continues at the character that ended the word, which the loop increment then skips. That
    // character cannot be a dash, so no option start is lost: after "-q" in "-q -v" the scan
    // resumes at the dash of -v.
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
  // The flags after -P go to the terminal driver and switch off escape sequences, overstriking and
  // underlining. With those left in, a bold option could be broken up by control characters and
  // contains would miss it.
  RunResult text = run_program({"/usr/bin/env", "groff", "-mandoc", "-Tascii", "-P-cbou", page});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string& man = text.out;
  for (const char* section : {"EXIT STATUS", "ENVIRONMENT", "KOLM_TMPDIR", "FILES",
                              ".kolm-archive-", "SECURITY", "--pass-file", "Apache License"}) {
    EXPECT_TRUE(contains(man, section)) << section;
  }
  for (const char* cmd : {"compress", "extract", "list", "test", "info", "disk", "keygen", "bench"}) {
    EXPECT_TRUE(contains(man, std::string("kolm ") + cmd)) << cmd;
    const RunResult help = run_kolm({cmd, "--help"});
    ASSERT_EQ(help.status, 0) << cmd;
    // Without this check a help text with no recognised options would make the loop below run zero
    // times and pass.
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
  // The slave side can be opened only after grantpt and unlockpt have succeeded. On failure the
  // empty string is returned, which the callers that expect progress lines report as a failed
  // assertion.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return got;
  const char* slave_name = ptsname(master);
  struct winsize ws {};
  // The size is set before the child starts, so the width is right the first time the child asks
  // for it.
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  ioctl(master, TIOCSWINSZ, &ws);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Standard error alone is connected to the terminal. O_NOCTTY keeps the device from becoming the
  // child's controlling terminal.
  posix_spawn_file_actions_addopen(&fa, 2, slave_name, O_RDWR | O_NOCTTY, 0);
  std::vector<std::string> full{KOLM_BIN};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of full, so full must not grow or change from here until
  // posix_spawn has returned. The null pointer after the loop ends the list.
  for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    // Read while the child runs, so it never blocks on a full terminal.
    bool exited = false;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      // Waits up to 50 ms for output. After data the loop polls again at once, and the exit flag
      // is looked at only when nothing was read, so text written just before the child ended is
      // still collected.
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
      // WNOHANG returns at once while the child runs, so reading goes on. Once the child has ended
      // this call reaps it, and the loop polls the terminal at least once more before it stops.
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
  // The added newline closes the last piece, which would otherwise be lost when the text ends
  // without a line end. A \r\n pair yields an empty piece that matches no verb.
  for (char c : text + "\n") {
    if (c != '\r' && c != '\n') {
      cur += c;
      continue;
    }
    // The erase sequence takes up no column, so it is cut off, with whatever follows it, before
    // callers compare the length with the terminal width.
    const size_t esc = cur.find("\x1b[K");
    if (esc != std::string::npos) cur.erase(esc);
    // A progress line is the verb and a count: "  Testing 1/2 files, ...".
    for (const std::string verb : {"  Compressing ", "  Extracting ", "  Testing ", "  Backup ",
                                   "  Restore "}) {
      // rfind with position 0 tests for a prefix. The size check keeps the index in range, and the
      // digit separates "  Testing 1/2 files" from other messages that begin with the same verb.
      if (cur.rfind(verb, 0) == 0 && cur.size() > verb.size() &&
          std::isdigit(static_cast<unsigned char>(cur[verb.size()]))) {
        lines.push_back(cur);
      }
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
  // These three runs, whose standard error is captured, are the counterpart to the table below:
  // they must print neither a carriage return nor an escape byte.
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
  // The order of the rows matters: the compress rows write the archive that extract and test read,
  // and backup writes the image that restore reads. The empty strings are filled in by the loop.
  struct {
    std::vector<std::string> args;
    const char* verb;
  } rows[] = {
      {{"compress", "-y", "-b", "65536", arc, input_, dir_ + "/second.txt"}, "  Compressing"},
      {{"compress", "-y", "--solid", arc, input_, dir_ + "/second.txt"}, "  Compressing"},
      {{"extract", "-o", dir_ + "/x2", arc}, "  Extracting"},
      {{"test", arc}, "  Testing"},
      // A disk image of four 65536-byte blocks (the input file), and back.
      {{"disk", "backup", "-b", "65536", "", input_}, "  Backup"},
      {{"disk", "restore", "", ""}, "  Restore"},
  };
  for (int columns : {30, 200}) {
    for (auto& r : rows) {
      const std::string image = dir_ + "/img" + std::to_string(columns) + ".kolm";
      // A separate directory for each width, x30 and x200, keeps the extractions apart. x200 is
      // used again near the end of the test, where the files must already exist.
      if (r.args[0] == "extract") r.args[2] = dir_ + "/x" + std::to_string(columns);
      if (r.args[0] == "disk" && r.args[1] == "backup") r.args[4] = image;
      if (r.args[0] == "disk" && r.args[1] == "restore") {
        r.args[2] = image;
        r.args[3] = dir_ + "/restored" + std::to_string(columns);
      }
      const std::string got = run_on_terminal(r.args, columns);
      const std::vector<std::string> lines = progress_lines(got);
      ASSERT_FALSE(lines.empty()) << r.args[0] << "\n" << got;
      for (const std::string& l : lines) {
        // The length must stay below the width: at 30 columns a line may have 29 bytes at most. A
        // line that fills the last column could wrap, and a carriage return would no longer reach
        // its start.
        EXPECT_LT(l.size(), static_cast<size_t>(columns)) << l;
        EXPECT_EQ(l.rfind(r.verb, 0), 0u) << l;
      }
      // The count is checked on the wide terminal, where there is room for it. The first line
      // drawn must show 0 of 2, before a file is finished.
      if (columns == 200 && (r.args[0] == "extract" || r.args[0] == "test")) {
        EXPECT_TRUE(contains(lines.front(), "0/2 files")) << lines.front();
      }
      // The line is erased before the summary: the terminal ends clean.
      EXPECT_TRUE(contains(got, "\r\x1b[K")) << got;
    }
  }
  // Quiet and verbose runs draw no line.
  EXPECT_TRUE(progress_lines(run_on_terminal({"test", "-q", arc}, 80)).empty());
  EXPECT_TRUE(progress_lines(run_on_terminal({"test", "-v", arc}, 80)).empty());

  // A message about one file starts on a line of its own: the progress line
  // is erased first and drawn again after it.
  ArchiveBuilder b;
  b.add_file("damaged", std::string(1000, 'd'));
  b.add_file("fine", "fine\n");
  Bytes bytes = b.finish();
  bytes[b.record_offsets[0] + 40] ^= 1;
  save_bytes(dir_ + "/damaged.kolm", bytes);
  const std::string got = run_on_terminal({"test", dir_ + "/damaged.kolm"}, 80);
  const size_t fail = got.find("  FAIL: damaged");
  ASSERT_NE(fail, std::string::npos) << got;
  // Guards the subtraction below, since fail - 4 would wrap around on an unsigned type. The four
  // bytes are the carriage return, the escape byte, [ and K.
  ASSERT_GE(fail, 4u);
  EXPECT_EQ(got.substr(fail - 4, 4), "\r\x1b[K") << got;
  EXPECT_FALSE(progress_lines(got).empty());

  // Extracting again where the files exist: every error line starts on a
  // line of its own.
  const std::string again = run_on_terminal({"extract", "-o", dir_ + "/x200", arc}, 80);
  size_t errors = 0;
  for (size_t at = again.find("  Error: "); at != std::string::npos;
       at = again.find("  Error: ", at + 1)) {
    ++errors;
    ASSERT_GE(at, 4u);
    const std::string before = again.substr(at - 4, 4);
    EXPECT_TRUE(before == "\r\x1b[K" || before.back() == '\n') << again;
  }
  // Both files exist in x200 from the loop above, so at least two errors are due. Without this
  // check the loop could find none and pass.
  EXPECT_GE(errors, 2u) << again;
}

namespace {

// The regular files below `root`, as paths relative to it, sorted.
std::vector<std::string> files_below(const std::string& root) {
  // find itself turns the backslash and n into a newline, and %P prints the path without the root.
  // A root that does not exist gives an empty list, which suits rows where nothing is extracted.
  RunResult r = run_program({"/usr/bin/find", root, "-type", "f", "-printf", "%P\\n"});
  std::vector<std::string> out;
  size_t at = 0;
  while (at < r.out.size()) {
    const size_t nl = r.out.find('\n', at);
    out.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Adds a small tree and an archive of it. The directory docs2 next to docs shows whether a
// directory is matched by its full name, and [x].c whether a bracket can be escaped.
class Members : public Everyday {
 protected:
  void SetUp() override {
    Everyday::SetUp();
    for (const char* d : {"/t", "/t/docs", "/t/docs/sub", "/t/src", "/t/docs2"}) {
      mkdir((dir_ + d).c_str(), 0755);
    }
    write(dir_ + "/t/docs/a.txt", "A\n");
    write(dir_ + "/t/docs/sub/b.md", "B\n");
    write(dir_ + "/t/docs2/c.txt", "C\n");
    write(dir_ + "/t/src/main.c", "int main;\n");
    write(dir_ + "/t/src/[x].c", "bracket\n");
    arc_ = dir_ + "/m.kolm";
    // The input is given as t, relative to dir_, so the stored paths begin with t/. arc_ is
    // absolute and does not depend on the working directory.
    CwdGuard here(dir_);
    RunResult c = run_kolm({"compress", "-q", arc_, "t"});
    ASSERT_EQ(c.status, 0) << c.err;
  }

  std::string arc_;
};

}  // namespace

TEST_F(Members, ExtractListAndTestTakeTheSameSelection) {
  // Patterns go component by component: *.txt finds nothing because * does not cross a slash, and
  // t/doc does not match as the mere beginning of t/docs. A matching directory, also one found by
  // a wildcard as in t/doc?2, brings in the files below it. In the last row the valid member is
  // still processed, while the status becomes 1.
  struct {
    std::vector<std::string> members;
    std::vector<std::string> files;
    std::string errors;  // the lines naming members that matched nothing
  } rows[] = {
      {{"t/docs/a.txt"}, {"t/docs/a.txt"}, ""},
      {{"t/docs"}, {"t/docs/a.txt", "t/docs/sub/b.md"}, ""},
      {{"t/docs/"}, {"t/docs/a.txt", "t/docs/sub/b.md"}, ""},
      {{"t/*/*.txt"}, {"t/docs/a.txt", "t/docs2/c.txt"}, ""},
      {{"t/doc?2"}, {"t/docs2/c.txt"}, ""},
      {{"t/src/\\[x].c", "t/src/m*"}, {"t/src/[x].c", "t/src/main.c"}, ""},
      {{"*.txt"}, {}, "  Error: no member of the archive matches '*.txt'\n"},
      {{"t/docs/a.txt", "t/nothing", "t/doc"},
       {"t/docs/a.txt"},
       "  Error: no member of the archive matches 't/nothing'\n"
       "  Error: no member of the archive matches 't/doc'\n"},
  };
  int n = 0;
  for (const auto& r : rows) {
    const std::string out = dir_ + "/out" + std::to_string(n++);
    std::vector<std::string> args{"extract", "-q", "-o", out, arc_};
    args.insert(args.end(), r.members.begin(), r.members.end());
    RunResult x = run_kolm(args);
    const int status = r.errors.empty() ? 0 : 1;
    EXPECT_EQ(x.status, status) << r.members[0];
    EXPECT_EQ(x.err, r.errors) << r.members[0];
    EXPECT_EQ(files_below(out), r.files) << r.members[0];

    args = {"list", "-q", "--json", arc_};
    args.insert(args.end(), r.members.begin(), r.members.end());
    RunResult l = run_kolm(args);
    EXPECT_EQ(l.status, status);
    EXPECT_EQ(l.err, r.errors);
    // The listed entries: the selected files, and the directory entries
    // (paths ending in "/") of an archive that records directories.
    std::vector<std::string> listed_files;
    long listed = 0;
    for (size_t at = l.out.find("{\"path\": \""); at != std::string::npos;
         at = l.out.find("{\"path\": \"", at + 1)) {
      // The searched text {"path": " is 10 characters long, so at + 10 is the first character of
      // the path. Taking the next quote as its end works because no path in this tree contains a
      // quote or backslash.
      const size_t from = at + 10, to = l.out.find('"', from);
      const std::string path = l.out.substr(from, to - from);
      ++listed;
      if (path.back() != '/') listed_files.push_back(path);
    }
    std::sort(listed_files.begin(), listed_files.end());
    EXPECT_EQ(listed_files, r.files) << l.out;

    args = {"test", "-q", arc_};
    args.insert(args.end(), r.members.begin(), r.members.end());
    RunResult t = run_kolm(args);
    EXPECT_EQ(t.status, status);
    EXPECT_EQ(t.err, r.errors);
    // test counts directory entries too, so the expected number is listed and not the number of
    // files. A selection that matches nothing gives 0 passed, 0 failed (0 files).
    EXPECT_TRUE(contains(t.out, "Test: " + std::to_string(listed) + " passed, 0 failed (" +
                                    std::to_string(listed) + " files)"))
        << t.out;
  }
}

TEST_F(Everyday, UnsafeMembersAreRefusedEvenWhenNamed) {
  ArchiveBuilder b;
  b.add_file("../evil", "outside");
  b.add_file("ok", "inside");
  const std::string arc = dir_ + "/u.kolm";
  save_bytes(arc, b.finish());
  const std::string out = dir_ + "/dest";
  for (const std::vector<std::string>& members :
       {std::vector<std::string>{"../evil", "ok"}, std::vector<std::string>{"*"}}) {
    std::vector<std::string> args{"extract", "-q", "-o", out, arc};
    args.insert(args.end(), members.begin(), members.end());
    RunResult x = run_kolm(args);
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, "  Error: rejected unsafe path: ../evil\n");
    // From dest, the path ../evil leads to dir_/evil, so that is where an escaped file would
    // appear.
    EXPECT_EQ(slurp_file(dir_ + "/evil"), "");
    EXPECT_EQ(slurp_file(out + "/ok"), "inside");
    // Removed so that the second pass does not add an existing-file error to the exact text
    // compared above.
    std::remove((out + "/ok").c_str());
    RunResult o = run_kolm({"extract", "-q", "-O", arc, members[0]});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.find("outside"), std::string::npos);
  }
}

TEST_F(Everyday, ToStdoutWritesExactlyTheVerifiedContent) {
  const std::string small = dir_ + "/small.txt";
  write(small, "small\n");
  for (const char* mode : {"-b", "--solid"}) {
    const std::string arc = dir_ + "/o" + mode + ".kolm";
    std::vector<std::string> args{"compress", "-q", mode};
    if (std::string(mode) == "-b") args.push_back("65536");
    args.insert(args.end(), {arc, input_, small});
    ASSERT_EQ(run_kolm(args).status, 0);
    const std::string big_member = input_.substr(1);  // the archive path: no leading "/"
    RunResult one = run_kolm({"extract", "-O", arc, big_member});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(one.out == slurp_file(input_)) << mode;
    EXPECT_TRUE(contains(one.err, "Extracted 1 file(s)")) << one.err;
    // Both files, in archive order; nothing is created on disk.
    RunResult both = run_kolm({"extract", "-q", "--to-stdout", arc});
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.err, "");
    EXPECT_TRUE(both.out == slurp_file(input_) + "small\n") << mode;
  }

  // A damaged third block: the two blocks before it were verified and
  // written, nothing after it, and the file is named.
  std::string data = slurp_file(input_);
  ArchiveBuilder b;
  b.add_file("big", data);
  b.add_file("after", "after\n");
  Bytes bytes = b.finish();
  bytes[b.record_offsets[2] + 40] ^= 1;  // inside the payload of block 2
  const std::string bad = dir_ + "/bad.kolm";
  save_bytes(bad, bytes);
  RunResult x = run_kolm({"extract", "-q", "-O", bad});
  EXPECT_EQ(x.status, 1);
  // Expected are 2 * 65536 = 131072 bytes of big and the 6 of after, 131078 together. A failure
  // prints the size and not the data.
  EXPECT_TRUE(x.out == data.substr(0, 2 * 65536) + "after\n") << x.out.size();
  EXPECT_TRUE(contains(x.err, "big")) << x.err;

  // Every block intact but the index's content hash wrong: the whole file
  // went out, and the run still fails naming it.
  ArchiveBuilder h;
  h.add_file("hashed", "content\n");
  // Changed before finish() is called, so the blocks stay valid and the archive differs in this
  // one value.
  h.meta[0].content_hash ^= 1;
  const std::string wrong = dir_ + "/hash.kolm";
  save_bytes(wrong, h.finish());
  RunResult w = run_kolm({"extract", "-q", "-O", wrong});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, "  Size or checksum mismatch: hashed\n");
}

TEST_F(Everyday, ExcludeLeavesOutNamesAndWholeDirectories) {
  for (const char* d : {"/t", "/t/cache", "/t/cache/deep", "/t/src"}) mkdir((dir_ + d).c_str(), 0755);
  write(dir_ + "/t/cache/deep/junk", "junk");
  write(dir_ + "/t/src/main.c", "c");
  write(dir_ + "/t/src/main.o", "o");
  write(dir_ + "/t/notes.md", "md");
  write(dir_ + "/t/keep.txt", "keep");
  // The blank second line must not act as a pattern: the row that reads this file expects two
  // exclusions, notes.md and src.
  write(dir_ + "/patterns", "*.md\n\n");
  // excluded counts the items that matched, not the files below them: leaving out src is one item
  // although it holds two files. A bare name such as cache matches at a lower level, and excluding
  // t itself leaves nothing to archive.
  struct {
    std::vector<std::string> opts;
    std::vector<std::string> kept;
    int excluded;
  } rows[] = {
      {{}, {"t/cache/deep/junk", "t/keep.txt", "t/notes.md", "t/src/main.c", "t/src/main.o"}, 0},
      {{"--exclude", "cache"}, {"t/keep.txt", "t/notes.md", "t/src/main.c", "t/src/main.o"}, 1},
      {{"--exclude=*.o", "--exclude", "t/cache"}, {"t/keep.txt", "t/notes.md", "t/src/main.c"}, 2},
      {{"--exclude-from", dir_ + "/patterns", "--exclude=src"}, {"t/cache/deep/junk", "t/keep.txt"}, 2},
      {{"--exclude", "t"}, {}, 1},
  };
  int n = 0;
  for (const auto& r : rows) {
    const std::string arc = dir_ + "/e" + std::to_string(n++) + ".kolm";
    std::vector<std::string> args{"compress"};
    args.insert(args.end(), r.opts.begin(), r.opts.end());
    args.insert(args.end(), {arc, "t"});
    CwdGuard here(dir_);
    RunResult c = run_kolm(args);
    if (r.kept.empty()) {
      EXPECT_EQ(c.status, 1);
      EXPECT_TRUE(contains(c.err, "Error: No files found.\n")) << c.err;
      continue;
    }
    ASSERT_EQ(c.status, 0) << c.err;
    // Compares two truths: the line must be present with the right number when something was
    // excluded, and a line with 0 must be absent otherwise.
    EXPECT_EQ(contains(c.err, "  Excluded " + std::to_string(r.excluded) + " item(s) by --exclude\n"),
              r.excluded > 0)
        << c.err;
    const std::string out = dir_ + "/x" + std::to_string(n);
    ASSERT_EQ(run_kolm({"extract", "-q", "-o", out, arc}).status, 0);
    EXPECT_EQ(files_below(out), r.kept);
  }
  RunResult missing = run_kolm({"compress", "--exclude-from", dir_ + "/none", dir_ + "/z.kolm", input_});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: --exclude-from: cannot open '" + dir_ + "/none'\n");
}

namespace {

// An archive of every entry kind, odd names and distinct times and modes.
std::string listing_archive(const std::string& dir) {
  ArchiveBuilder b;
  b.add_file("plain.txt", "plain\n");
  b.add_file("quote\"and\\back", "q");
  // The literal is split because a hex escape takes in as many hex digits as follow, and the e of
  // the next part would be read as one.
  b.add_file("Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "wide");
  b.add_file(std::string(200, 'L') + "/long", std::string(70000, 'x'));
  b.add_file("tool", "#!/bin/sh\n");
  // meta.back() is the entry just added, so this line has to come before the next add_file. The
  // octal values are Unix modes with the file type in front: 0100000 is a regular file, 0120000 a
  // link and 0040000 a directory.
  b.meta.back().attributes = 0100755;
  b.add_file("link", "plain.txt");
  b.meta.back().attributes = 0120777;
  b.add_file("dir/", "");
  b.meta.back().attributes = 0040750;
  for (size_t i = 0; i < b.meta.size(); ++i) {
    b.meta[i].modification_time = 1700000000123456700ULL + i * 1000000000ULL;
  }
  const std::string arc = dir + "/l.kolm";
  save_bytes(arc, b.finish());
  return arc;
}

}  // namespace

TEST_F(Everyday, JsonListingParsesBackWithEveryField) {
  const std::string arc = listing_archive(dir_);
  RunResult l = run_kolm({"list", "--json", arc});
  ASSERT_EQ(l.status, 0) << l.err;
  write(dir_ + "/list.json", l.out);
  // Python's json module reads it back; each entry is printed as one line
  // of its fields, and the RFC 3339 time is checked against the nanoseconds.
  const char* script =
      "import calendar, json, sys, time\n"
      "for e in json.load(open(sys.argv[1], encoding='utf-8')):\n"
      "    base, frac = e['mtime'][:-1].split('.')\n"
      "    ns = calendar.timegm(time.strptime(base, '%Y-%m-%dT%H:%M:%S')) * 10**9 + int(frac)\n"
      "    assert e['mtime'].endswith('Z') and ns == e['mtime_ns'], e\n"
      "    print('|'.join(str(e[k]) for k in ('path', 'size', 'stored_size', 'mode', 'kind',\n"
      "                                       'blocks', 'mtime_ns')), len(e['content_hash']))\n";
  // The script adds the digits after the point as nanoseconds, so the trailing zeros must be
  // printed: 2023-11-14T22:13:20.123456700Z gives 1700000000 * 10^9 + 123456700.
  RunResult py = run_program({"/usr/bin/env", "python3", "-c", script, dir_ + "/list.json"});
  ASSERT_EQ(py.status, 0) << py.err;
  // The hash is checked by its length of 16 characters and not by value. The 70000-byte file needs
  // two blocks, 65536 + 4464, and the directory none.
  EXPECT_EQ(py.out,
            "plain.txt|6|6|0644|file|1|1700000000123456700 16\n"
            "quote\"and\\back|1|1|0644|file|1|1700000001123456700 16\n"
            "Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt|4|4|0644|file|1|"
            "1700000002123456700 16\n" +
                std::string(200, 'L') + "/long|70000|70000|0644|file|2|1700000003123456700 16\n"
                "tool|10|10|0755|file|1|1700000004123456700 16\n"
                "link|9|9|0777|link|1|1700000005123456700 16\n"
                "dir/|0|0|0750|dir|0|1700000006123456700 16\n");
  // No entries: an empty array.
  ArchiveBuilder empty;
  save_bytes(dir_ + "/empty.kolm", empty.finish());
  RunResult e = run_kolm({"list", "--json", dir_ + "/empty.kolm"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "[]\n");
}

TEST_F(Everyday, LongListingKeepsItsColumnsAligned) {
  const std::string arc = listing_archive(dir_);
  for (const char* flag : {"-l", "--long", "-v"}) {
    RunResult l = run_kolm({"list", flag, arc});
    ASSERT_EQ(l.status, 0) << l.err;
    std::vector<std::string> lines;
    for (size_t at = 0; at < l.out.size();) {
      const size_t nl = l.out.find('\n', at);
      lines.push_back(l.out.substr(at, nl - at));
      at = nl + 1;
    }
    // One heading and the seven entries of listing_archive. Entry i therefore stands in lines[i +
    // 1], for example tool, entry 4, in lines[5].
    ASSERT_EQ(lines.size(), 8u) << l.out;
    // Every column starts where its heading starts: the path comes last, so
    // neither a wide nor a long name moves another column.
    const size_t path_col = lines[0].find("Path");
    const size_t time_col = lines[0].find("Modified");
    ASSERT_NE(path_col, std::string::npos);
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(time_col, 4), "2023") << lines[i];
      EXPECT_EQ(lines[i][path_col - 1], ' ') << lines[i];
      EXPECT_NE(lines[i][path_col], ' ') << lines[i];
    }
    EXPECT_EQ(lines[1].rfind("file  0644", 0), 0u) << lines[1];
    EXPECT_EQ(lines[5].rfind("file  0755", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6].rfind("link  0777", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7].rfind("dir   0750", 0), 0u) << lines[7];
    EXPECT_TRUE(contains(lines[4], " 70000 ")) << lines[4];
    EXPECT_EQ(lines[4].substr(path_col), std::string(200, 'L') + "/long");
    // 1700000000 seconds after the epoch is 22:13:20 on 14 November 2023 in UTC; the fraction is
    // outside the 19 characters compared.
    EXPECT_EQ(lines[1].substr(time_col, 19), "2023-11-14 22:13:20") << lines[1];
  }
}
