// Helpers shared by the digest tests: hex conversion and a guard that selects
// one SHA-256 block function for the duration of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cpu_path.h"
#include "kolm/platform.h"

inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

inline bool cpu_has_shani() {
  kolm_cpu_features_t f;
  kolm_detect_cpu(&f);
  return f.has_shani && f.has_sse41;
}

// The SHA-256 block function: portable, or on the SHA extensions.
using ShaPath = CpuPath<&kolm_cpu_features_t::has_shani>;
using BothShaPaths = BothCpuPaths<&kolm_cpu_features_t::has_shani, cpu_has_shani>;

inline std::string sha_path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ShaExtensions" : "Portable";
}
