/*
 * Holds the shared steps for building an archive: checking inputs, opening the output, writing
 * data blocks, and closing with comment, index, footer and trailer. Each data block is prepared,
 * encoded and committed in turn, while blocks encoded elsewhere arrive as slots and join at the
 * commit step. Commits append at the current stream position, so they must run in archive order.
 * The output is published only by a successful close; if a run ends earlier, the destructor of
 * writer_output abandons it.
 */
#include "archive_writer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/filelist.h"
#include "kolm/identity.h"
#include "kolm/parallel.h"
#include "kolm/pathsafe.h"
#include "kolm/terminal.h"
#include "kolm/seal.h"
#include "kolm/progress.h"
#include "kolm/stream.h"
#include "kolm/utf8.h"

namespace {

// Output stream buffer: large enough that record headers and small files
// coalesce into few writes; large payloads bypass it.
constexpr size_t kOutputBuffer = 1 << 20;
// Must stay larger than kOutputBuffer, because writeback subtracts the buffer size from a position
// that is at least this large.
constexpr uint64_t kWritebackStep = 8u << 20;

}  // namespace

// All checks run before any output is created, from the cheap count and size limits to the file
// identity tests that touch the disk. The first failure ends the run with a message or the
// validator's error.
kolm_error_t writer_check_inputs(const char* output_path, const char* const* arc_paths,
                                 const char* const* disk_paths, int num_files) {
  // The cast turns a negative count into a huge one, so the same limit rejects it.
  if (static_cast<unsigned>(num_files) > KOLM_INDEX_MAX_ENTRIES) {
    std::fputs("Error: file count exceeds the safe index-memory limit.\n", stderr);
    return KOLM_ERR_OVERFLOW;
  }
  // The index is one record; a record larger than every reader accepts
  // would make an archive nobody can open.
  const uint64_t index_size = kolm_index_payload_size(arc_paths, num_files);
  if (index_size > KOLM_INDEX_MAX_PAYLOAD) {
    std::fprintf(stderr,
                 "Error: the index of these %d files would take %llu bytes; an archive index "
                 "holds at most %llu bytes.\n",
                 num_files, static_cast<unsigned long long>(index_size),
                 static_cast<unsigned long long>(KOLM_INDEX_MAX_PAYLOAD));
    return KOLM_ERR_OVERFLOW;
  }
  kolm_error_t err = kolm_validate_archive_destinations(arc_paths, num_files, 1);
  if (err != KOLM_OK) return err;
  // The output is inspected once; when it does not exist no input can be it.
  kolm_output_identity_t out_id{};
  const int inspected = num_files > 0 ? kolm_compress_output_identity(output_path, &out_id) : 1;
  // Saved at once, since later calls may overwrite errno before the message is printed.
  const int out_errno = errno;
  for (int i = 0; i < num_files; ++i) {
    int same = -1;
    if (inspected >= 0) {
      same = kolm_compress_input_is_output(&out_id, disk_paths[i]);
    } else {
      // If the output could not be inspected, the first input already fails the run. A path that
      // is not valid UTF-8 is reported as EINVAL instead of with the output's error.
      errno = kolm_utf8_is_valid(disk_paths[i]) ? out_errno : EINVAL;
    }
    if (same == 1) {
      std::fprintf(stderr, "Error: archive output and input '%s' are the same file.\n",
                   disk_paths[i]);
      return KOLM_ERR_INVALID;
    }
    if (same < 0) {
      std::fprintf(stderr, "Error: cannot inspect archive output/input identity safely: %s\n",
                   std::strerror(errno));
      return KOLM_ERR_IO;
    }
  }
  return KOLM_OK;
}

