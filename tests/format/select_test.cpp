// Member selection and exclude patterns, checked against the C library's
// fnmatch with FNM_PATHNAME as an independent reference.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/select.h"

// Checks how paths are chosen by glob patterns, by member arguments and by exclude patterns. The
// matcher is compared with fnmatch for every pairing of a pattern and a text, and with fixed
// answers for UTF-8. The later tests build on its rules: members also select what lies below a
// matching directory, a member set remembers which members matched, and excludes also try the last
// path component.
TEST(Select, GlobAgreesWithFnmatchPathname) {
  const char* patterns[] = {
      "*",      "a*",     "*b",     "a*b",    "*/*",     "a/*",   "*/c",     "a/*/c",  "?",
      "??",     "a?c",    "a/?",    "[abc]",  "[!abc]",  "[^a]",  "[a-c]x",  "[]]",    "[!]]",
      "[a-]",   "[z-a]",  "\\*",    "a\\?",   "a[",      "[/]",   "a[/]b",   "[!x]",   "**",
      "a**b",   "*.txt",  "*/*.o",  ".*",     "a/b",     "a/b/",  "",        "*a*b*c", "[\\]]",
  };
  const char* texts[] = {
      "",    "a",   "b",     "ab",      "abc",   "a/b",   "a/c",   "a/b/c", "aXb",   "a/xb",
      "x",   "]",   "-",     "*",       "a?",    "a[",    "/",     "a/",    ".hidden", "f.txt",
      "d/f.txt", "d/e.o", "a/x/c", "abbc", "xaybzc", "a//b", "cx",   "[",     "ab/",   "ba",
  };
  for (const char* p : patterns) {
    for (const char* t : texts) {
      // FNM_PATHNAME keeps wildcards and brackets from matching "/". FNM_PERIOD is not given, so
      // "*" may match the leading dot of ".hidden", and without FNM_NOESCAPE a backslash quotes
      // the next character.
      const bool expect = fnmatch(p, t, FNM_PATHNAME) == 0;
      EXPECT_EQ(kolm_glob_match(p, t), expect) << "pattern '" << p << "' text '" << t << "'";
    }
  }
}

TEST(Select, QuestionMarkIsOneCharacterOfUtf8) {
  // The expected answers are written out here because what fnmatch takes for one character depends
  // on the locale.
  EXPECT_TRUE(kolm_glob_match("?", "\xC3\xA9"));            // é, two bytes
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // \xA5 escape.
  EXPECT_TRUE(kolm_glob_match("a?c", "a\xE6\x97\xA5" "c"));  // 日, three bytes
  EXPECT_FALSE(kolm_glob_match("??", "\xC3\xA9"));
  EXPECT_TRUE(kolm_glob_match("*\xC3\xA9", "caf\xC3\xA9"));
}

TEST(Select, MembersSelectExactPathsDirectoriesAndPatterns) {
  struct {
    const char* member;
    const char* path;
    bool selected;
  } rows[] = {
      {"docs/a.txt", "docs/a.txt", true},   // exact
      {"docs/a.txt", "docs/a.txt2", false},
      {"docs", "docs/a.txt", true},         // a directory selects what lies below it
      {"docs/", "docs/sub/b.md", true},     // with its trailing "/"
      {"docs", "docs2/a.txt", false},       // not a prefix of a name
      {"doc", "docs/a.txt", false},
      {"d*", "docs/sub/b.md", true},        // a pattern on a directory
      {"*.txt", "docs/a.txt", false},       // "*" does not cross "/"
      {"*/*.txt", "docs/a.txt", true},
      {"docs/*", "docs/sub/b.md", true},    // docs/sub matches, b.md lies below it
      {"docs/*.md", "docs/sub/b.md", false},
      {"docs/sub", "docs/sub/", true},      // a directory entry
      {"docs/sub/", "docs/sub/", true},
      {"?ocs", "docs/a.txt", true},
      {"[de]ocs/a.txt", "docs/a.txt", true},
      {"..", "../evil", true},              // selected; extraction refuses it
      {"/docs", "docs/a.txt", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kolm_member_selects(r.member, r.path), r.selected) << r.member << " " << r.path;
  }
}

TEST(Select, MemberSetRecordsWhichMembersMatched) {
  const char* members[] = {"a", "zz", "b/*"};
  kolm_member_set_t set;
  ASSERT_TRUE(kolm_member_set_init(&set, members, 3));
  EXPECT_TRUE(kolm_member_set_select(&set, "a/1"));
  EXPECT_TRUE(kolm_member_set_select(&set, "b/2"));
  EXPECT_FALSE(kolm_member_set_select(&set, "c/3"));
  testing::internal::CaptureStderr();
  // Returns the number of unmatched members, so it is meaningful only after all paths have been
  // offered to select.
  EXPECT_EQ(kolm_member_set_report_unmatched(&set), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  Error: no member of the archive matches 'zz'\n");
  kolm_member_set_free(&set);
  // No members: everything is selected.
  kolm_member_set_t all;
  ASSERT_TRUE(kolm_member_set_init(&all, nullptr, 0));
  EXPECT_TRUE(kolm_member_set_select(&all, "anything"));
  EXPECT_EQ(kolm_member_set_report_unmatched(&all), 0);
}

TEST(Select, ExcludesMatchThePathOrItsLastComponent) {
  // "*.o" and "cache" reach into directories through the last component. "build/tmp" contains a
  // "/", which no single component has, so it must match the whole path and x/build/tmp stays.
  const char* patterns[] = {"*.o", "cache", "build/tmp"};
  struct {
    const char* path;
    bool excluded;
  } rows[] = {
      {"src/main.o", true},     {"main.o", true},         {"src/main.c", false},
      {"home/cache", true},     {"home/cache2", false},   {"build/tmp", true},
      {"x/build/tmp", false},   {"cache", true},          {"src/o", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kolm_exclude_matches(patterns, 3, r.path), r.excluded) << r.path;
  }
  EXPECT_FALSE(kolm_exclude_matches(nullptr, 0, "a"));
}
