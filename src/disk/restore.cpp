// Disk-image restore: the archive copied into a private snapshot, the whole
// snapshot verified, the target checked, then every block decoded again from
// the same snapshot and written. A file target is written under a temporary
// name (all-zero blocks left as holes) and published only when size, block
// count and content hash match the index; a block device is written in place
// only after all of that verification, and synced.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kolm/archive_flags.h"
#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/disk.h"
#include "kolm/fileio.h"
#include "kolm/parallel.h"
#include "kolm/progress.h"
#include "kolm/reader.h"
#include "kolm/seal.h"
#include "kolm/stream.h"

namespace {

struct file_closer {
  FILE* f = nullptr;
  ~file_closer() {
    if (f != nullptr) std::fclose(f);
  }
};

struct held_record {
  kolm_block_t b{};
  ~held_record() { std::free(b.payload); }
};

// Where the image goes: a file through a temporary name, or a block device
// in place. Whatever is still open at the end is discarded or closed.
struct restore_target {
  bool device = false;
  kolm_atomic_output_t* output = nullptr;  // a file target
  FILE* stream = nullptr;                  // the output's stream, or the device

  ~restore_target() {
    if (output != nullptr) kolm_atomic_output_finish(output, 0);
    if (device && stream != nullptr) std::fclose(stream);
  }

  // Writes one block; a file target leaves an all-zero block as a hole.
  // `zero`: the caller knows the block is all zero.
  bool write(const uint8_t* data, size_t n, bool zero = false) {
    if (n == 0) return true;
    if (!device && (zero || block_is_zero(data, n))) {
      return kolm_fseek64(stream, static_cast<int64_t>(n), SEEK_CUR) == 0;
    }
    return std::fwrite(data, 1, n, stream) == n;
  }

  // Makes the image durable and, for a file, visible when `publish`. The
  // number of failures (0 on success).
  int finish(bool publish, uint64_t size) {
    int errors = 0;
    if (device) {
      if (kolm_stream_sync(stream) != 0) ++errors;
      if (std::fclose(stream) != 0) ++errors;
      stream = nullptr;
      return errors;
    }
    // A hole at the end of the image is not yet part of the file.
    if (publish && kolm_stream_set_size(stream, size) != 0) {
      publish = false;
      ++errors;
    }
    // Discarding removes the temporary file whatever it reports (the stream's
    // own write error, already counted): only a failed publication counts.
    if (kolm_atomic_output_finish(output, publish ? 1 : 0) != 0 && publish) ++errors;
    output = nullptr;
    stream = nullptr;
    return errors;
  }
};

kolm_error_t refuse(const char* message) {
  std::fputs(message, stderr);
  errno = EACCES;
  return KOLM_ERR_INVALID;
}

// Accepts or refuses the target path; *info tells what it names.
kolm_error_t validate_restore_target(const char* target_path,
                                     const disk_file_identity_t* archive_identity,
                                     kolm_target_info_t* info) {
  if (!kolm_inspect_target(target_path, info)) {
    std::fputs("Error: cannot inspect restore target safely.\n", stderr);
    return KOLM_ERR_INVALID;
  }
  switch (info->kind) {
    case KOLM_TARGET_ABSENT:
      return KOLM_OK;
    case KOLM_TARGET_LINK:
    case KOLM_TARGET_DIRECTORY:
      return refuse("Error: refusing a reparse-point or directory restore target.\n");
    case KOLM_TARGET_OTHER:
      // A character device, FIFO or socket cannot hold an image that is
      // published by name or written in place.
      std::fprintf(stderr,
                   "Error: refusing restore target '%s': not a regular file or block device.\n",
                   target_path);
      errno = EACCES;
      return KOLM_ERR_INVALID;
    case KOLM_TARGET_REGULAR:
    case KOLM_TARGET_BLOCK_DEVICE:
      break;
  }
  if (info->kind == KOLM_TARGET_REGULAR && info->links > 1) {
    return refuse("Error: refusing a multiply-linked restore target.\n");
  }
  if (disk_identity_equal(&info->identity, archive_identity)) {
    return refuse("Error: archive and restore target are the same file.\n");
  }
  return KOLM_OK;
}

// Opens the target validated as *info for an image of `size` bytes.
kolm_error_t open_target(const char* target_path, const kolm_target_info_t* info, uint64_t size,
                         restore_target* t) {
  if (info->kind != KOLM_TARGET_BLOCK_DEVICE) {
    t->output = kolm_atomic_output_open(target_path, &t->stream);
    if (t->output == nullptr) {
      std::fprintf(stderr, "Error: Cannot create target '%s': %s\n", target_path,
                   std::strerror(errno));
      return KOLM_ERR_IO;
    }
    return KOLM_OK;
  }
  t->device = true;
  t->stream = kolm_open_block_device(target_path, &info->identity);
  if (t->stream == nullptr) {
    std::fprintf(stderr, "Error: Cannot open target device '%s': %s\n", target_path,
                 errno == EBUSY ? "device is mounted or in use" : std::strerror(errno));
    return KOLM_ERR_IO;
  }
  const int64_t capacity = get_device_size(t->stream);
  if (capacity < 0 || static_cast<uint64_t>(capacity) < size) {
    char cap_text[32], size_text[32];
    kolm_format_size(capacity < 0 ? 0 : static_cast<uint64_t>(capacity), cap_text, sizeof cap_text);
    kolm_format_size(size, size_text, sizeof size_text);
    std::fprintf(stderr, "Error: target device '%s' holds %s, less than the image (%s).\n",
                 target_path, cap_text, size_text);
    return KOLM_ERR_INVALID;
  }
  return KOLM_OK;
}

// The decoded blocks of the snapshot, in order, into the target. The number
// of errors (at most one: the walk stops at the first bad block).
struct restore_pass {
  FILE* snap;
  uint32_t flags;
  const kolm_options_t* o;
  const kolm_legacy_disk_aad_map_t* map;
  uint64_t expected;
  restore_target* target;
  double start;  // kolm_monotonic_seconds when the pass began
  uint64_t blocks = 0;
  uint64_t written = 0;
  uint64_t hash = 0;

