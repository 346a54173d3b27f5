// A private directory per test and small file helpers, shared by the platform
// and format tests: the Windows build's side, made with the standard library
// alone (the build puts this folder first on the include path there).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.h"

class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      char name[40];
      std::snprintf(name, sizeof name, "kolm-test-%08x%08x", rd(), rd());
      const std::filesystem::path p = base / name;
      if (std::filesystem::create_directory(p, ec)) path_ = p.generic_string();
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Changes the working directory for the lifetime of the guard.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) {
    std::error_code ec;
    old_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir, ec);
    if (ec) std::abort();
  }
  ~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    if (ec) std::abort();
  }

 private:
  std::filesystem::path old_;
};

inline bool exists_nofollow(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

inline void make_symlink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  if (ec) std::abort();
}
