// The file list, input collection and archive path normalisation.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kolm/filelist.h"
#include "format/option_bits.h"
#include "platform/scratch_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Pairs each disk path with its archive path in list order. The strings are copies, so they
// outlive kolm_filelist_free.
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
  // The loop does not stop at a failed argument, so later ones are still passed to a list that is
  // already marked.
  for (const std::string& a : args) kolm_collect_files(&fl, a.c_str(), a.c_str());
  // Braced initialisers run left to right, and all three values are taken before the list is
  // freed.
  Collected c{entries(fl), kolm_internal_filelist_failed(&fl), testing::internal::GetCapturedStderr()};
  // Sorting keeps the expected lists independent of the order in which a directory walk meets its
  // names.
  std::sort(c.entries.begin(), c.entries.end(),
            [](const auto& x, const auto& y) { return x.second < y.second; });
  kolm_filelist_free(&fl);
  return c;
}

TEST(FileList, AddCopiesNormalisesAndGrows) {
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  std::string disk = "d0";
  // The literal holds two backslashes and two slashes; each run becomes a single slash.
  kolm_filelist_add(&fl, disk.c_str(), "A\\\\b//C");
  disk[0] = 'X';  // the list holds its own copy
  EXPECT_STREQ(fl.paths[0], "d0");
  EXPECT_STREQ(fl.arc_paths[0], "A/b/C");  // case kept, separators folded
  EXPECT_EQ(fl.capacity, 256);
  // With the first entry this makes 257, one more than the initial 256 slots, so the last add has
  // to double the capacity.
  for (int i = 1; i <= 256; ++i) kolm_filelist_add(&fl, "d", std::to_string(i).c_str());
  EXPECT_EQ(fl.count, 257);
  EXPECT_EQ(fl.capacity, 512);
  EXPECT_STREQ(fl.arc_paths[256], "256");
  // Growing must keep the entries that were stored before it.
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
  // A leading or trailing run shrinks to one slash but is not removed. Folding touches ASCII
  // letters only: the UTF-8 bytes C3 84, a capital A with diaeresis, stay as they are while X
  // becomes x.
  const Case cases[] = {
      {"a\\\\b//c", 0, "a/b/c"}, {"/\\x\\", 0, "/x/"},       {"ABC/Def", 1, "abc/def"},
      {"ABC/Def", 0, "ABC/Def"}, {"\xC3\x84/X", 1, "\xC3\x84/x"}, {"", 1, ""},
  };
  for (const Case& c : cases) {
    // The result is a heap string that the caller releases with free.
    char* n = kolm_normalize_archive_path(c.in, c.fold);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, c.out) << c.in;
    std::free(n);
  }
  EXPECT_EQ(kolm_normalize_archive_path(nullptr, 0), nullptr);
}

const char kStripNote[] = "  Note: leading '/' and '../' removed from archive paths\n";

TEST(Collect, ArchivePathsFromArguments) {
  ScratchDir tmp;
  make_dirs(tmp / "dir/sub");
  write_file(tmp / "dir/sub/x", "x");
  write_file(tmp / "dir/.hidden", "h");
  write_file(tmp / "notes.txt", "n");
  CwdGuard cwd(tmp.path());
  const Collected c = collect({"dir", "././notes.txt", tmp / "notes.txt"});
  EXPECT_FALSE(c.failed);
  EXPECT_EQ(c.err, kStripNote);  // for the absolute argument, once
  const std::string abs_arc = tmp.path().substr(1) + "/notes.txt";
  // Every directory met is an entry of its own, its path ending in "/".
  EXPECT_EQ(c.entries, (Entries{{"dir", "dir/"},
                                {"dir/.hidden", "dir/.hidden"},
                                {"dir/sub", "dir/sub/"},
                                {"dir/sub/x", "dir/sub/x"},
                                {"././notes.txt", "notes.txt"},
                                {tmp / "notes.txt", abs_arc}}));
  // A directory argument with a trailing separator does not double it.
  const Collected t = collect({"dir/sub/"});
  EXPECT_EQ(t.entries, (Entries{{"dir/sub/", "dir/sub/"}, {"dir/sub/x", "dir/sub/x"}}));
  // "." and ".." have no entry of their own; their names come without the
  // leading components.
  CwdGuard in_dir(tmp / "dir/sub");
  const Collected up = collect({"..", "."});
  EXPECT_FALSE(up.failed) << up.err;
  EXPECT_EQ(up.err, kStripNote);
  EXPECT_EQ(up.entries, (Entries{{"../.hidden", ".hidden"},
                                 {"../sub", "sub/"},
                                 {"../sub/x", "sub/x"},
                                 {"./x", "x"}}));
}

