// Deduplicated archives: what the per-file writer stores for repeated
// blocks, and how test and extract follow reference records, refusing every
// reference that does not point back at a matching data block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/written_archive.h"
#include "kolm/dedup.h"
#include "platform/scratch_dir.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

Bytes plain_ref(uint64_t target, uint64_t usize, uint64_t checksum, uint16_t flags = 0,
                size_t len = 8) {
  Bytes p(len, 0);
  kolm_le64_put(p.data(), target);
  return record_bytes(KOLM_BLOCK_DEDUP_REF, 0, flags, usize, p, checksum);
}

}  // namespace

TEST(DedupWriter, IdenticalFilesBecomeReferences) {
  ScratchDir d;
  const std::string data = noise(1 << 20, 1);  // four different 256 KiB blocks
  write_file(d / "one", data);
  write_file(d / "two", data);
  kolm_options_t o;
  kolm_default_options(&o);
  o.dedup = 1;
  o.threads = 8;
  o.codec_id = KOLM_CODEC_LZH;
  Written w = compress(d / "a.kolm", {"one", "two"}, {d / "one", d / "two"}, &o);
  ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
  EXPECT_EQ(o.block_size, 262144u);
  EXPECT_FALSE(contains(w.err_text, "Note:"));  // deduplication runs on the worker pool too
  EXPECT_TRUE(contains(w.err_text,
                       "  Dedup:        4/8 blocks deduped (saved 1.0 MB, 50% dedup ratio)\n"))
      << w.err_text;
  EXPECT_TRUE(contains(w.err_text, "  Blocks:       8\n"));

  Archive a = open_file(d / "a.kolm");
  ASSERT_EQ(a.err, KOLM_OK);
  EXPECT_EQ(a.hdr.global_flags, KOLM_FLAG_DEDUP | KOLM_FLAG_PARALLEL);  // eight threads
  ASSERT_EQ(a.records.size(), 8u);
  for (int k = 0; k < 4; ++k) {
    const WalkedRecord& stored = a.records[k];
    const WalkedRecord& ref = a.records[4 + k];
    EXPECT_EQ(stored.rec.block_type, KOLM_BLOCK_DATA);
    ASSERT_EQ(ref.rec.block_type, KOLM_BLOCK_DEDUP_REF);
    EXPECT_EQ(ref.rec.codec_id, 0u);
    EXPECT_EQ(ref.rec.block_flags, 0u);
    EXPECT_EQ(ref.rec.uncompressed_size, 262144u);
    EXPECT_EQ(ref.rec.checksum, stored.rec.checksum);
    ASSERT_EQ(ref.payload.size(), 8u);
    EXPECT_EQ(kolm_le64_get(ref.payload.data()), stored.offset);
  }
  EXPECT_EQ(a.entries[1].compressed_size, 32u);
  EXPECT_EQ(a.entries[1].block_count, 4u);
  EXPECT_EQ(a.entries[1].content_hash, a.entries[0].content_hash);

  TestRun t = test_file(d / "a.kolm");
  EXPECT_EQ(t.err, KOLM_OK) << t.err_text;
  TestRun x = extract_file(d / "a.kolm", d / "out");
  ASSERT_EQ(x.err, KOLM_OK) << x.err_text;
  EXPECT_EQ(read_file(d / "out/two"), data);
}

// Repeats inside one file, a block repeated with another length, and quiet
// runs without a note.
TEST(DedupWriter, RepeatsWithinAFileAndTailsOfOtherSizes) {
  ScratchDir d;
  const std::string block = noise(65536, 2);
  // Three equal blocks, then the first half of that block as a short tail.
  const std::string data = block + block + block + block.substr(0, 32768);
  write_file(d / "f", data);
  write_file(d / "g", block.substr(0, 32768));
  kolm_options_t o = quiet_store();
  o.dedup = 1;
  o.threads = 8;
  Written w = compress(d / "a.kolm", {"f", "g"}, {d / "f", d / "g"}, &o);
  ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
  EXPECT_EQ(w.err_text, "");
  Archive a = open_file(d / "a.kolm");
  ASSERT_EQ(a.records.size(), 5u);
  const std::vector<uint8_t> types = {0, 4, 4, 0, 4};
  for (size_t k = 0; k < types.size(); ++k) EXPECT_EQ(a.records[k].rec.block_type, types[k]) << k;
  EXPECT_EQ(kolm_le64_get(a.records[4].payload.data()), a.records[3].offset);  // the short tail
  EXPECT_EQ(test_file(d / "a.kolm").err, KOLM_OK);
  TestRun x = extract_file(d / "a.kolm", d / "out");
  ASSERT_EQ(x.err, KOLM_OK) << x.err_text;
  EXPECT_EQ(read_file(d / "out/f"), data);
  EXPECT_EQ(read_file(d / "out/g"), block.substr(0, 32768));
}