  int run(uint64_t total_blocks);
  // The same walk with the data blocks decoded on a running decompress
  // engine, written in block order; it stops at the block the walk above
  // stops at, with the same message.
  int run_engine(uint64_t total_blocks, kpar_ctx_t* engine);

 private:
  // Writes the n decoded bytes of block b (all zero when `zero`); 0, or 1
  // after the message.
  int put(uint64_t b, bool is_data, const uint8_t* data, size_t n, bool zero = false);

  // The plaintext of record `rec`, read at `offset` as block b. 0 and *data,
  // or 1 after the block's message.
  int decode(uint64_t b, uint64_t offset, const kolm_block_t* rec, uint8_t** data, size_t* n);
};

int restore_pass::decode(uint64_t b, uint64_t offset, const kolm_block_t* rec, uint8_t** data,
                         size_t* n) {
  const bool is_data = rec->block_type == KOLM_BLOCK_DATA;
  kolm_error_t err =
      is_data ? decompress_block(rec, &o->keyring, archive_data_aad_seq(flags, 0, b), data, n)
              : kolm_resolve_reference(snap, flags, &o->keyring, 0, b, offset, rec, map, data, n);
  if (err == KOLM_OK && expected - written < *n) {
    // More image than the index declares: nothing of it is written.
    std::free(*data);
    *data = nullptr;
    *n = 0;
    err = KOLM_ERR_OVERFLOW;
  }
  if (err == KOLM_OK) return 0;
  const unsigned long long bl = static_cast<unsigned long long>(b);
  if (is_data) {
    std::fprintf(stderr, "  Block %llu: decompression/checksum failed (%s)\n", bl,
                 kolm_strerror(err));
    return 1;
  }
  // The reference itself, then reaching its target, then decoding the target.
  const char* what = err == KOLM_ERR_CORRUPT || err == KOLM_ERR_AUTH_FAIL
                         ? "invalid dedup reference"
                     : err == KOLM_ERR_IO ? "dedup ref read error"
                                          : "dedup ref decompress failed";
  std::fprintf(stderr, "  Block %llu: %s\n", bl, what);
  return 1;
}

int restore_pass::run(uint64_t total_blocks) {
  for (uint64_t b = 0; b < total_blocks; ++b) {
    const unsigned long long bl = static_cast<unsigned long long>(b);
    const int64_t offset = kolm_ftell64(snap);
    held_record rec;
    const kolm_error_t rerr = offset < 0 ? KOLM_ERR_IO : read_block(snap, &rec.b);
    if (rerr != KOLM_OK) {
      std::fprintf(stderr, "  Block %llu: read error (%s)\n", bl, kolm_strerror(rerr));
      return 1;
    }
    if (rec.b.block_type == KOLM_BLOCK_INDEX) return 0;
    if (rec.b.block_type != KOLM_BLOCK_DATA && rec.b.block_type != KOLM_BLOCK_DEDUP_REF) {
      std::fprintf(stderr, "  Block %llu: unexpected block type\n", bl);
      return 1;
    }
    uint8_t* data = nullptr;
    size_t n = 0;
    if (decode(b, static_cast<uint64_t>(offset), &rec.b, &data, &n) != 0) return 1;
    const int failed = put(b, rec.b.block_type == KOLM_BLOCK_DATA, data, n);
    std::free(data);
    if (failed != 0) return 1;
  }
  return 0;
}

int restore_pass::put(uint64_t b, bool is_data, const uint8_t* data, size_t n, bool zero) {
  const bool ok = target->write(data, n, zero);
  if (ok && n != 0) hash = kolm_xxh64(data, n, hash);
  if (!ok) {
    const unsigned long long bl = static_cast<unsigned long long>(b);
    if (is_data) {
      std::fprintf(stderr, "  Block %llu: write error (%s)\n", bl, std::strerror(errno));
    } else {
      std::fprintf(stderr, "  Block %llu: write error\n", bl);
    }
    return 1;
  }
  written += n;
  ++blocks;
  if (!o->quiet) disk_progress("Restore", written, expected);
  return 0;
}

namespace {

// The data blocks submitted to the engine, or known to be zeros, and not
// yet written, oldest first. Slots still pending when a walk stops are
// freed by kpar_destroy.
struct restore_slots {
  kpar_ctx_t* engine;
  int slot[KPAR_MAX_THREADS];  // -1: a known zero record, zero_len[] bytes
  uint64_t block[KPAR_MAX_THREADS];
  size_t zero_len[KPAR_MAX_THREADS];
  int head = 0;
  int count = 0;
  int submitted = 0;  // of them, how many hold an engine slot

