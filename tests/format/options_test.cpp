/*
 * Checks the option defaults and the functions that turn automatic settings into concrete ones:
 * codec, block size and thread count. Most cases are tables of inputs and expected results, with
 * rows on both sides of each threshold. The remaining tests cover the text helpers for errors,
 * codecs and sizes, and two fields that carry an extra state beside their plain value. The codec
 * choice depends on the global kolm_cpu, which one test changes and puts back.
 */
#include <gtest/gtest.h>

#include "format/option_bits.h"
#include "kolm/options.h"
#include "kolm/platform.h"

TEST(Options, Defaults) {
  kolm_options_t o;
  // Filling the struct with a non-zero pattern first exposes a checked field that
  // kolm_default_options leaves unset.
  std::memset(&o, 0xAB, sizeof o);
  kolm_default_options(&o);
  EXPECT_EQ(o.level, 7);
  EXPECT_EQ(o.codec_id, 0xFFFF);
  EXPECT_EQ(o.block_size, 0u);
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.password[0], 0);
  EXPECT_EQ(o.keyring.active, 0);
  // The two canaries must match and also be non-zero, so a keyring that was merely cleared does
  // not pass as initialized.
  EXPECT_EQ(o.keyring.canary_head, o.keyring.canary_tail);
  EXPECT_NE(o.keyring.canary_head, 0u);
}

TEST(Options, Names) {
  struct {
    int e;
    const char* msg;
  } errs[] = {{0, "Success"},
              {-1, "I/O error"},
              {-2, "Archive is corrupt"},
              {-3, "Not a .kolm archive"},
              {-4, "Unsupported version"},
              {-5, "Checksum mismatch"},
              {-6, "Out of memory"},
              {-7, "Overflow"},
              {-8, "Invalid argument"},
              {-9, "Not found"},
              {-10, "Unsupported"},
              {-11, "Authentication failed (wrong password?)"},
              {-12, "Unknown error"},
              {1, "Unknown error"}};
  for (auto& c : errs) EXPECT_STREQ(kolm_strerror(static_cast<kolm_error_t>(c.e)), c.msg);

  struct {
    uint16_t id;
    const char* name;
  } codecs[] = {{0, "Store"},    {8, "KOLM-LZ"}, {9, "KOLM-LZH"}, {10, "KOLM-LZHP"},
                {16, "Lumarq"},  {0xFFFF, "Auto"}, {11, "Unknown"}, {1, "Unknown"},
                {0xFFFE, "Unknown"}};
  for (auto& c : codecs) EXPECT_STREQ(kolm_codec_name(c.id), c.name);
}

TEST(Options, AutoCodecFollowsAvx2) {
  // kolm_cpu is shared by the whole process, and later tests resolve the automatic codec through
  // it. The checks are EXPECT, not ASSERT, so the restore at the end runs even when one fails.
  kolm_cpu_features_t saved = kolm_cpu;
  kolm_cpu.has_avx2 = 1;
  EXPECT_EQ(kolm_resolve_auto_codec(), KOLM_CODEC_LUMARQ);
  kolm_cpu.has_avx2 = 0;
  EXPECT_EQ(kolm_resolve_auto_codec(), KOLM_CODEC_LZHP);
  kolm_cpu = saved;
}

TEST(Options, BlockSizes) {
  // Levels below 3 share the smallest size and levels from 8 up the largest. With dedup the size
  // stops growing at 262144, so level 7 gives 262144 where the plain size is 4194304.
  struct {
    int level;
    uint32_t plain, dedup;
  } rows[] = {{-5, 131072, 131072}, {0, 131072, 131072},  {2, 131072, 131072},
              {3, 1048576, 262144}, {4, 1048576, 262144}, {5, 2097152, 262144},
              {6, 2097152, 262144}, {7, 4194304, 262144}, {8, 8388608, 262144},
              {12, 8388608, 262144}};
  for (auto& r : rows) {
    EXPECT_EQ(auto_block_size(r.level), r.plain) << r.level;
    EXPECT_EQ(auto_block_size_dedup(r.level), r.dedup) << r.level;
  }
}

