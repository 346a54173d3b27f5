// Output files: archives and extracted files written under a temporary name
// and published or discarded; nothing half-written ever carries a final name
// and no temporary file outlives a failed or discarded output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "kolm/fileio.h"
#include "platform/scratch_dir.h"

namespace {

// Writes `content` through an open output and finishes it.
int write_and_finish(kolm_atomic_output_t* out, const std::string& content, int publish,
                     int replace) {
  // The count shows only that stdio accepted the bytes. Short content may still sit in the
  // stream's buffer, so a real write error can first appear in the result of kolm_finish_output.
  EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), out->stream), content.size());
  return kolm_finish_output(out, publish, replace);
}

// The state of an output that holds nothing: no stream and both handles invalid. The tests expect
// it after a refused open and after a finish, whether the finish succeeded or failed.
void expect_not_open(const kolm_atomic_output_t& out) {
  EXPECT_EQ(out.stream, nullptr);
  EXPECT_EQ(out.parent_handle, KOLM_INVALID_HANDLE);
  EXPECT_EQ(out.temp_handle, KOLM_INVALID_HANDLE);
}

TEST(ArchiveOutput, InvisibleUntilPublishedThenReplacesTheOldArchive) {
  ScratchDir tmp;
  const std::string path = tmp / "backup.kolm";
  write_file(path, "old archive");
  kolm_atomic_output_t out;
  ASSERT_EQ(kolm_safe_fopen_archive(path.c_str(), &out), 1);
  EXPECT_STREQ(out.final_name, "backup.kolm");
  std::fputs("new archive", out.stream);
  // The flush moves the text out of stdio's buffer into the file while the output is still open.
  // Without it, a write that went straight to the final name could go unnoticed by the next check.
  std::fflush(out.stream);
  // Until publication the old archive is intact and the new one has no
  // name at all (where the file system cannot make unnamed files, only its
  // temporary name).
  EXPECT_EQ(read_file(path), "old archive");
  const auto temps = temp_leftovers(tmp.path());
  // An empty temp_name means the open file has no directory entry. Otherwise exactly one temporary
  // must exist, and it must be the one temp_name gives.
  if (out.temp_name[0] == '\0') {
    EXPECT_TRUE(temps.empty());
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"backup.kolm"});
  } else {
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0], tmp / out.temp_name);
    EXPECT_EQ(std::string(out.temp_name).rfind(".kolm-archive-", 0), 0u);
  }
  // The stream is readable too ("w+b"): the writer rereads the header.
  std::rewind(out.stream);
  // Four zeroed bytes for a read of three, so the text is already terminated when it is compared
  // as a string.
  char head[4] = {};
  EXPECT_EQ(std::fread(head, 1, 3, out.stream), 3u);
  EXPECT_STREQ(head, "new");
  // The arguments are publish and replace. Both are 1 here, so the new file may take a name that
  // is already in use.
  EXPECT_EQ(kolm_finish_output(&out, 1, 1), 0);
  expect_not_open(out);
  EXPECT_EQ(read_file(path), "new archive");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"backup.kolm"});
}

TEST(ArchiveOutput, RefusedBeforeAnythingIsCreated) {
  ScratchDir tmp;
  make_dirs(tmp / "real");
  make_symlink(tmp / "real", tmp / "link");
  write_file(tmp / "file", "");
  // The last component alone has 4096 letters, as long as Linux's whole PATH_MAX, so the path is
  // too long wherever the scratch directory lies.
  const std::string long_path = tmp / std::string(4096, 'a');
  struct Case {
    std::string path;
    int err;
  };
  // EINVAL covers the form of the path, such as the bytes E2 80 AE, which are U+202E, the
  // right-to-left override. ENOENT shows that opening an archive does not create its parent
  // directory, unlike opening an extracted file. EACCES covers a parent that is a link or a plain
  // file, even when the link comes after a ".." step.
  const Case cases[] = {
      {"", EINVAL},
      {tmp / "", EINVAL},
      {tmp / ".", EINVAL},
      {tmp / "..", EINVAL},
      {tmp / "nul.kolm", EINVAL},
      {tmp / "CON", EINVAL},
      {tmp / "a.kolm.", EINVAL},
      {tmp / "a.kolm ", EINVAL},
      {tmp / "a\xE2\x80\xAE" "mlok.exe", EINVAL},
      {tmp / "a:b.kolm", EINVAL},
      {"//?/C:/x.kolm", EINVAL},
      {"\\\\server\\share\\a.kolm", EINVAL},
      {long_path, ENAMETOOLONG},
      {tmp / "missing/a.kolm", ENOENT},
      {tmp / "link/a.kolm", EACCES},
      {tmp / "real/../link/a.kolm", EACCES},
      {tmp / "file/a.kolm", EACCES},
  };
  for (const Case& c : cases) {
    // Left uninitialised on purpose: expect_not_open can hold below only if the refused open
    // itself resets the stream and both handles.
    kolm_atomic_output_t out;
    // Cleared so that a value left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(kolm_safe_fopen_archive(c.path.c_str(), &out), 0) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    expect_not_open(out);
  }
  // Only the three names made by the set-up remain, and "real" is still empty, so no refused path
  // left a file behind, not even through the link.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"file", "link", "real"}));
  EXPECT_TRUE(names_in(tmp / "real").empty());
  kolm_atomic_output_t out;
  errno = 0;
  EXPECT_EQ(kolm_safe_fopen_archive(nullptr, &out), 0);
  EXPECT_EQ(errno, EINVAL);
}

