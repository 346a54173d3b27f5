// Usage errors of the archive commands: each is reported before anything is
// created and ends with exit status 1.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

// Runs the kolm program on command lines it must refuse and checks the exit status, the error text
// and what is left on disk. Each test gets a fresh scratch directory with one small input file, so
// another name found there afterwards was made by the run under test. The usage errors are rows of
// one table that share that directory, so a file left by one row would also fail the rows after
// it. The overwrite test puts its own files there and removes each before the next.
class Grammar : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/kolm-grammar-XXXXXX";
    dir_ = mkdtemp(tmpl);
    input_ = dir_ + "/in.txt";
    FILE* f = std::fopen(input_.c_str(), "wb");
    std::fputs("hello\n", f);
    std::fclose(f);
  }
  // The path is the fixed prefix plus letters and digits from mkdtemp, so single quotes are enough
  // for the shell. gtest calls this after a failed test as well.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Names in the scratch directory other than the input.
  std::vector<std::string> extra_files() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The dot entries exist in every directory and in.txt comes from SetUp, so neither says
      // anything about the run.
      if (n != "." && n != ".." && n != "in.txt" && n != "keep") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  std::string dir_, input_;
};

}  // namespace

TEST_F(Grammar, UsageErrorsCreateNothing) {
  // No row may create this path: the list row with a second argument needs it to be missing to get
  // its "Cannot open" error.
  const std::string out = dir_ + "/a.kolm";
  // args is what follows the program name; err is the whole of standard error, including the final
  // newline, not just a part of it.
  struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"compress"}, "Error: compress requires <output.kolm> <files/dirs...>\n"},
      {{"compress", out}, "Error: compress requires <output.kolm> <files/dirs...>\n"},
      {{"compress", "-v"}, "Error: compress requires <output.kolm> <files/dirs...>\n"},
      {{"compress", "-Z", out, input_}, "Error: Unknown option '-Z'\n"},
      {{"compress", "-l"}, "Error: Unknown option '-l'\n"},
      // A numeric value must be whole, without a sign.
      {{"compress", "-l", "abc", out, input_}, "Error: invalid value 'abc' for -l\n"},
      {{"compress", "--level", "5x", out, input_}, "Error: invalid value '5x' for --level\n"},
      {{"compress", "-l", "-1", out, input_}, "Error: invalid value '-1' for -l\n"},
      {{"compress", "-t", "x", out, input_}, "Error: invalid value 'x' for -t\n"},
      {{"compress", "-t", "-2", out, input_}, "Error: invalid value '-2' for -t\n"},
      {{"compress", "-b", "1X", out, input_}, "Error: invalid value '1X' for -b\n"},
      {{"compress", "-b", "-65536", out, input_}, "Error: invalid value '-65536' for -b\n"},
      {{"compress", "-b", "64KK", out, input_}, "Error: invalid value '64KK' for -b\n"},
      {{"compress", "-b", "", out, input_}, "Error: invalid value '' for -b\n"},
      {{"compress", "-b", " 1", out, input_}, "Error: invalid value ' 1' for -b\n"},
      {{"compress", "-o", "x", out, input_}, "Error: Unknown option '-o'\n"},
      {{"compress", "-plumtart", out, input_}, "Error: Unknown option '-plumtart'\n"},
      {{"compress", "--kdf", "argon2id", out, input_},
       "Error: --kdf argon2id requires a WITH_SDK=1 build with system libmarqsdk.\n"},
      {{"compress", "--kdf", "argon2", out, input_},
       "Error: --kdf argon2id requires a WITH_SDK=1 build with system libmarqsdk.\n"},
      {{"compress", "--kdf", "scrypt", out, input_}, "Error: unsupported --kdf value 'scrypt'.\n"},
      {{"compress", "--comment-file", dir_ + "/missing", out, input_},
       "Error: --comment-file: cannot open '" + dir_ + "/missing'\n"},
      {{"compress", out, "-p", "pw", input_},
       "Error: option '-p' appears after the output archive.\n"
       "       In compress, all options (including -p/--pq) must come BEFORE\n"
       "       the output archive name. Example:\n"
       "         kolm compress -p PASSWORD " + out + " <files> ...\n"},
      {{"compress", out, input_, "--pq", "k"},
       "Error: option '--pq' appears after the output archive.\n"
       "       In compress, all options (including -p/--pq) must come BEFORE\n"
       "       the output archive name. Example:\n"
       "         kolm compress -p PASSWORD " + out + " " + input_ + " ...\n"},
      {{"compress", out, out}, "Error: input '" + out + "' is the same as the output archive.\n"},
      {{"compress", out, dir_ + "/nothing-here"},
       "  Error: input is unreadable or not a regular file: " + dir_ + "/nothing-here\n"
       "Error: input collection was incomplete; archive was not created.\n"},
      {{"extract"}, "Error: extract requires <archive.kolm>\n"},
      {{"list"}, "Error: list requires <archive.kolm>\n"},
      {{"test"}, "Error: test requires <archive.kolm>\n"},
      {{"extract", "-v"}, "Error: extract requires <archive.kolm>\n"},
      {{"extract", "-p", out}, "Error: extract requires <archive.kolm>\n"},
      {{"extract", out, "-o"}, "Unknown option '-o'\n"},
      {{"list", out, "-o", "d"}, "Unknown option '-o'\n"},
      {{"test", "-t", "4", out}, "Unknown option '-t'\n"},
      {{"extract", out, "-l", "3"}, "Unknown option '-l'\n"},
      // A second argument names a member; the missing archive is the error.
      {{"list", out, "b.kolm"}, "Error: Cannot open '" + out + "'\n"},
      {{"disk", "copy"}, "Error: disk subcommand must be 'backup' or 'restore'\n"},
      {{"disk", "backup", out}, "Error: disk backup requires <archive> <device/file>\n"},
      {{"disk", "restore"}, "Error: disk restore requires <archive> <device/file>\n"},
      {{"disk", "backup", "--allow-legacy-no-ait", out, input_},
       "Error: --allow-legacy-no-ait is valid only for disk restore.\n"},
      {{"disk", "backup", "-f", out, input_}, "Error: Unknown option '-f'\n"},
      {{"disk", "restore", "--pq-sdk", "k", out, input_}, "Error: Unknown option '--pq-sdk'\n"},
  };
  for (auto& r : rows) {
    RunResult res = run_kolm(r.args);
    std::string line;
    // The joined arguments only label a failure, since all rows share the same four checks.
    for (auto& a : r.args) line += a + " ";
    EXPECT_EQ(res.status, 1) << line;
    // Equality also fails a run that prints a banner, a warning or a second error around the
    // expected text.
    EXPECT_EQ(res.err, r.err) << line;
    EXPECT_TRUE(res.out.empty()) << line;
    // Checked after each row and not once at the end, so that the label names the command that
    // created the file.
    EXPECT_TRUE(extra_files().empty()) << line;
  }
}

