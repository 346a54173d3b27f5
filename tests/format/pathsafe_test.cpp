// Archive path safety, display controls, terminal-safe printing, the progress
// bar and the case-insensitive key order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kolm/pathsafe.h"
#include "kolm/terminal.h"

namespace {

// `safe` is the answer on this system, `windows` the answer of the Windows
// rules, which also refuse what only Windows cannot hold.
TEST(PathSafe, Cases) {
  struct Case {
    std::string path;
    int safe;
    int windows = -1;  // -1: the same as `safe`
  };
  const Case cases[] = {
      {"docs/readme.txt", 1}, {"a//b", 1}, {".profile", 1}, {"a\\b", 1}, {"..a/b..c", 1},
      {"/etc/x", 0}, {"\\a", 0}, {"C:x", 1, 0}, {"a:b", 1, 0}, {"a/", 0}, {"a\\", 0},
      {"a/./b", 0}, {"../x", 0}, {"a/..", 0}, {"..\\x", 0}, {".", 0}, {"", 0},
      // Windows device names, by the base before the first dot.
      {"con", 1, 0}, {"CON.txt", 1, 0}, {"aux.tar.gz", 1, 0}, {"Lpt9", 1, 0}, {"com1.log", 1, 0},
      {"dir/nul/x", 1, 0}, {"prn", 1, 0}, {"com0", 1}, {"com10", 1}, {"console", 1},
      {"conin$", 1}, {"lpt", 1}, {"x.con", 1},
      // Names Windows would silently alter.
      {"name.", 1, 0}, {"name ", 1, 0}, {"dir./x", 1, 0}, {"dir /x", 1, 0}, {" lead", 1},
      // Display controls and malformed UTF-8.
      {"a\xE2\x80\xAE" "b", 0}, {"a\xE2\x80\x8B" "b", 0}, {"\xEF\xBB\xBF" "a", 0},
      {"a\tb", 0}, {"a\x7F", 0}, {"a\xC2\x85", 0}, {"a\xD8\x9C", 0},
      {"caf\xC3\xA9", 1}, {"\xE4\xB8\xAD\xE6\x96\x87/x", 1}, {"\xF0\x9F\x98\x80", 1},
      {"\xC0\x80", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0}, {"\xE9", 0},
      // Length: 4095 bytes can be safe, 4096 never is.
      {std::string(4095, 'a'), 1}, {std::string(4096, 'a'), 0},
      {std::string(2047, 'a') + "/" + std::string(2047, 'b'), 1},
  };
  for (const Case& c : cases) {
    const int windows = c.windows < 0 ? c.safe : c.windows;
    EXPECT_EQ(kolm_path_is_safe(c.path.c_str()), c.safe) << "'" << c.path << "'";
    EXPECT_EQ(kolm_path_is_safe_on_windows(c.path.c_str()), windows) << "'" << c.path << "'";
    // A path safe here but not there has a reason to give in its warning.
    if (c.safe) {
      EXPECT_EQ(!windows, kolm_path_windows_only_reason(c.path.c_str()) != nullptr)
          << "'" << c.path << "'";
    }
  }
  EXPECT_EQ(kolm_path_is_safe(nullptr), 0);
  EXPECT_EQ(kolm_path_is_safe_on_windows(nullptr), 0);
}

TEST(PathSafe, DisplayControlRanges) {
  // Each range's edges, and the code points just outside.
  const uint32_t controls[] = {0x00, 0x1F, 0x7F, 0x9F, 0x061C, 0x200B, 0x200F, 0x2028,
                               0x202E, 0x2060, 0x206F, 0xFEFF, 0xFFF9, 0xFFFB};
  const uint32_t plain[] = {0x20, 0x7E, 0xA0, 0x061B, 0x061D, 0x200A, 0x2010, 0x2027,
                            0x202F, 0x205F, 0x2070, 0xFEFE, 0xFF00, 0xFFF8, 0xFFFC, 0x10FFFF};
  for (uint32_t cp : controls) EXPECT_EQ(kolm_codepoint_is_display_control(cp), 1) << cp;
  for (uint32_t cp : plain) EXPECT_EQ(kolm_codepoint_is_display_control(cp), 0) << cp;
  EXPECT_EQ(kolm_path_has_unsafe_text("plain \xC3\xA9"), 0);
  EXPECT_EQ(kolm_path_has_unsafe_text("\xE2\x81\xA6"), 1);  // U+2066 isolate
  EXPECT_EQ(kolm_path_has_unsafe_text(nullptr), 1);
}

TEST(PathSafe, AsciiComparisonAndDeviceNames) {
  EXPECT_EQ(kolm_ascii_equal_ci("cOn", 3, "CON"), 1);
  EXPECT_EQ(kolm_ascii_equal_ci("con", 2, "CON"), 0);
  EXPECT_EQ(kolm_ascii_equal_ci("con.", 4, "CON"), 0);
  EXPECT_EQ(kolm_ascii_equal_ci("\xC3\xA9", 2, "\xC3\x89"), 0);  // only ASCII folds
  EXPECT_EQ(kolm_ascii_equal_ci("[", 1, "{"), 0);
  // The length bounds the component: "nul" inside a longer buffer.
  EXPECT_EQ(kolm_is_reserved_dos_name("nul/rest", 3), 1);
  EXPECT_EQ(kolm_is_reserved_dos_name("COM9.", 5), 1);
  EXPECT_EQ(kolm_is_reserved_dos_name("COM\xC2\xB9", 5), 0);
  EXPECT_EQ(kolm_is_reserved_dos_name(".con", 4), 0);
}

std::string printed(const char* text) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  kolm_print_terminal_safe_text(f, text);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(TerminalSafe, EscapesControlsAndMalformedBytesOnly) {
  struct Case {
    const char* text;
    const char* out;
  };
  const Case cases[] = {
      {"\x1B[31mred", "\\x1B[31mred"},
      {"caf\xE9", "caf\\xE9"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {"a\xE2\x80\xAE" "b", "a\\xE2\\x80\\xAE" "b"},
      {"tab\there\n", "tab\\x09here\\x0A"},
      {"\xC2\x9B" "x", "\\xC2\\x9Bx"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xE4\xB8", "\\xE4\\xB8"},
      {"back\\slash", "back\\slash"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.out) << c.text;
  EXPECT_EQ(printed(nullptr), "");
}

TEST(Progress, BarAndPercent) {
  struct Case {
    uint64_t done, total;
    std::string out;
  };
  const std::string empty(50, ' ');
  const Case cases[] = {
      {1, 100, "\r  f [" + empty + "]   1%"},
      {2, 100, "\r  f [#" + std::string(49, ' ') + "]   2%"},
      {51, 100, "\r  f [" + std::string(25, '#') + std::string(25, ' ') + "]  51%"},
      {100, 100, "\r  f [" + std::string(50, '#') + "] 100%\n"},
      {UINT64_MAX, UINT64_MAX, "\r  f [" + std::string(50, '#') + "] 100%\n"},
      {5, 0, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    show_progress("f", c.done, c.total);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out) << c.done << "/" << c.total;
  }
}

TEST(WindowsKeys, SimpleUpperCaseMatchesTheReference) {
  // Python's str.upper for every BMP code point with a one-character upper
  // case; "-" marks code points whose full upper case is several characters
  // (the simple mapping used here may still map them to one unit).
  std::ifstream in(std::string(KOLM_FIXTURES_DIR) + "/platform/simple_upper_bmp.txt");
  ASSERT_TRUE(in.good());
  std::vector<int> expected(65536);
  for (int u = 0; u < 65536; ++u) expected[u] = u;
  std::string line;
  int mapped = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string from, to;
    ls >> from >> to;
    const int f = std::stoi(from, nullptr, 16);
    expected[f] = to == "-" ? -1 : std::stoi(to, nullptr, 16);
    ++mapped;
  }
  EXPECT_GT(mapped, 1000);
  for (int u = 0; u < 65536; ++u) {
    if (expected[u] < 0) continue;
    EXPECT_EQ(kolm_simple_upper_unit(static_cast<char16_t>(u)), expected[u]) << std::hex << u;
  }
  // Multi-character full mappings keep their simple forms.
  EXPECT_EQ(kolm_simple_upper_unit(u'\u00DF'), u'\u00DF');  // sharp s
  EXPECT_EQ(kolm_simple_upper_unit(u'\u1F80'), u'\u1F88');
}

TEST(WindowsKeys, ComparatorIgnoresCaseAndOrdersByUpperUnits) {
  auto cmp = [](const char16_t* a, const char16_t* b) {
    return kolm_compare_windows_path_keys(&a, &b);
  };
  EXPECT_EQ(cmp(u"abc", u"ABC"), 0);
  EXPECT_EQ(cmp(u"\u00e4/x", u"\u00c4/X"), 0);
  EXPECT_EQ(cmp(u"stra\u00dfe", u"STRASSE"), 1);  // no multi-character folding
  EXPECT_EQ(cmp(u"a", u"ab"), -1);
  EXPECT_EQ(cmp(u"_", u"a"), 1);  // 'A' (0x41) sorts before '_' (0x5F)
  EXPECT_EQ(cmp(u"\U0001F600", u"\uFFFF"), -1);  // code units, not scalars
  const char* x = "b";
  const char* y = "\xC3\xA9";
  EXPECT_EQ(kolm_compare_path_keys(&x, &y), -1);  // bytes compare unsigned
  EXPECT_EQ(kolm_compare_path_keys(&y, &x), 1);
  EXPECT_EQ(kolm_compare_path_keys(&x, &x), 0);
}

}  // namespace