// The one resolver every writer calls: automatic values replaced, explicit
// ones kept, and the writer's floor applied to both.
TEST(Options, BlockDefaultsResolveOncePerWriter) {
  struct {
    uint32_t asked;
    int level;
    int dedup;
    uint32_t floor;
    uint32_t expect;
  } rows[] = {
      {0, 7, 0, KOLM_MIN_BLOCK_FILES, 4194304}, {0, 7, 1, KOLM_MIN_BLOCK_FILES, 262144},
      {65536, 9, 0, KOLM_MIN_BLOCK_FILES, 65536}, {0, 1, 0, KOLM_MIN_BLOCK_SOLID, 524288},
      {0, 7, 1, KOLM_MIN_BLOCK_SOLID, 524288},  {0, 8, 0, KOLM_MIN_BLOCK_SOLID, 8388608},
      {65536, 9, 0, KOLM_MIN_BLOCK_SOLID, 524288},
  };
  for (auto& r : rows) {
    kolm_options_t o;
    kolm_default_options(&o);
    o.block_size = r.asked;
    o.level = r.level;
    o.dedup = r.dedup;
    // For example, level 1 picks 131072 by itself, and the solid floor raises that to 524288. An
    // explicit 65536 is raised the same way there, but stays 65536 under the files floor.
    kolm_resolve_block_defaults(&o, r.floor);
    EXPECT_EQ(o.block_size, r.expect) << r.asked << " " << r.level << " " << r.floor;
    EXPECT_EQ(o.codec_id, kolm_resolve_auto_codec());
  }
  kolm_options_t o;
  kolm_default_options(&o);
  o.codec_id = KOLM_CODEC_LZ;
  kolm_resolve_block_defaults(&o, KOLM_MIN_BLOCK_FILES);
  EXPECT_EQ(o.codec_id, KOLM_CODEC_LZ);
}

TEST(Options, Threads) {
  int n = kolm_cpu_count();
  ASSERT_GE(n, 1);
  // Zero and negative requests mean one thread per CPU, capped at 64. An explicit count meets the
  // same cap but not the CPU count, so 64 is kept on a smaller machine.
  int expect = n > 64 ? 64 : n;
  EXPECT_EQ(kolm_resolve_threads(0), expect);
  EXPECT_EQ(kolm_resolve_threads(-3), expect);
  EXPECT_EQ(kolm_resolve_threads(100), 64);
  EXPECT_EQ(kolm_resolve_threads(1), 1);
  EXPECT_EQ(kolm_resolve_threads(64), 64);
}

TEST(Options, FormatSize) {
  // The unit is chosen before rounding: 1048575 is still below 1 MB, so it prints as 1024.0 KB. GB
  // is the largest unit, so 2 << 40 prints as 2048.00 GB.
  struct {
    uint64_t b;
    const char* s;
  } rows[] = {{0, "0 B"},
              {1023, "1023 B"},
              {1024, "1.0 KB"},
              {1048575, "1024.0 KB"},
              {1048576, "1.0 MB"},
              {1073741824ULL, "1.00 GB"},
              {2ULL << 40, "2048.00 GB"}};
  for (auto& r : rows) {
    char buf[32];
    kolm_format_size(r.b, buf, sizeof buf);
    EXPECT_STREQ(buf, r.s);
  }
  char small[4];
  // Four bytes hold three characters and the terminator, so "1.0 MB" is cut to "1.0".
  kolm_format_size(1048576, small, sizeof small);
  EXPECT_STREQ(small, "1.0");
}

TEST(Options, VerboseFieldHelpers) {
  kolm_options_t o;
  kolm_default_options(&o);
  EXPECT_FALSE(kolm_internal_verbose(&o));
  EXPECT_FALSE(kolm_internal_legacy_no_ait_allowed(&o));
  EXPECT_FALSE(kolm_internal_legacy_no_ait_allowed(nullptr));
  kolm_internal_allow_legacy_no_ait(&o);
  EXPECT_FALSE(kolm_internal_verbose(&o));
  EXPECT_TRUE(kolm_internal_legacy_no_ait_allowed(&o));
  kolm_internal_set_verbose(&o);
  EXPECT_TRUE(kolm_internal_verbose(&o));
  EXPECT_TRUE(kolm_internal_legacy_no_ait_allowed(&o));
  // Assigning verbose directly withdraws the allowance granted above, so that state lives in this
  // same field. This value reads as verbose but does not count as the allowance.
  o.verbose = 0x40000002;
  EXPECT_TRUE(kolm_internal_verbose(&o));
  EXPECT_FALSE(kolm_internal_legacy_no_ait_allowed(&o));
}

TEST(Options, FileListFailureMark) {
  kolm_filelist_t fl{};
  fl.capacity = 512;
  EXPECT_FALSE(kolm_internal_filelist_failed(&fl));
  kolm_internal_filelist_mark_failed(&fl);
  EXPECT_TRUE(kolm_internal_filelist_failed(&fl));
  // The failure mark is the bitwise complement of the capacity, so a second ~ gives 512 back.
  // Marking again must not complement again, or the list would look intact.
  EXPECT_EQ(~fl.capacity, 512);
  kolm_internal_filelist_mark_failed(&fl);  // stays failed, capacity recoverable
  EXPECT_EQ(~fl.capacity, 512);
}
