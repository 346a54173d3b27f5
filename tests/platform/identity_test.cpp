// Inputs: opened without following links, regular files only, identified by
// descriptor; and the same-file test of an output against an input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

#include "kolm/identity.h"
#include "platform/posix/fs_internal.h"
#include "platform/scratch_dir.h"

namespace {

// Checks how inputs are opened and told apart. kolm_open_regular_input returns a stream and fills
// an identity; the tests then alter the file, take a second identity from the still open stream
// and compare the two. Setting the modification time by hand lets a test hold one field equal
// while another differs. Two further groups call the time conversion directly with numbers, and
// compare an output path with an input path.
void set_mtime(const std::string& path, time_t sec, long nsec) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Input, OpensARegularFileAndReportsItsIdentity) {
  ScratchDir tmp;
  write_file(tmp / "f", "hello");
  // The last two digits, 89, are below 100 ns and must be missing from archive_mtime.
  set_mtime(tmp / "f", 1700000000, 123456789);
  kolm_input_identity_t id{};
  FILE* f = kolm_open_regular_input((tmp / "f").c_str(), &id);
  ASSERT_NE(f, nullptr);
  struct stat st;
  ASSERT_EQ(stat((tmp / "f").c_str(), &st), 0);
  EXPECT_EQ(id.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(id.file, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(id.size, 5u);
  EXPECT_EQ(id.archive_mtime, 1700000000123456700ull);  // truncated to 100 ns
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  EXPECT_STREQ(buf, "hello");
  kolm_input_identity_t again{};
  // Reading to the end moves only the stream, so the identity must stay equal.
  ASSERT_EQ(kolm_input_identity_from_stream(f, &again), 1);
  EXPECT_EQ(kolm_input_identity_equal(&id, &again), 1);
  std::fclose(f);

  // Relative paths, with and without a directory part.
  CwdGuard cwd(tmp.path());
  make_dirs("sub");
  write_file("sub/g", "g");
  for (const char* rel : {"f", "./f", "sub/g", "sub/../f"}) {
    FILE* r = kolm_open_regular_input(rel, &again);
    EXPECT_NE(r, nullptr) << rel;
    if (r != nullptr) std::fclose(r);
  }
}

TEST(Input, ChangesWhileOpenAreSeenInTheIdentity) {
  ScratchDir tmp;
  write_file(tmp / "f", "12345");
  set_mtime(tmp / "f", 1600000000, 0);
  kolm_input_identity_t before{}, after{};
  FILE* f = kolm_open_regular_input((tmp / "f").c_str(), &before);
  ASSERT_NE(f, nullptr);

  // Appended to: size and modification time differ.
  FILE* w = std::fopen((tmp / "f").c_str(), "ab");
  std::fputs("678", w);
  std::fclose(w);
  ASSERT_EQ(kolm_input_identity_from_stream(f, &after), 1);
  EXPECT_EQ(kolm_input_identity_equal(&before, &after), 0);
  EXPECT_NE(before.size, after.size);

  // Rewritten in place with size and modification time put back: the
  // change time, which no one can set, still tells.
  ASSERT_EQ(truncate((tmp / "f").c_str(), 5), 0);
  set_mtime(tmp / "f", 1600000000, 0);
  ASSERT_EQ(kolm_input_identity_from_stream(f, &after), 1);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.mtime_marker, before.mtime_marker);
  EXPECT_EQ(kolm_input_identity_equal(&before, &after), 0);
  // With only the modification time different (below 100 ns) the marker
  // still tells.
  kolm_input_identity_t moved = before;
  ASSERT_EQ(kolm_input_identity_from_stream(f, &before), 1);
  set_mtime(tmp / "f", 1600000000, 1);
  ASSERT_EQ(kolm_input_identity_from_stream(f, &after), 1);
  // set_mtime also moved the change time. Copying that marker leaves the modification marker as
  // the only difference.
  after.ctime_marker = before.ctime_marker;
  EXPECT_EQ(kolm_input_identity_equal(&before, &after), 0);
  // 1 ns is cut off at 100 ns resolution, so the stored time is the same for both:
  // 1600000000000000000.
  EXPECT_EQ(after.archive_mtime, moved.archive_mtime);
  // A chmod alone changes the identity too.
  ASSERT_EQ(kolm_input_identity_from_stream(f, &before), 1);
  // chmod leaves content, size and modification time alone but updates the change time.
  ASSERT_EQ(chmod((tmp / "f").c_str(), 0600), 0);
  ASSERT_EQ(kolm_input_identity_from_stream(f, &after), 1);
  EXPECT_EQ(kolm_input_identity_equal(&before, &after), 0);
  std::fclose(f);

  // Replaced by another file under the same name: a new open sees another file.
  write_file(tmp / "g", "12345");
  set_mtime(tmp / "g", 1600000000, 0);
  // g was created while the old f still existed, so it cannot have been given the same inode
  // number, and the identities differ even with equal size.
  ASSERT_EQ(rename((tmp / "g").c_str(), (tmp / "f").c_str()), 0);
  f = kolm_open_regular_input((tmp / "f").c_str(), &after);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kolm_input_identity_equal(&before, &after), 0);
  std::fclose(f);
}

