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
const char kWindows[] = "Error: archive paths collide in the Windows namespace.\n";

TEST(Destinations, Collisions) {
  struct Case {
    std::vector<const char*> paths;
    std::string err;  // empty: no collision
  };
  const std::vector<Case> cases = {
      {{"docs/Report.txt", "Docs/report.txt"}, std::string(kPortable) + "docs/report.txt\n"},
      {{"a", "a.txt", "a/b"}, std::string(kPortable) + "a/b\n"},
      {{"a/b", "a.txt", "a"}, std::string(kPortable) + "a/b\n"},
      {{"x\\y", "x/y"}, std::string(kPortable) + "x/y\n"},
      {{"d/sub/f", "D/Sub"}, std::string(kPortable) + "d/sub/f\n"},
      {{"Stra\xC3\x9F" "e/x", "STRASSE/x"}, ""},
      {{"\xC3\x84/x", "\xC3\xA4/x"}, kWindows},
      {{"\xC3\x84", "\xC3\xA4/x"}, kWindows},  // a file and a directory, beyond ASCII
      {{"\xC3\x84", "\xC3\xA4.txt", "\xC3\xA4\x2Fy"}, kWindows},
      {{"\xCF\x82", "\xCE\xA3"}, kWindows},  // final sigma folds to capital sigma
      {{"ab", "a", "b/c", "abc/d", "a-b"}, ""},
      {{"a/b", "a/c", "ab"}, ""},
  };
  for (const Case& c : cases) {
    const Result r = check(c.paths, 1);
    EXPECT_EQ(r.code, c.err.empty() ? KOLM_OK : KOLM_ERR_INVALID) << c.paths[0];
    EXPECT_EQ(r.err, c.err) << c.paths[0];
  }
}

TEST(Destinations, SafetyIsRequiredOnlyWhenAsked) {
  EXPECT_EQ(check({"../x"}, 1).err, "Error: unsafe archive path.\n");
  EXPECT_EQ(check({"../x"}, 1).code, KOLM_ERR_INVALID);
  EXPECT_EQ(check({"../x"}, 0).code, KOLM_OK);  // a single path is not inspected
  EXPECT_EQ(check({"ok", "nul"}, 1).err, "Error: unsafe archive path.\n");
  EXPECT_EQ(check({"ok", "nul"}, 0).code, KOLM_OK);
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
  EXPECT_EQ(r.err, std::string(kPortable) + "\\x1B[2j\n");  // the folded key
}

TEST(Destinations, ManyPathsWithOneCollisionAtTheEnd) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("dir" + std::to_string(i % 100) + "/f" +
                                                  std::to_string(i));
  std::vector<const char*> paths;
  for (const auto& n : names) paths.push_back(n.c_str());
  EXPECT_EQ(check(paths, 1).code, KOLM_OK);
  paths.push_back("DIR7/F1207");  // an ASCII case variant of an existing entry
  EXPECT_EQ(check(paths, 1).err, std::string(kPortable) + "dir7/f1207\n");
}

}  // namespace
