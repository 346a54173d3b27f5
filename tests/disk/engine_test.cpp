// Disk backup and restore on the worker pool: whatever the thread count,
// the archive holds the one-thread archive's records, index and footer
// (only the header's engine flag, and with it the trailer, tell them apart;
// sealed payloads differ only by their random nonces), every thread count
// restores the image, and a damaged block stops the run where the
// one-thread run stops, with the same messages.
#include <cstdio>
#include <cstdlib>

#include "disk_fixture.h"
#include "format/encheader_testing.h"
#include "kolm/archive_flags.h"
#include "kolm/parallel.h"

namespace {

constexpr size_t kBlock = 65536;
constexpr const char* kPassword = "disk engine test password";

// Blocks that exercise what the engine must keep in order: a block repeated
// while its first copy is still being encoded, more zero blocks in a row than
// any slot count, text, noise that no codec shrinks, and a short last block.
std::string engine_image() {
  const std::string a = make_bytes(fill::noise, kBlock, 7);
  std::string s = a + a;
  s += std::string(70 * kBlock, '\0');
  s += make_bytes(fill::text, 3 * kBlock, 3);
  s += a;
  s += std::string(5 * kBlock, '\0');
  s += make_bytes(fill::text, kBlock + 1001, 5);
  return s;
}

kolm_options_t options_for(int threads, int dedup, bool encrypt) {
  kolm_options_t o = quiet_options(KOLM_CODEC_LZH, dedup, kBlock);
  o.threads = threads;
  o.encrypt = encrypt ? 1 : 0;
  if (encrypt) std::snprintf(o.password, sizeof o.password, "%s", kPassword);
  return o;
}

// What two archives of one image must share: the header flags, the footer,
// the index entry but its time, and every record from the first block to
// the index (whole for a plain archive; header and checksum when sealed).
struct disk_layout {
  std::vector<uint64_t> head;
  std::vector<std::vector<uint64_t>> records;
  std::string bytes;  // plain archives: the records as written

  bool operator==(const disk_layout&) const = default;
};

disk_layout layout_of(const std::string& path, bool encrypt) {
  disk_layout l;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return l;
  kolm_options_t o = options_for(1, 0, encrypt);
  kolm_archive_header_t hdr;
  kolm_footer_t ft;
  kolm_index_entry_t* e = nullptr;
  int n = 0;
  std::string ignored;
  const kolm_error_t err =
      with_stderr(&ignored, [&] { return open_archive(f, &o, &hdr, &ft, &e, &n); });
  if (err == KOLM_OK && n == 1) {
    l.head = {hdr.global_flags,       ft.total_blocks,       ft.index_offset,
              e[0].uncompressed_size, e[0].compressed_size,  e[0].content_hash,
              e[0].first_block_offset, e[0].block_count,     e[0].attributes};
    kolm_fseek64(f, static_cast<int64_t>(e[0].first_block_offset), SEEK_SET);
    while (kolm_ftell64(f) >= 0 && static_cast<uint64_t>(kolm_ftell64(f)) < ft.index_offset) {
      kolm_block_t r{};
      if (read_block(f, &r) != KOLM_OK) break;
      std::free(r.payload);
      l.records.push_back({r.block_type, r.codec_id, r.block_flags, r.uncompressed_size,
                           r.compressed_size, r.checksum});
    }
    if (!encrypt) {
      l.bytes.resize(ft.index_offset - e[0].first_block_offset);
      kolm_fseek64(f, static_cast<int64_t>(e[0].first_block_offset), SEEK_SET);
      if (std::fread(l.bytes.data(), 1, l.bytes.size(), f) != l.bytes.size()) l.bytes.clear();
    }
  }
  std::free(e);
  std::fclose(f);
  return l;
}

kolm_error_t run_backup(const std::string& out, const std::string& src, kolm_options_t o,
                        std::string* err) {
  return with_stderr(err, [&] { return kolm_disk_backup(out.c_str(), src.c_str(), &o); });
}

kolm_error_t run_restore(const std::string& arc, const std::string& target, kolm_options_t o,
                         std::string* err) {
  return with_stderr(err, [&] { return kolm_disk_restore(arc.c_str(), target.c_str(), &o); });
}

// Lets the first `allowed` worker starts succeed and fails the rest (a
// starter answers nonzero for a started thread).
int (*const real_starter)(kthread_t*, void (*)(void*), void*) = kpar_thread_starter;
int g_allowed_starts = 0;
int limited_starter(kthread_t* t, void (*func)(void*), void* arg) {
  if (g_allowed_starts <= 0) return 0;
  --g_allowed_starts;
  return real_starter(t, func, arg);
}

}  // namespace

