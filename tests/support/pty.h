// A pseudo-terminal for tests of the password prompt: a child process runs
// with the terminal as its standard input, output and error; the test types
// keys once the prompt text has appeared, reads what the child printed, and
// can inspect the terminal's mode after the child is gone (it keeps its own
// handle of the terminal for that).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

struct PtyChild {
  int master = -1;
  int slave = -1;
  int result = -1;  // read end of the pipe the child writes its results to
  pid_t pid = -1;
  std::string output;  // what the child printed so far, carriage returns removed
  int wait_status = 0;
  tcflag_t initial_lflag = 0;  // the terminal's local mode before the child started

  PtyChild() = default;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    if (result >= 0) close(result);
  }

  // Runs body(result_fd) in a child whose standard streams are the
  // terminal; the child ends with _exit(body's value). `iutf8` sets or
  // clears the terminal's UTF-8 input flag first.
  bool start(const std::function<int(int)>& body, bool iutf8 = false) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    struct termios t;
    tcgetattr(slave, &t);
    if (iutf8) t.c_iflag |= IUTF8;
    else t.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
    tcsetattr(slave, TCSANOW, &t);
    // Read back before the fork: once the child runs it may change the mode
    // at any moment.
    initial_lflag = lflag();
    int p[2];
    if (pipe(p) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(p[0]);
      close(master);
      setsid();
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      _exit(body(p[1]));
    }
    close(p[1]);
    result = p[0];
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Reads what is there, waiting up to `ms` for the first byte. False when
  // nothing more came.
  bool read_some(int ms) {
    struct pollfd pf = {master, POLLIN, 0};
    if (poll(&pf, 1, ms) <= 0) return false;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\r') output.push_back(buf[i]);
    }
    return true;
  }

  // Waits (at most 20 s, a guard against a hung child, not a timing) until
  // the output holds `text` after position `from`.
  bool expect(const std::string& text, size_t from = 0) {
    for (int rounds = 0; rounds < 200; ++rounds) {
      if (output.find(text, from) != std::string::npos) return true;
      read_some(100);
    }
    return output.find(text, from) != std::string::npos;
  }

  void type(const std::string& keys) {
    if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      output += "<short write>";
    }
  }

  // Waits for the child and collects the rest of its output; the wait status.
  int finish() {
    if (pid > 0) {
      waitpid(pid, &wait_status, 0);
      pid = -1;
    }
    while (read_some(0)) {
    }
    return wait_status;
  }

  // Everything the child wrote to its result pipe (after finish).
  std::string results() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(result, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

  // The terminal's local mode flags now.
  tcflag_t lflag() const {
    struct termios t;
    std::memset(&t, 0, sizeof t);
    tcgetattr(slave, &t);
    return t.c_lflag;
  }
};
