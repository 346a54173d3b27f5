// Replays the frame-decoder fuzz target's seed corpus (real frames of every
// block form) and every input it found that once broke an invariant.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lq_decode_checks.h"
#include "lq_test_util.h"

TEST(LumarqFuzzSeeds, ReplayThroughTheDecoders) {
  const std::filesystem::path dir =
      std::filesystem::path(KOLM_FIXTURES_DIR) / "lumarq" / "fuzz_seeds";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    const lqtest::bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(lqtest::check_decoders(b.data(), b.size())) << e.path();
    // Every seed decodes: it is a real frame.
    const lqtest::bytes frame(b.begin() + 1, b.end());
    lqtest::bytes out(1 << 16);
    EXPECT_GE(lq_decompress(frame.data(), frame.size(), out.data(), out.size()), 0) << e.path();
    ++n;
  }
  EXPECT_GE(n, 13);
}
