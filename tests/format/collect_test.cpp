// The file list, input collection and archive path normalisation.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kolm/filelist.h"
#include "format/option_bits.h"
#include "platform/scratch_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries(const kolm_filelist_t& fl) {
  Entries e;
  for (int i = 0; i < fl.count; ++i) e.emplace_back(fl.paths[i], fl.arc_paths[i]);
  return e;
}

// Collects every argument (passed twice, as the front end does) and returns
// the entries, sorted by archive path, whether the list failed and what was
// printed.
struct Collected {
  Entries entries;
  bool failed;
  std::string err;
};

Collected collect(const std::vector<std::string>& args) {
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  testing::internal::CaptureStderr();
  for (const std::string& a : args) kolm_collect_files(&fl, a.c_str(), a.c_str());
  Collected c{entries(fl), kolm_internal_filelist_failed(&fl), testing::internal::GetCapturedStderr()};
  std::sort(c.entries.begin(), c.entries.end(),
            [](const auto& x, const auto& y) { return x.second < y.second; });
  kolm_filelist_free(&fl);
  return c;
}

TEST(FileList, AddCopiesNormalisesAndGrows) {
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  std::string disk = "d0";
  kolm_filelist_add(&fl, disk.c_str(), "A\\\\b//C");
  disk[0] = 'X';  // the list holds its own copy
  EXPECT_STREQ(fl.paths[0], "d0");
  EXPECT_STREQ(fl.arc_paths[0], "A/b/C");  // case kept, separators folded
  EXPECT_EQ(fl.capacity, 256);
  for (int i = 1; i <= 256; ++i) kolm_filelist_add(&fl, "d", std::to_string(i).c_str());
  EXPECT_EQ(fl.count, 257);
  EXPECT_EQ(fl.capacity, 512);
  EXPECT_STREQ(fl.arc_paths[256], "256");
  EXPECT_STREQ(fl.paths[0], "d0");
  kolm_filelist_free(&fl);
  EXPECT_EQ(fl.paths, nullptr);
  EXPECT_EQ(fl.count, 0);
  EXPECT_EQ(fl.capacity, 0);
  kolm_filelist_add(nullptr, "a", "a");  // ignored
}

TEST(FileList, BadArgumentsAndAFullListOnlySetTheMark) {
  struct Case {
    const char* disk;
    const char* arc;
    int count, capacity;
  };
  const Case cases[] = {
      {nullptr, "a", 0, 0},          {"a", nullptr, 0, 0},        {"a", "a", -1, 0},
      {"a", "a", 5, 4},              {"a", "a", 0, KOLM_FILELIST_MAX + 1},
  };
  for (const Case& c : cases) {
    kolm_filelist_t fl;
    kolm_filelist_init(&fl);
    fl.count = c.count;
    fl.capacity = c.capacity;
    testing::internal::CaptureStderr();
    kolm_filelist_add(&fl, c.disk, c.arc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(kolm_internal_filelist_failed(&fl));
    EXPECT_EQ(~fl.capacity, c.capacity);
  }

  // Doubling stops at the limit, and the entry after the limit fails the list
  // without a message. The placeholder entries are null, which free accepts.
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  const int half = 1024000;
  fl.paths = static_cast<char**>(std::calloc(half, sizeof(char*)));
  fl.arc_paths = static_cast<char**>(std::calloc(half, sizeof(char*)));
  fl.count = fl.capacity = half;
  kolm_filelist_add(&fl, "d", "a");
  EXPECT_EQ(fl.capacity, KOLM_FILELIST_MAX);
  EXPECT_EQ(fl.count, half + 1);
  fl.count = KOLM_FILELIST_MAX;
  testing::internal::CaptureStderr();
  kolm_filelist_add(&fl, "d", "b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(kolm_internal_filelist_failed(&fl));
  fl.capacity = ~fl.capacity;
  std::free(fl.paths[half]);
  std::free(fl.arc_paths[half]);
  fl.paths[half] = fl.arc_paths[half] = nullptr;
  kolm_filelist_free(&fl);

  // A failed list refuses further adds.
  kolm_filelist_init(&fl);
  kolm_filelist_add(&fl, nullptr, "x");
  kolm_filelist_add(&fl, "a", "a");
  EXPECT_EQ(fl.count, 0);
  EXPECT_TRUE(kolm_internal_filelist_failed(&fl));
  kolm_filelist_free(&fl);
}

TEST(Normalize, SeparatorRunsAndFolding) {
  struct Case {
    const char* in;
    int fold;
    const char* out;
  };
  const Case cases[] = {
      {"a\\\\b//c", 0, "a/b/c"}, {"/\\x\\", 0, "/x/"},       {"ABC/Def", 1, "abc/def"},
      {"ABC/Def", 0, "ABC/Def"}, {"\xC3\x84/X", 1, "\xC3\x84/x"}, {"", 1, ""},
  };
  for (const Case& c : cases) {
    char* n = kolm_normalize_archive_path(c.in, c.fold);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, c.out) << c.in;
    std::free(n);
  }
  EXPECT_EQ(kolm_normalize_archive_path(nullptr, 0), nullptr);
}

TEST(Collect, ArchivePathsFromArguments) {
  ScratchDir tmp;
  make_dirs(tmp / "dir/sub");
  write_file(tmp / "dir/sub/x", "x");
  write_file(tmp / "dir/.hidden", "h");
  write_file(tmp / "notes.txt", "n");
  CwdGuard cwd(tmp.path());
  const Collected c = collect({"dir", "././notes.txt", tmp / "notes.txt"});
  EXPECT_FALSE(c.failed);
  EXPECT_EQ(c.err, "");
  const std::string abs_arc = tmp.path().substr(1) + "/notes.txt";
  EXPECT_EQ(c.entries, (Entries{{"dir/.hidden", "dir/.hidden"},
                                {"dir/sub/x", "dir/sub/x"},
                                {"././notes.txt", "notes.txt"},
                                {tmp / "notes.txt", abs_arc}}));
  // A directory argument with a trailing separator does not double it.
  const Collected t = collect({"dir/sub/"});
  EXPECT_EQ(t.entries, (Entries{{"dir/sub/x", "dir/sub/x"}}));
}

TEST(Collect, BaseIsDerivedFromTheArchiveSide) {
  ScratchDir tmp;
  write_file(tmp / "a.txt", "a");
  CwdGuard cwd(tmp.path());
  struct Case {
    const char* base;
    const char* arc;  // null: refused as unsafe
  };
  const Case cases[] = {
      {"C:\\data\\a.txt", "data/a.txt"}, {".\\.\\a.txt", "a.txt"}, {"//x//y", "x/y"},
      {"a\\\\b//c", "a/b/c"},            {"/", "a.txt"},           {"../a.txt", nullptr},
      {"x/../a.txt", nullptr},           {"con.txt", nullptr},     {"ab:c", nullptr},
  };
  for (const Case& c : cases) {
    kolm_filelist_t fl;
    kolm_filelist_init(&fl);
    testing::internal::CaptureStderr();
    kolm_collect_files(&fl, "a.txt", c.base);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.arc != nullptr) {
      ASSERT_EQ(fl.count, 1) << c.base << err;
      EXPECT_STREQ(fl.arc_paths[0], c.arc) << c.base;
      EXPECT_STREQ(fl.paths[0], "a.txt");
    } else {
      EXPECT_TRUE(kolm_internal_filelist_failed(&fl)) << c.base;
      EXPECT_EQ(err, "  Error: input would create an unsafe archive path.\n") << c.base;
    }
    kolm_filelist_free(&fl);
  }
}

