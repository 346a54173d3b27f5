// The SIGINT and SIGTERM handlers: named temporaries that are still pending
// are removed (and nothing else), registered cleanups run once, and the
// process ends as killed by the signal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "kolm/platform.h"
#include "kolm/signals.h"
#include "support/pty.h"

namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> v;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") v.insert(n);
  }
  closedir(d);
  return v;
}

constexpr int kManyTemps = 4500;

std::string temp_name(int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, ".kolm-tmp-%024x", i);
  return buf;
}

// Cleanups of the child: each writes its letter to the pipe (write is
// async-signal-safe).
int g_report_fd = -1;
void report_c(void*) { (void)!write(g_report_fd, "C", 1); }
void report_d(void* arg) { (void)!write(g_report_fd, static_cast<const char*>(arg), 1); }
void report_r(void*) { (void)!write(g_report_fd, "R", 1); }
// Removes its own slot from inside the handler, which must not wait then.
int g_self_slot = -1;
void report_s(void*) {
  kolm_signal_remove_cleanup(g_self_slot);
  (void)!write(g_report_fd, "S", 1);
}

// In the child: temporaries in every state, then wait for the signal.
[[noreturn]] void child_run(const std::string& dir, int report_fd, int ready_fd) {
  g_report_fd = report_fd;
  kolm_signals_install();
  kolm_signals_install();  // a second call changes nothing
  static const char kD[] = "D";
  const int removed = kolm_signal_add_cleanup(report_r, nullptr);
  if (kolm_signal_add_cleanup(report_c, nullptr) < 0) _exit(3);
  if (kolm_signal_add_cleanup(report_d, const_cast<char*>(kD)) < 0) _exit(3);
  g_self_slot = kolm_signal_add_cleanup(report_s, nullptr);
  if (g_self_slot < 0) _exit(3);
  kolm_signal_remove_cleanup(removed);

  const kolm_handle_t parent = kolm_open_output_root(dir.c_str(), 0);
  if (parent == KOLM_INVALID_HANDLE) _exit(4);
  // More pending temporaries than one block of the table holds (their
  // handles closed: what is pending is the name).
  for (int i = 0; i < kManyTemps; ++i) {
    const kolm_handle_t t = kolm_create_temp(parent, temp_name(i).c_str());
    if (t == KOLM_INVALID_HANDLE) _exit(5);
    kolm_close_handle(t);
  }
  // Published: kept under its final name.
  const kolm_handle_t pub = kolm_create_temp(parent, ".kolm-archive-000000000000000000000001");
  if (!kolm_publish_temp(parent, pub, ".kolm-archive-000000000000000000000001", "final.kolm", 0))
    _exit(6);
  // Discarded, then its name taken by a file of someone else: kept.
  const kolm_handle_t gone = kolm_create_temp(parent, temp_name(10000).c_str());
  if (!kolm_delete_temp(parent, gone, temp_name(10000).c_str())) _exit(7);
  // Still pending, but its name replaced by another file: kept, as is the
  // temporary under the name it was moved to.
  const std::string moved = temp_name(20000);
  if (kolm_create_temp(parent, moved.c_str()) == KOLM_INVALID_HANDLE) _exit(8);
  if (rename((dir + "/" + moved).c_str(), (dir + "/moved-away").c_str()) != 0) _exit(8);
  for (const std::string& other : {moved, temp_name(10000)}) {
    const int fd = open((dir + "/" + other).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) _exit(9);
    close(fd);
  }
  // A file without a name, given a temporary name before a replacing
  // rename: pending under that name.
  const kolm_handle_t anon = kolm_create_anonymous(parent);
  if (anon != KOLM_INVALID_HANDLE &&
      !kolm_publish_anonymous(parent, anon, ".kolm-tmp-ffffffffffffffffffffffff")) {
    _exit(10);
  }
  if (write(ready_fd, "r", 1) != 1) _exit(11);
  for (;;) pause();
}

}  // namespace

TEST(Signals, PendingTemporariesGoAndTheProcessEndsByTheSignal) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    char tmpl[] = "/tmp/kolm-signals-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    int report[2], ready[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      close(ready[0]);
      child_run(dir, report[1], ready[1]);
    }
    close(report[1]);
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child failed before the signal";
    close(ready[0]);
    EXPECT_GE(names_in(dir).size(), static_cast<size_t>(kManyTemps));
    EXPECT_EQ(kill(pid, sig), 0);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFSIGNALED(ws)) << ws;
    EXPECT_EQ(WTERMSIG(ws), sig);

    std::string ran;
    char buf[16];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) ran.append(buf, static_cast<size_t>(n));
    close(report[0]);
    EXPECT_EQ(ran, "CDS");  // in slot order, once, and not the removed one

    const std::set<std::string> want = {"final.kolm", "moved-away", temp_name(20000),
                                        temp_name(10000)};
    EXPECT_EQ(names_in(dir), want);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

// A signal the process inherited as ignored stays ignored.
TEST(Signals, InheritedIgnoreIsKept) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGINT, SIG_IGN);
    kolm_signals_install();
    raise(SIGINT);
    _exit(kolm_signal_caught() == 0 ? 7 : 8);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 7) << ws;
}

TEST(Signals, CleanupTableIsFixed) {
  EXPECT_EQ(kolm_signal_caught(), 0);
  EXPECT_EQ(kolm_signal_add_cleanup(nullptr, nullptr), -1);
  std::set<int> slots;
  for (;;) {
    const int s = kolm_signal_add_cleanup(report_c, nullptr);
    if (s < 0) break;
    ASSERT_TRUE(slots.insert(s).second) << "slot " << s << " given twice";
    ASSERT_LT(slots.size(), 100000u);
  }
  EXPECT_FALSE(slots.empty());
  // A freed slot is given out again.
  const int some = *slots.rbegin();
  kolm_signal_remove_cleanup(some);
  EXPECT_EQ(kolm_signal_add_cleanup(report_c, nullptr), some);
  for (int s : slots) kolm_signal_remove_cleanup(s);
  kolm_signal_remove_cleanup(-1);
  const int again = kolm_signal_add_cleanup(report_c, nullptr);
  EXPECT_EQ(again, *slots.begin());
  kolm_signal_remove_cleanup(again);
}

// The terminal mode of an open prompt comes back when a signal ends the
// process there.
TEST(Signals, OpenPromptTerminalIsRestored) {
  PtyChild child;
  auto body = [](int result_fd) {
    kolm_signals_install();
    if (!kolm_prompt_begin()) return 3;
    if (write(result_fd, "r", 1) != 1) return 4;
    for (;;) pause();
  };
  ASSERT_TRUE(child.start(body));
  const tcflag_t before = child.initial_lflag;
  char c = 0;
  ASSERT_EQ(read(child.result, &c, 1), 1);
  EXPECT_EQ(child.lflag() & (ECHO | ICANON | ISIG), 0u);
  kill(child.pid, SIGTERM);
  const int ws = child.finish();
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
  EXPECT_EQ(child.lflag(), before);
}
