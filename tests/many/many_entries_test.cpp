// An archive of more than 64,776 entries, the most a reader that keeps a
// full-length path per entry takes: written, listed, tested and extracted
// whole. Heavy (tens of thousands of files), so it runs in the plain build
// only, under its own label.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

constexpr int kDirs = 50;
constexpr int kPerDir = 1320;  // 66,000 files and 51 directories

TEST(ManyEntries, BeyondTheOldIndexLimit) {
  ScratchDir d;
  CwdGuard cwd(d.path());
  ASSERT_EQ(mkdir("t", 0755), 0);
  for (int i = 0; i < kDirs; ++i) {
    const std::string dir = "t/d" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (int k = 0; k < kPerDir; ++k) {
      const std::string name = "f" + std::to_string(k);
      const int fd = openat(dfd, name.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      const char byte = static_cast<char>('a' + (i + k) % 26);
      ASSERT_EQ(write(fd, &byte, 1), 1);
      close(fd);
    }
    close(dfd);
  }
  const int entries = kDirs * kPerDir + kDirs + 1;
  ASSERT_GT(entries, 64776);
  RunResult c = run_kolm({"compress", "-f", "t.kolm", "t"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("  Collected " + std::to_string(entries) + " file(s)"), std::string::npos);
  RunResult t = run_kolm({"test", "t.kolm"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("  Test: " + std::to_string(entries) + " passed, 0 failed"),
            std::string::npos)
      << t.out;
  RunResult x = run_kolm({"extract", "-o", "out", "t.kolm"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_NE(x.err.find("  Extracted " + std::to_string(kDirs * kPerDir) + " file(s)"),
            std::string::npos)
      << x.err;
  RunResult diff = run_program({"/usr/bin/diff", "-r", "t", "out/t"});
  EXPECT_EQ(diff.status, 0) << diff.out.substr(0, 2000);
}

}  // namespace
