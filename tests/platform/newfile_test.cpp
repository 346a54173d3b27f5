// New files written whole, the temporary names they pass through, and the
// split of a path into its directory and leaf.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "kolm/platform.h"
#include "scratch_dir.h"

namespace {

TEST(SplitDiskPath, DirectoryAndLeaf) {
  struct split_case {
    const char* path;
    const char* parent;
    const char* leaf;
  };
  const split_case cases[] = {
      {"k.key", ".", "k.key"},
      {"/k.key", "/", "k.key"},
      {"a/b/k", "a/b", "k"},
      {"/a/k", "/a", "k"},
      {"a/", "a", ""},
      {"a//k", "a/", "k"},
      {"back\\slash", ".", "back\\slash"},
  };
  for (const auto& c : cases) {
    char parent[KOLM_PATH_MAX + 1];
    const char* leaf = nullptr;
    kolm_split_disk_path(c.path, parent, &leaf);
    EXPECT_STREQ(parent, c.parent) << c.path;
    EXPECT_STREQ(leaf, c.leaf) << c.path;
  }
}

TEST(TempName, PrefixAnd24FreshHexDigits) {
  char a[40], b[40];
  kolm_make_temp_name(a, sizeof a, ".kolm-tmp-");
  kolm_make_temp_name(b, sizeof b, ".kolm-tmp-");
  EXPECT_TRUE(is_temp_name(a)) << a;
  EXPECT_TRUE(is_temp_name(b)) << b;
  EXPECT_STRNE(a, b);
  char small[8];
  kolm_make_temp_name(small, sizeof small, ".kolm-tmp-");
  EXPECT_EQ(std::string(small), ".kolm-t");
}

// The file gets exactly the asked rights (under the creation mask), its
// bytes, and nothing else is left in the directory; a link on the way to the
// directory is refused.
TEST(WriteNewFile, RightsContentAndRefusals) {
  ScratchDir d;
  const mode_t old = umask(0);
  EXPECT_EQ(kolm_write_new_file((d / "p").c_str(), "abc", 3, KOLM_FILE_MODE_OWNER_ONLY), 1);
  EXPECT_EQ(kolm_write_new_file((d / "q").c_str(), "", 0, KOLM_FILE_MODE_PUBLIC), 1);
  umask(077);
  EXPECT_EQ(kolm_write_new_file((d / "r").c_str(), "x", 1, KOLM_FILE_MODE_PUBLIC), 1);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((d / "p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((d / "q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((d / "r").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the mask still removes bits
  EXPECT_EQ(read_file(d / "p"), "abc");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"p", "q", "r"}));

  make_dirs(d / "real");
  make_symlink(d / "real", d / "via");
  errno = 0;
  EXPECT_EQ(kolm_write_new_file((d / "via/k").c_str(), "abc", 3, KOLM_FILE_MODE_OWNER_ONLY), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(names_in(d / "real").empty());
  errno = 0;
  EXPECT_EQ(kolm_write_new_file((d / "p").c_str(), "new", 3, KOLM_FILE_MODE_OWNER_ONLY), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(d / "p"), "abc");
  errno = 0;
  EXPECT_EQ(kolm_write_new_file("//?/x", "abc", 3, KOLM_FILE_MODE_PUBLIC), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

}  // namespace