TEST(Collect, BaseIsDerivedFromTheArchiveSide) {
  ScratchDir tmp;
  write_file(tmp / "a.txt", "a");
  CwdGuard cwd(tmp.path());
  struct Case {
    const char* base;
    const char* arc;  // null: refused as unsafe
    bool note;        // leading "/" or "../" removed
  };
  // A drive letter is a name here; only Windows-only names get a warning,
  // later, from the collision check.
  const Case cases[] = {
      {"C:\\data\\a.txt", "C:/data/a.txt", false}, {".\\.\\a.txt", "a.txt", false},
      {"//x//y", "x/y", true},   {"a\\\\b//c", "a/b/c", false}, {"/", "a.txt", true},
      {"../a.txt", "a.txt", true}, {"../../x/./y", nullptr, true}, {"x/../a.txt", nullptr, false},
      {"con.txt", "con.txt", false}, {"ab:c", "ab:c", false}, {"./../a", "a", true},
  };
  for (const Case& c : cases) {
    kolm_filelist_t fl;
    kolm_filelist_init(&fl);
    testing::internal::CaptureStderr();
    kolm_collect_files(&fl, "a.txt", c.base);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string note = c.note ? kStripNote : "";
    if (c.arc != nullptr) {
      ASSERT_EQ(fl.count, 1) << c.base << err;
      EXPECT_STREQ(fl.arc_paths[0], c.arc) << c.base;
      EXPECT_STREQ(fl.paths[0], "a.txt");
      EXPECT_EQ(err, note) << c.base;
    } else {
      EXPECT_TRUE(kolm_internal_filelist_failed(&fl)) << c.base;
      EXPECT_EQ(err, note + "  Error: unsafe archive path for input: a.txt\n"
                            "  Error: input would create an unsafe archive path.\n")
          << c.base;
    }
    kolm_filelist_free(&fl);
  }
}

TEST(Collect, LinksAreEntriesAndSpecialFilesAreSkippedInWalks) {
  ScratchDir tmp;
  make_dirs(tmp / "real");
  write_file(tmp / "real/f", "f");
  make_symlink(tmp / "real", tmp / "dirlink");
  make_symlink(tmp / "real/f", tmp / "filelink");
  CwdGuard cwd(tmp.path());
  // A link is an entry of its own, never followed, whatever it points at.
  Collected c = collect({"dirlink", "dirlink/", "filelink"});
  EXPECT_FALSE(c.failed) << c.err;
  EXPECT_EQ(c.entries, (Entries{{"dirlink", "dirlink"}, {"dirlink/", "dirlink"},
                                {"filelink", "filelink"}}));
  // Arguments that are not a file, link or directory still fail.
  for (const char* arg : {"dirlink/f", "missing", "/dev/null"}) {
    c = collect({arg});
    EXPECT_TRUE(c.failed) << arg;
    EXPECT_EQ(c.err, std::string("  Error: input is unreadable or not a regular file: ") + arg +
                         "\n");
  }
  // Inside a walk a link is an entry and a FIFO is skipped with a warning.
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  make_dirs("tree/a");
  write_file("tree/a/ok", "ok");
  make_symlink("../../real", "tree/a/inner");
  ASSERT_EQ(mkfifo("tree/a/fifo", 0600), 0);
  testing::internal::CaptureStderr();
  kolm_collect_files(&fl, "tree", "tree");
  kolm_collect_finish(&fl);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(kolm_internal_filelist_failed(&fl));
  EXPECT_EQ(err, "  Warning: skipped, cannot be stored faithfully: tree/a/fifo (not a regular "
                 "file, link or directory)\n");
  EXPECT_EQ(fl.skipped, 1);
  Entries e = entries(fl);
  std::sort(e.begin(), e.end());
  EXPECT_EQ(e, (Entries{{"tree", "tree/"}, {"tree/a", "tree/a/"}, {"tree/a/inner", "tree/a/inner"},
                        {"tree/a/ok", "tree/a/ok"}}));
  kolm_filelist_free(&fl);
}

TEST(Collect, NamespacePrefixesAreRefused) {
  // Both separator styles are covered, as is each prefix character, "?" and ".".
  for (const char* arg : {"\\\\?\\C:\\x", "//./pipe/x"}) {
    const Collected c = collect({arg});
    EXPECT_TRUE(c.failed);
    EXPECT_EQ(c.err, std::string("  Error: Windows extended/device namespace inputs are "
                                 "unsupported: ") + arg + "\n");
  }
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  testing::internal::CaptureStderr();
  // Here only the base carries the prefix. The message still prints the disk argument, which is
  // null.
  kolm_collect_files(&fl, nullptr, "//?/x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  Error: Windows extended/device namespace inputs are unsupported: (null)\n");
  EXPECT_TRUE(kolm_internal_filelist_failed(&fl));
  kolm_filelist_free(&fl);
}

