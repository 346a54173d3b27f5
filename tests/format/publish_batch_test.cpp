// Publishing finished outputs in a batch: each file appears complete under
// its final name or not at all, existing names are never replaced, and no
// temporary file stays behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kolm/fileio.h"
#include "platform/scratch_dir.h"

TEST(PublishBatch, PublishesAllButExistingNames) {
  ScratchDir d;
  make_dirs(d / "out/sub");
  write_file(d / "out/taken", "keep me");
  const char* names[] = {"a", "sub/b", "taken", "sub/c"};
  kolm_output_file_t outs[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(kolm_safe_fopen_output((d / "out").c_str(), names[i], nullptr, 0, &outs[i]), 1);
    std::fputs(names[i], outs[i].stream);
    ASSERT_EQ(kolm_output_close_pending(&outs[i]), 0);
    EXPECT_EQ(outs[i].stream, nullptr);
  }
  // Nothing is visible before the batch is published.
  EXPECT_FALSE(exists_nofollow(d / "out/a"));
  EXPECT_EQ(temp_leftovers(d.path()).size(), 4u);
  int results[4] = {-1, -1, -1, -1};
  kolm_publish_pending(outs, 4, 0, results);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], EEXIST);
  EXPECT_EQ(results[3], 0);
  EXPECT_EQ(read_file(d / "out/a"), "a");
  EXPECT_EQ(read_file(d / "out/sub/b"), "sub/b");
  EXPECT_EQ(read_file(d / "out/sub/c"), "sub/c");
  EXPECT_EQ(read_file(d / "out/taken"), "keep me");
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
  for (const auto& o : outs) EXPECT_EQ(o.temp_handle, KOLM_INVALID_HANDLE);
}

TEST(PublishBatch, ClosingAFailedStreamDiscardsTheFile) {
  ScratchDir d;
  kolm_output_file_t out;
  ASSERT_EQ(kolm_safe_fopen_output(d.path().c_str(), "f", nullptr, 0, &out), 1);
  std::fputs("data", out.stream);
  std::fflush(out.stream);
  // A read on a write-only stream sets its error indicator.
  std::fgetc(out.stream);
  ASSERT_NE(std::ferror(out.stream), 0);
  EXPECT_EQ(kolm_output_close_pending(&out), -1);
  EXPECT_EQ(out.temp_handle, KOLM_INVALID_HANDLE);
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
  EXPECT_EQ(kolm_output_close_pending(&out), -1);
  EXPECT_EQ(errno, EINVAL);
}