// Reduces a Unix mode to the attributes stored for an entry. Links are given 0777 whatever their
// own bits, and directories keep theirs. A mode without type bits, or with permissions 0644,
// becomes the default: 0 in solid archives, otherwise 0x1A4, which is 0644 in octal. Thus 0100755
// is stored unchanged, while 0100644 loses its type bits. Any other type is stored as a regular
// file.
uint32_t writer_attributes(uint32_t mode, bool solid) {
  constexpr uint32_t kType = 0170000, kRegular = 0100000, kLink = 0120000, kDir = 0040000;
  const uint32_t type = mode & kType;
  const uint32_t perms = mode & 07777;
  if (type == kLink) return kLink | 0777;
  if (type == kDir) return kDir | perms;
  if (type == 0 || perms == 0644) return solid ? 0 : 0x1A4;
  return kRegular | perms;
}

bool writer_is_directory_entry(const char* arc_path) {
  const size_t n = std::strlen(arc_path);
  return n > 0 && arc_path[n - 1] == '/';
}

bool writer_open_input(kolm_dir_cache_t* dirs, const char* arc_path, const char* disk_path,
                       kolm_input_t* in) {
  if (kolm_open_input_in(dirs, disk_path, writer_is_directory_entry(arc_path) ? 1 : 0, in)) {
    return true;
  }
  // Clearing the progress line may change errno, so the reason is taken first.
  const int reason = errno;
  kolm_progress_clear_line();
  std::fprintf(stderr, "Error: Cannot read input '%s': %s\n", disk_path, std::strerror(reason));
  return false;
}

writer_output::~writer_output() {
  // The stream may still use iobuf until it is closed, so the output is finished before the buffer
  // is freed. After finish() the pointer is null and nothing is abandoned here.
  if (output != nullptr) kolm_atomic_output_finish(output, 0);
  std::free(iobuf);
}

kolm_error_t writer_output::open(const char* path) {
  output = kolm_atomic_output_open(path, &stream);
  if (output == nullptr) {
    std::fprintf(stderr, "Error: Cannot create '%s': %s\n", path, std::strerror(errno));
    return KOLM_ERR_IO;
  }
  iobuf = static_cast<char*>(std::malloc(kOutputBuffer));
  // setvbuf has to come before any other operation on the stream. If the allocation failed, the
  // stream simply keeps its default buffer.
  if (iobuf != nullptr) std::setvbuf(stream, iobuf, _IOFBF, kOutputBuffer);
  return KOLM_OK;
}

// Starts writeback in steps so that dirty data does not pile up until the end. With nothing
// written back yet, pos = 8 MiB hands over the range from 0 to 7 MiB; the next call that acts
// needs pos of at least 15 MiB.
void writer_output::writeback(uint64_t pos) {
  if (pos < written_back + kWritebackStep) return;
  const uint64_t end = pos - kOutputBuffer;  // what the stream still holds may wait
  if (end <= written_back) return;
  kolm_start_writeback(output->temp_handle, written_back, end - written_back);
  written_back = end;
}

int writer_output::finish(bool publish, int* published) {
  const int r = kolm_atomic_output_finish_published(output, publish ? 1 : 0, published);
  output = nullptr;
  stream = nullptr;
  return r;
}

writer_base::~writer_base() {
  kolm_dir_cache_destroy(dirs_);
  std::free(meta_);
}

kolm_error_t writer_base::allocate_entries() {
  meta_ = static_cast<kolm_index_meta_t*>(
      std::calloc(num_files_ > 0 ? static_cast<size_t>(num_files_) : 1, sizeof *meta_));
  dirs_ = kolm_dir_cache_create();
  return meta_ != nullptr && dirs_ != nullptr ? KOLM_OK : KOLM_ERR_NOMEM;
}

