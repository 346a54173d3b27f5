// A private directory per test and small file helpers, shared by the platform
// and format tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Creates a uniquely named directory on construction and deletes its tree on destruction, so paths
// built with operator/ are valid only while the object lives. Tests fill the tree through the free
// helpers, then inspect it by content, by name or for leftover temporaries. Setup helpers abort
// when they cannot open a file or make a link, while the inspecting ones report absence through
// their return value. A CwdGuard declared after the ScratchDir is destroyed first, so the process
// leaves the directory before it is deleted.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/kolm-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    // Undo any mode a test took away so the tree can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The mode is restored before increment() tries to descend into this entry. Links are
      // skipped because chmod follows them and would change a target that may lie outside the
      // tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same directory a second time, while the other object was still using
  // it.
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
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    if (chdir(dir.c_str()) != 0) std::abort();
  }
  ~CwdGuard() {
    if (chdir(old_.c_str()) != 0) std::abort();
  }

 private:
  std::string old_;
};

// Replaces existing content. The parent directory must exist, or the open fails and the test
// aborts.
inline void write_file(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  // Lets a comparison tell an absent file from an empty one, which gives "".
  if (f == nullptr) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline bool exists_nofollow(const std::string& path) {
  struct stat st;
  // lstat examines the link itself, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

inline void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

inline void make_symlink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) std::abort();
}

// Names in `dir` (not recursive), sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration order is unspecified, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Temporary outputs anywhere below `dir`: ".kolm-archive-" or ".kolm-tmp-"
// followed by 24 lowercase hex digits.
inline bool is_temp_name(const std::string& name) {
  for (const std::string prefix : {".kolm-archive-", ".kolm-tmp-"}) {
    // The length must match exactly: ".kolm-tmp-" has 10 characters, so only 34-character names go
    // on to the digit check.
    if (name.size() != prefix.size() + 24 || name.rfind(prefix, 0) != 0) continue;
    return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  }
  return false;
}

// Returns full paths in walk order, unsorted, and matches directories as well as files.
inline std::vector<std::string> temp_leftovers(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (is_temp_name(it->path().filename().string())) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Sets (or, with null, unsets) an environment variable for the lifetime of
// the guard; programs the test starts inherit it.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};