TEST(ArchiveOutput, ALinkAtTheFinalNameIsReplacedNotFollowed) {
  ScratchDir tmp;
  write_file(tmp / "precious", "precious");
  make_symlink(tmp / "precious", tmp / "a.kolm");
  kolm_atomic_output_t out;
  ASSERT_EQ(kolm_safe_fopen_archive((tmp / "a.kolm").c_str(), &out), 1);
  EXPECT_EQ(write_and_finish(&out, "archive", 1, 1), 0);
  // The link's target keeps its text, so the bytes went to a new file. Publishing then swapped the
  // directory entry "a.kolm" itself, which is a regular file afterwards.
  EXPECT_EQ(read_file(tmp / "precious"), "precious");
  EXPECT_EQ(read_file(tmp / "a.kolm"), "archive");
  EXPECT_EQ(kolm_path_kind((tmp / "a.kolm").c_str()), KOLM_PATH_REGULAR);
}

TEST(ArchiveOutput, RelativePathsAndTheCurrentDirectory) {
  ScratchDir tmp;
  make_dirs(tmp / "sub");
  CwdGuard cwd(tmp.path());
  for (const char* p : {"a.kolm", "sub/b.kolm", "./sub/../c.kolm"}) {
    kolm_atomic_output_t out;
    ASSERT_EQ(kolm_safe_fopen_archive(p, &out), 1) << p;
    // The path serves as the content, so reading it back proves that each relative path reached
    // its own file.
    EXPECT_EQ(write_and_finish(&out, p, 1, 1), 0);
    EXPECT_EQ(read_file(p), p);
  }
  EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
}

