// Extracted files opened through held directory handles: nothing is visible
// before publication and nothing remains after a discard, an existing file is
// never replaced, a directory swapped for a link while held is not followed,
// a removed one is made again, batches chain their syncs, and a whole
// extraction under a low descriptor limit neither fails nor leaks.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kolm/fileio.h"
#include "kolm/operations.h"
#include "kolm/options.h"
#include "platform/held_dirs.h"
#include "platform/scratch_dir.h"

namespace {

// Opens dir/entry through the cache, writes `content`, finishes with
// publish 1. The result of kolm_finish_output, or -2 when the open failed
// (errno kept).
int extract_one(kolm_dir_cache_t* c, const std::string& dir, const std::string& entry,
                const std::string& content, int replace = 0) {
  kolm_atomic_output_t out;
  if (!kolm_safe_fopen_output_in(c, dir.c_str(), entry.c_str(), nullptr, 0, &out)) return -2;
  std::fwrite(content.data(), 1, content.size(), out.stream);
  return kolm_finish_output(&out, 1, replace);
}

TEST(HeldOutput, InvisibleUntilPublishedAndNeverReplacing) {
  ScratchDir tmp;
  Cache cache;
  kolm_atomic_output_t out;
  char display[KOLM_DISPLAY_PATH_MAX];
  ASSERT_EQ(kolm_safe_fopen_output_in(cache.c, (tmp / "dest").c_str(), "a\\b/c.txt", display,
                                      sizeof display, &out),
            1);
  EXPECT_EQ(std::string(display), tmp / "dest/a\\b/c.txt");
  EXPECT_STREQ(out.final_name, "c.txt");
  std::fputs("content", out.stream);
  std::fflush(out.stream);
  // Neither the final name nor any other name exists before publication.
  EXPECT_TRUE(names_in(tmp / "dest/a/b").empty());
  EXPECT_EQ(kolm_finish_output(&out, 1, 0), 0);
  EXPECT_EQ(read_file(tmp / "dest/a/b/c.txt"), "content");

  // An existing file of that name stays; the new one leaves nothing.
  errno = 0;
  EXPECT_EQ(extract_one(cache.c, tmp / "dest", "a/b/c.txt", "other"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(tmp / "dest/a/b/c.txt"), "content");
  // Discarded: nothing.
  ASSERT_EQ(kolm_safe_fopen_output_in(cache.c, (tmp / "dest").c_str(), "a/b/d", nullptr, 0, &out),
            1);
  std::fputs("dropped", out.stream);
  EXPECT_EQ(kolm_finish_output(&out, 0, 0), 0);
  EXPECT_EQ(names_in(tmp / "dest/a/b"), std::vector<std::string>{"c.txt"});
  // Asked to replace, it replaces in one step.
  EXPECT_EQ(extract_one(cache.c, tmp / "dest", "a/b/c.txt", "replaced", 1), 0);
  EXPECT_EQ(read_file(tmp / "dest/a/b/c.txt"), "replaced");
  EXPECT_EQ(names_in(tmp / "dest/a/b"), std::vector<std::string>{"c.txt"});
  EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
}

TEST(HeldOutput, RefusesWhatTheUncachedOpenRefuses) {
  ScratchDir tmp;
  make_dirs(tmp / "dest/real");
  make_symlink(tmp / "dest/real", tmp / "dest/inner");
  make_symlink(tmp / "dest", tmp / "destlink");
  write_file(tmp / "dest/file", "");
  struct Case {
    std::string dir;
    std::string entry;
  };
  const Case cases[] = {
      {tmp / "dest", "inner/x"},  {tmp / "destlink", "x"}, {tmp / "dest", "file/x"},
      {tmp / "dest", ""},         {tmp / "dest", "a/"},    {tmp / "dest", "a/./x"},
      {tmp / "dest", "../x"},     {"//?/C:/x", "f"},       {tmp / "dest", std::string(4096, 'a')},
  };
  Cache cache;
  for (const Case& c : cases) {
    kolm_atomic_output_t plain, held;
    errno = 0;
    const int r_plain =
        kolm_safe_fopen_output(c.dir.c_str(), c.entry.c_str(), nullptr, 0, &plain);
    const int e_plain = errno;
    errno = 0;
    const int r_held =
        kolm_safe_fopen_output_in(cache.c, c.dir.c_str(), c.entry.c_str(), nullptr, 0, &held);
    EXPECT_EQ(r_plain, 0) << c.dir << " " << c.entry;
    EXPECT_EQ(r_held, 0) << c.dir << " " << c.entry;
    EXPECT_EQ(errno, e_plain) << c.dir << " " << c.entry;
    EXPECT_EQ(held.parent_handle, KOLM_INVALID_HANDLE);
  }
  EXPECT_TRUE(names_in(tmp / "dest/real").empty());
  EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
}

// A destination directory renamed and replaced by a link to elsewhere
// between two files: the second file goes into the directory that was
// verified when it was opened (now under its new name), never through the
// link. A new extraction (a new cache) refuses the link.
TEST(HeldOutput, ADirectoryReplacedByALinkIsNotFollowed) {
  ScratchDir tmp;
  make_dirs(tmp / "victim");
  Cache cache;
  ASSERT_EQ(extract_one(cache.c, tmp / "dest", "a/x", "x"), 0);
  ASSERT_EQ(rename((tmp / "dest/a").c_str(), (tmp / "dest/moved").c_str()), 0);
  make_symlink(tmp / "victim", tmp / "dest/a");
  EXPECT_EQ(extract_one(cache.c, tmp / "dest", "a/y", "y"), 0);
  EXPECT_EQ(read_file(tmp / "dest/moved/y"), "y");
  EXPECT_TRUE(names_in(tmp / "victim").empty());
  Cache fresh;
  errno = 0;
  EXPECT_EQ(extract_one(fresh.c, tmp / "dest", "a/z", "z"), -2);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(names_in(tmp / "victim").empty());
}

TEST(HeldOutput, ARemovedDirectoryIsMadeAgain) {
  ScratchDir tmp;
  Cache cache;
  ASSERT_EQ(extract_one(cache.c, tmp / "dest", "a/b/x", "x"), 0);
  std::filesystem::remove_all(tmp / "dest/a");
  EXPECT_EQ(extract_one(cache.c, tmp / "dest", "a/b/y", "y"), 0);
  EXPECT_EQ(read_file(tmp / "dest/a/b/y"), "y");
  EXPECT_FALSE(exists_nofollow(tmp / "dest/a/b/x"));
}

TEST(HeldOutput, ChainedBatchesPublishEverythingAndReleaseTheirHandles) {
  ScratchDir tmp;
  make_dirs(tmp / "out");
  write_file(tmp / "out/taken", "keep me");
  const int before = open_descriptors();
  Cache cache;
  kolm_pending_names_t names;
  kolm_pending_names_init(&names);
  const std::vector<std::vector<std::string>> batches = {{"a", "d/b", "taken"}, {"d/c", "e/f"}};
  for (const auto& batch : batches) {
    std::vector<kolm_output_file_t> outs(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      ASSERT_EQ(kolm_safe_fopen_output_in(cache.c, (tmp / "out").c_str(), batch[i].c_str(),
                                          nullptr, 0, &outs[i]),
                1);
      std::fputs(batch[i].c_str(), outs[i].stream);
      ASSERT_EQ(kolm_output_close_pending(&outs[i]), 0);
    }
    std::vector<int> results(batch.size(), -1);
    EXPECT_EQ(kolm_publish_pending_chained(outs.data(), static_cast<int>(outs.size()), 0,
                                           results.data(), &names),
              0);
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(results[i], batch[i] == "taken" ? EEXIST : 0) << batch[i];
      EXPECT_EQ(outs[i].temp_handle, KOLM_INVALID_HANDLE);
    }
    EXPECT_GE(names.count, 1);
  }
  EXPECT_EQ(kolm_pending_names_sync(&names), 0);
  EXPECT_EQ(names.count, 0);
  for (const char* n : {"a", "d/b", "d/c", "e/f"}) EXPECT_EQ(read_file(tmp / ("out/" + std::string(n))), n);
  EXPECT_EQ(read_file(tmp / "out/taken"), "keep me");
  EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
  kolm_dir_cache_destroy(cache.c);
  cache.c = nullptr;
  EXPECT_EQ(open_descriptors(), before);
  // A null record for the names is refused; an empty batch only syncs them.
  int r = 0;
  EXPECT_EQ(kolm_publish_pending_chained(nullptr, 0, 0, &r, nullptr), EINVAL);
  EXPECT_EQ(kolm_publish_pending_chained(nullptr, 0, 0, &r, &names), 0);
}

// A tree of many directories compressed and extracted with the library
// calls while the process may hold only a few descriptors more than it does:
// the publication batch and the held directories give way, every file is
// extracted and nothing stays open or behind.
TEST(HeldOutput, ExtractionUnderALowDescriptorLimit) {
  ScratchDir tmp;
  std::vector<std::string> arc, disk;
  for (int i = 0; i < 120; ++i) {
    for (int k = 0; k < 3; ++k) {
      const std::string rel = "t/d" + std::to_string(i % 12) + "/e" + std::to_string(i) + "/f" +
                              std::to_string(k);
      make_dirs(tmp / ("in/t/d" + std::to_string(i % 12) + "/e" + std::to_string(i)));
      write_file(tmp / ("in/" + rel), rel);
      arc.push_back(rel);
      disk.push_back(tmp / ("in/" + rel));
    }
  }
  std::vector<const char*> a, d;
  for (size_t i = 0; i < arc.size(); ++i) {
    a.push_back(arc[i].c_str());
    d.push_back(disk[i].c_str());
  }
  kolm_options_t o;
  kolm_default_options(&o);
  o.codec_id = KOLM_CODEC_STORE;
  o.quiet = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(kolm_compress_files((tmp / "t.kolm").c_str(), a.data(), d.data(),
                                static_cast<int>(a.size()), &o),
            KOLM_OK);
  testing::internal::GetCapturedStderr();

  const int before = open_descriptors();
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const int lowest_free = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(lowest_free + 24);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  kolm_options_t x;
  kolm_default_options(&x);
  testing::internal::CaptureStderr();
  const kolm_error_t err = kolm_extract_archive((tmp / "t.kolm").c_str(), (tmp / "out").c_str(), &x);
  const std::string text = testing::internal::GetCapturedStderr();
  // Again into the same tree: every file exists, so every one fails, each
  // counted once across the batches, and nothing is replaced.
  testing::internal::CaptureStderr();
  const kolm_error_t again =
      kolm_extract_archive((tmp / "t.kolm").c_str(), (tmp / "out").c_str(), &x);
  const std::string again_text = testing::internal::GetCapturedStderr();
  const int after = open_descriptors();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_EQ(err, KOLM_OK) << text;
  EXPECT_NE(text.find("Extracted 360 file(s)"), std::string::npos) << text;
  EXPECT_EQ(again, KOLM_ERR_CORRUPT);
  EXPECT_NE(again_text.find("Extracted 0 file(s), 0 B"), std::string::npos) << again_text;
  EXPECT_NE(again_text.find(", 360 error(s)"), std::string::npos) << again_text;
  EXPECT_EQ(after, before);
  bool same = true;
  for (const std::string& rel : arc) same = same && read_file(tmp / ("out/" + rel)) == rel;
  EXPECT_TRUE(same);
  EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
}

}  // namespace
