// Helpers shared by the digest tests: hex conversion and a guard that selects
// one SHA-256 block function for the duration of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Fills kolm_cpu from this processor with has_shani forced to the wanted
// value, and puts the previous record back afterwards.
class ShaPath {
 public:
  explicit ShaPath(bool hardware) : saved_(kolm_cpu) {
    kolm_detect_cpu(&kolm_cpu);
    kolm_cpu.has_shani = hardware ? 1 : 0;
  }
  ~ShaPath() { kolm_cpu = saved_; }
  ShaPath(const ShaPath&) = delete;
  ShaPath& operator=(const ShaPath&) = delete;

 private:
  kolm_cpu_features_t saved_;
};

// Base of the tests that run once on the portable and once on the
// SHA-extension block function; the second run is skipped on processors
// without the extensions.
class BothShaPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !cpu_has_shani()) GTEST_SKIP() << "processor has no SHA extensions";
    path_ = std::make_unique<ShaPath>(GetParam());
  }
  void TearDown() override { path_.reset(); }

 private:
  std::unique_ptr<ShaPath> path_;
};

inline std::string sha_path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ShaExtensions" : "Portable";
}