// Fills the job and decides whether the block can be a reference, without writing anything. The
// work buffer belongs to w and is shared, so one block must be encoded and committed before the
// next is encoded. With dedup on, the digest stays in b until the commit has used and wiped it.
void writer_prepare_block(writer_blocks_t* w, const uint8_t* plain, size_t n,
                          uint64_t entry_index, uint64_t block_index, writer_block_t* b) {
  kolm_block_job_t& j = b->job;
  j.plain = plain;
  j.n = n;
  j.checksum = kolm_xxh64(plain, n, 0);
  // This number is also remembered with the block's offset, so that a later reference can carry
  // both its own number and that of the first copy.
  j.seq = archive_data_aad_seq(w->header_flags, entry_index, block_index);
  j.block_type = KOLM_BLOCK_DATA;
  j.codec = w->o->codec_id;
  j.level = w->o->level;
  j.predict_threshold = w->predict_threshold;
  j.kr = w->kr;
  j.work = w->work;
  j.work_cap = w->work_cap;
  j.sealed = nullptr;
  b->is_ref = false;
  if (w->dedup == nullptr) return;
  kolm_sha256(plain, n, b->digest);
  kolm_dedup_record_block(w->dedup);
  uint32_t ref_size = 0;
  // A match counts only if the stored size equals n too; otherwise the block is written in full.
  b->is_ref = kolm_dedup_lookup_secure(w->dedup, j.checksum, b->digest, &b->ref_offset, &ref_size,
                                       &b->ref_seq) &&
              ref_size == n;
}

// A reference needs no payload, so compression and encryption are skipped. Its job result is never
// read, because the commit tests is_ref first.
void writer_encode_block(writer_block_t* b) {
  if (!b->is_ref) kolm_block_encode(&b->job);
}

// Appends one block as a reference or as a full record, and adds its size to *stored and one to
// w->records.
kolm_error_t writer_commit_block(writer_blocks_t* w, writer_block_t* b, uint64_t* stored) {
  kolm_block_job_t& j = b->job;
  if (b->is_ref) {
    // A block already written becomes a reference to its first copy.
    kolm_secure_wipe(b->digest, sizeof b->digest);
    if (kolm_dedup_write_ref_secure(w->out, b->ref_offset, j.n, j.checksum, j.seq, b->ref_seq,
                                    w->kr) != 0) {
      return KOLM_ERR_IO;
    }
    kolm_dedup_record_hit(w->dedup, j.n);
    *stored += w->kr != nullptr ? KOLM_DEDUP_SEALED_REF_BYTES : KOLM_DEDUP_PLAIN_REF_BYTES;
    ++w->records;
    return KOLM_OK;
  }
  if (j.err != KOLM_OK) {
    kolm_block_job_release(&j);
    return j.err;
  }
  // Taken before the write, because a reference must point to the start of the record.
  const int64_t record_pos = w->dedup != nullptr ? kolm_ftell64(w->out) : -1;
  const kolm_block_t rec = kolm_block_job_record(&j);
  // A failed write is kept in write_error while the function goes on and returns KOLM_OK, so the
  // caller has to check that flag as well.
  if (kolm_write_block_record(w->out, &rec) != 0) w->write_error = true;
  if (w->dedup != nullptr) {
    // A block whose position is unknown cannot be pointed at; it is simply
    // not remembered.
    if (record_pos >= 0) {
      kolm_dedup_insert_secure(w->dedup, j.checksum, b->digest, static_cast<uint64_t>(record_pos),
                               static_cast<uint32_t>(j.n), j.seq);
    }
    kolm_secure_wipe(b->digest, sizeof b->digest);
  }
  *stored += j.payload_len;
  ++w->records;
  kolm_block_job_release(&j);
  return KOLM_OK;
}

void writer_block_committed(writer_blocks_t* w, uint64_t n, uint64_t done, uint64_t size) {
  kolm_progress_bytes(n);  // the run's progress line, when one is drawn
  // After the last block of a span no position is queried, which spares inputs of a single block
  // the call. A failed query gives -1 and is ignored.
  const int64_t at = done < size ? kolm_ftell64(w->out) : -1;
  if (at > 0) w->output->writeback(static_cast<uint64_t>(at));
}

