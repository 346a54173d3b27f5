// The collision check of a set of archive paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/filelist.h"

namespace {

struct Result {
  kolm_error_t code;
  std::string err;
};

Result check(const std::vector<const char*>& paths, int require_safe) {
  testing::internal::CaptureStderr();
  const kolm_error_t r = kolm_validate_archive_destinations(
      paths.data(), static_cast<int>(paths.size()), require_safe);
  return {r, testing::internal::GetCapturedStderr()};
}

const char kPortable[] = "Error: archive paths collide after portable normalization: ";
const char kWarning[] = "  Warning: cannot be extracted on Windows: ";
const char kCasePair[] = " (differs from another path only in case)\n";
const char kBelowCase[] = " (lies below a file whose name differs only in case)\n";

// Only exact clashes (after separators are normalised) are errors here; a
// pair that only a case-insensitive file system would merge is archived with
// a warning, since it extracts as two files on this system.
TEST(Destinations, Collisions) {
  struct Case {
    std::vector<const char*> paths;
    std::string err;      // empty: no collision
    std::string warning;  // the reason expected in the one warning line, or empty
  };
  const std::vector<Case> cases = {
      {{"a", "a.txt", "a/b"}, std::string(kPortable) + "a/b\n", ""},
      {{"a/b", "a.txt", "a"}, std::string(kPortable) + "a/b\n", ""},
      {{"x\\y", "x/y"}, std::string(kPortable) + "x/y\n", ""},
      {{"same", "other", "same"}, std::string(kPortable) + "same\n", ""},
      {{"d/", "d"}, std::string(kPortable) + "d/\n", ""},  // a directory entry and a file
      {{"d/", "d/x", "d/y/"}, "", ""},
      {{"docs/Report.txt", "Docs/report.txt"}, "", kCasePair},
      {{"d/sub/f", "D/Sub"}, "", kBelowCase},
      {{"\xC3\x84/x", "\xC3\xA4/x"}, "", kCasePair},
      {{"\xC3\x84", "\xC3\xA4/x"}, "", kBelowCase},  // a file and a directory, beyond ASCII
      {{"\xCF\x82", "\xCE\xA3"}, "", kCasePair},  // final sigma folds to capital sigma
      {{"Stra\xC3\x9F" "e/x", "STRASSE/x"}, "", ""},
      {{"ab", "a", "b/c", "abc/d", "a-b"}, "", ""},
      {{"a/b", "a/c", "ab"}, "", ""},
  };
  for (const Case& c : cases) {
    const Result r = check(c.paths, 1);
    EXPECT_EQ(r.code, c.err.empty() ? KOLM_OK : KOLM_ERR_INVALID) << c.paths[0];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.paths[0];
    } else if (c.warning.empty()) {
      EXPECT_EQ(r.err, "") << c.paths[0];
    } else {
      // One line: the prefix, one of the pair's paths, the reason.
      EXPECT_EQ(r.err.rfind(kWarning, 0), 0u) << r.err;
      EXPECT_EQ(r.err.size() - r.err.find('(') + 1, c.warning.size()) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
  }
}

// Names only Windows cannot hold are ordinary names here: archived, each
// with one warning line, the lines stopping after 20 with a count of the rest.
TEST(Destinations, WindowsOnlyNamesAreWarnings) {
  struct Case {
    const char* path;
    const char* reason;
  };
  const Case cases[] = {{"Maildir/cur/1:2,S", "a colon"}, {"a:b", "a colon"},
                        {"include/soc/arc/aux.h", "a reserved device name"},
                        {"nul", "a reserved device name"},
                        {"name.", "a trailing dot or space"},
                        {"dir /x", "a trailing dot or space"}};
  for (const Case& c : cases) {
    const Result r = check({c.path}, 1);
    EXPECT_EQ(r.code, KOLM_OK) << c.path;
    EXPECT_EQ(r.err, std::string(kWarning) + c.path + " (" + c.reason + ")\n");
  }
  // Read from an archive (no safety requirement), the same names pass silently.
  EXPECT_EQ(check({"a:b", "aux.h"}, 0).err, "");

  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back("m/" + std::to_string(i) + ":2,S");
  std::vector<const char*> paths;
  for (const auto& n : names) paths.push_back(n.c_str());
  const Result r = check(paths, 1);
  EXPECT_EQ(r.code, KOLM_OK);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::string(kWarning) + names[i] + " (a colon)\n";
  expected += "  Warning: cannot be extracted on Windows: 5 more name(s) not shown\n";
  EXPECT_EQ(r.err, expected);
}

TEST(Destinations, SafetyIsRequiredOnlyWhenAsked) {
  EXPECT_EQ(check({"../x"}, 1).err, "Error: unsafe archive path.\n");
  EXPECT_EQ(check({"../x"}, 1).code, KOLM_ERR_INVALID);
  EXPECT_EQ(check({"../x"}, 0).code, KOLM_OK);  // a single path is not inspected
  EXPECT_EQ(check({"ok", "a/../b"}, 1).err, "Error: unsafe archive path.\n");
  EXPECT_EQ(check({"ok", "a/../b"}, 0).code, KOLM_OK);
  EXPECT_EQ(check({"ok", "d/"}, 1).code, KOLM_OK);  // a directory entry
  EXPECT_EQ(check({"ok", "d//"}, 1).code, KOLM_ERR_INVALID);
  EXPECT_EQ(check({"ok", "/"}, 1).code, KOLM_ERR_INVALID);
  EXPECT_EQ(check({}, 1).code, KOLM_OK);
  EXPECT_EQ(kolm_validate_archive_destinations(nullptr, 2, 0), KOLM_ERR_INVALID);
  EXPECT_EQ(kolm_validate_archive_destinations(nullptr, 0, 1), KOLM_OK);
  EXPECT_EQ(kolm_validate_archive_destinations(nullptr, -1, 0), KOLM_ERR_INVALID);
}

TEST(Destinations, UntrustedKeysAreCheckedAndPrintedSafely) {
  // Without the safety requirement (paths read from an archive) malformed
  // UTF-8 is still refused, and a colliding key is printed escaped.
  Result r = check({"a", "b\xC0\x80"}, 0);
  EXPECT_EQ(r.code, KOLM_ERR_INVALID);
  EXPECT_EQ(r.err, "Error: archive path is not valid UTF-8.\n");
  r = check({"\x1B[2J", "\x1B[2J"}, 0);
  EXPECT_EQ(r.code, KOLM_ERR_INVALID);
  EXPECT_EQ(r.err, std::string(kPortable) + "\\x1B[2J\n");
}

TEST(Destinations, ManyPathsWithOneCollisionAtTheEnd) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("dir" + std::to_string(i % 100) + "/f" +
                                                  std::to_string(i));
  std::vector<const char*> paths;
  for (const auto& n : names) paths.push_back(n.c_str());
  EXPECT_EQ(check(paths, 1).code, KOLM_OK);
  paths.push_back("DIR7/F1207");  // an ASCII case variant of an existing entry
  // The warning names the later path of the pair in byte order.
  EXPECT_EQ(check(paths, 1).err, std::string(kWarning) + "dir7/f1207" + kCasePair);
  paths.push_back("dir7//f1207");  // the same entry again
  EXPECT_EQ(check(paths, 1).err, std::string(kPortable) + "dir7/f1207\n");
}

}  // namespace
