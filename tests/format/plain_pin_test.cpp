// Unencrypted archives stay byte for byte what they were: the fixtures were
// written by the command line before sealing was wired into the writers, and
// the writers called directly on the same inputs (same contents, names and
// modification times) must reproduce every byte but the random archive id,
// the creation time and the trailer that covers them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "format/written_archive.h"
#include "kolm/archive.h"
#include "platform/scratch_dir.h"

namespace {

const std::string kDir = std::string(KOLM_FIXTURES_DIR) + "/format/plain";

struct Pin {
  const char* fixture;
  bool solid;
  bool dedup;
  uint16_t codec;
  int level;
  const char* comment;
  std::vector<std::string> files;
};

}  // namespace

TEST(PlainPin, WritersReproduceTheFixturesByteForByte) {
  const Pin pins[] = {
      {"perfile.kolm",
       false,
       false,
       KOLM_CODEC_LZHP,
       5,
       "",
       {"pin/text.txt", "pin/rand.bin", "pin/empty"}},
      {"lz.kolm",
       false,
       false,
       KOLM_CODEC_LZ,
       3,
       "pinned comment",
       {"pin/text.txt", "pin/rand.bin", "pin/empty"}},
      {"solid.kolm",
       true,
       false,
       KOLM_CODEC_LZHP,
       5,
       "",
       {"pin/text.txt", "pin/rand.bin", "pin/empty"}},
      {"dedup.kolm",
       false,
       true,
       KOLM_CODEC_LZHP,
       5,
       "",
       {"pin/text.txt", "pin/copy.txt", "pin/rand.bin", "pin/empty"}},
  };
  ScratchDir d;
  std::filesystem::create_directories(d / "pin");
  for (const char* name : {"text.txt", "copy.txt", "rand.bin", "empty"}) {
    const std::string to = d / (std::string("pin/") + name);
    write_file(to, read_file(kDir + "/in/pin/" + name));
    const timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), t, 0), 0);
  }
  for (const Pin& p : pins) {
    SCOPED_TRACE(p.fixture);
    std::vector<std::string> disk;
    for (const auto& f : p.files) disk.push_back(d / f);
    kolm_options_t o;
    kolm_default_options(&o);
    o.quiet = 1;
    o.codec_id = p.codec;
    o.level = p.level;
    o.solid = p.solid;
    o.dedup = p.dedup;
    if (*p.comment) {
      std::snprintf(o.comment, sizeof o.comment, "%s", p.comment);
      o.has_comment = 1;
    }
    const std::string out = d / p.fixture;
    const Written w =
        run_writer(p.solid ? kolm_compress_solid : kolm_compress_files, out, p.files, disk, &o);
    ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
    const std::string want = read_file(kDir + "/" + p.fixture), got = read_file(out);
    ASSERT_EQ(got.size(), want.size());
    kolm_archive_header_t a, b;
    deserialize_archive_header(reinterpret_cast<const uint8_t*>(got.data()), &a);
    deserialize_archive_header(reinterpret_cast<const uint8_t*>(want.data()), &b);
    // The id and the time are fresh in every archive; everything else is not.
    std::memcpy(a.archive_id, b.archive_id, sizeof a.archive_id);
    a.creation_time = b.creation_time;
    uint8_t ha[KOLM_HEADER_SIZE], hb[KOLM_HEADER_SIZE];
    kolm_serialize_archive_header(&a, ha);
    kolm_serialize_archive_header(&b, hb);
    EXPECT_EQ(std::memcmp(ha, hb, sizeof ha), 0);
    EXPECT_EQ(got.substr(KOLM_HEADER_SIZE, got.size() - KOLM_HEADER_SIZE - 32),
              want.substr(KOLM_HEADER_SIZE, want.size() - KOLM_HEADER_SIZE - 32));
    // The trailer is the unkeyed one: XXH64 and 24 zero bytes.
    EXPECT_EQ(got.substr(got.size() - 24), std::string(24, '\0'));
  }
}
