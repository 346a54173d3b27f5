// Held directory handles: walks that start at the deepest held directory,
// what a held handle guarantees when the tree changes underneath it, and that
// descriptors never leak or run out because of the cache.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "kolm/identity.h"
#include "kolm/platform.h"
#include "platform/held_dirs.h"
#include "platform/scratch_dir.h"

namespace {

// The contents of `path` read through an input opened via the cache, or
// "errno <n>".
std::string read_input(kolm_dir_cache_t* c, const std::string& path) {
  kolm_input_identity_t id{};
  errno = 0;
  FILE* f = kolm_open_regular_input_in(c, path.c_str(), &id);
  if (f == nullptr) return "errno " + std::to_string(errno);
  std::string s(static_cast<size_t>(id.size), '\0');
  const size_t got = std::fread(s.data(), 1, s.size(), f);
  std::fclose(f);
  s.resize(got);
  return s;
}

TEST(DirCache, WalksStartAtTheDeepestHeldDirectory) {
  ScratchDir tmp;
  make_dirs(tmp / "a/b/c");
  make_dirs(tmp / "a/d");
  const int before = open_descriptors();
  {
    Cache cache;
    ASSERT_NE(cache.c, nullptr);
    int reused = -1;
    kolm_handle_t h = kolm_dir_cache_open(cache.c, (tmp / "a/b").c_str(), "c", 0, 1, &reused);
    expect_names(h, tmp / "a/b/c");
    EXPECT_EQ(reused, 0);
    const int held = open_descriptors();
    // The same directory again, spelt differently, and a sibling: no walk
    // from the root, and no descriptor more than the chain needs.
    h = kolm_dir_cache_open(cache.c, (tmp / "a/b/c/.").c_str(), nullptr, 0, 1, &reused);
    expect_names(h, tmp / "a/b/c");
    EXPECT_EQ(reused, 1);
    EXPECT_EQ(open_descriptors(), held);
    h = kolm_dir_cache_open(cache.c, (tmp / "a").c_str(), "d", 0, 1, &reused);
    expect_names(h, tmp / "a/d");
    EXPECT_EQ(reused, 1);
    EXPECT_LE(open_descriptors(), held);
    // Relative paths are taken against the current directory.
    CwdGuard cwd(tmp / "a");
    h = kolm_dir_cache_open(cache.c, "b//./c/..", "c", 0, 0, &reused);
    expect_names(h, tmp / "a/b/c");
    h = kolm_dir_cache_open(cache.c, nullptr, nullptr, 0, 0, &reused);
    expect_names(h, tmp / "a");
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(DirCache, RefusesWhatTheWalkRefuses) {
  ScratchDir tmp;
  make_dirs(tmp / "d/real");
  make_symlink(tmp / "d/real", tmp / "d/link");
  write_file(tmp / "d/file", "");
  Cache cache;
  struct Case {
    std::string root;
    const char* rel;
    int create;
    int err;
  };
  const Case cases[] = {
      {tmp / "d", "link", 1, EACCES},     {tmp / "d/link", nullptr, 0, EACCES},
      {tmp / "d", "link/x", 1, EACCES},   {tmp / "d", "file", 1, EACCES},
      {tmp / "d", "missing", 0, ENOENT},  {tmp / "d", "a/./b", 1, EINVAL},
      {tmp / "d", "b/../c", 1, EINVAL},   {"//?/C:/x", nullptr, 0, EINVAL},
      {tmp / "\xC0\x80", nullptr, 0, EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(kolm_dir_cache_open(cache.c, c.root.c_str(), c.rel, c.create, 1, nullptr),
              KOLM_INVALID_HANDLE)
        << c.root << " " << (c.rel ? c.rel : "");
    EXPECT_EQ(errno, c.err) << c.root << " " << (c.rel ? c.rel : "");
  }
  // As the walk of one component at a time: what precedes a "." is made.
  EXPECT_TRUE(exists_nofollow(tmp / "d/a"));
  EXPECT_TRUE(names_in(tmp / "d/real").empty());
  // Created on the way when asked, also below a held directory.
  kolm_handle_t h = kolm_dir_cache_open(cache.c, (tmp / "d/new").c_str(), "x//y/", 1, 1, nullptr);
  expect_names(h, tmp / "d/new/x/y");
}

TEST(DirCache, AHeldSearchOnlyDirectoryIsOpenedAgainWhenItMustBeReadable) {
  ScratchDir tmp;
  make_dirs(tmp / "a/b");
  Cache cache;
  kolm_handle_t h = kolm_dir_cache_open(cache.c, (tmp / "a/b").c_str(), nullptr, 0, 0, nullptr);
  ASSERT_NE(h, KOLM_INVALID_HANDLE);
  // Held for search only (O_PATH): such a handle cannot be synced.
  EXPECT_EQ(kolm_sync_directory(h), 0);
  h = kolm_dir_cache_open(cache.c, (tmp / "a").c_str(), "b", 0, 1, nullptr);
  ASSERT_NE(h, KOLM_INVALID_HANDLE);
  EXPECT_EQ(kolm_sync_directory(h), 1);
  expect_names(h, tmp / "a/b");
}

// The guarantee of a held handle: once a directory has been reached without
// a link, names are looked up inside that very directory. A directory
// renamed and replaced by a link to somewhere else between two files of one
// run is therefore not followed: the second file is read from (or written
// into) the directory that was verified, never through the link. A new walk
// refuses the link.
TEST(DirCache, ADirectoryReplacedByALinkIsNotFollowed) {
  ScratchDir tmp;
  make_dirs(tmp / "tree/a");
  make_dirs(tmp / "victim");
  write_file(tmp / "tree/a/x", "x in a");
  write_file(tmp / "tree/a/y", "y in a");
  write_file(tmp / "victim/y", "victim's y");
  Cache cache;
  EXPECT_EQ(read_input(cache.c, tmp / "tree/a/x"), "x in a");
  ASSERT_EQ(rename((tmp / "tree/a").c_str(), (tmp / "tree/moved").c_str()), 0);
  make_symlink(tmp / "victim", tmp / "tree/a");
  EXPECT_EQ(read_input(cache.c, tmp / "tree/a/y"), "y in a");
  // The same for a directory higher up than the file's own.
  ASSERT_EQ(rename((tmp / "tree").c_str(), (tmp / "tree2").c_str()), 0);
  make_symlink(tmp / "tree2/moved", tmp / "tree");
  EXPECT_EQ(read_input(cache.c, tmp / "tree/a/y"), "y in a");
  // Without held handles the link is refused.
  kolm_dir_cache_forget(cache.c);
  EXPECT_EQ(read_input(cache.c, tmp / "tree/a/y"), "errno " + std::to_string(EACCES));
  EXPECT_EQ(read_input(nullptr, tmp / "tree/a/y"), "errno " + std::to_string(EACCES));
  EXPECT_EQ(read_file(tmp / "victim/y"), "victim's y");
}

// A held directory that was removed holds no names: the cache walks from
// the root once more and finds (or, creating, makes) the directory of that
// name again; a file that is truly missing is still reported missing.
TEST(DirCache, ARemovedDirectoryIsWalkedToAgain) {
  ScratchDir tmp;
  make_dirs(tmp / "a/b");
  write_file(tmp / "a/b/x", "first");
  Cache cache;
  EXPECT_EQ(read_input(cache.c, tmp / "a/b/x"), "first");
  std::filesystem::remove_all(tmp / "a");
  make_dirs(tmp / "a/b");
  write_file(tmp / "a/b/y", "second");
  EXPECT_EQ(read_input(cache.c, tmp / "a/b/y"), "second");
  EXPECT_EQ(read_input(cache.c, tmp / "a/b/missing"), "errno " + std::to_string(ENOENT));
  std::filesystem::remove_all(tmp / "a");
  EXPECT_EQ(read_input(cache.c, tmp / "a/b/y"), "errno " + std::to_string(ENOENT));
  // Creating: the removed directories are made again.
  kolm_handle_t h = kolm_dir_cache_open(cache.c, tmp.path().c_str(), "a/b", 1, 1, nullptr);
  expect_names(h, tmp / "a/b");
  std::filesystem::remove_all(tmp / "a");
  h = kolm_dir_cache_open(cache.c, tmp.path().c_str(), "a/b/c", 1, 1, nullptr);
  expect_names(h, tmp / "a/b/c");
}

// Many directories and one deeper than the cache holds, under a descriptor
// limit far below what holding every level would need: every walk succeeds,
// and nothing stays open afterwards.
TEST(DirCache, ManyAndDeepDirectoriesUnderALowDescriptorLimit) {
  ScratchDir tmp;
  std::string deep = tmp.path();
  for (int i = 0; i < 100; ++i) deep += "/d" + std::to_string(i);
  make_dirs(deep);
  write_file(deep + "/f", "deep");
  for (int i = 0; i < 300; ++i) {
    const std::string dir = tmp / ("w" + std::to_string(i % 10) + "/v" + std::to_string(i));
    make_dirs(dir);
    write_file(dir + "/f", std::to_string(i));
  }
  const int before = open_descriptors();
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  // Five free descriptor numbers: the root and the four directories down to
  // a file of the wide part fill them, so the first file open meets EMFILE.
  const int lowest_free = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  low.rlim_cur = static_cast<rlim_t>(lowest_free + 5);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  bool all_ok = true;
  auto read_wide = [&](kolm_dir_cache_t* c) {
    for (int i = 0; i < 300; ++i) {
      const std::string dir = tmp / ("w" + std::to_string(i % 10) + "/v" + std::to_string(i));
      all_ok = all_ok && read_input(c, dir + "/f") == std::to_string(i);
    }
  };
  {
    // The wide part first: the first file open runs out; then the deep one.
    Cache cache;
    read_wide(cache.c);
    all_ok = all_ok && read_input(cache.c, deep + "/f") == "deep";
  }
  {
    // The deep part first: the walk itself runs out of descriptors.
    Cache cache;
    all_ok = all_ok && read_input(cache.c, deep + "/f") == "deep";
    kolm_handle_t h = kolm_dir_cache_open(cache.c, deep.c_str(), "e/f/g", 1, 1, nullptr);
    all_ok = all_ok && h != KOLM_INVALID_HANDLE;
    read_wide(cache.c);
  }
  const int after = open_descriptors();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(exists_nofollow(deep + "/e/f/g"));
}

TEST(DirCache, NullArguments) {
  errno = 0;
  EXPECT_EQ(kolm_dir_cache_open(nullptr, "/", nullptr, 0, 0, nullptr), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, EINVAL);
  kolm_dir_cache_forget(nullptr);
  kolm_dir_cache_destroy(nullptr);
}

TEST(DirListing, KindsComeWithTheNames) {
  ScratchDir tmp;
  make_dirs(tmp / "d/sub");
  write_file(tmp / "d/f", "");
  make_symlink(tmp / "d/f", tmp / "d/lf");
  make_symlink(tmp / "d/sub", tmp / "d/ld");
  ASSERT_EQ(mkfifo((tmp / "d/p").c_str(), 0600), 0);
  kolm_dir_t* d = kolm_dir_open((tmp / "d").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::pair<std::string, int>> seen;
  const char* name;
  kolm_path_kind_t kind;
  int r;
  while ((r = kolm_dir_next_kind(d, &name, &kind)) == 1) seen.emplace_back(name, kind);
  EXPECT_EQ(r, 0);
  kolm_dir_close(d);
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::string, int>> expected = {
      {".", KOLM_PATH_DIRECTORY}, {"..", KOLM_PATH_DIRECTORY}, {"f", KOLM_PATH_REGULAR},
      {"ld", KOLM_PATH_LINK},     {"lf", KOLM_PATH_LINK},     {"p", KOLM_PATH_OTHER},
      {"sub", KOLM_PATH_DIRECTORY},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(kolm_dir_next_kind(nullptr, &name, &kind), -1);
}

TEST(AnonymousFile, InvisibleUntilNamedAndNeverReplacing) {
  ScratchDir tmp;
  write_file(tmp / "taken", "keep me");
  kolm_handle_t dir = kolm_open_output_root(tmp.path().c_str(), 0);
  ASSERT_NE(dir, KOLM_INVALID_HANDLE);
  kolm_handle_t f = kolm_create_anonymous(dir);
  if (f == KOLM_INVALID_HANDLE && errno == ENOTSUP) {
    kolm_close_handle(dir);
    GTEST_SKIP() << "no unnamed files on this file system";
  }
  ASSERT_NE(f, KOLM_INVALID_HANDLE);
  ASSERT_EQ(write(static_cast<int>(f), "new", 3), 3);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken"});
  errno = 0;
  EXPECT_EQ(kolm_publish_anonymous(dir, f, "taken"), 0);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(kolm_publish_anonymous(dir, f, "a/b"), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kolm_publish_anonymous(dir, f, "fresh"), 1);
  EXPECT_EQ(read_file(tmp / "fresh"), "new");
  EXPECT_EQ(read_file(tmp / "taken"), "keep me");
  EXPECT_EQ(kolm_close_handle(f), 1);
  // Closed without a name: nothing remains.
  f = kolm_create_anonymous(dir);
  ASSERT_NE(f, KOLM_INVALID_HANDLE);
  EXPECT_EQ(kolm_close_handle(f), 1);
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"fresh", "taken"}));
  EXPECT_EQ(kolm_close_handle(dir), 1);
}

}  // namespace