TEST(Input, RefusesEverythingButARegularFileReachedWithoutLinks) {
  ScratchDir tmp;
  make_dirs(tmp / "dir");
  write_file(tmp / "dir/f", "x");
  make_symlink(tmp / "dir/f", tmp / "lf");
  make_symlink(tmp / "dir", tmp / "ld");
  // Opening a FIFO for reading waits for a writer by default; here it must fail at once instead.
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const std::string too_long = tmp / std::string(4100, 'a');
  struct Case {
    std::string path;
    int err;
  };
  // EACCES is for something that exists but is a link or not a regular file, or a file standing
  // where a directory is needed; ENOENT is for a missing name; EINVAL is for text refused on its
  // own. The last component must be a real name, so "dir/.." fails although "sub/../f" opens
  // above.
  const Case cases[] = {
      {tmp / "dir", EACCES},       {tmp / "lf", EACCES},    {tmp / "ld/f", EACCES},
      {tmp / "fifo", EACCES},      {"/dev/null", EACCES},   {"/dev/zero", EACCES},
      {tmp / "missing", ENOENT},   {tmp / "no/f", ENOENT},  {tmp / "dir/f/x", EACCES},
      {"", EINVAL},                {tmp / "dir/", EINVAL},  {tmp / "dir/..", EINVAL},
      {tmp / "dir/.", EINVAL},     {"//?/C:/x", EINVAL},    {"\\\\.\\pipe\\x", EINVAL},
      {tmp / "\xC0\x80", EINVAL},  {too_long, EINVAL},
  };
  for (const Case& c : cases) {
    kolm_input_identity_t id{};
    errno = 0;
    FILE* f = kolm_open_regular_input(c.path.c_str(), &id);
    EXPECT_EQ(f, nullptr) << c.path;
    if (f != nullptr) std::fclose(f);
    EXPECT_EQ(errno, c.err) << c.path;
  }
  kolm_input_identity_t id{};
  errno = 0;
  EXPECT_EQ(kolm_open_regular_input(nullptr, &id), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // A null stream gives EBADF, unlike the EINVAL of a null path.
  EXPECT_EQ(kolm_input_identity_from_stream(nullptr, &id), 0);
  EXPECT_EQ(errno, EBADF);
}

TEST(Input, ModificationTimeBeforeTheEpochIsRefused) {
  ScratchDir tmp;
  write_file(tmp / "f", "x");
  // Nanoseconds count forward from the second: -1 s plus 999999999 ns is one nanosecond before
  // 1970.
  set_mtime(tmp / "f", -1, 999999999);
  kolm_input_identity_t id{};
  errno = 0;
  EXPECT_EQ(kolm_open_regular_input((tmp / "f").c_str(), &id), nullptr);
  EXPECT_EQ(errno, EOVERFLOW);
  // The epoch itself is accepted, so a stored time of 0 is a valid value and not a sign of
  // failure.
  set_mtime(tmp / "f", 0, 0);
  FILE* f = kolm_open_regular_input((tmp / "f").c_str(), &id);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(id.archive_mtime, 0u);
  std::fclose(f);
}

TEST(Input, StoredTimeRange) {
  // 18446744073.709551600 s after 1970 is the last instant that 64 bits of
  // nanoseconds hold at 100 ns resolution (file systems such as ext4 stop
  // centuries earlier, so the conversion is checked on its own).
  struct Case {
    int64_t sec, nsec;
    bool ok;
    uint64_t stored, marker;
  };
  // The largest 64-bit value is 18446744073709551615, so 709551615 ns is the last that fits in
  // that second and 709551700 overflows. A nanosecond part of 1000000000 is refused as well, not
  // carried into the seconds.
  const Case cases[] = {
      {0, 99, true, 0, 99},
      {1, 1234567, true, 1001234500, 1001234567},
      {18446744073, 709551600, true, 18446744073709551600ull, 18446744073709551600ull},
      {18446744073, 709551615, true, 18446744073709551600ull, 18446744073709551615ull},
      {18446744073, 709551700, false, 0, 0},
      {-1, 0, false, 0, 0},
      {0, 1000000000, false, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t stored = 0, marker = 0;
    EXPECT_EQ(kolm_posix::archive_time(c.sec, c.nsec, &stored, &marker), c.ok) << c.sec;
    if (c.ok) {
      EXPECT_EQ(stored, c.stored) << c.sec;
      EXPECT_EQ(marker, c.marker) << c.sec;
    }
  }
}

TEST(SameFile, HardAndSymbolicLinksCountAsTheInput) {
  ScratchDir tmp;
  write_file(tmp / "in", "x");
  write_file(tmp / "other", "x");
  ASSERT_EQ(link((tmp / "in").c_str(), (tmp / "hard").c_str()), 0);
  make_symlink(tmp / "in", tmp / "soft");
  const std::string in = tmp / "in";
  EXPECT_EQ(kolm_compress_paths_same_file(in.c_str(), in.c_str()), 1);
  EXPECT_EQ(kolm_compress_paths_same_file((tmp / "hard").c_str(), in.c_str()), 1);
  // Links are followed here, unlike when an input is opened: writing to soft would reach the input
  // itself.
  EXPECT_EQ(kolm_compress_paths_same_file((tmp / "soft").c_str(), in.c_str()), 1);
  EXPECT_EQ(kolm_compress_paths_same_file((tmp / "other").c_str(), in.c_str()), 0);
  // An output that does not exist yet cannot be the input, even if its directory is missing.
  EXPECT_EQ(kolm_compress_paths_same_file((tmp / "new.kolm").c_str(), in.c_str()), 0);
  EXPECT_EQ(kolm_compress_paths_same_file((tmp / "nodir/new.kolm").c_str(), in.c_str()), 0);
  errno = 0;
  // -1 is an error and must not be read as "different". A missing input gives EACCES here, not
  // ENOENT.
  EXPECT_EQ(kolm_compress_paths_same_file((tmp / "other").c_str(), (tmp / "gone").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(kolm_compress_paths_same_file(nullptr, in.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kolm_compress_paths_same_file(in.c_str(), "\xFF"), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