// Splits a span into blocks and takes each through prepare, encode and commit. A size of 10 with
// block_size 4 gives blocks of 4, 4 and 2 bytes; an empty span gives no blocks and a content hash
// of 0. block_size must not be zero, or the loop would not advance. The bytes returned by next
// must stay readable until their block is committed, since the job keeps only the pointer.
kolm_error_t writer_write_span(writer_blocks_t* w, const writer_span_t* s, writer_source_fn next,
                               void* ctx, writer_span_result_t* r) {
  r->stored = 0;
  r->content_hash = 0;
  r->blocks = 0;
  for (uint64_t done = 0; done < s->size;) {
    const uint64_t rest = s->size - done;
    const size_t n = rest < s->block_size ? static_cast<size_t>(rest) : s->block_size;
    const uint8_t* plain = next(ctx, n);
    if (plain == nullptr) return KOLM_ERR_IO;
    writer_block_t b;
    writer_prepare_block(w, plain, n, s->entry_index, r->blocks, &b);
    // From the second block on, the hash so far is the seed for the next, so the result depends on
    // block order and on where the blocks are cut.
    if (s->chain_hash) {
      // The chain starts from seed 0, so its first link is the block checksum.
      r->content_hash = r->blocks == 0 ? b.job.checksum : kolm_xxh64(plain, n, r->content_hash);
    }
    writer_encode_block(&b);
    const kolm_error_t err = writer_commit_block(w, &b, &r->stored);
    if (err != KOLM_OK) return err;
    ++r->blocks;
    done += n;
    writer_block_committed(w, n, done, s->size);
  }
  return KOLM_OK;
}

// Wraps a finished slot in a writer_block_t so that it takes the same commit path as a block
// encoded here. is_ref stays false, so the slot is written as a full record. When dedup is on,
// digest must be given, because the commit stores it for later lookups.
kolm_error_t writer_commit_slot(writer_blocks_t* w, const kpar_slot_t* s, const uint8_t* digest,
                                uint64_t* stored) {
  if (s == nullptr || s->error != KOLM_OK) {
    std::fprintf(stderr, "  Block error: %s\n",
                 kolm_strerror(s == nullptr ? KOLM_ERR_CORRUPT : s->error));
    return KOLM_ERR_IO;
  }
  writer_block_t b{};
  kolm_block_job_t& j = b.job;
  j.n = s->input_len;
  j.checksum = s->checksum;
  j.seq = s->block_seq;
  j.block_type = s->block_type;
  j.codec_used = s->actual_codec;
  j.flags = s->out_bflags;
  j.payload = s->output;
  j.payload_len = s->output_len;
  j.sealed = nullptr;  // the slot keeps its buffers until it is released
  j.err = KOLM_OK;
  if (digest != nullptr) std::memcpy(b.digest, digest, sizeof b.digest);
  const kolm_error_t err = writer_commit_block(w, &b, stored);
  // The commit wipes the digest only when dedup is on; this covers the other paths.
  kolm_secure_wipe(b.digest, sizeof b.digest);
  return err;
}

// Encodes and writes a single record outside the data blocks, such as the comment or the index.
// Dedup and the counters in writer_blocks_t are not involved, so the caller counts the record
// itself.
kolm_error_t writer_put_record(FILE* f, const kolm_options_t* opts, uint8_t type, uint16_t codec,
                               const uint8_t* plain, size_t n, uint64_t seq) {
  kolm_block_job_t j{};
  j.plain = plain;
  j.n = n;
  j.checksum = kolm_xxh64(plain, n, 0);
  j.seq = seq;
  j.block_type = type;
  j.codec = codec;
  j.level = opts->level;
  j.predict_threshold = KOLM_PREDICT_THRESHOLD_FILES;
  j.kr = opts->encrypt ? &opts->keyring : nullptr;
  // A stored record needs no room for compressed output, so work stays null and free accepts that.
  if (codec != KOLM_CODEC_STORE) {
    j.work_cap = kolm_block_out_bound(n);
    j.work = static_cast<uint8_t*>(std::malloc(j.work_cap));
    if (j.work == nullptr) return KOLM_ERR_NOMEM;
  }
  kolm_block_encode(&j);
  kolm_error_t err = j.err;
  if (err == KOLM_OK) {
    const kolm_block_t rec = kolm_block_job_record(&j);
    err = kolm_write_block_record(f, &rec) == 0 ? KOLM_OK : KOLM_ERR_IO;
  }
  // Released only after the write, since the record may point into the job's buffers.
  kolm_block_job_release(&j);
  std::free(j.work);
  return err;
}