TEST_F(Grammar, DiskWithoutArgumentsPrintsDiskHelp) {
  RunResult r = run_kolm({"disk"});
  EXPECT_EQ(r.status, 1);
  // With start position 0, rfind can match only at the very beginning, so a result of 0 means
  // "starts with". The rest of the help text is left free to change.
  EXPECT_EQ(r.err.rfind("Usage:\n  kolm disk backup  [OPTIONS] <output.kolm> <device_or_file>\n", 0),
            0u);
  EXPECT_NE(r.err.find("  kolm disk restore -p garnet encrypted.kolm /dev/sda1\n"),
            std::string::npos);
}

TEST_F(Grammar, OverwriteGuardProtectsNonArchiveFiles) {
  // An existing file whose name does not end in ".kolm" (case-sensitive) is
  // never taken as the output unless -y is given.
  for (const char* name : {"notes.txt", "BACKUP.KOLM", "kolm", "a.kol"}) {
    // Each name misses the suffix in its own way: a different ending, capitals, no dot before the
    // word, and one letter too few.
    const std::string victim = dir_ + "/" + name;
    FILE* f = std::fopen(victim.c_str(), "wb");
    std::fputs("precious", f);
    std::fclose(f);
    // The input is a readable file and no option is given, so the existing output file is the only
    // reason to refuse.
    RunResult r = run_kolm({"compress", victim, input_});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "Error: refusing to overwrite existing file '" + victim +
                         "' as the output archive\n"
                         "       (it does not end in .kolm). If you meant to set a password, use\n"
                         "       '-p<password>' or put '-p PASSWORD' BEFORE the archive name.\n"
                         "       Pass -y/--force to overwrite '" +
                         victim + "' anyway.\n");
    // The status alone would not show a file that was opened for writing, and so emptied, before
    // the refusal; its content does.
    EXPECT_EQ(slurp_file(victim), "precious");
    std::remove(victim.c_str());
  }
}
