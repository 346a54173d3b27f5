// Selecting one processor-specific path of a primitive for the duration of a
// test, through the kolm_cpu record the primitives read at every call.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "kolm/platform.h"

// Fills kolm_cpu from this processor with one feature flag forced to the
// wanted value, and puts the previous record back afterwards.
template <int kolm_cpu_features_t::*Flag>
class CpuPath {
 public:
  explicit CpuPath(bool hardware) : saved_(kolm_cpu) {
    kolm_detect_cpu(&kolm_cpu);
    kolm_cpu.*Flag = hardware ? 1 : 0;
  }
  ~CpuPath() { kolm_cpu = saved_; }
  CpuPath(const CpuPath&) = delete;
  CpuPath& operator=(const CpuPath&) = delete;

 private:
  kolm_cpu_features_t saved_;
};

// Base of the tests that run once on the portable path (parameter false) and
// once on the hardware path (true); the second run is skipped on processors
// for which Available() is false.
template <int kolm_cpu_features_t::*Flag, bool (*Available)()>
class BothCpuPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !Available()) GTEST_SKIP() << "processor lacks the instructions of this path";
    path_ = std::make_unique<CpuPath<Flag>>(GetParam());
  }
  void TearDown() override { path_.reset(); }

 private:
  std::unique_ptr<CpuPath<Flag>> path_;
};