// Names an archive path cannot carry as they are, found in a walk, are left
// out with a warning that shows them escaped; each kind of warning stops
// after 20 lines with a count of the rest.
TEST(Collect, UnstorableNamesAreSkippedWithAWarning) {
  ScratchDir tmp;
  CwdGuard cwd(tmp.path());
  make_dirs("t");
  write_file("t/bad\xE9name", "x");  // Latin-1, not UTF-8
  make_symlink("/tmp", "t/\x1B[2Jevil");
  write_file("t/tab\there", "x");
  write_file("t/Icon\r", "x");
  write_file("t/zero\xE2\x80\x8Bwidth", "x");
  write_file("t/back\\slash", "x");
  write_file("t/kept", "x");
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  testing::internal::CaptureStderr();
  kolm_collect_files(&fl, "t", "t");
  kolm_collect_finish(&fl);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(kolm_internal_filelist_failed(&fl));
  EXPECT_EQ(fl.skipped, 6);
  Entries e = entries(fl);
  std::sort(e.begin(), e.end());
  EXPECT_EQ(e, (Entries{{"t", "t/"}, {"t/kept", "t/kept"}}));
  const char kPrefix[] = "  Warning: skipped, name cannot be stored faithfully: ";
  for (const char* line : {"t/bad\\xE9name (not well-formed UTF-8)",
                           "t/\\x1B[2Jevil (holds a display-control character)",
                           "t/tab\\x09here (holds a display-control character)",
                           "t/Icon\\x0D (holds a display-control character)",
                           "t/zero\\xE2\\x80\\x8Bwidth (holds a display-control character)",
                           "t/back\\slash (holds a backslash)"}) {
    EXPECT_NE(err.find(std::string(kPrefix) + line + "\n"), std::string::npos) << line << err;
  }
  kolm_filelist_free(&fl);

  // The 21st warning of a kind and later ones are counted, not shown.
  make_dirs("many");
  for (int i = 0; i < 23; ++i) write_file("many/x\t" + std::to_string(i), "x");
  kolm_filelist_init(&fl);
  testing::internal::CaptureStderr();
  kolm_collect_files(&fl, "many", "many");
  kolm_collect_finish(&fl);
  const std::string many = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fl.skipped, 23);
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 21);
  EXPECT_NE(many.find("  Warning: skipped, name cannot be stored faithfully: 3 more name(s) not "
                      "shown\n"),
            std::string::npos);
  kolm_filelist_free(&fl);
  // Given as an argument, such a name still fails the collection.
  const Collected c = collect({"t/kept/../tab\there"});
  EXPECT_TRUE(c.failed);
}

// A path longer than an archive path may be (4095 bytes) is skipped inside
// a walk with a warning; what leads up to it is still collected.
TEST(Collect, OverLongPathsAreSkippedInAWalk) {
  ScratchDir tmp;
  CwdGuard cwd(tmp.path());
  const std::string part(250, 'p');
  std::string path = "w";
  ASSERT_EQ(mkdir("w", 0700), 0);
  int fd = open("w", O_RDONLY | O_DIRECTORY);
  while (path.size() + 1 + part.size() < 4095) {  // directories that still fit
    ASSERT_EQ(mkdirat(fd, part.c_str(), 0700), 0);
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    path += "/" + part;
  }
  close(openat(fd, part.c_str(), O_CREAT | O_WRONLY, 0600));  // one name too far
  close(fd);
  kolm_filelist_t fl;
  kolm_filelist_init(&fl);
  testing::internal::CaptureStderr();
  kolm_collect_files(&fl, "w", "w");
  kolm_collect_finish(&fl);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(kolm_internal_filelist_failed(&fl)) << err;
  EXPECT_EQ(fl.skipped, 1);
  EXPECT_EQ(err, "  Warning: skipped, path too long: " + path + "/" + part +
                     " (path longer than 4095 bytes)\n");
  ASSERT_GT(fl.count, 0);
  EXPECT_EQ(std::string(fl.arc_paths[fl.count - 1]), path + "/");
  kolm_filelist_free(&fl);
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
  ASSERT_EQ(c.entries.size(), 402u);  // 401 directories and the file
  int files = 0;
  for (const auto& e : c.entries) {
    if (e.second.back() != '/') {
      ++files;
      EXPECT_EQ(e.first, path + "/f");
    }
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
