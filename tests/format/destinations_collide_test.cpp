// The collision check of a set of archive paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/filelist.h"
#include "kolm/pathsafe.h"
#include "kolm/platform.h"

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

// The check against a pairwise reference built on the case-insensitive
// comparator, over random sets of names whose case pairs lie beyond ASCII
// (sigmas, titlecase Greek, a pair of surrogates, the Kelvin sign, sharp s):
// the same verdict and the same kinds of warning.
TEST(Destinations, CaseStepAgreesWithAPairwiseReference) {
  struct Part {
    const char* utf8;
    const char16_t* utf16;
  };
  const Part parts[] = {
      {"a", u"a"},           {"A", u"A"},           {"\xC3\xA4", u"\u00E4"},
      {"\xC3\x84", u"\u00C4"}, {"\xCF\x82", u"\u03C2"}, {"\xCE\xA3", u"\u03A3"},
      {"\xCF\x83", u"\u03C3"}, {"\xC3\x9F", u"\u00DF"}, {"SS", u"SS"},
      {"k", u"k"},           {"\xE2\x84\xAA", u"\u212A"}, {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xE1\xBE\x80", u"\u1F80"}, {"\xE1\xBE\x88", u"\u1F88"}, {"x_", u"x_"},
      {"X_", u"X_"},
  };
  const int kParts = static_cast<int>(sizeof parts / sizeof parts[0]);
  auto same = [](const std::u16string& a, const std::u16string& b) {
    const char16_t* x = a.c_str();
    const char16_t* y = b.c_str();
    return kolm_compare_windows_path_keys(&x, &y) == 0;
  };
  // b lies below a: it starts with a + "/" (compared as `eq` compares).
  auto below = [](const auto& a, const auto& b, auto eq) {
    return b.size() > a.size() && b[a.size()] == '/' && eq(b.substr(0, a.size()), a);
  };
  uint32_t seed = 12345;
  auto next = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % static_cast<uint32_t>(n));
  };
  int errors = 0, pairs = 0, nested = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> names;
    std::vector<std::u16string> wide;
    const int count = 2 + next(4);
    while (static_cast<int>(names.size()) < count) {
      std::string n;
      std::u16string w;
      const int depth = 1 + next(2);
      for (int d = 0; d < depth; ++d) {
        const Part& p = parts[next(kParts)];
        if (d > 0) {
          n += '/';
          w += u'/';
        }
        n += p.utf8;
        w += p.utf16;
      }
      bool fresh = true;
      for (const std::string& e : names) fresh = fresh && e != n;
      if (!fresh) continue;
      names.push_back(n);
      wide.push_back(w);
    }
    bool exact = false, case_pair = false, case_below = false;
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < count; ++j) {
        if (i == j) continue;
        auto bytes_eq = [](const std::string& x, const std::string& y) { return x == y; };
        if (below(names[i], names[j], bytes_eq)) exact = true;
        if (same(wide[i], wide[j])) case_pair = true;
        if (below(wide[i], wide[j], same)) case_below = true;
      }
    }
    std::vector<const char*> paths;
    for (const std::string& n : names) paths.push_back(n.c_str());
    const Result r = check(paths, 1);
    std::string all;
    for (const std::string& n : names) all += n + " | ";
    if (exact) {
      ++errors;
      EXPECT_EQ(r.code, KOLM_ERR_INVALID) << all;
      EXPECT_EQ(r.err.rfind(kPortable, 0), 0u) << all << r.err;
      continue;
    }
    pairs += case_pair;
    nested += case_below;
    if (kolm_names_follow_windows_rules()) {
      // Where names are compared without case, every case pair is a collision.
      const bool clash = case_pair || case_below;
      EXPECT_EQ(r.code, clash ? KOLM_ERR_INVALID : KOLM_OK) << all;
      EXPECT_EQ(r.err.rfind("Error: archive paths collide ", 0) == 0, clash) << all << r.err;
      continue;
    }
    EXPECT_EQ(r.code, KOLM_OK) << all;
    EXPECT_EQ(r.err.find(kCasePair) != std::string::npos, case_pair) << all << r.err;
    EXPECT_EQ(r.err.find(kBelowCase) != std::string::npos, case_below) << all << r.err;
  }
  // The table reaches every outcome.
  EXPECT_GT(errors, 50);
  EXPECT_GT(pairs, 50);
  EXPECT_GT(nested, 50);
}

// The case step folds each key once and then compares plain units; that
// is exact only while no other unit folds onto the terminator or onto '/'.
TEST(Destinations, NoUnitFoldsOntoTheTerminatorOrTheSeparator) {
  for (uint32_t u = 1; u < 65536; ++u) {
    const char16_t up = kolm_simple_upper_unit(static_cast<char16_t>(u));
    EXPECT_NE(up, 0) << std::hex << u;
    if (u != '/') {
      EXPECT_NE(up, u'/') << std::hex << u;
    }
  }
  EXPECT_EQ(kolm_simple_upper_unit(u'/'), u'/');
}

}  // namespace