TEST(ArchiveOutput, AtomicOpenAndFinish) {
  ScratchDir tmp;
  // A non-null junk value, so the null check below proves that a refused open overwrites the
  // caller's pointer.
  FILE* stream = reinterpret_cast<FILE*>(1);
  errno = 0;
  EXPECT_EQ(kolm_atomic_output_open((tmp / "nul").c_str(), &stream), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(stream, nullptr);
  errno = 0;
  EXPECT_EQ(kolm_atomic_output_open((tmp / "a.kolm").c_str(), nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kolm_atomic_output_finish(nullptr, 1), -1);
  EXPECT_EQ(errno, EINVAL);

  kolm_atomic_output_t* out = kolm_atomic_output_open((tmp / "a.kolm").c_str(), &stream);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(stream, out->stream);
  std::fputs("kept", stream);
  EXPECT_EQ(kolm_atomic_output_finish(out, 1), 0);
  EXPECT_EQ(read_file(tmp / "a.kolm"), "kept");

  // This second output starts while a published a.kolm exists. Finishing it with publish 0 counts
  // as success and must leave the text "kept" untouched.
  out = kolm_atomic_output_open((tmp / "a.kolm").c_str(), &stream);
  ASSERT_NE(out, nullptr);
  std::fputs("dropped", stream);
  EXPECT_EQ(kolm_atomic_output_finish(out, 0), 0);
  EXPECT_EQ(read_file(tmp / "a.kolm"), "kept");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.kolm"});
}

TEST(ExtractedOutput, CreatesTheDestinationAndTheEntryDirectories) {
  ScratchDir tmp;
  const std::string dest = tmp / "new/dest";
  kolm_atomic_output_t out;
  char display[KOLM_DISPLAY_PATH_MAX];
  // Both separators split the entry and the empty part between the doubled slashes is skipped, so
  // "a\b//c.txt" ends up at a/b/c.txt below the destination. The display path keeps the entry
  // exactly as it was spelled.
  ASSERT_EQ(kolm_safe_fopen_output(dest.c_str(), "a\\b//c.txt", display, sizeof display, &out),
            1);
  EXPECT_EQ(std::string(display), dest + "/a\\b//c.txt");
  EXPECT_STREQ(out.final_name, "c.txt");
  EXPECT_EQ(std::string(out.temp_name).rfind(".kolm-tmp-", 0), 0u);
  // The temporary lies in the same directory as the final name, so publishing never has to move
  // data between directories or file systems.
  EXPECT_EQ(temp_leftovers(dest + "/a/b").size(), 1u);
  EXPECT_EQ(write_and_finish(&out, "content", 1, 0), 0);
  EXPECT_EQ(read_file(dest + "/a/b/c.txt"), "content");
  EXPECT_TRUE(temp_leftovers(tmp.path()).empty());

  // Without a directory, relative to the current one; display is the entry.
  CwdGuard cwd(tmp.path());
  // The leading slash is dropped: "/lead/x" becomes lead/x below the current directory, not a path
  // from the root.
  ASSERT_EQ(kolm_safe_fopen_output(nullptr, "/lead/x", display, sizeof display, &out), 1);
  EXPECT_STREQ(display, "/lead/x");
  EXPECT_EQ(write_and_finish(&out, "x", 1, 0), 0);
  EXPECT_EQ(read_file(tmp / "lead/x"), "x");
}

TEST(ExtractedOutput, AnExistingFileIsNeverOverwritten) {
  ScratchDir tmp;
  write_file(tmp / "f", "original");
  write_file(tmp / "target", "target");
  make_symlink(tmp / "target", tmp / "ln");
  for (const char* name : {"f", "ln"}) {
    kolm_atomic_output_t out;
    // The open succeeds although the name is taken. The conflict is decided only at publication,
    // where replace is 0.
    ASSERT_EQ(kolm_safe_fopen_output(tmp.path().c_str(), name, nullptr, 0, &out), 1);
    errno = 0;
    // For "ln" the link itself counts as the existing name, so it is neither followed nor
    // replaced. The failed finish still closes the output and removes its temporary, as the
    // directory listing at the end shows.
    EXPECT_EQ(write_and_finish(&out, "extracted", 1, 0), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
    expect_not_open(out);
  }
  EXPECT_EQ(read_file(tmp / "f"), "original");
  EXPECT_EQ(read_file(tmp / "target"), "target");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"f", "ln", "target"}));
}

