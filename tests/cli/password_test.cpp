// Password sources: the first line of a file or an inherited descriptor, the
// unechoed prompt on a pseudo-terminal, and the command lines that use them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/archive_cli.h"
#include "kolm/options.h"
#include "support/pty.h"
#include "support/run.h"

namespace {

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kolm-password-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string write_file(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> v;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") v.push_back(n);
    }
    closedir(d);
    return v;
  }

  std::string dir_;
};

struct Parsed {
  int rc;
  std::string err;
  kolm_options_t opts;
  int index;
};

// Runs parse_password_source on args (the option at index 0) with a
// password field that starts full of junk, so that a wipe shows.
Parsed parse(std::vector<std::string> args, int confirm = 0) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p{};
  kolm_default_options(&p.opts);
  std::memset(p.opts.password, 'J', sizeof p.opts.password);
  int index = 0;
  testing::internal::CaptureStderr();
  p.rc = parse_password_source(static_cast<int>(args.size()), argv.data(), &index, &p.opts, confirm);
  p.err = testing::internal::GetCapturedStderr();
  p.index = index;
  return p;
}

bool all_zero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

std::string nul_text(const char* s, size_t n) { return std::string(s, n); }

}  // namespace

// The first line of a file and of a descriptor, byte for byte, and every
// rejected line wiped from the whole field.
TEST_F(Scratch, FirstLineOfAFileOrDescriptor) {
  const std::string a255(255, 'a');
  struct Row {
    std::string content;
    std::string password;  // empty: rejected
    std::string error;     // %s stands for the source
  } rows[] = {
      {"secret\n", "secret", ""},
      {"secret\r\n", "secret", ""},
      {"secret", "secret", ""},
      {"pass\r\r\n", "pass\r", ""},
      {"first\nsecond\n", "first", ""},
      {"caf\xc3\xa9 \t!\n", "caf\xc3\xa9 \t!", ""},
      {"abc\n" + nul_text("x\0y\n", 4), "abc", ""},
      {a255 + "\n", a255, ""},
      {a255, a255, ""},
      {"", "", "Error: %s contains an empty password.\n"},
      {"\n", "", "Error: %s contains an empty password.\n"},
      {"\r\n", "", "Error: %s contains an empty password.\n"},
      {a255 + "a\n", "", "Error: cannot read %s or password exceeds 255 bytes.\n"},
      {a255 + "\r\n", "", "Error: cannot read %s or password exceeds 255 bytes.\n"},
      {nul_text("ab\0cd\n", 6), "", "Error: %s contains a NUL byte.\n"},
      {std::string(290, 'b') + nul_text("\0\n", 2), "", "Error: %s contains a NUL byte.\n"},
  };
  int k = 0;
  for (const Row& row : rows) {
    const std::string path = write_file("pw" + std::to_string(k++), row.content);
    for (const bool by_fd : {false, true}) {
      SCOPED_TRACE(testing::Message() << "row " << k - 1 << (by_fd ? " fd" : " file"));
      const int fd = by_fd ? open(path.c_str(), O_RDONLY) : -1;
      const std::string source = by_fd ? "password descriptor" : "password file";
      Parsed p = by_fd ? parse({"--pass-fd", std::to_string(fd)}) : parse({"--pass-file", path});
      if (row.password.empty()) {
        std::string want = row.error;
        want.replace(want.find("%s"), 2, source);
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.err, want);
        EXPECT_TRUE(all_zero(p.opts.password, sizeof p.opts.password));
      } else {
        EXPECT_EQ(p.rc, 1);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(std::string(p.opts.password), row.password);
        // Nothing of the junk (an earlier password) stays after the NUL.
        EXPECT_TRUE(all_zero(p.opts.password + row.password.size(),
                             sizeof p.opts.password - row.password.size()));
      }
      EXPECT_EQ(p.opts.encrypt, 1);
      EXPECT_EQ(p.index, 1);
      if (by_fd) {
        // The inherited descriptor stays open.
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        close(fd);
      }
    }
  }
}

