// The guarded file layer: directory walks that refuse links, exclusive
// temporary files, publication with and without replacing, and removal, all
// relative to held directory handles.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kolm/platform.h"
#include "platform/posix/fs_internal.h"
#include "platform/held_dirs.h"
#include "platform/scratch_dir.h"

namespace {

// Runs the directory-handle calls against real files in a scratch directory. A typical test opens
// a root handle with kolm_open_output_root, passes it to the calls that create, publish or delete
// a name below it, and then looks at the disk by path. Where errno is checked, it is set to 0
// before the call so that a stale code cannot pass. GoogleTest builds a new fixture for each test,
// so names such as "t" do not collide. Handles have no owner object and must be closed by hand.
class Files : public ::testing::Test {
 protected:
  ScratchDir tmp;

  // A temporary file "t" with `content` in the directory `dir`, created
  // through the platform layer; the handles are closed by the caller.
  kolm_handle_t make_temp(kolm_handle_t dir, const char* name, const std::string& content) {
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // handle.
    kolm_handle_t h = kolm_create_temp(dir, name);
    EXPECT_NE(h, KOLM_INVALID_HANDLE);
    EXPECT_EQ(write(static_cast<int>(h), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    return h;
  }
};

// The handle names `dir` and is closed.
void expect_names_dir(kolm_handle_t h, const std::string& dir) {
  expect_names(h, dir);
  // A failed ASSERT in expect_names leaves only that helper, so this close still runs. Closing
  // KOLM_INVALID_HANDLE also returns 1, so a failed open is reported once, by the helper.
  EXPECT_EQ(kolm_close_handle(h), 1);
}

TEST_F(Files, WalkResolvesDotsOnTheTextAndRelativeToTheCurrentDirectory) {
  make_dirs(tmp / "a/b");
  expect_names_dir(kolm_open_output_root((tmp / "a/b").c_str(), 0), tmp / "a/b");
  // Empty and "." components drop out, ".." takes back the "b" before it, and the trailing slash
  // adds nothing: a, b, back to a, then b again gives a/b.
  expect_names_dir(kolm_open_output_root((tmp / "a//./b/../b/").c_str(), 0), tmp / "a/b");
  // Only opened and closed: expect_names_dir would create its probe file in the root directory.
  kolm_handle_t root = kolm_open_output_root("/", 0);
  EXPECT_NE(root, KOLM_INVALID_HANDLE);
  EXPECT_EQ(kolm_close_handle(root), 1);
  // Being a local, the guard goes back to the old directory before the fixture removes the scratch
  // tree.
  CwdGuard cwd(tmp / "a");
  expect_names_dir(kolm_open_output_root("b", 0), tmp / "a/b");
  expect_names_dir(kolm_open_output_root(nullptr, 0), tmp / "a");
  expect_names_dir(kolm_open_output_root("", 0), tmp / "a");
  expect_names_dir(kolm_open_output_root("../a/b/..", 0), tmp / "a");
}

TEST_F(Files, WalkCreatesMissingDirectoriesOnlyWhenAsked) {
  errno = 0;
  EXPECT_EQ(kolm_open_output_root((tmp / "x/y/z").c_str(), 0), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists_nofollow(tmp / "x"));
  expect_names_dir(kolm_open_output_root((tmp / "x/y/z").c_str(), 1), tmp / "x/y/z");
}

TEST_F(Files, WalkRefusesLinksAndNonDirectoriesAnywhereOnTheWay) {
  make_dirs(tmp / "real/sub");
  make_symlink(tmp / "real", tmp / "link");
  write_file(tmp / "file", "x");
  struct Case {
    std::string path;
    int create;
  };
  // The link and the file each appear as the last component and as one on the way. The create flag
  // does not change the answer.
  const Case cases[] = {
      {tmp / "link", 0},         {tmp / "link", 1},       {tmp / "link/sub", 0},
      {tmp / "link/sub/new", 1}, {tmp / "file", 0},       {tmp / "file/new", 1},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(kolm_open_output_root(c.path.c_str(), c.create), KOLM_INVALID_HANDLE) << c.path;
    EXPECT_EQ(errno, EACCES) << c.path;
  }
  // real/sub exists, so following the link with create set would have made this directory.
  EXPECT_FALSE(exists_nofollow(tmp / "real/sub/new"));
  // ".." is resolved on the text, so it never climbs out through a link.
  expect_names_dir(kolm_open_output_root((tmp / "link/../real").c_str(), 0), tmp / "real");
}

TEST_F(Files, WalkRefusesMalformedPaths) {
  // One component of 4400 bytes. EINVAL, not the ENAMETOOLONG that the system gives for such a
  // name, shows that the walk checks the length itself.
  const std::string too_long = "/" + std::string(4400, 'a');
  const char* cases[] = {"//?/C:/x", "\\\\.\\pipe\\x", "//./x", "bad\xC0\x80name",
                         too_long.c_str()};
  for (const char* p : cases) {
    errno = 0;
    EXPECT_EQ(kolm_open_output_root(p, 0), KOLM_INVALID_HANDLE) << p;
    EXPECT_EQ(errno, EINVAL) << p;
  }
}

TEST_F(Files, RelativeDirectoryTakesOneComponentAndNoLink) {
  kolm_handle_t root = kolm_open_output_root(tmp.path().c_str(), 0);
  ASSERT_NE(root, KOLM_INVALID_HANDLE);
  // The create flag is set, so the refusal is about the name itself and not about a missing
  // directory.
  for (const char* bad : {"", ".", "..", "a/b", "/"}) {
    errno = 0;
    EXPECT_EQ(kolm_open_relative_dir(root, bad, 1), KOLM_INVALID_HANDLE) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  make_symlink("/tmp", tmp / "ln");
  errno = 0;
  EXPECT_EQ(kolm_open_relative_dir(root, "ln", 1), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(kolm_open_relative_dir(root, "missing", 0), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, ENOENT);
  expect_names_dir(kolm_open_relative_dir(root, "made", 1), tmp / "made");
  EXPECT_EQ(kolm_close_handle(root), 1);
}

TEST_F(Files, TemporaryCreationIsExclusiveAndNeverFollowsALink) {
  kolm_handle_t dir = kolm_open_output_root(tmp.path().c_str(), 0);
  ASSERT_NE(dir, KOLM_INVALID_HANDLE);
  kolm_handle_t h = make_temp(dir, "t", "data");
  errno = 0;
  EXPECT_EQ(kolm_create_temp(dir, "t"), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, EEXIST);
  // The target does not exist. A create that followed the link would succeed and make victim; an
  // exclusive one finds the link's own name taken and gives EEXIST.
  make_symlink(tmp / "victim", tmp / "dangling");
  errno = 0;
  EXPECT_EQ(kolm_create_temp(dir, "dangling"), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(exists_nofollow(tmp / "victim"));
  EXPECT_EQ(kolm_close_handle(h), 1);
  EXPECT_EQ(kolm_close_handle(dir), 1);
}

// Both ways of publishing without replacing: the atomic rename and the
// hard-link fallback for file systems that refuse the no-replace flag.
int publish_noreplace(kolm_handle_t dir, kolm_handle_t file, const char* temp, const char* final,
                      bool by_link) {
  // Calling the fallback directly tests it whatever the file system under the scratch directory
  // supports.
  if (by_link) {
    return kolm_posix::publish_by_link(static_cast<int>(dir), static_cast<int>(file), temp, final);
  }
  return kolm_publish_temp(dir, file, temp, final, 0);
}

TEST_F(Files, PublishWithoutReplaceNeverOverwrites) {
  for (bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "link fallback" : "rename");
    ScratchDir d;
    write_file(d / "old", "old content");
    write_file(d / "target", "target content");
    make_symlink(d / "target", d / "ln");
    kolm_handle_t dir = kolm_open_output_root(d.path().c_str(), 0);
    ASSERT_NE(dir, KOLM_INVALID_HANDLE);
    kolm_handle_t h = make_temp(dir, "t", "new content");
    for (const char* taken : {"old", "ln"}) {
      errno = 0;
      EXPECT_EQ(publish_noreplace(dir, h, "t", taken, by_link), 0) << taken;
      EXPECT_EQ(errno, EEXIST) << taken;
    }
    EXPECT_EQ(read_file(d / "old"), "old content");
    EXPECT_EQ(read_file(d / "target"), "target content");
    EXPECT_EQ(read_file(d / "t"), "new content");
    // The refusals left "t" in place, so the same handle and name can be published again under a
    // free name.
    EXPECT_EQ(publish_noreplace(dir, h, "t", "fresh", by_link), 1);
    EXPECT_EQ(read_file(d / "fresh"), "new content");
    // "t" is gone from the list: the fallback must also remove the temporary name after linking,
    // or the file would keep both.
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"fresh", "ln", "old", "target"}));
    EXPECT_EQ(kolm_close_handle(h), 1);
    EXPECT_EQ(kolm_close_handle(dir), 1);
  }
}

TEST_F(Files, PublishWithReplaceReplacesFileOrLinkItself) {
  write_file(tmp / "old", "old content");
  write_file(tmp / "target", "target content");
  make_symlink(tmp / "target", tmp / "ln");
  kolm_handle_t dir = kolm_open_output_root(tmp.path().c_str(), 0);
  ASSERT_NE(dir, KOLM_INVALID_HANDLE);
  kolm_handle_t a = make_temp(dir, "a", "A");
  kolm_handle_t b = make_temp(dir, "b", "B");
  EXPECT_EQ(kolm_publish_temp(dir, a, "a", "old", 1), 1);
  EXPECT_EQ(kolm_publish_temp(dir, b, "b", "ln", 1), 1);
  EXPECT_EQ(kolm_sync_directory(dir), 1);
  EXPECT_EQ(read_file(tmp / "old"), "A");
  EXPECT_EQ(read_file(tmp / "ln"), "B");
  // Reading "B" through ln would also work if target had been overwritten. The kind, which does
  // not follow links, shows that ln is now a file.
  EXPECT_EQ(kolm_path_kind((tmp / "ln").c_str()), KOLM_PATH_REGULAR);
  EXPECT_EQ(read_file(tmp / "target"), "target content");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"ln", "old", "target"}));
  for (kolm_handle_t h : {a, b, dir}) EXPECT_EQ(kolm_close_handle(h), 1);
}