  void push(int idx, uint64_t b, size_t zeros) {
    const int at = (head + count++) % KPAR_MAX_THREADS;
    slot[at] = idx;
    block[at] = b;
    zero_len[at] = zeros;
    if (idx >= 0) ++submitted;
  }
  void release_front() {
    if (slot[head] >= 0) {
      kpar_release_slot(engine, slot[head]);
      --submitted;
    }
    head = (head + 1) % KPAR_MAX_THREADS;
    --count;
  }
};

// Largest stored payload remembered as the record of a zero block.
constexpr uint64_t kZeroRecordMax = 4096;

// The stored form of a zero block: an unsealed data record whose payload
// decoded to zeros. A later record equal to it in every stored field and
// every payload byte decodes to the same checked zeros (the decoders are
// deterministic and an unsealed record does not depend on its position),
// so it is written as zeros without being decoded again. The first small
// unsealed record of the walk still in flight is held as the candidate.
struct zero_record {
  kolm_block_t rec{};        // payload: a copy, owned
  uint8_t* zeros = nullptr;  // rec.uncompressed_size zero bytes, once known
  bool candidate = false;    // rec holds a record in flight, not yet judged
  uint64_t candidate_block = 0;

  ~zero_record() {
    std::free(rec.payload);
    std::free(zeros);
  }