TEST(ExtractedOutput, RefusesLinksAndMalformedEntries) {
  ScratchDir tmp;
  make_dirs(tmp / "dest/real");
  // This link stays inside the destination and is refused all the same: where a link leads makes
  // no difference.
  make_symlink(tmp / "dest/real", tmp / "dest/inner");
  make_symlink(tmp / "dest", tmp / "destlink");
  write_file(tmp / "dest/file", "");
  struct Case {
    std::string dir;
    std::string entry;
    int err;
  };
  const Case cases[] = {
      {tmp / "dest", "inner/x", EACCES},        // a link in the middle of the entry
      {tmp / "dest", "inner\\x", EACCES},       // the same with the other separator
      {tmp / "destlink", "x", EACCES},          // a link in the destination
      {tmp / "destlink/real", "x", EACCES},
      {tmp / "dest", "file/x", EACCES},         // a file where a directory is needed
      {tmp / "dest", "", EINVAL},
      {tmp / "dest", "a/", EINVAL},
      {tmp / "dest", "a/..", EINVAL},
      {tmp / "dest", "../x", EINVAL},
      {tmp / "dest", "a/./x", EINVAL},
      {tmp / "dest", std::string(4096, 'a'), ENAMETOOLONG},
      {"//?/C:/x", "f", EINVAL},
      {tmp / "dest", "a\xFF/x", EINVAL},       // not UTF-8: no directory is made
  };
  for (const Case& c : cases) {
    kolm_atomic_output_t out;
    errno = 0;
    EXPECT_EQ(kolm_safe_fopen_output(c.dir.c_str(), c.entry.c_str(), nullptr, 0, &out), 0)
        << c.dir << " " << c.entry;
    EXPECT_EQ(errno, c.err) << c.dir << " " << c.entry;
    expect_not_open(out);
  }
  // An empty "real" shows that no link was followed, and the missing "x" beside "dest" shows that
  // "../x" did not climb out. The entry with the byte FF is rejected as a whole before its first
  // directory is made.
  EXPECT_TRUE(names_in(tmp / "dest/real").empty());
  EXPECT_FALSE(exists_nofollow(tmp / "dest/a\xFF"));
  EXPECT_TRUE(temp_leftovers(tmp.path()).empty());
  EXPECT_FALSE(exists_nofollow(tmp / "x"));

  // The display path must fit its buffer (and the display limit).
  kolm_atomic_output_t out;
  // "dir/entry" has 9 characters and needs 10 bytes with its terminator, so 8 are too few.
  char small[8];
  errno = 0;
  EXPECT_EQ(kolm_safe_fopen_output("dir", "entry", small, sizeof small, &out), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // The directory plus "/e" makes KOLM_DISPLAY_PATH_MAX characters, one too many once the
  // terminator is counted. The limit applies even though no display buffer is passed.
  const std::string wide_dir(KOLM_DISPLAY_PATH_MAX - 2, 'd');
  errno = 0;
  EXPECT_EQ(kolm_safe_fopen_output(wide_dir.c_str(), "e", nullptr, 0, &out), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FinishOutput, DiscardAndFailuresLeaveNothingBehind) {
  ScratchDir tmp;
  kolm_atomic_output_t out;

  // Discarded: nothing under either name, success.
  ASSERT_EQ(kolm_safe_fopen_output(tmp.path().c_str(), "f", nullptr, 0, &out), 1);
  EXPECT_EQ(write_and_finish(&out, "data", 0, 0), 0);

  // The stream's error indicator is set: not published.
  ASSERT_EQ(kolm_safe_fopen_output(tmp.path().c_str(), "f", nullptr, 0, &out), 1);
  EXPECT_EQ(std::fgetc(out.stream), EOF);  // reading a write-only stream fails
  ASSERT_TRUE(std::ferror(out.stream));
  errno = 0;
  // The stream's error indicator does not say which error occurred, so finish reports EIO. It
  // still closes the output and removes the temporary.
  EXPECT_EQ(kolm_finish_output(&out, 1, 0), -1);
  EXPECT_EQ(errno, EIO);
  expect_not_open(out);

  // Not open, or null: -1 and nothing changes.
  errno = 0;
  // The previous finish already reset this output, so a second one is refused instead of closing
  // the stream twice.
  EXPECT_EQ(kolm_finish_output(&out, 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kolm_finish_output(nullptr, 0, 0), -1);
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(FinishOutput, AWriteBeyondTheFileSizeLimitFailsWithItsError) {
  // The nearest thing to a full disk a test can arrange: the flush at finish
  // fails, the error is reported and the temporary file is removed.
  ScratchDir tmp;
  // By default this signal ends the process. When it is ignored, the write fails with EFBIG
  // instead, which is the error under test.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit, low;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  kolm_atomic_output_t out;
  ASSERT_EQ(kolm_safe_fopen_archive((tmp / "a.kolm").c_str(), &out), 1);
  low = old_limit;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  low.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  const std::string big(3000, 'x');
  // The result is not checked: the 3000 bytes may wait in the stdio buffer or hit the limit of
  // 1000 at once. Either way finish has to report the failure.
  std::fwrite(big.data(), 1, big.size(), out.stream);
  errno = 0;
  const int r = kolm_finish_output(&out, 1, 1);
  // Saved before setrlimit can change errno. The old limit returns before the checks, so it cannot
  // affect what the test framework writes.
  const int e = errno;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(e, EFBIG);
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(FinishOutput, ATemporaryNameTakenOverIsNeitherPublishedNorRemoved) {
  ScratchDir tmp;
  kolm_atomic_output_t out;
  ASSERT_EQ(kolm_safe_fopen_output(tmp.path().c_str(), "f", nullptr, 0, &out), 1);
  const std::string temp = tmp / out.temp_name;
  // The open file lives on under "moved" while another file takes its temporary name. Finish must
  // therefore notice that the name no longer leads to the file it holds open, and fail with
  // EACCES.
  ASSERT_EQ(rename(temp.c_str(), (tmp / "moved").c_str()), 0);
  write_file(temp, "planted");
  errno = 0;
  EXPECT_EQ(write_and_finish(&out, "ours", 1, 0), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(exists_nofollow(tmp / "f"));
  EXPECT_EQ(read_file(temp), "planted");
}

}  // namespace
