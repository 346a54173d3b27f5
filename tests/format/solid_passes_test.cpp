// Between the verifying and the writing pass of a solid extraction the
// archive must stay the file that was verified: modified through the open
// file, touched, given new rights, or replaced under its name, it fails the
// run with the archive's name and the reason before any file is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "format/solid_read.h"
#include "format/written_archive.h"
#include "platform/scratch_dir.h"

namespace {

std::string g_archive;  // what the hook changes
void (*g_change)(void) = nullptr;

void hook() {
  if (g_change != nullptr) g_change();
}

// The hook for one test, removed when it ends.
struct PassHook {
  explicit PassHook(void (*change)(void)) {
    g_change = change;
    kolm_solid_set_pass_hook_for_testing(hook);
  }
  ~PassHook() {
    kolm_solid_set_pass_hook_for_testing(nullptr);
    g_change = nullptr;
  }
};

}  // namespace

TEST(SolidPasses, AnArchiveChangedBetweenThePassesIsNotExtracted) {
  struct Case {
    const char* name;
    void (*change)(void);
    const char* reason;  // empty: the archive is unchanged
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, ""},
      {"appended to",
       [] {
         FILE* f = std::fopen(g_archive.c_str(), "ab");
         std::fputc('x', f);
         std::fclose(f);
       },
       "it was modified"},
      {"touched",
       [] {
         const struct timeval t[2] = {{1000000000, 0}, {1000000000, 0}};
         utimes(g_archive.c_str(), t);
       },
       "it was modified"},
      {"given other rights", [] { chmod(g_archive.c_str(), 0600); }, "it was modified"},
      {"replaced under its name",
       [] {
         const std::string copy = g_archive + ".copy";
         write_file(copy, read_file(g_archive));
         std::rename(copy.c_str(), g_archive.c_str());
       },
       "its name now refers to another file"},
      {"removed", [] { std::remove(g_archive.c_str()); },
       "its name no longer opens: No such file or directory"},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    write_file(d / "a", noise(5000, 1));
    write_file(d / "b", noise(700 * 1024, 2));
    kolm_options_t w = quiet_store(0);
    g_archive = d / "s.kolm";
    for (const int threads : {1, 8}) {
      ASSERT_EQ(compress_solid(g_archive, {"a", "b"}, {d / "a", d / "b"}, &w).err, KOLM_OK);
      chmod(g_archive.c_str(), 0644);
      PassHook h(c.change);
      kolm_options_t o;
      kolm_default_options(&o);
      o.threads = threads;
      o.quiet = 1;
      const std::string out = d / ("out" + std::to_string(threads));
      testing::internal::CaptureStderr();
      const kolm_error_t err = kolm_extract_archive(g_archive.c_str(), out.c_str(), &o);
      const std::string text = testing::internal::GetCapturedStderr();
      if (c.reason[0] == '\0') {
        EXPECT_EQ(err, KOLM_OK) << text;
        EXPECT_EQ(names_in(out), (std::vector<std::string>{"a", "b"}));
        continue;
      }
      EXPECT_EQ(err, KOLM_ERR_IO) << c.name;
      EXPECT_EQ(text, "Error: Archive '" + g_archive +
                          "' changed after it was verified: " + c.reason + "\n")
          << c.name;
      EXPECT_TRUE(names_in(out).empty()) << c.name;
      EXPECT_TRUE(temp_leftovers(d.path()).empty()) << c.name;
    }
  }
}
