// File helpers of the tests that need nothing of the operating system but
// the C and C++ libraries; each side's scratch_dir.h includes them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

inline void write_file(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// n bytes of compressible text that differs by seed: words of `words`
// (`count` of them) picked by a linear congruential sequence that starts
// from `seed` and `salt`.
inline std::string words_text(size_t n, uint32_t seed, const char* const* words, size_t count,
                              uint32_t salt) {
  std::string s;
  uint32_t x = seed * 2654435761u + salt;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % count];
  }
  s.resize(n);
  return s;
}

inline void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// Names in `dir` (not recursive), sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Temporary outputs anywhere below `dir`: ".kolm-archive-" or ".kolm-tmp-"
// followed by 24 lowercase hex digits.
inline bool is_temp_name(const std::string& name) {
  for (const std::string prefix : {".kolm-archive-", ".kolm-tmp-"}) {
    if (name.size() != prefix.size() + 24 || name.rfind(prefix, 0) != 0) continue;
    return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  }
  return false;
}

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
