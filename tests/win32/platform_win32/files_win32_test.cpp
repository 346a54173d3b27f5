// The Win32 side of the platform layer: guarded walks, temporaries published
// and deleted by handle, inputs opened with read sharing only and identified
// by volume and file index, owner-only files, the private workspace.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kolm/identity.h"
#include "kolm/platform.h"
#include "platform/scratch_dir.h"

namespace {

// Exercises the Win32 platform functions on real files, checking return values and, for refusals,
// the errno left behind. Raw Win32 calls stand beside the kolm calls: they set up states such as
// links, a competing writer or a read-only attribute, or look at sharing and access lists from
// outside. widen turns the UTF-8 test paths into UTF-16 for those calls. temp_with gives the
// temporary-file tests a written file and one open handle, which they publish or delete and then
// close.
std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  // A source length of -1 makes the count include the terminator: for "ab" n is 3, and the string
  // is cut back to 2.
  w.resize(static_cast<size_t>(n) - 1);
  return w;
}

// Writes `content` into a new temporary of `dir` and returns its handle
// (the caller's; the stream is closed).
kolm_handle_t temp_with(kolm_handle_t dir, const char* name, const std::string& content) {
  const kolm_handle_t file = kolm_create_temp(dir, name);
  if (file == KOLM_INVALID_HANDLE) return file;
  // Closing the stream below closes the handle it was built on, so the duplicate is what keeps the
  // temporary open for the caller.
  const kolm_handle_t second = kolm_duplicate_handle(file);
  FILE* f = kolm_stream_from_handle(file, "wb");
  if (f == nullptr) return KOLM_INVALID_HANDLE;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return second;
}

}  // namespace

TEST(Win32Walk, PathFormsOutsideADriveAreRefused) {
  struct Case {
    const char* path;
    int err;
  } cases[] = {
      {"\\\\server\\share\\dir", EINVAL},  // UNC
      {"//server/share", EINVAL},
      {"\\\\?\\C:\\Windows", EINVAL},  // extended namespace
      {"\\\\.\\PhysicalDrive0", EINVAL},  // device namespace
      {"\xC3(", EINVAL},  // not UTF-8
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a value left by the previous one cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(kolm_open_output_root(c.path, 0), KOLM_INVALID_HANDLE) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
}

TEST(Win32Walk, CreatesMissingDirectoriesOnlyWhenAsked) {
  ScratchDir d;
  // Mixes both separators and names three levels, none of which exists yet, so the second call has
  // to create them all.
  const std::string deep = d / "a\\b/c";
  errno = 0;
  EXPECT_EQ(kolm_open_output_root(deep.c_str(), 0), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, ENOENT);
  const kolm_handle_t h = kolm_open_output_root(deep.c_str(), 1);
  ASSERT_NE(h, KOLM_INVALID_HANDLE);
  EXPECT_TRUE(kolm_close_handle(h));
  EXPECT_EQ(kolm_path_kind(deep.c_str()), KOLM_PATH_DIRECTORY);
  // A file on the way is a refusal, not a missing name.
  write_file(d / "file", "x");
  errno = 0;
  // Even with creation allowed, the file is not replaced by a directory; EACCES tells this apart
  // from the ENOENT of a missing name.
  EXPECT_EQ(kolm_open_output_root((d / "file/below").c_str(), 1), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, EACCES);
}

TEST(Win32Walk, ReparsePointOnTheWayIsRefused) {
  ScratchDir d;
  make_dirs(d / "real");
  const std::wstring link = widen(d / "link");
  // Making a link needs a privilege, and some systems (wine) report success
  // without making one: the test runs only where a reparse point exists.
  const BOOL made = CreateSymbolicLinkW(link.c_str(), widen(d / "real").c_str(),
                                        SYMBOLIC_LINK_FLAG_DIRECTORY);
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system does not let the test make a directory link";
  }
  errno = 0;
  // Here the link is the last component; the input opened further down has it in the middle, with
  // a real file behind it, so the refusal there cannot come from a missing target.
  EXPECT_EQ(kolm_open_output_root((d / "link").c_str(), 0), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, EACCES);
  write_file(d / "real/f", "x");
  kolm_input_identity_t id;
  errno = 0;
  EXPECT_EQ(kolm_open_regular_input((d / "link/f").c_str(), &id), nullptr);
  EXPECT_EQ(errno, EACCES);
}