TEST(Collect, LinksAndSpecialFilesFailTheCollection) {
  ScratchDir tmp;
  make_dirs(tmp / "real");
  write_file(tmp / "real/f", "f");
  make_symlink(tmp / "real", tmp / "dirlink");
  make_symlink(tmp / "real/f", tmp / "filelink");
  CwdGuard cwd(tmp.path());
  for (const char* arg : {"dirlink", "dirlink/", "dirlink/f", "filelink", "missing", "/dev/null"}) {
    const Collected c = collect({arg});
    EXPECT_TRUE(c.failed) << arg;
    EXPECT_EQ(c.err, std::string("  Error: input is unreadable or not a regular file: ") + arg +
                         "\n");
  }
  // Met inside a walk, a link fails the whole collection the same way.
  make_dirs("tree/a");
  write_file("tree/a/ok", "ok");
  make_symlink(tmp / "real", tmp / "tree/a/inner");
  Collected c = collect({"tree"});
  EXPECT_TRUE(c.failed);
  EXPECT_EQ(c.err, "  Error: input is unreadable or not a regular file: tree/a/inner\n");
  ASSERT_EQ(unlink("tree/a/inner"), 0);
  ASSERT_EQ(mkfifo("tree/a/fifo", 0600), 0);
  c = collect({"tree"});
  EXPECT_TRUE(c.failed);
  EXPECT_EQ(c.err, "  Error: input is unreadable or not a regular file: tree/a/fifo\n");
}

TEST(Collect, NamespacePrefixesAreRefused) {
  for (const char* arg : {"\\\\?\\C:\\x", "//./pipe/x"}) {
    const Collected c = collect({arg});
    EXPECT_TRUE(c.failed);
    EXPECT_EQ(c.err, std::string("  Error: Windows extended/device namespace inputs are "
                                 "unsupported: ") + arg + "\n");
  }
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  testing::internal::CaptureStderr();
  kolm_collect_files(&fl, nullptr, "//?/x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  Error: Windows extended/device namespace inputs are unsupported: (null)\n");
  EXPECT_TRUE(kolm_internal_filelist_failed(&fl));
  kolm_filelist_free(&fl);
}

TEST(Collect, UnreadableNamesFailSilentlyAndHostileNamesPrintEscaped) {
  ScratchDir tmp;
  CwdGuard cwd(tmp.path());
  make_dirs("t");
  write_file("t/bad\xE9name", "x");  // Latin-1, not UTF-8
  Collected c = collect({"t"});
  EXPECT_TRUE(c.failed);
  EXPECT_EQ(c.err, "");
  ASSERT_EQ(unlink("t/bad\xE9name"), 0);
  make_symlink("/tmp", "t/\x1B[2Jevil");
  c = collect({"t"});
  EXPECT_TRUE(c.failed);
  EXPECT_EQ(c.err, "  Error: input is unreadable or not a regular file: t/\\x1B[2Jevil\n");
}

TEST(Collect, DeepTreesNeedNeitherMuchStackNorManyDescriptors) {
  ScratchDir tmp;
  CwdGuard cwd(tmp.path());
  // 400 levels under a limit of 64 open descriptors.
  std::string path = "d";
  ASSERT_EQ(mkdir("d", 0700), 0);
  int fd = open("d", O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(mkdirat(fd, "s", 0700), 0);
    int next = openat(fd, "s", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    path += "/s";
  }
  close(openat(fd, "f", O_CREAT | O_WRONLY, 0600));
  close(fd);
  struct rlimit old_limit, low;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  low = old_limit;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const Collected c = collect({"d"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_FALSE(c.failed) << c.err;
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].first, path + "/f");
}

}  // namespace