// A pool where no worker, or only one, starts: the backup still writes the
// one-thread archive's records (on this thread, or through one slot).
TEST(DiskEngine, PartlyStartedPoolWritesTheSameArchive) {
  ScratchDir d;
  write_file(d / "disk.img", engine_image());
  std::string err;
  ASSERT_EQ(run_backup(d / "ref.kolm", d / "disk.img", options_for(1, 1, false), &err), KOLM_OK);
  disk_layout ref = layout_of(d / "ref.kolm", false);
  ASSERT_FALSE(ref.records.empty());
  for (int allowed : {0, 1}) {
    g_allowed_starts = allowed;
    kpar_thread_starter = limited_starter;
    const kolm_error_t e = run_backup(d / "a.kolm", d / "disk.img", options_for(8, 1, false), &err);
    kpar_thread_starter = real_starter;
    ASSERT_EQ(e, KOLM_OK) << allowed << ": " << err;
    disk_layout l = layout_of(d / "a.kolm", false);
    l.head[0] &= ~static_cast<uint64_t>(KOLM_FLAG_PARALLEL);
    EXPECT_TRUE(l == ref) << allowed << " workers started";
  }
}

TEST(DiskEngine, ArchivesAreTheOneThreadArchiveAndRestoreOnEveryThreadCount) {
  kolm_set_kdf_iterations_for_testing(1);
  ScratchDir d;
  const std::string image = engine_image();
  write_file(d / "disk.img", image);
  const struct {
    const char* name;
    int dedup;
    bool encrypt;
  } cases[] = {{"plain", 0, false}, {"dedup", 1, false}, {"sealed dedup", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk_layout ref;
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const std::string arc = d / (std::string("a") + std::to_string(threads) + ".kolm");
      std::string err;
      ASSERT_EQ(run_backup(arc, d / "disk.img", options_for(threads, c.dedup, c.encrypt), &err),
                KOLM_OK)
          << err;
      disk_layout l = layout_of(arc, c.encrypt);
      ASSERT_FALSE(l.records.empty());
      EXPECT_EQ(l.head[0] & KOLM_FLAG_PARALLEL, threads > 1 ? KOLM_FLAG_PARALLEL : 0u);
      l.head[0] &= ~static_cast<uint64_t>(KOLM_FLAG_PARALLEL);
      if (threads == 1) {
        ref = l;
        if (c.dedup) {
          // The repeats were found: the noise block twice, the zero blocks.
          size_t refs = 0;
          for (const auto& r : l.records) refs += r[0] == KOLM_BLOCK_DEDUP_REF;
          EXPECT_EQ(refs, 2u + 69u + 5u);
        }
      }
      EXPECT_TRUE(l == ref);
      // Each archive restores on one thread and on several.
      for (int rthreads : {1, 3, 8}) {
        const std::string out = d / ("out" + std::to_string(rthreads) + ".img");
        ASSERT_EQ(run_restore(arc, out, options_for(rthreads, 0, c.encrypt), &err), KOLM_OK)
            << rthreads << " restore threads: " << err;
        EXPECT_EQ(read_file(out), image) << rthreads << " restore threads";
      }
    }
  }
  kolm_set_kdf_iterations_for_testing(0);
}