// Overwrites the 64 bytes at the start of the file and returns to the old position, even if the
// write failed, so that later records are still appended at the end.
int rewrite_header(FILE* f, const kolm_archive_header_t* hdr) {
  const int64_t pos = kolm_ftell64(f);
  if (pos < 0 || kolm_fseek64(f, 0, SEEK_SET) != 0) return -1;
  const int w = kolm_write_archive_header(f, hdr);
  if (kolm_fseek64(f, pos, SEEK_SET) != 0) return -1;
  return w;
}

kolm_error_t write_comment_record(FILE* f, const kolm_options_t* opts, kolm_archive_header_t* hdr,
                                  bool* written, const char* fail_message,
                                  const char* rewrite_message) {
  *written = false;
  // Bounded by the array size, so a comment that fills it without a terminator is still read
  // correctly.
  const size_t len = strnlen(opts->comment, sizeof opts->comment);
  if (len == 0) return KOLM_OK;
  const int64_t pos = kolm_ftell64(f);
  kolm_error_t err = pos < 0 ? KOLM_ERR_IO : KOLM_OK;
  if (err == KOLM_OK) {
    err = writer_put_record(f, opts, KOLM_BLOCK_COMMENT, KOLM_CODEC_STORE,
                            reinterpret_cast<const uint8_t*>(opts->comment), len, KOLM_SEQ_COMMENT);
  }
  if (err != KOLM_OK) {
    std::fputs(fail_message, stderr);
    return err;
  }
  *written = true;
  // The trailer is computed from hdr, so the struct and the header on disk have to agree; the
  // offset is set in hdr and the header rewritten at once. written is already true by then, as the
  // record exists even if the rewrite fails.
  hdr->comment_offset = static_cast<uint64_t>(pos);
  if (rewrite_header(f, hdr) != 0) {
    std::fputs(rewrite_message, stderr);
    return KOLM_ERR_IO;
  }
  return KOLM_OK;
}

// Writes index, footer and trailer in that order, then publishes or abandons the output. The order
// matters: the footer holds the index offset, and the trailer covers the footer.
kolm_error_t close_archive(writer_output* out, const kolm_archive_header_t* hdr,
                           kolm_options_t* opts, const writer_close_t* c) {
  FILE* f = out->stream;
  const int64_t pos = kolm_ftell64(f);
  const uint64_t index_offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);

  const size_t bound = kolm_index_serialized_bound(c->arc_paths, c->num_files);
  uint8_t* plain = static_cast<uint8_t*>(std::malloc(bound));
  // An early return leaves out unfinished, so its destructor abandons the file.
  if (plain == nullptr) return KOLM_ERR_NOMEM;
  const size_t n = kolm_index_serialize(c->arc_paths, c->meta, c->num_files, plain);
  bool ok = n <= KOLM_MAX_BLOCK_SIZE;  // a reader refuses anything larger
  if (ok) {
    // The stored index: KOLM-LZH when that is smaller, else the plain bytes.
    const kolm_error_t err =
        writer_put_record(f, opts, KOLM_BLOCK_INDEX, KOLM_CODEC_LZH, plain, n, KOLM_SEQ_INDEX);
    if (err == KOLM_ERR_NOMEM) {
      std::free(plain);
      return err;
    }
    ok = err == KOLM_OK;
  }
  std::free(plain);

  kolm_footer_t ft{};
  ft.index_offset = index_offset;
  ft.total_blocks = c->total_blocks;
  // With this option the field holds the footer's own file offset, not a hash of the contents;
  // otherwise it stays zero.
  if (c->footer_offset_checksum) {
    const int64_t foot = kolm_ftell64(f);
    ft.archive_checksum = foot < 0 ? 0 : static_cast<uint64_t>(foot);
  }
  std::memcpy(ft.footer_magic, KOLM_FOOTER_MAGIC, 4);
  ft.footer_version = KOLM_FOOTER_VERSION;
  // The footer is written even after an earlier failure, but ok then stays false and the output is
  // not published.
  ok = kolm_write_footer(f, &ft) == 0 && ok && c->records_complete;
  ok = ok && kolm_format_ait_write(f, hdr, &ft, opts->encrypt ? &opts->keyring : nullptr) == 0;

  int published = 0;
  const int finished = out->finish(ok, &published);
  if (ok && finished != 0 && published) {
    // The rename happened: the new archive replaced the old one and is
    // complete; only the durability of its name is in doubt.
    std::fprintf(stderr,
                 "Error: the new archive is in place, but its directory could not be synced (%s):\n"
                 "       the new name may not survive a crash.\n",
                 std::strerror(errno));
    return KOLM_ERR_IO;
  }
  if (!ok || finished != 0) {
    std::fputs("Error: Compression failed; no partial archive was published.\n", stderr);
    return KOLM_ERR_IO;
  }
  return KOLM_OK;
}