// Failures before any byte is read.
TEST_F(Scratch, SourceOptionErrors) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  mkdir((dir_ + "/adir").c_str(), 0700);
  const std::string missing = dir_ + "/missing";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"--pass-file"}, "Error: --pass-file requires a path.\n"},
      {{"--pass-file", missing}, "Error: cannot open password file '" + missing + "'.\n"},
      {{"--pass-file", dir_ + "/adir"},
       "Error: cannot read password file or password exceeds 255 bytes.\n"},
      {{"--pass-fd"}, "Error: --pass-fd requires a descriptor number.\n"},
      {{"--pass-fd", "3x"}, "Error: invalid descriptor for --pass-fd.\n"},
      {{"--pass-fd", "-1"}, "Error: invalid descriptor for --pass-fd.\n"},
      {{"--pass-fd", ""}, "Error: invalid descriptor for --pass-fd.\n"},
      {{"--pass-fd", "99999999999"}, "Error: invalid descriptor for --pass-fd.\n"},
      {{"--pass-fd", "987"}, "Error: cannot duplicate --pass-fd descriptor.\n"},
      {{"--pass-fd", std::to_string(pipe_fds[1])}, "Error: cannot read --pass-fd descriptor.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    Parsed p = parse(row.args);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.err, row.err);
  }
  // The write end handed over stays open.
  EXPECT_NE(fcntl(pipe_fds[1], F_GETFD), -1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  Parsed other = parse({"-p", "x"});
  EXPECT_EQ(other.rc, 0);
  EXPECT_EQ(other.index, 0);
  EXPECT_EQ(other.opts.encrypt, 0);
}

