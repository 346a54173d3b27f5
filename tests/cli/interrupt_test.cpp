// A run ended by SIGINT or SIGTERM leaves the terminal as it found it and no
// temporary archive behind, and ends as killed by the signal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kolm/fileio.h"
#include "kolm/signals.h"
#include "support/pty.h"

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") v.push_back(n);
  }
  closedir(d);
  return v;
}

}  // namespace

// The signal arrives while kolm waits at the prompt with echo off.
TEST(Interrupt, PromptRestoresTheTerminal) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    PtyChild child;
    auto body = [](int) {
      char bin[] = KOLM_BIN, cmd[] = "list", opt[] = "--password-prompt", arc[] = "none.kolm";
      char* argv[] = {bin, cmd, opt, arc, nullptr};
      execv(bin, argv);
      return 127;
    };
    ASSERT_TRUE(child.start(body));
    const tcflag_t before = child.initial_lflag;
    ASSERT_TRUE(child.expect("Password: ")) << child.output;
    child.type("half a pass");
    // The prompt has switched echo off by the time it shows.
    EXPECT_EQ(child.lflag() & (ECHO | ICANON), 0u);
    kill(child.pid, sig);
    const int ws = child.finish();
    ASSERT_TRUE(WIFSIGNALED(ws)) << ws;
    EXPECT_EQ(WTERMSIG(ws), sig);
    EXPECT_EQ(child.lflag(), before);
    EXPECT_EQ(child.output, "Password: ");
  }
}

// An archive being written has no name where the file system can make
// unnamed files (nothing to remove), else it sits under its temporary name;
// either way the signal leaves nothing behind and the process still ends by
// the signal.
TEST(Interrupt, ArchiveTemporaryIsRemoved) {
  char tmpl[] = "/tmp/kolm-interrupt-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    kolm_signals_install();
    kolm_atomic_output_t out;
    if (!kolm_safe_fopen_archive((dir + "/a.kolm").c_str(), &out)) _exit(3);
    std::fputs("partial archive", out.stream);
    std::fflush(out.stream);
    const char named = out.temp_name[0] != '\0' ? 'n' : 'u';
    if (write(ready[1], &named, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  const std::vector<std::string> during = names_in(dir);
  // Checked without stopping the test: the child must still be signalled.
  EXPECT_EQ(during.size(), c == 'n' ? 1u : 0u);
  if (c == 'n' && !during.empty()) {
    EXPECT_EQ(during[0].rfind(".kolm-archive-", 0), 0u) << during[0];
  }
  kill(pid, SIGINT);
  int ws = 0;
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT) << ws;
  EXPECT_TRUE(names_in(dir).empty());
  rmdir(dir.c_str());
}