// A reference is followed only backwards, to a data block of the same size
// and checksum; anything else fails its file alone.
TEST(DedupReader, ReferencesThatDoNotMatchFailTheirFile) {
  const std::string one = "first block of data";
  const std::string two = "second block!";
  const uint64_t sum_one = kolm_xxh64(one.data(), one.size(), 0);
  struct Case {
    const char* name;
    // 0, 1: the data records; 2: the earlier reference; 3: itself; 4: the
    // matching data block of the file after it
    int target;
    uint64_t usize;
    uint64_t checksum;
    uint16_t flags;
    size_t len;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"good", 0, one.size(), sum_one, 0, 8, nullptr},
      {"forwards", 4, one.size(), sum_one, 0, 8, "Archive is corrupt"},
      {"itself", 3, one.size(), sum_one, 0, 8, "Archive is corrupt"},
      {"at a reference", 2, one.size(), sum_one, 0, 8, "Archive is corrupt"},
      {"other size", 0, one.size() + 1, sum_one, 0, 8, "Archive is corrupt"},
      {"other checksum", 0, one.size(), sum_one ^ 1, 0, 8, "Archive is corrupt"},
      {"size and checksum of another block", 1, one.size(), sum_one, 0, 8, "Archive is corrupt"},
      {"sealed without 0x0400", 0, one.size(), sum_one, 1, 64, "Archive is corrupt"},
      {"nine payload bytes", 0, one.size(), sum_one, 0, 9, "Archive is corrupt"},
  };
  for (const Case& c : cases) {
    ArchiveBuilder b(KOLM_FLAG_DEDUP);
    b.add_file("data", one + two, one.size());  // two data records
    // "early": one valid reference to the first block.
    kolm_index_meta_t early{};
    early.uncompressed_size = one.size();
    early.first_block_offset = b.pos();
    early.content_hash = sum_one;
    early.block_count = 1;
    const uint64_t early_ref = b.pos();
    b.append(plain_ref(b.record_offsets[0], one.size(), sum_one));
    b.paths.push_back("early");
    b.meta.push_back(early);
    // "bad": the reference under test.
    kolm_index_meta_t bad = early;
    bad.first_block_offset = b.pos();
    const uint64_t later = b.pos() + plain_ref(0, c.usize, c.checksum, c.flags, c.len).size();
    const uint64_t targets[] = {b.record_offsets[0], b.record_offsets[1], early_ref, b.pos(),
                                later};
    b.append(plain_ref(targets[c.target], c.usize, c.checksum, c.flags, c.len));
    b.paths.push_back("bad");
    b.meta.push_back(bad);
    b.add_file("later", one);  // a block that would match, but lies ahead
    b.total_blocks += 2;

    ScratchDir d;
    save_bytes(d / "a.kolm", b.finish());
    TestRun t = test_file(d / "a.kolm");
    TestRun x = extract_file(d / "a.kolm", d / "out");
    if (c.reason == nullptr) {
      EXPECT_EQ(t.err, KOLM_OK) << c.name << t.err_text;
      EXPECT_EQ(x.err, KOLM_OK) << c.name << x.err_text;
      EXPECT_EQ(read_file(d / "out/bad"), one) << c.name;
      continue;
    }
    EXPECT_EQ(t.err, KOLM_ERR_BAD_CHECKSUM) << c.name;
    EXPECT_EQ(t.err_text, std::string("  FAIL: bad (") + c.reason + ")\n") << c.name;
    EXPECT_EQ(t.out, "\n  Test: 3 passed, 1 failed (4 files)\n") << c.name;
    EXPECT_EQ(x.err, KOLM_ERR_CORRUPT) << c.name;
    EXPECT_EQ(names_in(d / "out"), (std::vector<std::string>{"data", "early", "later"})) << c.name;
    EXPECT_EQ(read_file(d / "out/early"), one) << c.name;
    EXPECT_TRUE(temp_leftovers(d.path()).empty()) << c.name;
  }
}

// The reference's decoding depends on the archive kind: authenticated
// references refuse plain ones, and legacy encrypted disk images take the
// referenced sequence from the offset map.
TEST(DedupReader, ResolvingByArchiveKind) {
  ArchiveBuilder b(KOLM_FLAG_DEDUP);
  const std::string one = "disk block";
  const uint64_t sum = kolm_xxh64(one.data(), one.size(), 0);
  b.add_file("disk.img", one);
  const uint64_t ref_at = b.pos();
  b.append(plain_ref(b.record_offsets[0], one.size(), sum));
  const Bytes a = b.finish();
  FILE* f = fmemopen(const_cast<uint8_t*>(a.data()), a.size(), "rb");
  ASSERT_EQ(std::fseek(f, static_cast<long>(ref_at), SEEK_SET), 0);
  kolm_block_t ref{};
  ASSERT_EQ(read_block(f, &ref), KOLM_OK);
  const long after = std::ftell(f);
  kolm_keyring_t kr{};
  uint8_t* out = nullptr;
  size_t n = 0;

  EXPECT_EQ(kolm_resolve_reference(f, KOLM_FLAG_DEDUP, &kr, 0, 1, ref_at, &ref, nullptr, &out, &n),
            KOLM_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), one);
  EXPECT_EQ(std::ftell(f), after);  // back where it was
  std::free(out);
  // Authenticated references (0x0400 with the flags it needs): a plain one
  // is refused.
  EXPECT_EQ(kolm_resolve_reference(f, 0x0781, &kr, 0, 1, ref_at, &ref, nullptr, &out, &n),
            KOLM_ERR_AUTH_FAIL);
  EXPECT_EQ(out, nullptr);
  // Legacy encrypted deduplicated disk image: the target must be in the map.
  const uint32_t legacy = KOLM_FLAG_ENCRYPTED | KOLM_FLAG_DISK | KOLM_FLAG_DEDUP;
  kolm_legacy_disk_aad_map_t map{};
  ASSERT_EQ(kolm_legacy_disk_aad_map_build(f, b.record_offsets[0], 2, &map), KOLM_OK);
  EXPECT_EQ(map.count, 1u);
  EXPECT_EQ(kolm_resolve_reference(f, legacy, &kr, 0, 1, ref_at, &ref, &map, &out, &n), KOLM_OK);
  std::free(out);
  map.entries[0].offset += 1;
  EXPECT_EQ(kolm_resolve_reference(f, legacy, &kr, 0, 1, ref_at, &ref, &map, &out, &n),
            KOLM_ERR_CORRUPT);
  kolm_legacy_disk_aad_map_free(&map);
  std::free(ref.payload);
  std::fclose(f);
}
