// The private workspace: exclusive creation with mode 0700 in the temporary
// directory, its length limit, and a removal that takes away links instead
// of what they point to, refuses a path through a link, and keeps going
// past an entry it cannot remove.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kolm/platform.h"
#include "platform/scratch_dir.h"

namespace {

bool is_workspace_name(const std::string& name) {
  const std::string prefix = "kolm-bench-";
  return name.size() == prefix.size() + 32 && name.rfind(prefix, 0) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::string create_workspace() {
  char path[KOLM_WORKSPACE_PATH_MAX];
  if (kolm_create_private_temp_directory(path, sizeof path) != 1) return "";
  return path;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A directory outside the workspace with a file in it; it must survive.
struct Outside {
  explicit Outside(const ScratchDir& d) : dir(d / "outside"), file(d / "outside/keep.txt") {
    make_dirs(dir);
    write_file(file, "precious");
  }
  void expect_untouched() const {
    EXPECT_EQ(read_file(file), "precious");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.txt"});
  }
  std::string dir, file;
};

}  // namespace

TEST(Workspace, IsCreatedNewWithOwnerOnlyRightsWhateverTheUmask) {
  ScratchDir d;
  EnvGuard tmp("TMPDIR", d.path().c_str());
  const mode_t old_mask = umask(0277);  // would leave the owner without write or search rights
  const std::string a = create_workspace();
  const std::string b = create_workspace();
  umask(old_mask);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  for (const std::string& w : {a, b}) {
    EXPECT_EQ(w.rfind(d.path() + "/", 0), 0u) << w;
    EXPECT_TRUE(is_workspace_name(w.substr(d.path().size() + 1))) << w;
    EXPECT_EQ(mode_of(w), S_IFDIR | 0700) << w;
    EXPECT_EQ(kolm_remove_temp_tree(w.c_str()), 0);
  }
  EXPECT_TRUE(names_in(d.path()).empty());
}

TEST(Workspace, TemporaryDirectoryChoiceAndLimits) {
  ScratchDir d;
  // The real path of a temporary directory named through a link is used, so
  // the link-refusing removal can walk it.
  make_dirs(d / "real");
  make_symlink(d / "real", d / "via-link");
  // d.path() plus a separator and a name of the given length.
  auto long_dir = [&](size_t total) {
    const std::string p = d.path() + "/" + std::string(total - d.path().size() - 1, 'L');
    make_dirs(p);
    return p;
  };
  write_file(d / "a-file", "");
  struct Case {
    std::string tmpdir;  // "<unset>" removes the variable
    std::string expected_parent;  // empty: creation fails
    int expected_errno;
  };
  const std::string at_limit = long_dir(KOLM_TEMP_DIRECTORY_MAX_UNITS);
  const std::string over_limit = long_dir(KOLM_TEMP_DIRECTORY_MAX_UNITS + 1);
  const std::string default_tmp = std::filesystem::canonical("/tmp").string();
  const std::vector<Case> cases = {
      {"<unset>", default_tmp, 0},
      {"", default_tmp, 0},
      {d / "via-link", d / "real", 0},
      {d / "via-link/", d / "real", 0},
      {at_limit, at_limit, 0},
      {over_limit, "", ENAMETOOLONG},
      {d / "missing", "", ENOENT},
      {d / "a-file", "", EACCES},
  };
  for (const Case& c : cases) {
    EnvGuard tmp("TMPDIR", c.tmpdir == "<unset>" ? nullptr : c.tmpdir.c_str());
    char path[KOLM_WORKSPACE_PATH_MAX];
    errno = 0;
    const int made = kolm_create_private_temp_directory(path, sizeof path);
    if (c.expected_parent.empty()) {
      EXPECT_EQ(made, 0) << c.tmpdir;
      EXPECT_EQ(errno, c.expected_errno) << c.tmpdir;
      continue;
    }
    ASSERT_EQ(made, 1) << c.tmpdir << ": " << std::strerror(errno);
    const std::string w = path;
    EXPECT_EQ(w.substr(0, w.rfind('/')), c.expected_parent) << c.tmpdir;
    EXPECT_TRUE(is_workspace_name(w.substr(w.rfind('/') + 1))) << w;
    EXPECT_EQ(kolm_remove_temp_tree(path), 0);
    EXPECT_FALSE(exists_nofollow(w));
  }
  // A workspace path that does not fit the caller's buffer leaves nothing.
  EnvGuard tmp("TMPDIR", (d / "real").c_str());
  char small[40];
  EXPECT_EQ(kolm_create_private_temp_directory(small, sizeof small), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(names_in(d / "real").empty());
}

TEST(Workspace, RemovalTakesLinksAwayAndLeavesTheirTargets) {
  ScratchDir d;
  Outside outside(d);
  EnvGuard tmp("TMPDIR", d.path().c_str());
  const std::string w = create_workspace();
  ASSERT_FALSE(w.empty());
  make_symlink(outside.dir, w + "/dir-link");
  make_symlink(outside.file, w + "/file-link");
  make_symlink(w + "/nowhere", w + "/dangling");
  make_dirs(w + "/extracted/a/b/c");
  make_dirs(w + "/extracted/empty");
  make_symlink(outside.dir, w + "/extracted/a/b/c/deep-dir-link");
  write_file(w + "/extracted/a/b/c/f", "x");
  write_file(w + "/levels.kolm", std::string(10000, 'k'));
  ASSERT_EQ(mkfifo((w + "/extracted/a/fifo").c_str(), 0600), 0);
  chmod((w + "/extracted/a/b").c_str(), 0500);  // a read-only directory inside
  // Enough names to take several listings of the directory.
  for (int i = 0; i < 600; ++i) {
    write_file(w + "/extracted/" + std::string(60, 'n') + std::to_string(i), "");
  }

  EXPECT_EQ(kolm_remove_temp_tree(w.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(exists_nofollow(w));
  outside.expect_untouched();
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"outside"});
}

TEST(Workspace, RemovalRefusesAPathThroughALink) {
  ScratchDir d;
  Outside outside(d);
  make_symlink(d.path(), d / "link-to-scratch");
  const std::vector<std::string> through_link = {d / "link-to-scratch/outside",
                                                 d / "link-to-scratch/outside/keep.txt"};
  for (const std::string& p : through_link) {
    errno = 0;
    EXPECT_EQ(kolm_remove_temp_tree(p.c_str()), -1) << p;
    EXPECT_EQ(errno, EACCES) << p;
    EXPECT_EQ(kolm_remove_temp_file(p.c_str()), -1) << p;
    EXPECT_EQ(errno, EACCES) << p;
  }
  // The last component a link: refused as a tree, removed as the link it is.
  make_symlink(outside.dir, d / "last-is-link");
  EXPECT_EQ(kolm_remove_temp_tree((d / "last-is-link").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(exists_nofollow(d / "last-is-link"));
  EXPECT_EQ(kolm_remove_temp_file((d / "last-is-link").c_str()), 0);
  EXPECT_FALSE(exists_nofollow(d / "last-is-link"));
  outside.expect_untouched();
}

TEST(Workspace, PathsThatNameNothingToRemove) {
  ScratchDir d;
  make_dirs(d / "dir");
  write_file(d / "file", "");
  struct Case {
    std::string path;
    int tree;   // expected result of kolm_remove_temp_tree
    int file;   // expected result of kolm_remove_temp_file
    int error;  // errno of the failures
  };
  const std::vector<Case> cases = {
      {"", 0, 0, 0},
      {d / "missing", 0, 0, 0},
      {d / "missing/below", 0, 0, 0},
      {"relative/dir", -1, -1, EINVAL},
      {"/", -1, -1, EINVAL},
      {d / "dir/..", -1, -1, EINVAL},
      {d / "dir/../dir", -1, -1, EINVAL},
      {d / "dir/.", -1, -1, EINVAL},
      {d / "file/below", -1, -1, EACCES},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(kolm_remove_temp_tree(c.path.c_str()), c.tree) << c.path;
    if (c.tree != 0) {
      EXPECT_EQ(errno, c.error) << c.path;
    }
    errno = 0;
    EXPECT_EQ(kolm_remove_temp_file(c.path.c_str()), c.file) << c.path;
    if (c.file != 0) {
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
  EXPECT_EQ(kolm_remove_temp_file((d / "dir").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(kolm_remove_temp_tree((d / "file").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"dir", "file"}));
}

TEST(Workspace, TooDeepATreeFailsWhereItGoesDeeperAndTheRestIsRemoved) {
  ScratchDir d;
  const std::string w = d / "w";
  make_dirs(w);
  write_file(w + "/sibling", "");
  // 300 nested directories, built relative to descriptors so that no path
  // grows long.
  int fd = open(w.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
  make_dirs(w + "/shallow/x/y");

  errno = 0;
  EXPECT_EQ(kolm_remove_temp_tree(w.c_str()), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(names_in(w), std::vector<std::string>{"d"});
}

TEST(Workspace, JoinedPathsFitOrAreRefused) {
  char out[16];
  EXPECT_EQ(kolm_join_temp_path(out, sizeof out, "/tmp/abcd", "efghi"), 1);  // 15 bytes
  EXPECT_STREQ(out, "/tmp/abcd/efghi");
  EXPECT_EQ(kolm_join_temp_path(out, sizeof out, "/tmp/abcd", "efghij"), 0);
  EXPECT_STREQ(out, "");
}