  static bool eligible(const kolm_block_t& b) {
    return b.block_type == KOLM_BLOCK_DATA && b.block_flags == 0 && b.compressed_size != 0 &&
           b.compressed_size <= kZeroRecordMax && b.uncompressed_size != 0;
  }
  bool matches(const kolm_block_t& b) const {
    return zeros != nullptr && eligible(b) && b.codec_id == rec.codec_id &&
           b.uncompressed_size == rec.uncompressed_size &&
           b.compressed_size == rec.compressed_size && b.checksum == rec.checksum &&
           std::memcmp(b.payload, rec.payload, static_cast<size_t>(b.compressed_size)) == 0;
  }
  // Holds record `b` of block `block` until its decoding is seen.
  void offer(const kolm_block_t& b, uint64_t block) {
    if (zeros != nullptr || candidate || !eligible(b)) return;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(b.compressed_size)));
    if (copy == nullptr) return;
    std::memcpy(copy, b.payload, static_cast<size_t>(b.compressed_size));
    std::free(rec.payload);
    rec = b;
    rec.payload = copy;
    candidate = true;
    candidate_block = block;
  }
  // Block `block` decoded to the n bytes at `data`: whether they are all
  // zero, when that was tested here (the candidate's decoding), else false.
  bool judge(uint64_t block, const uint8_t* data, size_t n) {
    if (!candidate || candidate_block != block) return false;
    candidate = false;
    if (n != rec.uncompressed_size || !block_is_zero(data, n)) return false;
    zeros = static_cast<uint8_t*>(std::calloc(n, 1));
    return true;
  }
};

}  // namespace

int restore_pass::run_engine(uint64_t total_blocks, kpar_ctx_t* engine) {
  restore_slots p{engine, {}, {}, {}};
  zero_record zero;
  // Writes the oldest pending block: its decoding checked as decode checks
  // it on this thread, the image's size included.
  auto pop = [&]() -> int {
    const uint64_t b = p.block[p.head];
    const int idx = p.slot[p.head];
    const kpar_slot_t* s = idx >= 0 ? kpar_wait_slot(engine, idx) : nullptr;
    kolm_error_t err = idx < 0 ? KOLM_OK : s != nullptr ? s->error : KOLM_ERR_CORRUPT;
    const size_t n = idx < 0 ? p.zero_len[p.head] : err == KOLM_OK ? s->output_len : 0;
    if (err == KOLM_OK && expected - written < n) err = KOLM_ERR_OVERFLOW;
    int failed = 1;
    if (err != KOLM_OK) {
      std::fprintf(stderr, "  Block %llu: decompression/checksum failed (%s)\n",
                   static_cast<unsigned long long>(b), kolm_strerror(err));
    } else if (idx < 0) {
      failed = put(b, true, zero.zeros, n, true);
    } else {
      failed = put(b, true, s->output, n, zero.judge(b, s->output, n));
    }
    p.release_front();
    return failed;
  };
  auto drain = [&]() -> int {
    while (p.count > 0) {
      if (pop() != 0) return 1;
    }
    return 0;
  };
  const int slots = kpar_slot_count(engine);
  for (uint64_t b = 0; b < total_blocks; ++b) {
    const unsigned long long bl = static_cast<unsigned long long>(b);
    const int64_t offset = kolm_ftell64(snap);
    held_record rec;
    const kolm_error_t rerr = offset < 0 ? KOLM_ERR_IO : read_block(snap, &rec.b);
    const uint8_t type = rerr == KOLM_OK ? rec.b.block_type : KOLM_BLOCK_DATA;
    if (rerr == KOLM_OK && type == KOLM_BLOCK_DATA) {
      // A known zero record frees no slot: pop until one is free.
      while (p.submitted == slots || p.count == KPAR_MAX_THREADS) {
        if (pop() != 0) return 1;
      }
      if (zero.matches(rec.b)) {
        p.push(-1, b, static_cast<size_t>(rec.b.uncompressed_size));
        // Nothing to wait for when it is the oldest.
        if (p.count == 1 && pop() != 0) return 1;
        continue;
      }
      const int idx = kpar_submit_decompress(
          engine, rec.b.payload, static_cast<size_t>(rec.b.compressed_size),
          archive_data_aad_seq(flags, 0, b), rec.b.codec_id, rec.b.block_flags, rec.b.checksum,
          rec.b.uncompressed_size);
      if (idx < 0) {
        // No room for the payload on the engine: the block is decoded here.
        if (drain() != 0) return 1;
        uint8_t* data = nullptr;
        size_t n = 0;
        if (decode(b, static_cast<uint64_t>(offset), &rec.b, &data, &n) != 0) return 1;
        const int failed = put(b, true, data, n);
        std::free(data);
        if (failed != 0) return 1;
        continue;
      }
      zero.offer(rec.b, b);
      p.push(idx, b, 0);
      continue;
    }
    // Everything else comes after every block before it, as on one thread.
    if (drain() != 0) return 1;
    if (rerr != KOLM_OK) {
      std::fprintf(stderr, "  Block %llu: read error (%s)\n", bl, kolm_strerror(rerr));
      return 1;
    }
    if (type == KOLM_BLOCK_INDEX) return 0;
    if (type != KOLM_BLOCK_DEDUP_REF) {
      std::fprintf(stderr, "  Block %llu: unexpected block type\n", bl);
      return 1;
    }
    uint8_t* data = nullptr;
    size_t n = 0;
    if (decode(b, static_cast<uint64_t>(offset), &rec.b, &data, &n) != 0) return 1;
    const int failed = put(b, false, data, n);
    std::free(data);
    if (failed != 0) return 1;
  }
  return drain();
}