// An empty whole counts as 100 percent, which avoids dividing by zero; 25 of 200 gives 12.5.
double writer_percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 100.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

void print_writer_summary(const kolm_options_t* opts, const writer_summary_t* s) {
  char in_text[32], stored_text[32];
  kolm_format_size(s->sum_in, in_text, sizeof in_text);
  kolm_format_size(s->sum_stored, stored_text, sizeof stored_text);
  std::fprintf(stderr, "\n  Archive:      %s\n", s->output_path);
  std::fprintf(stderr, s->solid ? "  Files:        %d (SOLID)\n" : "  Files:        %d\n",
               s->num_files);
  std::fprintf(stderr, "  Original:     %s\n", in_text);
  std::fprintf(stderr, "  Compressed:   %s (%.1f%%)\n", stored_text,
               writer_percent(s->sum_stored, s->sum_in));
  // Skipped when either side is zero, as no ratio exists then. With 200 bytes in and 50 stored,
  // the lines show 25.0% and 4.00:1.
  if (s->sum_in != 0 && s->sum_stored != 0) {
    std::fprintf(stderr, "  Ratio:        %.2f:1\n",
                 static_cast<double>(s->sum_in) / static_cast<double>(s->sum_stored));
  }
  std::fprintf(stderr, "  Blocks:       %llu\n", static_cast<unsigned long long>(s->total_blocks));
  std::fprintf(stderr, s->solid ? "  Codec:        %s (level %d, SOLID)\n" : "  Codec:        %s (level %d)\n",
               kolm_codec_name(opts->codec_id), opts->level);
  if (opts->encrypt) std::fputs("  Encryption:   AES-256 + HMAC-SHA256\n", stderr);
  if (s->dedup_deduped != 0) {
    char saved_text[32];
    kolm_format_size(s->dedup_saved, saved_text, sizeof saved_text);
    // The percentage counts blocks, not bytes: 25 of 100 blocks is 25% whatever their sizes.
    std::fprintf(stderr, "  Dedup:        %llu/%llu blocks deduped (saved %s, %.0f%% dedup ratio)\n",
                 static_cast<unsigned long long>(s->dedup_deduped),
                 static_cast<unsigned long long>(s->dedup_seen), saved_text,
                 writer_percent(s->dedup_deduped, s->dedup_seen));
  }
  // A monotonic clock with sub-second precision: a 1.75 s run is 1.75 s
  // for the speed, and shows as 2 s.
  const double elapsed = kolm_elapsed_since(s->start);
  std::fprintf(stderr, "  Speed:        %.1f MB/s (%llds)\n",
               static_cast<double>(s->sum_in) / elapsed / 1048576.0, std::llround(elapsed));
}