// Where the zero blocks lie, which codec, whether the blocks are sealed or
// deduplicated: the checksum comes from a worker, from this thread (block
// 0, KOLM-LZHP, deduplication) or from a kept zero payload, and a zero
// block may be taken as zeros without being read; every way gives the
// one-thread archive. The long zero runs behind the data let the helper
// that looks for zero blocks get ahead of the blocks being encoded.
TEST(DiskEngine, EveryBlockPathWritesTheOneThreadArchive) {
  kolm_set_kdf_iterations_for_testing(1);
  ScratchDir d;
  const std::string text = make_bytes(fill::text, 24 * kBlock, 11);
  const std::string noise = make_bytes(fill::noise, 3 * kBlock, 13);
  const struct {
    const char* name;
    std::string image;
  } images[] = {
      {"zeros first", std::string(3 * kBlock, '\0') + text + std::string(150 * kBlock, '\0') +
                          noise + make_bytes(fill::text, 1000, 2)},
      {"zeros last, short", text + noise + std::string(200 * kBlock + 777, '\0')},
      {"all zeros, short", std::string(40 * kBlock + 5, '\0')},
  };
  const struct {
    const char* name;
    uint16_t codec;
    int dedup;
    bool encrypt;
  } cases[] = {{"KOLM-LZH", KOLM_CODEC_LZH, 0, false},
               {"KOLM-LZHP", KOLM_CODEC_LZHP, 0, false},
               {"Lumarq sealed", KOLM_CODEC_LUMARQ, 0, true},
               {"KOLM-LZHP dedup", KOLM_CODEC_LZHP, 1, false}};
  for (const auto& img : images) {
    SCOPED_TRACE(img.name);
    write_file(d / "disk.img", img.image);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      disk_layout ref;
      std::string err;
      for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        kolm_options_t o = options_for(threads, c.dedup, c.encrypt);
        o.codec_id = c.codec;
        ASSERT_EQ(run_backup(d / "a.kolm", d / "disk.img", o, &err), KOLM_OK) << err;
        disk_layout l = layout_of(d / "a.kolm", c.encrypt);
        ASSERT_FALSE(l.records.empty());
        l.head[0] &= ~static_cast<uint64_t>(KOLM_FLAG_PARALLEL);
        if (threads == 1) ref = l;
        EXPECT_TRUE(l == ref);
      }
      ASSERT_EQ(run_restore(d / "a.kolm", d / "out.img", options_for(8, 0, c.encrypt), &err),
                KOLM_OK)
          << err;
      EXPECT_EQ(read_file(d / "out.img"), img.image);
    }
  }
  kolm_set_kdf_iterations_for_testing(0);
}

// A damaged block: the preflight stops with the one-thread messages and the
// target never exists; a damaged last block too (the engine must not write
// the blocks before it and call the image good).
TEST(DiskEngine, DamagedBlockStopsAsOnOneThread) {
  ScratchDir d;
  write_file(d / "disk.img", engine_image());
  std::string err;
  ASSERT_EQ(run_backup(d / "a.kolm", d / "disk.img", options_for(1, 0, false), &err), KOLM_OK);
  const archive_view v = view_archive(d / "a.kolm");
  ASSERT_EQ(v.err, KOLM_OK);
  // The middle of each record's payload.
  std::vector<int64_t> payload_at;
  int64_t at = static_cast<int64_t>(v.entry.first_block_offset);
  for (const kolm_block_t& b : v.records) {
    const int64_t end = at + static_cast<int64_t>(kolm_record_size(&b));
    payload_at.push_back(end - static_cast<int64_t>(b.compressed_size / 2) - 1);
    at = end;
  }
  const std::string good = read_file(d / "a.kolm");
  for (size_t which : {size_t{1}, payload_at.size() - 1}) {
    SCOPED_TRACE(testing::Message() << "record " << which);
    std::string bad = good;
    bad[static_cast<size_t>(payload_at[which])] ^= 0x20;
    write_file(d / "bad.kolm", bad);
    std::string one;
    EXPECT_NE(run_restore(d / "bad.kolm", d / "t.img", options_for(1, 0, false), &one), KOLM_OK);
    EXPECT_TRUE(has(one, "Error: disk archive preflight failed; target was not opened.\n")) << one;
    for (int threads : {2, 8}) {
      std::string many;
      EXPECT_NE(run_restore(d / "bad.kolm", d / "t.img", options_for(threads, 0, false), &many),
                KOLM_OK);
      EXPECT_EQ(many, one) << threads << " threads";
    }
    EXPECT_FALSE(exists_nofollow(d / "t.img"));
  }
  EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
}