TEST(Win32Temp, CreatedExclusivelyAndPublishedByHandle) {
  ScratchDir d;
  const kolm_handle_t dir = kolm_open_output_root(d.path().c_str(), 0);
  ASSERT_NE(dir, KOLM_INVALID_HANDLE);
  const kolm_handle_t t = temp_with(dir, ".kolm-tmp-000000000000000000000001", "new");
  ASSERT_NE(t, KOLM_INVALID_HANDLE);
  errno = 0;
  // The first temporary still exists under this name, so a second creation must fail rather than
  // open or truncate it.
  EXPECT_EQ(kolm_create_temp(dir, ".kolm-tmp-000000000000000000000001"), KOLM_INVALID_HANDLE);
  EXPECT_EQ(errno, EEXIST);

  // Without replace an existing name is never overwritten.
  write_file(d / "final", "old");
  errno = 0;
  // The refused publish must leave the temporary and its handle usable, because the same handle is
  // published again below with replace set to 1.
  EXPECT_EQ(kolm_publish_temp(dir, t, ".kolm-tmp-000000000000000000000001", "final", 0), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(d / "final"), "old");
  // While it is held no other open can rename, replace or delete it: the
  // file published is the one written.
  EXPECT_FALSE(MoveFileW(widen(d / ".kolm-tmp-000000000000000000000001").c_str(),
                         widen(d / "moved").c_str()));
  EXPECT_FALSE(DeleteFileW(widen(d / ".kolm-tmp-000000000000000000000001").c_str()));
  EXPECT_EQ(kolm_publish_temp(dir, t, ".kolm-tmp-000000000000000000000001", "final", 1), 1);
  // Nobody else opens it until its last handle is closed.
  EXPECT_EQ(read_file(d / "final"), "<missing>");
  EXPECT_TRUE(kolm_close_handle(t));
  EXPECT_EQ(read_file(d / "final"), "new");

  const kolm_handle_t gone = temp_with(dir, ".kolm-tmp-000000000000000000000002", "discard");
  ASSERT_NE(gone, KOLM_INVALID_HANDLE);
  // The deletion is requested while the handle is open, and the name is checked only after closing
  // it, since Windows can keep a deleted file's name until its last handle goes.
  EXPECT_EQ(kolm_delete_temp(dir, gone, ".kolm-tmp-000000000000000000000002"), 1);
  EXPECT_TRUE(kolm_close_handle(gone));
  EXPECT_FALSE(exists_nofollow(d / ".kolm-tmp-000000000000000000000002"));
  EXPECT_TRUE(kolm_close_handle(dir));
  // The published temporary was renamed, not copied, and the other one was deleted, so a single
  // name remains.
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"final"}));
}