// Only the first line is taken from a descriptor: whoever handed it over
// reads the rest.
TEST(PassFd, LeavesTheRestOfThePipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const char data[] = "pw1\nrest of the stream";
  ASSERT_EQ(write(p[1], data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
  close(p[1]);
  Parsed r = parse({"--pass-fd", std::to_string(p[0])});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(std::string(r.opts.password), "pw1");
  char rest[64] = {};
  EXPECT_EQ(read(p[0], rest, sizeof rest), 18);
  EXPECT_STREQ(rest, "rest of the stream");
  close(p[0]);
}

namespace {

struct PromptRun {
  int rc = 0;
  std::string password;  // the whole field as the child left it
  std::string output;    // what the terminal showed
  tcflag_t lflag_before = 0, lflag_after = 0;
};

// One step of a prompt session: wait for `expect` on the terminal, then type.
struct Step {
  std::string expect;
  std::string keys;
};

// Runs the password source `how` ("--password-prompt", or "-p" for the
// prompt of -p) in a child on a pseudo-terminal.
PromptRun run_prompt(const std::string& how, int confirm, const std::vector<Step>& steps,
                     bool iutf8 = false) {
  PromptRun run;
  PtyChild child;
  auto body = [&](int result_fd) {
    kolm_options_t o;
    kolm_default_options(&o);
    int rc;
    if (how == "-p") {
      rc = prompt_for_password(&o, confirm);
    } else {
      std::string arg = how;
      char* argv[] = {arg.data(), nullptr};
      int index = 0;
      rc = parse_password_source(1, argv, &index, &o, confirm);
    }
    if (write(result_fd, &rc, sizeof rc) != sizeof rc) return 2;
    if (write(result_fd, o.password, sizeof o.password) != sizeof o.password) return 2;
    return 0;
  };
  if (!child.start(body, iutf8)) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  run.lflag_before = child.initial_lflag;
  size_t from = 0;
  for (const Step& s : steps) {
    EXPECT_TRUE(child.expect(s.expect, from)) << "waiting for " << s.expect << " in " << child.output;
    from = child.output.find(s.expect, from) + s.expect.size();
    child.type(s.keys);
  }
  const int ws = child.finish();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  const std::string res = child.results();
  if (res.size() == sizeof(int) + 256) {
    std::memcpy(&run.rc, res.data(), sizeof(int));
    run.password.assign(res.data() + sizeof(int), 256);
  }
  run.output = child.output;
  run.lflag_after = child.lflag();
  return run;
}

std::string field(const std::string& pw) { return pw + std::string(256 - pw.size(), '\0'); }

}  // namespace

// What is typed becomes the password; nothing is echoed; the terminal's
// mode is back as it was after every way out.
TEST(Prompt, KeysOnATerminal) {
  const std::string zero = field("");
  const std::string a255(255, 'a');
  struct Row {
    const char* what;
    std::string keys;
    bool iutf8;
    int rc;
    std::string password;  // the whole 256-byte field
    std::string shown;     // the terminal after "Password: "
  } rows[] = {
      {"plain", "secret\n", false, 1, field("secret"), "\n"},
      {"carriage return", "secret\r", false, 1, field("secret"), "\n"},
      {"backspace and delete", std::string("abc\x7f") + "d\b" + "ef\n", false, 1, field("abef"), "\n"},
      {"backspace on nothing", "\x7f\x7fok\n", false, 1, field("ok"), "\n"},
      {"arrow and function keys", "a\x1b[Ab\x1bOPc\x1b[15~d\x1b[1;5Ce\n", false, 1, field("abcde"),
       "\n"},
      {"escape then key", "\x1bx\x1b\x1b[Dy\n", false, 1, field("xy"), "\n"},
      {"ctrl+space", std::string("a\0b\n", 4), false, 1, field("ab"), "\n"},
      {"bytes as typed", "\xe0\xa4\xa0\n", false, 1, field("\xe0\xa4\xa0"), "\n"},
      {"utf-8 erase", "x\xc3\xa9\x7f" "e\n", true, 1, field("xe"), "\n"},
      {"byte erase", "x\xc3\xa9\x7f" "e\n", false, 1, field("x\xc3" "e"), "\n"},
      {"255 bytes", a255 + "\n", false, 1, field(a255), "\n"},
      {"256 bytes", a255 + "aa\x7f\n", false, -1, zero,
       "\nError: password exceeds 255 bytes.\nError: password cannot be empty.\n"},
      {"empty", "\n", false, -1, zero, "\nError: password cannot be empty.\n"},
      {"ctrl+c", "abc\x03", false, -1, zero,
       "\nError: password prompt interrupted.\nError: password cannot be empty.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PromptRun r = run_prompt("--password-prompt", 0, {{"Password: ", row.keys}}, row.iutf8);
    EXPECT_EQ(r.rc, row.rc);
    EXPECT_EQ(r.password, row.password);
    EXPECT_EQ(r.output, "Password: " + row.shown);
    EXPECT_EQ(r.lflag_after, r.lflag_before);
    EXPECT_NE(r.lflag_after & ECHO, 0u);
  }
}

TEST(Prompt, Confirmation) {
  const std::string zero = field("");
  struct Row {
    const char* what;
    std::string how;
    std::string first, second;
    int rc;
    std::string password;
    std::string shown_after_confirm;
  } rows[] = {
      {"same", "--password-prompt", "tart1\n", "tart1\n", 1, field("tart1"), "\n"},
      {"different", "--password-prompt", "tart1\n", "tart2\n", -1, zero,
       "\nError: Passwords do not match.\n"},
      {"empty confirmation", "--password-prompt", "tart1\n", "\n", -1, zero, "\n"},
      {"-p same", "-p", "tart1\n", "tart1\n", 0, field("tart1"), "\n"},
      {"-p different", "-p", "tart1\n", "tart\n", -1, zero, "\nError: Passwords do not match.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PromptRun r =
        run_prompt(row.how, 1, {{"Password: ", row.first}, {"Confirm:  ", row.second}});
    EXPECT_EQ(r.rc, row.rc);
    EXPECT_EQ(r.password, row.password);
    EXPECT_EQ(r.output, "Password: \nConfirm:  " + row.shown_after_confirm);
    EXPECT_EQ(r.lflag_after, r.lflag_before);
  }
}

// The prompt of -p: an empty entry is refused, as -p "" is; a failure the
// prompt reported needs no second message.
TEST(Prompt, DashPEntries) {
  PromptRun empty = run_prompt("-p", 0, {{"Password: ", "\n"}});
  EXPECT_EQ(empty.rc, -1);
  EXPECT_EQ(empty.output, "Password: \nError: password cannot be empty.\n");
  PromptRun interrupted = run_prompt("-p", 0, {{"Password: ", "\x03"}});
  EXPECT_EQ(interrupted.rc, -1);
  EXPECT_EQ(interrupted.output, "Password: \nError: password prompt interrupted.\n");
  PromptRun one = run_prompt("-p", 0, {{"Password: ", "plum\n"}});
  EXPECT_EQ(one.rc, 0);
  EXPECT_EQ(one.password, field("plum"));
}

// The end of input at the prompt: the terminal went away.
TEST(Prompt, EndOfInput) {
  PtyChild child;
  auto body = [](int result_fd) {
    char buf[256];
    std::memset(buf, 'J', sizeof buf);
    const int rc = prompt_password("Password: ", buf, sizeof buf);
    bool wiped = true;
    for (char c : buf) wiped = wiped && c == 0;
    const char res[2] = {static_cast<char>('0' + rc), wiped ? 'w' : '-'};
    return write(result_fd, res, 2) == 2 ? 0 : 2;
  };
  ASSERT_TRUE(child.start(body));
  ASSERT_TRUE(child.expect("Password: "));
  child.type("ab");
  // Hanging up the terminal ends the child's input.
  close(child.slave);
  child.slave = -1;
  close(child.master);
  child.master = -1;
  waitpid(child.pid, &child.wait_status, 0);
  child.pid = -1;
  EXPECT_EQ(child.results(), "0w");
}

// Password sources on the command line of every command that takes them.
class PasswordCli : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    input_ = write_file("in.txt", "hello\n");
    pwfile_ = write_file("pw", "garnet-plum-7\n");
    plain_ = dir_ + "/plain.kolm";
    ASSERT_EQ(run_kolm({"compress", plain_, input_}).status, 0);
  }
  std::string input_, pwfile_, plain_;
};

// An empty password would seal an archive no reader accepts: refused in
// every command before anything is created.
TEST_F(PasswordCli, EmptyPasswordIsRefusedEverywhere) {
  const std::string out = dir_ + "/new.kolm";
  const std::string img = write_file("disk.img", std::string(4096, 'd'));
  const std::vector<std::vector<std::string>> commands = {
      {"compress", "-p", "", out, input_},
      {"extract", "-p", "", plain_, "-o", dir_ + "/x"},
      {"list", plain_, "-p", ""},
      {"test", "-p", "", plain_},
      {"disk", "backup", "-p", "", out, img},
      {"disk", "restore", "-p", "", plain_, dir_ + "/restored.img"},
  };
  const std::vector<std::string> before = names();
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = run_kolm(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: password cannot be empty.\n");
    EXPECT_EQ(names(), before);
  }
}

// Every source reaches the operation: the plain archive opens with each (the
// reader warns that nothing was decrypted), and an archive sealed with a
// password from one source opens with the same password from another.
TEST_F(PasswordCli, SourcesReachTheOperation) {
  const int fd = open(pwfile_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  // The descriptor is inherited as it is (posix_spawn keeps it open).
  RunResult by_fd = run_kolm({"list", "--pass-fd", std::to_string(fd), plain_});
  close(fd);
  EXPECT_EQ(by_fd.status, 0) << by_fd.err;
  RunResult by_file = run_kolm({"test", plain_, "--pass-file", pwfile_});
  EXPECT_EQ(by_file.status, 0) << by_file.err;
  RunResult by_value = run_kolm({"list", "-p", "garnet-plum-7", plain_});
  EXPECT_EQ(by_value.status, 0) << by_value.err;

  // A password from a file seals the archive; one from a descriptor opens it.
  const std::string enc = dir_ + "/enc.kolm";
  RunResult sealed = run_kolm({"compress", "--pass-file", pwfile_, enc, input_});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_NE(sealed.err.find("  Encryption: ENABLED\n"), std::string::npos) << sealed.err;
  const int fd2 = open(pwfile_.c_str(), O_RDONLY);
  ASSERT_GE(fd2, 3);
  RunResult opened =
      run_kolm({"extract", "--pass-fd", std::to_string(fd2), enc, "-o", dir_ + "/x"});
  close(fd2);
  ASSERT_EQ(opened.status, 0) << opened.err;
  // The archive path of an absolute input is that path without its root.
  EXPECT_EQ(slurp_file(dir_ + "/x/" + input_.substr(1)), "hello\n");

  // Another password opens nothing and creates nothing.
  for (const char* cmd : {"list", "test", "extract"}) {
    std::vector<std::string> args{cmd, "-p", "garnet-plum-8", enc};
    if (std::string(cmd) == "extract") args.insert(args.end(), {"-o", dir_ + "/y"});
    RunResult wrong = run_kolm(args);
    EXPECT_EQ(wrong.status, 1) << cmd;
    EXPECT_NE(wrong.err.find("Error: Authentication failed (wrong key, wrong password, or "
                             "tampered archive).\n"),
              std::string::npos)
        << cmd << ": " << wrong.err;
  }
  EXPECT_EQ(access((dir_ + "/y").c_str(), F_OK), -1);
}

// A prompt without a terminal: --password-prompt adds the empty-password
// error, the prompt of -p ends with the prompt's own.
TEST_F(PasswordCli, PromptWithoutATerminal) {
  RunResult source = run_kolm({"list", "--password-prompt", plain_}, pwfile_);
  EXPECT_EQ(source.status, 1);
  EXPECT_EQ(source.err,
            "Error: password prompt requires a terminal.\nError: password cannot be empty.\n");
  RunResult dash_p = run_kolm({"compress", "-p", "-v", dir_ + "/n.kolm", input_}, pwfile_);
  EXPECT_EQ(dash_p.status, 1);
  EXPECT_EQ(dash_p.err, "Error: password prompt requires a terminal.\n");
}
