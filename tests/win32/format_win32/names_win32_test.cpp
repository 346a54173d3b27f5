// On Windows the names a Windows file system cannot hold, and paths that
// differ only in case, are refused rather than archived with a warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/filelist.h"
#include "kolm/pathsafe.h"
#include "kolm/platform.h"

namespace {

// Checks which archive path names Windows rules refuse and which pairs of names count as one file.
// Each path set goes through check, which pairs the returned code with the text written to stderr,
// so a test can pin the exact message as well as the refusal. Single names are also put to
// kolm_path_is_safe directly.
struct Result {
  kolm_error_t code;
  std::string err;
};

Result check(const std::vector<const char*>& paths) {
  testing::internal::CaptureStderr();
  const kolm_error_t r =
      kolm_validate_archive_destinations(paths.data(), static_cast<int>(paths.size()), 1);
  return {r, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(WindowsNames, TheRulesOfTheSystem) {
  EXPECT_EQ(kolm_names_follow_windows_rules(), 1);
  EXPECT_EQ(kolm_archives_keep_posix_attributes(), 0);
  // The prefix is a letter plus its colon, so both "C:\x" and "c:x" give 2; a digit is no drive
  // letter, so "1:x" gives 0.
  EXPECT_EQ(kolm_drive_prefix_length("C:\\x"), 2u);
  EXPECT_EQ(kolm_drive_prefix_length("c:x"), 2u);
  EXPECT_EQ(kolm_drive_prefix_length("1:x"), 0u);
  EXPECT_EQ(kolm_drive_prefix_length("x"), 0u);
}

TEST(WindowsNames, NamesWindowsCannotHoldAreUnsafe) {
  // Device names count in either case, before an extension and as a middle component, as in
  // "d/nul/x".
  for (const char* p : {"con", "CON.txt", "aux.tar.gz", "Lpt9", "com1.log", "a:b", "name.",
                        "name ", "d/nul/x"}) {
    EXPECT_EQ(kolm_path_is_safe(p), 0) << p;
    const Result r = check({"ok", p});
    EXPECT_EQ(r.code, KOLM_ERR_INVALID) << p;
    EXPECT_EQ(r.err, "Error: unsafe archive path.\n") << p;
  }
  // Near misses of the reserved names must stay allowed.
  for (const char* p : {"com0", "com10", "console", "conin$", "docs/readme.txt"}) {
    EXPECT_EQ(kolm_path_is_safe(p), 1) << p;
  }
}

TEST(WindowsNames, CasePairsCollide) {
  struct Case {
    std::vector<const char*> paths;
    std::string err;
  } cases[] = {
      {{"docs/Report.txt", "Docs/report.txt"},
       "Error: archive paths collide after portable normalization: docs/report.txt\n"},
      {{"d/sub/f", "D/Sub"},
       "Error: archive paths collide after portable normalization: d/sub/f\n"},
      {{"\xC3\x84/x", "\xC3\xA4/x"}, "Error: archive paths collide in the Windows namespace.\n"},
      {{"\xCF\x82", "\xCE\xA3"}, "Error: archive paths collide in the Windows namespace.\n"},
  };
  for (const Case& c : cases) {
    const Result r = check(c.paths);
    EXPECT_EQ(r.code, KOLM_ERR_INVALID) << c.paths[0];
    EXPECT_EQ(r.err, c.err) << c.paths[0];
  }
  // A shared prefix collides only at a slash: "ab" and "abc/d" can coexist.
  EXPECT_EQ(check({"ab", "a", "b/c", "abc/d", "a-b"}).code, KOLM_OK);
}