TEST(Win32Temp, OwnerOnlyFileAdmitsItsCreatorAlone) {
  ScratchDir d;
  const std::string path = d / "private.key";
  ASSERT_EQ(kolm_write_new_file(path.c_str(), "secret", 6, KOLM_FILE_MODE_OWNER_ONLY), 1);
  EXPECT_EQ(read_file(path), "secret");
  // Never replaces an existing file.
  errno = 0;
  EXPECT_EQ(kolm_write_new_file(path.c_str(), "other", 5, KOLM_FILE_MODE_OWNER_ONLY), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(path), "secret");
  // A refused write must also clean up after itself and leave no temporary beside the existing
  // file.
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
  // Wine keeps no access lists of its own for files: the check needs Windows.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "file access lists are not kept under wine";
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // dacl points into the block returned through sd, so it may be read only until LocalFree
  // releases sd.
  if (GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS ||
      dacl == nullptr) {
    GTEST_SKIP() << "this system does not report file access lists";
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherited entries would admit others";
  // With inheritance cut off, a single entry means that no second account or group is listed.
  EXPECT_EQ(dacl->AceCount, 1);
  LocalFree(sd);
}

TEST(Win32Input, RootedAndDriveRelativePathsAreRefused) {
  kolm_input_identity_t id;
  // Rooted and drive-relative forms depend on the current drive or its current directory. The last
  // two end in a separator or in "..", so they name no file.
  for (const char* path : {"\\dir\\file", "/dir/file", "C:file", "\\\\server\\share\\f",
                           "\\\\?\\C:\\f", "dir\\", "dir\\.."}) {
    errno = 0;
    EXPECT_EQ(kolm_open_regular_input(path, &id), nullptr) << path;
    EXPECT_EQ(errno, EINVAL) << path;
  }
}

TEST(Win32Input, OpenedWithReadSharingOnlyAndIdentified) {
  ScratchDir d;
  const std::string path = d / "in.txt";
  write_file(path, "hello");
  kolm_input_identity_t a;
  FILE* f = kolm_open_regular_input(path.c_str(), &a);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(a.size, 5u);
  // While it is open no one can open it for writing...
  HANDLE w = CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  kolm_input_identity_t b;
  // The identity taken at opening and the one read back from the stream must agree, as both
  // describe the same open file.
  ASSERT_EQ(kolm_input_identity_from_stream(f, &b), 1);
  EXPECT_EQ(kolm_input_identity_equal(&a, &b), 1);
  std::fclose(f);

  // ...and a file open for writing elsewhere cannot be opened as an input.
  w = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_EQ(kolm_open_regular_input(path.c_str(), &b), nullptr);
  EXPECT_EQ(errno, EACCES);
  CloseHandle(w);

  // A directory is not an input.
  make_dirs(d / "dir");
  errno = 0;
  EXPECT_EQ(kolm_open_regular_input((d / "dir").c_str(), &b), nullptr);
  EXPECT_EQ(errno, EACCES);
}

TEST(Win32Input, TimesBefore1970CannotBeStored) {
  ScratchDir d;
  const std::string path = d / "old";
  write_file(path, "x");
  // The right to write attributes is enough for SetFileTime; the contents are not touched.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SYSTEMTIME st{};
  st.wYear = 1960;
  st.wMonth = 6;
  st.wDay = 1;
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  // Only the last-write time is set. FILETIME counts from 1601, so 1960 is valid here but falls
  // before the Unix epoch, which is what EOVERFLOW reports.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
  kolm_input_identity_t id;
  errno = 0;
  EXPECT_EQ(kolm_open_regular_input(path.c_str(), &id), nullptr);
  EXPECT_EQ(errno, EOVERFLOW);
}

TEST(Win32Input, SameFileFollowsHardLinks) {
  ScratchDir d;
  write_file(d / "in", "data");
  const std::string out = d / "out.kolm";
  // The output does not exist yet, which counts as a different file, not as an error.
  EXPECT_EQ(kolm_compress_paths_same_file(out.c_str(), (d / "in").c_str()), 0);
  ASSERT_TRUE(CreateHardLinkW(widen(out).c_str(), widen(d / "in").c_str(), nullptr));
  EXPECT_EQ(kolm_compress_paths_same_file(out.c_str(), (d / "in").c_str()), 1);
  // Equal contents under a separate file must not count as the same file; only the hard link does.
  write_file(d / "other", "data");
  EXPECT_EQ(kolm_compress_paths_same_file(out.c_str(), (d / "other").c_str()), 0);
}

TEST(Win32Listing, KindsOfEntries) {
  ScratchDir d;
  write_file(d / "f", "x");
  make_dirs(d / "sub");
  kolm_dir_t* dir = kolm_dir_open(d.path().c_str());
  ASSERT_NE(dir, nullptr);
  const char* name = nullptr;
  kolm_path_kind_t kind;
  std::vector<std::string> seen;
  while (kolm_dir_next_kind(dir, &name, &kind) == 1) {
    seen.push_back(std::string(name) + ":" + std::to_string(kind));
  }
  kolm_dir_close(dir);
  // Listing order is not guaranteed, hence the sort. "..:2" comes before ".:2" because '.' sorts
  // below ':'.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"..:2", ".:2", "f:1", "sub:2"}));
  EXPECT_EQ(kolm_path_kind((d / "f").c_str()), KOLM_PATH_REGULAR);
  // A trailing backslash is accepted when asking for the kind of a directory.
  EXPECT_EQ(kolm_path_kind((d / "sub\\").c_str()), KOLM_PATH_DIRECTORY);
}

TEST(Win32Workspace, RemovedWholeWithReadOnlyFilesInside) {
  char ws[KOLM_WORKSPACE_PATH_MAX];
  ASSERT_EQ(kolm_create_private_temp_directory(ws, sizeof ws), 1);
  const std::string root = ws;
  EXPECT_NE(root.find("kolm-bench-"), std::string::npos);
  make_dirs(root + "/a/b");
  write_file(root + "/a/b/f", "x");
  write_file(root + "/ro", "y");
  // DeleteFileW refuses a file with this attribute, so removing the tree has to deal with it
  // first.
  ASSERT_TRUE(SetFileAttributesW(widen(root + "/ro").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(kolm_remove_temp_tree(ws), 0);
  EXPECT_EQ(kolm_path_kind(ws), KOLM_PATH_UNREADABLE);
  EXPECT_EQ(kolm_remove_temp_tree(ws), 0) << "a workspace that is gone counts as removed";
  errno = 0;
  // A relative path is refused outright, so the removal never depends on the current directory.
  EXPECT_NE(kolm_remove_temp_tree("relative\\dir"), 0);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Win32System, RandomBytesAndProcessors) {
  unsigned char a[32] = {}, b[32] = {};
  // A request for zero bytes must leave the buffer as it was.
  kolm_random_bytes(a, 0);
  EXPECT_EQ(a[0], 0);
  kolm_random_bytes(a, sizeof a);
  kolm_random_bytes(b, sizeof b);
  // Two independent draws of 32 bytes match with a chance of 1 in 2^256, so equality would mean
  // that the generator repeats itself or writes nothing.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
  EXPECT_GE(kolm_cpu_count(), 1);
}