TEST_F(Files, NameOperationsRefuseATemporaryNameThatNoLongerNamesTheFile) {
  kolm_handle_t dir = kolm_open_output_root(tmp.path().c_str(), 0);
  ASSERT_NE(dir, KOLM_INVALID_HANDLE);
  kolm_handle_t h = make_temp(dir, "t", "ours");
  // The open handle stays with the file, now called "moved", while "t" becomes a different file.
  // The calls take both handle and name, and must compare them before acting.
  ASSERT_EQ(rename((tmp / "t").c_str(), (tmp / "moved").c_str()), 0);
  write_file(tmp / "t", "someone else's");
  errno = 0;
  EXPECT_EQ(kolm_publish_temp(dir, h, "t", "final", 1), 0);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(kolm_delete_temp(dir, h, "t"), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(read_file(tmp / "t"), "someone else's");
  EXPECT_FALSE(exists_nofollow(tmp / "final"));
  // "moved" is the right name for the handle here, so EINVAL comes from the final name, which must
  // be a single plain component.
  for (const char* bad : {"", "..", "x/y"}) {
    errno = 0;
    EXPECT_EQ(kolm_publish_temp(dir, h, "moved", bad, 1), 0) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  EXPECT_EQ(kolm_delete_temp(dir, h, "moved"), 1);
  EXPECT_FALSE(exists_nofollow(tmp / "moved"));
  EXPECT_EQ(kolm_close_handle(h), 1);
  EXPECT_EQ(kolm_close_handle(dir), 1);
}

TEST_F(Files, StreamAndDuplicateShareTheFile) {
  kolm_handle_t dir = kolm_open_output_root(tmp.path().c_str(), 0);
  ASSERT_NE(dir, KOLM_INVALID_HANDLE);
  kolm_handle_t h = kolm_create_temp(dir, "t");
  // Duplicated before the stream takes over h, because fclose closes h as well and the test needs
  // a handle afterwards.
  kolm_handle_t second = kolm_duplicate_handle(h);
  ASSERT_NE(second, KOLM_INVALID_HANDLE);
  FILE* f = kolm_stream_from_handle(h, "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fputs("through the stream", f), 1);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(kolm_flush_handle(second), 1);
  EXPECT_EQ(read_file(tmp / "t"), "through the stream");
  EXPECT_EQ(kolm_delete_temp(dir, second, "t"), 1);
  EXPECT_EQ(kolm_close_handle(second), 1);
  EXPECT_EQ(kolm_close_handle(dir), 1);
  EXPECT_EQ(kolm_close_handle(KOLM_INVALID_HANDLE), 1);
}

TEST_F(Files, PathKindDoesNotFollowLinks) {
  make_dirs(tmp / "d");
  write_file(tmp / "f", "x");
  make_symlink(tmp / "f", tmp / "lf");
  make_symlink(tmp / "d", tmp / "ld");
  ASSERT_EQ(mkfifo((tmp / "p").c_str(), 0600), 0);
  EXPECT_EQ(kolm_path_kind((tmp / "f").c_str()), KOLM_PATH_REGULAR);
  EXPECT_EQ(kolm_path_kind((tmp / "d").c_str()), KOLM_PATH_DIRECTORY);
  EXPECT_EQ(kolm_path_kind((tmp / "lf").c_str()), KOLM_PATH_LINK);
  EXPECT_EQ(kolm_path_kind((tmp / "ld").c_str()), KOLM_PATH_LINK);
  // A plain lstat on a path ending in a slash follows the link. KOLM_PATH_LINK here means the
  // slashes are dropped first.
  EXPECT_EQ(kolm_path_kind((tmp / "ld/").c_str()), KOLM_PATH_LINK);
  EXPECT_EQ(kolm_path_kind((tmp / "d//").c_str()), KOLM_PATH_DIRECTORY);
  EXPECT_EQ(kolm_path_kind((tmp / "d/../f").c_str()), KOLM_PATH_REGULAR);
  EXPECT_EQ(kolm_path_kind("/"), KOLM_PATH_DIRECTORY);
  // A link on the way is refused as opening the input would refuse it.
  write_file(tmp / "d/x", "x");
  errno = 0;
  EXPECT_EQ(kolm_path_kind((tmp / "ld/x").c_str()), KOLM_PATH_UNREADABLE);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(kolm_path_kind((tmp / "p").c_str()), KOLM_PATH_OTHER);
  EXPECT_EQ(kolm_path_kind("/dev/null"), KOLM_PATH_OTHER);
  EXPECT_EQ(kolm_path_kind((tmp / "missing").c_str()), KOLM_PATH_UNREADABLE);
  errno = 0;
  EXPECT_EQ(kolm_path_kind("\xFF"), KOLM_PATH_UNREADABLE);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kolm_is_regular_file((tmp / "f").c_str()), 1);
  EXPECT_EQ(kolm_is_regular_file((tmp / "lf").c_str()), 0);
}

TEST_F(Files, DirectoryListingReturnsEveryNameAndRefusesALink) {
  make_dirs(tmp / "d/sub");
  write_file(tmp / "d/.hidden", "");
  write_file(tmp / "d/f", "");
  make_symlink(tmp / "d", tmp / "ld");
  kolm_dir_t* d = kolm_dir_open((tmp / "d").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  const char* name;
  int r;
  while ((r = kolm_dir_next(d, &name)) == 1) names.push_back(name);
  // The loop stops on anything but 1, so this tells the normal end, 0, from a failure.
  EXPECT_EQ(r, 0);
  kolm_dir_close(d);
  // Directory order is not defined. The dot entries are part of the listing, so a caller that
  // walks down has to skip them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".hidden", "f", "sub"}));
  errno = 0;
  EXPECT_EQ(kolm_dir_open((tmp / "ld").c_str()), nullptr);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(kolm_dir_open((tmp / "nothing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  kolm_dir_close(nullptr);
}

TEST_F(Files, FopenPathChecksUtf8) {
  write_file(tmp / "f", "abc");
  FILE* f = kolm_fopen_path((tmp / "f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  errno = 0;
  // ED A0 80 encodes the surrogate U+D800, which is not valid UTF-8. Mode "wb" would create a file
  // of that name if the check were missing.
  EXPECT_EQ(kolm_fopen_path((tmp / "\xED\xA0\x80").c_str(), "wb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kolm_fopen_path(nullptr, "rb"), nullptr);
}

TEST(PathPrefix, ExtendedAndDevicePrefixes) {
  struct Case {
    const char* path;
    int expected;
  };
  // The prefix is four characters: two slashes, "?" or ".", and a third slash, each slash of
  // either kind. So those four alone already match, while "//?" is one character short and "//x/"
  // has the wrong third one.
  const Case cases[] = {
      {"\\\\?\\C:\\x", 1}, {"//./pipe/x", 1}, {"/\\?/x", 1},  {"\\\\.\\", 1},
      {"\\\\server\\x", 0}, {"//?", 0},        {"/?/x", 0},   {"C:\\x", 0},
      {"", 0},              {"//", 0},         {"//x/", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kolm_has_extended_or_device_prefix(c.path), c.expected) << c.path;
  EXPECT_EQ(kolm_has_extended_or_device_prefix(nullptr), 0);
}

}  // namespace
