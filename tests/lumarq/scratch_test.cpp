// The encoder's per-thread scratch: pieces handed out in stack order over a
// kept block, given back in any order, the heap behind a block too small,
// and a block grown to what the calls needed once nothing is handed out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "lumarq/lq_scratch.h"

using namespace lumarq;

namespace {

bool overlap(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  return a < b + bn && b < a + an;
}

}  // namespace

TEST(LumarqScratch, PiecesReuseTheBlockInStackOrder) {
  std::thread t([] {
    uint8_t* a = scratch_alloc(100);
    uint8_t* b = scratch_alloc(1000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    EXPECT_FALSE(overlap(a, 100, b, 1000));
    std::memset(a, 1, 100);
    std::memset(b, 2, 1000);
    // a back before b: its bytes stay taken until b is back too.
    scratch_free(a);
    uint8_t* c = scratch_alloc(50);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(overlap(c, 50, b, 1000));
    std::memset(c, 3, 50);
    EXPECT_EQ(b[999], 2);
    scratch_free(b);
    scratch_free(c);
    // Everything back: the block is reused from its start.
    uint8_t* d = scratch_alloc(100);
    EXPECT_EQ(d, a);
    scratch_free(d);
    scratch_free(nullptr);

    // More than the block holds comes from the heap, and the next call that
    // starts with nothing handed out finds the block grown to it.
    const size_t kept = scratch_kept();
    const size_t big = kept + (size_t{3} << 20);
    uint8_t* small = scratch_alloc(4096);
    uint8_t* e = scratch_alloc(big);
    ASSERT_NE(e, nullptr);
    std::memset(e, 4, big);
    EXPECT_FALSE(overlap(small, 4096, e, big));
    EXPECT_GE(scratch_high_water(), big + 4096);
    scratch_free(e);
    scratch_free(small);
    EXPECT_EQ(scratch_kept(), kept);
    uint8_t* f = scratch_alloc(16);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(scratch_kept(), big + 4096);
    uint8_t* g = scratch_alloc(big);
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(overlap(f, 16, g, big));
    std::memset(g, 5, big);
    scratch_free(g);
    scratch_free(f);
  });
  t.join();
}