// The archive checks before any pass: one entry, a disk image, a block range
// that fits the footer.
kolm_error_t check_disk_index(const kolm_archive_header_t* hdr, const kolm_footer_t* ft,
                              const kolm_index_entry_t* entries, int count) {
  if (count != 1 || !(hdr->global_flags & KOLM_FLAG_DISK)) {
    std::fputs("Error: Invalid disk-image index\n", stderr);
    return KOLM_ERR_CORRUPT;
  }
  if (entries[0].block_count != ft->total_blocks ||
      entries[0].first_block_offset >= ft->index_offset) {
    std::fputs("Error: Invalid disk-image block range\n", stderr);
    return KOLM_ERR_CORRUPT;
  }
  return KOLM_OK;
}

// Reads the snapshot's header, footer and index, checks that it is one disk
// image, tests every block, and leaves the snapshot at the image's first
// record.
kolm_error_t verify_snapshot(FILE* snap, kolm_options_t* opts, kolm_archive_header_t* hdr,
                             kolm_footer_t* ft, kolm_index_entry_t* entry) {
  kolm_index_entry_t* entries = nullptr;
  int count = 0;
  kolm_error_t err = open_archive(snap, opts, hdr, ft, &entries, &count);
  if (err != KOLM_OK) {
    std::fputs("Error: Invalid disk-image index\n", stderr);
    return err;
  }
  *entry = count == 1 ? entries[0] : kolm_index_entry_t{};
  err = check_disk_index(hdr, ft, entries, count);
  std::free(entries);
  if (err != KOLM_OK) return err;

  const int quiet = opts->quiet;
  opts->quiet = 1;
  err = kolm_test_archive_stream(snap, opts);
  opts->quiet = quiet;
  if (err != KOLM_OK) {
    std::fputs("Error: disk archive preflight failed; target was not opened.\n", stderr);
    return err;
  }
  return kolm_fseek64(snap, static_cast<int64_t>(entry->first_block_offset), SEEK_SET) == 0
             ? KOLM_OK
             : KOLM_ERR_IO;
}

// The private snapshot of the archive, or null after the message.
FILE* take_snapshot(const char* archive_path, const kolm_options_t* opts,
                    disk_file_identity_t* identity, kolm_error_t* err) {
  file_closer archive{kolm_fopen_path(archive_path, "rb")};
  *err = KOLM_ERR_IO;
  if (archive.f == nullptr) {
    std::fprintf(stderr, "Error: Cannot open '%s': %s\n", archive_path, std::strerror(errno));
    return nullptr;
  }
  const int64_t size = get_device_size(archive.f);
  if (size < 1 || !disk_stream_identity(archive.f, identity)) {
    std::fprintf(stderr, "Error: Cannot inspect archive '%s': %s\n", archive_path,
                 std::strerror(size < 1 && size >= 0 ? EINVAL : errno));
    return nullptr;
  }
  if (!opts->quiet) {
    char size_text[32];
    kolm_format_size(static_cast<uint64_t>(size), size_text, sizeof size_text);
    std::fprintf(stderr, "  Securing private restore snapshot (%s scratch space)...\n", size_text);
  }
  FILE* snap = copy_private_restore_snapshot(archive.f, static_cast<uint64_t>(size));
  if (snap == nullptr) {
    std::fprintf(stderr,
                 "Error: Cannot create private restore snapshot: %s\n"
                 "       Set KOLM_TMPDIR to a private filesystem with at least %llu free bytes.\n",
                 std::strerror(errno), static_cast<unsigned long long>(size));
    return nullptr;
  }
  *err = KOLM_OK;
  return snap;
}

}  // namespace

