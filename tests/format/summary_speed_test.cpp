// The speed in the writers' summary comes from a monotonic clock with
// sub-second precision; the seconds shown keep their whole-second format.
#include <gtest/gtest.h>

#include <string>

#include "format/archive_writer.h"
#include "kolm/options.h"
#include "kolm/platform.h"

TEST(SummarySpeed, ElapsedTimeIsNotCutToWholeSeconds) {
  struct {
    double seconds;
    uint64_t bytes;
    const char* line;
  } rows[] = {
      // 1.75 s: the speed divides by 1.75, not by 1, and the run shows as 2 s.
      {1.75, 7340032, "  Speed:        4.0 MB/s (2s)\n"},
      {0.25, 1048576, "  Speed:        4.0 MB/s (0s)\n"},
      {3.0, 3145728, "  Speed:        1.0 MB/s (3s)\n"},
  };
  kolm_options_t o;
  kolm_default_options(&o);
  o.codec_id = KOLM_CODEC_STORE;
  for (const auto& r : rows) {
    writer_summary_t s{"a.kolm", 1, false, r.bytes, r.bytes, 1, 0, 0, 0,
                       kolm_monotonic_seconds() - r.seconds};
    testing::internal::CaptureStderr();
    print_writer_summary(&o, &s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.line), std::string::npos) << err;
  }
}
