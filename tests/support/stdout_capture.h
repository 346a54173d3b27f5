// Captures what the code under test writes to standard output, byte for
// byte (the test framework's own capture reads it back as text, which on
// Windows turns CR LF into LF and stops at a Ctrl-Z).
#pragma once

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <string>

#include "support/tmpfile.h"

namespace stdout_capture_fd {
#ifdef _WIN32
inline int copy(int fd) { return _dup(fd); }
inline int move_to(int from, int to) { return _dup2(from, to); }
inline int of(FILE* f) { return _fileno(f); }
inline int shut(int fd) { return _close(fd); }
#else
inline int copy(int fd) { return dup(fd); }
inline int move_to(int from, int to) { return dup2(from, to); }
inline int of(FILE* f) { return fileno(f); }
inline int shut(int fd) { return close(fd); }
#endif
}  // namespace stdout_capture_fd

class stdout_capture {
 public:
  stdout_capture() {
    std::fflush(stdout);
    file_ = test_tmpfile();
    saved_ = file_ != nullptr ? stdout_capture_fd::copy(1) : -1;
    if (saved_ >= 0) stdout_capture_fd::move_to(stdout_capture_fd::of(file_), 1);
  }
  ~stdout_capture() { restore(); }
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;

  // Ends the capture and returns every byte written since it began.
  std::string take() {
    restore();
    std::string out;
    if (file_ == nullptr) return out;
    std::rewind(file_);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    stdout_capture_fd::move_to(saved_, 1);
    stdout_capture_fd::shut(saved_);
    saved_ = -1;
  }
  FILE* file_ = nullptr;
  int saved_ = -1;
};
