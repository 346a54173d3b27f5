// The per-file archive writer: header, each file's data records, comment,
// index, footer and integrity trailer, written under a temporary name and
// published only when the trailer is complete. Every failure discards the
// temporary file, so no partial archive ever appears and an older archive of
// the same name stays as it was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kolm/archive.h"
#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/encheader.h"
#include "kolm/fileio.h"
#include "kolm/filelist.h"
#include "kolm/identity.h"
#include "kolm/internal.h"
#include "kolm/operations.h"
#include "kolm/pathsafe.h"
#include "kolm/reader.h"
#include "kolm/stream.h"
#include "kolm/utf8.h"

namespace {

constexpr uint32_t kEntryAttributes = 0x1A4;  // 0644
// Output stream buffer: large enough that record headers and small files
// coalesce into few writes; large payloads bypass it.
constexpr size_t kOutputBuffer = 1 << 20;
constexpr uint64_t kWritebackStep = 8u << 20;

// The stored form of the serialized index: KOLM-LZH when that is smaller,
// else the plain bytes. The one place that decides how the index is kept.
void choose_index_payload(const uint8_t* plain, size_t n, int level, uint8_t* out, size_t out_cap,
                          kolm_block_payload_t* res) {
  kolm_block_choose_payload(plain, n, KOLM_CODEC_LZH, level, KOLM_PREDICT_THRESHOLD_FILES, out,
                            out_cap, res);
}

double percent_of(uint64_t part, uint64_t whole) {
  return whole == 0 ? 100.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Writes one record. A sealed archive would seal the payload here under
// `seq` (payload + 48 bytes, flag 1, the record's preface as associated
// data); no keyring is ever active in this build because the encryption
// header refuses to run. KOLM_OK, KOLM_ERR_IO for a short write,
// KOLM_ERR_NOMEM when sealing fails.
kolm_error_t emit_record(FILE* f, const kolm_options_t* opts, uint8_t type, uint16_t codec,
                         uint64_t usize, uint64_t checksum, uint64_t seq, const uint8_t* payload,
                         size_t plen) {
  (void)seq;
  if (opts->encrypt && opts->keyring.active) return KOLM_ERR_NOMEM;
  kolm_block_t rec{type, codec, 0, usize, plen, checksum, const_cast<uint8_t*>(payload)};
  return kolm_write_block_record(f, &rec) == 0 ? KOLM_OK : KOLM_ERR_IO;
}

// Rewrites the 64 header bytes at offset 0 and returns to where the stream
// was. 0 or -1.
int rewrite_header(FILE* f, const kolm_archive_header_t* hdr) {
  const int64_t pos = kolm_ftell64(f);
  if (pos < 0 || kolm_fseek64(f, 0, SEEK_SET) != 0) return -1;
  const int w = kolm_write_archive_header(f, hdr);
  if (kolm_fseek64(f, pos, SEEK_SET) != 0) return -1;
  return w;
}

class writer {
 public:
  writer(const char* output_path, const char* const* arc_paths, const char* const* disk_paths,
         int num_files, kolm_options_t* opts)
      : output_path_(output_path),
        arc_(arc_paths),
        disk_(disk_paths),
        num_files_(num_files),
        o_(opts) {}
  ~writer() {
    if (in_ != nullptr) std::fclose(in_);
    kolm_dir_cache_destroy(dirs_);
    if (output_ != nullptr) kolm_atomic_output_finish(output_, 0);
    std::free(meta_);
    std::free(rbuf_);
    std::free(obuf_);
    std::free(iobuf_);
  }
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  kolm_error_t run();

 private:
  kolm_error_t check_inputs();
  kolm_error_t write_file(int i);
  kolm_error_t write_blocks(int i, uint64_t size, kolm_index_meta_t* m);
  void start_writeback(uint64_t pos);
  kolm_error_t write_comment();
  kolm_error_t finish_archive();
  void summary(std::time_t start) const;

  // Ends a run that failed inside the file loop: the message, then the
  // destructor discards the output.
  kolm_error_t write_error_ending() {
    std::fputs("Error: Write errors occurred during compression.\n", stderr);
    return KOLM_ERR_IO;
  }

  const char* output_path_;
  const char* const* arc_;
  const char* const* disk_;
  int num_files_;
  kolm_options_t* o_;

  kolm_atomic_output_t* output_ = nullptr;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
  kolm_dir_cache_t* dirs_ = nullptr;  // held directories of the inputs
  kolm_archive_header_t hdr_{};
  kolm_index_meta_t* meta_ = nullptr;
  uint8_t* rbuf_ = nullptr;
  uint8_t* obuf_ = nullptr;
  size_t obuf_cap_ = 0;
  char* iobuf_ = nullptr;
  bool write_error_ = false;
  uint64_t total_blocks_ = 0;
  uint64_t written_back_ = 0;  // the archive's bytes handed to the disk so far
  uint64_t sum_in_ = 0;
  uint64_t sum_stored_ = 0;
};

kolm_error_t writer::check_inputs() {
  if (static_cast<unsigned>(num_files_) > KOLM_INDEX_MAX_ENTRIES) {
    std::fputs("Error: file count exceeds the safe index-memory limit.\n", stderr);
    return KOLM_ERR_OVERFLOW;
  }
  kolm_error_t err = kolm_validate_archive_destinations(arc_, num_files_, 1);
  if (err != KOLM_OK) return err;
  // The output is inspected once; when it does not exist no input can be it.
  kolm_output_identity_t out_id{};
  const int inspected = num_files_ > 0 ? kolm_compress_output_identity(output_path_, &out_id) : 1;
  const int out_errno = errno;
  for (int i = 0; i < num_files_; ++i) {
    int same = -1;
    if (inspected >= 0) {
      same = kolm_compress_input_is_output(&out_id, disk_[i]);
    } else {
      errno = kolm_utf8_is_valid(disk_[i]) ? out_errno : EINVAL;
    }
    if (same == 1) {
      std::fprintf(stderr, "Error: archive output and input '%s' are the same file.\n", disk_[i]);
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

kolm_error_t writer::run() {
  kolm_error_t err = check_inputs();
  if (err != KOLM_OK) return err;
  if (o_->block_size == 0) {
    o_->block_size = o_->dedup ? auto_block_size_dedup(o_->level) : auto_block_size(o_->level);
  }
  if (o_->codec_id == KOLM_CODEC_AUTO) o_->codec_id = kolm_resolve_auto_codec();

  output_ = kolm_atomic_output_open(output_path_, &out_);
  if (output_ == nullptr) {
    std::fprintf(stderr, "Error: Cannot create '%s': %s\n", output_path_, std::strerror(errno));
    return KOLM_ERR_IO;
  }
  iobuf_ = static_cast<char*>(std::malloc(kOutputBuffer));
  if (iobuf_ != nullptr) std::setvbuf(out_, iobuf_, _IOFBF, kOutputBuffer);

  uint32_t flags = 0;
  if (o_->encrypt) {
    o_->keyring.use_preface_aad = 1;
    flags = o_->dedup ? 0x0781 : 0x0301;
  } else if (o_->dedup) {
    flags = KOLM_FLAG_DEDUP;
  }
  kolm_init_archive_header(&hdr_, flags);
  // A short header write ends the run after the first file (or at the end
  // when there is none).
  write_error_ = kolm_write_archive_header(out_, &hdr_) != 0;

  if (o_->encrypt) {
    err = write_enc_header(out_, &hdr_, o_);
    if (err != KOLM_OK) return err;
  }

  const size_t bs = o_->block_size;
  obuf_cap_ = kolm_block_out_bound(bs);
  meta_ = static_cast<kolm_index_meta_t*>(
      std::calloc(num_files_ > 0 ? static_cast<size_t>(num_files_) : 1, sizeof *meta_));
  rbuf_ = static_cast<uint8_t*>(std::malloc(bs));
  obuf_ = static_cast<uint8_t*>(std::malloc(obuf_cap_));
  dirs_ = kolm_dir_cache_create();
  if (meta_ == nullptr || rbuf_ == nullptr || obuf_ == nullptr || dirs_ == nullptr) {
    return KOLM_ERR_NOMEM;
  }
  const std::time_t start = std::time(nullptr);

  if (o_->dedup) {
    // The deduplication table (calling thread only) joins here with its module.
    std::fputs("Error: deduplication is not available in this build yet.\n", stderr);
    return KOLM_ERR_UNSUPPORTED;
  }
  // More than one thread would hand the blocks to the parallel engine; until
  // it is part of the build every block is compressed on the calling thread.

  for (int i = 0; i < num_files_; ++i) {
    err = write_file(i);
    if (err != KOLM_OK) return err;
  }
  if (num_files_ == 0 && write_error_) return write_error_ending();

  if (o_->has_comment) {
    err = write_comment();
    if (err != KOLM_OK) return err;
  }
  err = finish_archive();
  if (err != KOLM_OK) return err;
  if (!o_->quiet) summary(start);
  return KOLM_OK;
}

kolm_error_t writer::write_file(int i) {
  kolm_input_identity_t id;
  in_ = kolm_open_regular_input_in(dirs_, disk_[i], &id);
  if (in_ == nullptr) {
    std::fprintf(stderr, "Error: Cannot read input '%s': %s\n", disk_[i], std::strerror(errno));
    return write_error_ending();
  }
  // Every read asks for a whole block, straight into the read buffer.
  std::setvbuf(in_, nullptr, _IONBF, 0);
  if (id.size > static_cast<uint64_t>(INT64_MAX)) {
    std::fprintf(stderr, "Error: Cannot determine input size '%s'\n", disk_[i]);
    return write_error_ending();
  }
  kolm_index_meta_t* m = &meta_[i];
  m->uncompressed_size = id.size;
  const int64_t pos = kolm_ftell64(out_);
  m->first_block_offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
  if (pos > 0) start_writeback(static_cast<uint64_t>(pos));
  m->modification_time = id.archive_mtime;
  m->block_count = 0;
  m->attributes = kEntryAttributes;
  const bool verbose = kolm_internal_verbose(o_);
  char size_text[32];
  kolm_format_size(id.size, size_text, sizeof size_text);
  if (verbose) std::fprintf(stderr, "  %s (%s)\n", arc_[i], size_text);

  const kolm_error_t err = write_blocks(i, id.size, m);
  if (err != KOLM_OK) return err;
  if (write_error_) return write_error_ending();

  kolm_input_identity_t after;
  if (!kolm_input_identity_from_stream(in_, &after) || !kolm_input_identity_equal(&id, &after)) {
    std::fprintf(stderr, "Error: Input changed while reading '%s'\n", disk_[i]);
    return write_error_ending();
  }
  sum_in_ += id.size;
  sum_stored_ += m->compressed_size;
  std::fclose(in_);
  in_ = nullptr;
  if (verbose) {
    char stored_text[32];
    kolm_format_size(m->compressed_size, stored_text, sizeof stored_text);
    std::fprintf(stderr, "    %s -> %s (%.1f%%)\n", size_text, stored_text,
                 percent_of(m->compressed_size, id.size));
  }
  return KOLM_OK;
}

// Blocks of one file on the calling thread.
kolm_error_t writer::write_blocks(int i, uint64_t size, kolm_index_meta_t* m) {
  const uint64_t seq_base = static_cast<uint64_t>(i + 1) << 32;
  const bool progress = !kolm_internal_verbose(o_) && !o_->quiet && size > o_->block_size;
  uint64_t done = 0, hash = 0, stored = 0;
  uint32_t b = 0;
  while (done < size) {
    const uint64_t rest = size - done;
    const size_t n = rest < o_->block_size ? static_cast<size_t>(rest) : o_->block_size;
    if (std::fread(rbuf_, 1, n, in_) != n) {
      std::fprintf(stderr, "  Read failed or input changed: %s\n", disk_[i]);
      return write_error_ending();
    }
    const uint64_t checksum = kolm_xxh64(rbuf_, n, 0);
    const uint64_t seq = seq_base | b;
    // With deduplication, a block already written becomes a reference
    // record here.
    // The chain starts from seed 0, so its first link is the block checksum.
    hash = b == 0 ? checksum : kolm_xxh64(rbuf_, n, hash);
    kolm_block_payload_t pl;
    kolm_block_choose_payload(rbuf_, n, o_->codec_id, o_->level, KOLM_PREDICT_THRESHOLD_FILES,
                              obuf_, obuf_cap_, &pl);
    const kolm_error_t err =
        emit_record(out_, o_, KOLM_BLOCK_DATA, pl.codec, n, checksum, seq, pl.data, pl.len);
    if (err == KOLM_ERR_NOMEM) return err;
    if (err != KOLM_OK) write_error_ = true;
    stored += pl.len;
    ++b;
    ++total_blocks_;
    done += n;
    if (progress) show_progress(arc_[i], done, size);
    const int64_t at = done < size ? kolm_ftell64(out_) : -1;
    if (at > 0) start_writeback(static_cast<uint64_t>(at));
  }
  m->compressed_size = stored;
  m->content_hash = hash;
  m->block_count = b;
  return KOLM_OK;
}

// Hands every stretch of kWritebackStep archive bytes to the disk as soon as
// it is written (`pos` is the stream's position), so that the disk works
// while the next inputs are read and the sync at publication waits only for
// the last stretch.
void writer::start_writeback(uint64_t pos) {
  if (pos < written_back_ + kWritebackStep) return;
  const uint64_t end = pos - kOutputBuffer;  // what the stream still holds may wait
  if (end <= written_back_) return;
  kolm_start_writeback(output_->temp_handle, written_back_, end - written_back_);
  written_back_ = end;
}

kolm_error_t writer::write_comment() {
  const size_t len = strnlen(o_->comment, sizeof o_->comment);
  if (len == 0) return KOLM_OK;
  const int64_t pos = kolm_ftell64(out_);
  kolm_error_t err = pos < 0 ? KOLM_ERR_IO : KOLM_OK;
  if (err == KOLM_OK) {
    err = emit_record(out_, o_, KOLM_BLOCK_COMMENT, KOLM_CODEC_STORE, len,
                      kolm_xxh64(o_->comment, len, 0), KOLM_SEQ_COMMENT,
                      reinterpret_cast<const uint8_t*>(o_->comment), len);
  }
  if (err != KOLM_OK) {
    std::fputs("Error: Failed to write comment block\n", stderr);
    return err;
  }
  ++total_blocks_;
  hdr_.comment_offset = static_cast<uint64_t>(pos);
  if (rewrite_header(out_, &hdr_) != 0) {
    std::fputs("Error: Failed to update header with comment offset\n", stderr);
    return KOLM_ERR_IO;
  }
  return KOLM_OK;
}

kolm_error_t writer::finish_archive() {
  const int64_t pos = kolm_ftell64(out_);
  const uint64_t index_offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);

  const size_t bound = kolm_index_serialized_bound(arc_, num_files_);
  uint8_t* plain = static_cast<uint8_t*>(std::malloc(bound));
  if (plain == nullptr) return KOLM_ERR_NOMEM;
  const size_t n = kolm_index_serialize(arc_, meta_, num_files_, plain);
  bool ok = n <= KOLM_MAX_BLOCK_SIZE;  // a reader refuses anything larger
  const size_t cap = kolm_block_out_bound(n);
  uint8_t* packed = ok ? static_cast<uint8_t*>(std::malloc(cap)) : nullptr;
  if (ok && packed == nullptr) {
    std::free(plain);
    return KOLM_ERR_NOMEM;
  }
  if (ok) {
    kolm_block_payload_t pl;
    choose_index_payload(plain, n, o_->level, packed, cap, &pl);
    const kolm_error_t err = emit_record(out_, o_, KOLM_BLOCK_INDEX, pl.codec, n,
                                         kolm_xxh64(plain, n, 0), KOLM_SEQ_INDEX, pl.data, pl.len);
    if (err == KOLM_ERR_NOMEM) {
      std::free(plain);
      std::free(packed);
      return err;
    }
    ok = err == KOLM_OK;
  }
  std::free(plain);
  std::free(packed);

  kolm_footer_t ft{};
  ft.index_offset = index_offset;
  ft.total_blocks = total_blocks_;
  const int64_t foot = kolm_ftell64(out_);
  ft.archive_checksum = foot < 0 ? 0 : static_cast<uint64_t>(foot);
  std::memcpy(ft.footer_magic, KOLM_FOOTER_MAGIC, 4);
  ft.footer_version = KOLM_FOOTER_VERSION;
  ok = kolm_write_footer(out_, &ft) == 0 && ok;
  ok = ok && kolm_format_ait_write(out_, &hdr_, &ft, o_->encrypt ? &o_->keyring : nullptr) == 0;

  const int finished = kolm_atomic_output_finish(output_, ok ? 1 : 0);
  output_ = nullptr;
  out_ = nullptr;
  if (!ok || finished != 0) {
    std::fputs("Error: Compression failed; no partial archive was published.\n", stderr);
    return KOLM_ERR_IO;
  }
  return KOLM_OK;
}

void writer::summary(std::time_t start) const {
  char in_text[32], stored_text[32];
  kolm_format_size(sum_in_, in_text, sizeof in_text);
  kolm_format_size(sum_stored_, stored_text, sizeof stored_text);
  std::fprintf(stderr, "\n  Archive:      %s\n", output_path_);
  std::fprintf(stderr, "  Files:        %d\n", num_files_);
  std::fprintf(stderr, "  Original:     %s\n", in_text);
  std::fprintf(stderr, "  Compressed:   %s (%.1f%%)\n", stored_text,
               percent_of(sum_stored_, sum_in_));
  if (sum_in_ != 0 && sum_stored_ != 0) {
    std::fprintf(stderr, "  Ratio:        %.2f:1\n",
                 static_cast<double>(sum_in_) / static_cast<double>(sum_stored_));
  }
  std::fprintf(stderr, "  Blocks:       %llu\n", static_cast<unsigned long long>(total_blocks_));
  std::fprintf(stderr, "  Codec:        %s (level %d)\n", kolm_codec_name(o_->codec_id),
               o_->level);
  if (o_->encrypt) std::fputs("  Encryption:   AES-256 + HMAC-SHA256\n", stderr);
  std::time_t elapsed = std::time(nullptr) - start;
  if (elapsed < 1) elapsed = 1;
  std::fprintf(stderr, "  Speed:        %.1f MB/s (%llds)\n",
               static_cast<double>(sum_in_) / static_cast<double>(elapsed) / 1048576.0,
               static_cast<long long>(elapsed));
}

}  // namespace

kolm_error_t kolm_compress_files(const char* output_path, const char* const* arc_paths,
                                 const char* const* disk_paths, int num_files,
                                 kolm_options_t* opts) {
  if (output_path == nullptr || opts == nullptr || (num_files > 0 && (arc_paths == nullptr ||
                                                                      disk_paths == nullptr))) {
    return KOLM_ERR_INVALID;
  }
  writer w(output_path, arc_paths, disk_paths, num_files, opts);
  return w.run();
}