kolm_error_t kolm_disk_restore(const char* archive_path, const char* target_path,
                               kolm_options_t* opts) {
  if (archive_path == nullptr || target_path == nullptr || opts == nullptr) {
    return KOLM_ERR_INVALID;
  }
  disk_file_identity_t archive_id{};
  kolm_error_t err;
  file_closer snap{take_snapshot(archive_path, opts, &archive_id, &err)};
  if (snap.f == nullptr) return err;

  kolm_archive_header_t hdr;
  kolm_footer_t ft;
  kolm_index_entry_t entry;
  err = verify_snapshot(snap.f, opts, &hdr, &ft, &entry);
  if (err != KOLM_OK) return err;

  kolm_target_info_t info{};
  err = validate_restore_target(target_path, &archive_id, &info);
  if (err != KOLM_OK) return err;
  restore_target target;
  err = open_target(target_path, &info, entry.uncompressed_size, &target);
  if (err != KOLM_OK) return err;

  kolm_legacy_disk_aad_map_t map{};
  if (kolm_archive_needs_legacy_map(hdr.global_flags)) {
    err = kolm_legacy_disk_aad_map_build(snap.f, entry.first_block_offset, entry.block_count, &map);
    if (err != KOLM_OK) {
      std::fputs("Error: cannot map legacy disk dedup authentication positions.\n", stderr);
      return err;
    }
  }
  std::fprintf(stderr, "  Restoring disk image to: %s\n", target_path);
  std::fprintf(stderr, "  Blocks: %llu\n\n", static_cast<unsigned long long>(ft.total_blocks));
  const double start = kolm_monotonic_seconds();
  kolm_progress_scope progress;
  restore_pass pass{snap.f, hdr.global_flags, opts, &map, entry.uncompressed_size, &target, start};
  // More than one worker decodes the data blocks on the engine; -t 1, a
  // one-block image or an engine that started no worker keeps this thread.
  kpar_ctx_t* engine = kolm_entry_pass_engine(opts, &entry, 1);
  int errors = engine != nullptr ? pass.run_engine(ft.total_blocks, engine) : pass.run(ft.total_blocks);
  kpar_destroy(engine);
  kolm_legacy_disk_aad_map_free(&map);

  if (pass.blocks != entry.block_count || pass.written != entry.uncompressed_size) {
    std::fputs("Error: restored disk size/block count does not match index\n", stderr);
    ++errors;
  }
  if (hdr.global_flags & KOLM_FLAG_DISK_INDEX_V2) {
    if (pass.hash != entry.content_hash) {
      std::fputs("Error: restored disk content hash does not match index\n", stderr);
      ++errors;
    }
  } else {
    std::fputs("Warning: legacy disk archive has no full-image content hash.\n", stderr);
  }
  // The snapshot goes first: its space is given back before the image is
  // made durable.
  const bool snap_closed = std::fclose(snap.f) == 0;
  snap.f = nullptr;
  if (!snap_closed) ++errors;
  errors += target.finish(errors == 0, pass.written);

  if (errors > 0) {
    std::fprintf(stderr, "\n  Restore FAILED: %d error(s)\n", errors);
    return KOLM_ERR_CORRUPT;
  }
  char written_text[32];
  kolm_format_size(pass.written, written_text, sizeof written_text);
  const double elapsed = kolm_elapsed_since(start);
  std::fprintf(stderr, "\n  Restore complete: %s written (%.1f MB/s)\n\n", written_text,
               static_cast<double>(pass.written) / elapsed / 1048576.0);
  return KOLM_OK;
}
