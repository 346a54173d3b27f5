// Extraction: every entry with a safe path is written through a temporary
// file in its final directory, checked against the size and content hash of
// the index, and published only then, never replacing an existing file. A
// failed file leaves nothing under its name; the other files go on. A solid
// archive's stream is decoded and verified in full before any of its files
// is created.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "kolm/crypto.h"
#include "kolm/fileio.h"
#include "kolm/operations.h"
#include "kolm/options.h"
#include "kolm/parallel.h"
#include "kolm/pathsafe.h"
#include "kolm/terminal.h"
#include "kolm/platform.h"
#include "kolm/progress.h"
#include "kolm/reader.h"
#include "kolm/select.h"
#include "option_bits.h"
#include "solid_read.h"

namespace {

struct file_sink {
  FILE* stream;
  uint64_t expected;
  uint64_t written;
  uint64_t hash;
  bool refused;
  int write_errno;  // the system's reason for a failed write; 0 when the data was too long
};

// A refused or failed write fails the file; the remaining blocks are still
// decoded so that the archive is read the same way whatever happened.
kolm_error_t write_chunk(void* ctx, const uint8_t* data, size_t len) {
  file_sink* s = static_cast<file_sink*>(ctx);
  kolm_progress_bytes(len);
  if (s->refused) return KOLM_OK;
  const bool fits = s->written <= s->expected && s->expected - s->written >= len;
  errno = 0;
  if (!kolm_write_verified_chunk(s->stream, data, len, s->expected, &s->written, &s->hash)) {
    s->refused = true;
    s->write_errno = fits ? (errno != 0 ? errno : EIO) : 0;
  }
  return KOLM_OK;
}

// The target of a link entry, gathered in memory: at most the longest path.
struct link_sink {
  char target[KOLM_PATH_MAX + 1];
  size_t len;
  uint64_t hash;
  bool refused;
};

kolm_error_t gather_chunk(void* ctx, const uint8_t* data, size_t len) {
  link_sink* s = static_cast<link_sink*>(ctx);
  if (s->refused || len == 0) return KOLM_OK;
  if (len > KOLM_PATH_MAX - s->len) {
    s->refused = true;
    return KOLM_OK;
  }
  std::memcpy(s->target + s->len, data, len);
  s->len += len;
  s->hash = kolm_xxh64(data, len, s->hash);
  return KOLM_OK;
}

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kDefaultPerms = 0644;

constexpr size_t kArchiveBuffer = 1 << 20;

// The archive stream's buffer, freed when the extraction returns: every path
// has closed the stream by then.
struct archive_buffer {
  char* data = static_cast<char*>(std::malloc(kArchiveBuffer));
  ~archive_buffer() { std::free(data); }
  archive_buffer() = default;
  archive_buffer(const archive_buffer&) = delete;
  archive_buffer& operator=(const archive_buffer&) = delete;
};

struct run_totals {
  int extracted = 0;
  int errors = 0;
  uint64_t bytes = 0;
  int setid_dropped = 0;  // files whose setuid or setgid bit was not restored
  const bool* selected = nullptr;  // the entries the members named; null: all

  bool skips(int e) const { return selected != nullptr && !selected[e]; }
};

// The permission bits to give a restored file or directory: as recorded, but
// without setuid and setgid, which would hand the extracting user's rights
// to whoever runs the file (owners are not restored); 0644 when no mode was
// recorded.
uint32_t restored_perms(const kolm_index_entry_t* entry, run_totals* t) {
  if ((entry->attributes & kTypeMask) == 0) return kDefaultPerms;
  uint32_t perms = entry->attributes & 07777;
  if (perms & 06000) {
    perms &= ~06000u;
    ++t->setid_dropped;
  }
  return perms;
}

// What the entry becomes on this system: where links are not kept, a link
// is restored as a small file holding its target.
kolm_entry_kind_t extracted_kind(const kolm_index_entry_t* entry) {
  const kolm_entry_kind_t kind = kolm_entry_kind(entry);
  if (kind == KOLM_ENTRY_LINK && !kolm_archives_keep_posix_attributes()) return KOLM_ENTRY_FILE;
  return kind;
}

// "  Error: <path>: <reason>" for a file that could not be extracted.
void report_failure(const char* path, const char* reason) {
  kolm_progress_clear_line();
  std::fputs("  Error: ", stderr);
  kolm_print_terminal_safe_text(stderr, path);
  std::fprintf(stderr, ": %s\n", reason);
}

// A file whose content went to standard output counts as extracted only when
// its size and hash match the index; otherwise it is named and counted.
void count_stdout_file(bool ok, const kolm_index_entry_t* entry, run_totals* t) {
  if (!ok) {
    kolm_progress_clear_line();
    std::fprintf(stderr, "  Size or checksum mismatch: %s\n", entry->path);
    ++t->errors;
    return;
  }
  ++t->extracted;
  t->bytes += entry->uncompressed_size;
}

void extract_to_stdout(kolm_entry_ahead_t* ahead, const kolm_archive_header_t* hdr, int e,
                       const kolm_index_entry_t* entry, run_totals* t) {
  // Each block's plaintext goes out once its checksum verified; the whole
  // file's size and hash are checked at its end.
  file_sink sink{stdout, entry->uncompressed_size, 0, 0, false, 0};
  const kolm_error_t err = kolm_entry_ahead_read(ahead, e, write_chunk, &sink);
  const bool hash_ok =
      !kolm_archive_checks_content_hash(hdr->global_flags) || sink.hash == entry->content_hash;
  count_stdout_file(err == KOLM_OK && !sink.refused && sink.written == entry->uncompressed_size &&
                        hash_ok && std::fflush(stdout) == 0,
                    entry, t);
}

// Verified files waiting to be published together: one sync for the batch
// instead of one per file, with the same guarantee (see
// kolm_publish_pending_chained: the sync that makes a batch's files durable
// also makes the previous batch's names durable). Batches fill two slots in
// turn: while one slot is synced and published on a second thread, the next
// files are extracted into the other, so the wait for the disk overlaps the
// work. Publications still run one after another, in order, and a file is
// counted only once its name is durable. Each waiting file holds two
// descriptors, so both slots together take at most half of what the process
// may open, less a reserve for the held directories, the archive and the
// standard streams, and at most kPublishBatchMax files.
constexpr int kPublishBatchMax = 4096;
constexpr int kPublishBatchMin = 16;
constexpr int kHandlesReserved = 128;

struct publish_slot {
  kolm_output_file_t* items = nullptr;
  uint64_t* sizes = nullptr;
  int* results = nullptr;
  // Archive path of each file, named when its publication fails; in a
  // solid archive also named when verbose, and a failed write is reported
  // there with the line that archive's extraction always printed.
  const char** solid_paths = nullptr;
  int count = 0;

  bool allocate(size_t n) {
    items = static_cast<kolm_output_file_t*>(std::malloc(n * sizeof *items));
    sizes = static_cast<uint64_t*>(std::malloc(n * sizeof *sizes));
    results = static_cast<int*>(std::malloc(n * sizeof *results));
    solid_paths = static_cast<const char**>(std::malloc(n * sizeof *solid_paths));
    return items != nullptr && sizes != nullptr && results != nullptr && solid_paths != nullptr;
  }
  void release() {
    std::free(items);
    std::free(sizes);
    std::free(results);
    std::free(solid_paths);
    *this = publish_slot{};
  }
};

struct publish_batch {
  publish_slot slots[2];
  int filling = 0;       // the slot new files go to
  bool verbose = false;  // name each published file of a solid archive
  bool solid = false;
  int capacity = 0;      // files per slot
  kolm_pending_names_t names;
  // Files the last publication renamed: counted once a sync made their
  // names durable, as errors when that sync failed.
  int renamed = 0;
  uint64_t renamed_bytes = 0;
  // The slot being published, the thread doing it (null when it was done
  // on this thread) and the result of its sync.
  publish_slot* in_flight = nullptr;
  kolm_thread_t* thread = nullptr;
  int synced = 0;

  publish_batch() { kolm_pending_names_init(&names); }
  ~publish_batch() {
    kolm_thread_join(thread);
    slots[0].release();
    slots[1].release();
  }
  publish_batch(const publish_batch&) = delete;
  publish_batch& operator=(const publish_batch&) = delete;

  // False when not even the smallest slots fit in memory.
  bool init() {
    const int limit = kolm_open_handle_limit();
    int want = limit > kHandlesReserved ? (limit - kHandlesReserved) / 4 : 0;
    if (want > kPublishBatchMax / 2) want = kPublishBatchMax / 2;
    if (want < kPublishBatchMin) want = kPublishBatchMin;
    for (; want >= kPublishBatchMin; want /= 2) {
      const size_t n = static_cast<size_t>(want);
      if (slots[0].allocate(n) && slots[1].allocate(n)) {
        capacity = want;
        return true;
      }
      slots[0].release();
      slots[1].release();
    }
    return false;
  }

  bool waiting() const { return slots[filling].count > 0 || in_flight != nullptr; }

  void settle(run_totals* t, bool durable) {
    if (durable) {
      t->extracted += renamed;
      t->bytes += renamed_bytes;
    } else {
      t->errors += renamed;
    }
    renamed = 0;
    renamed_bytes = 0;
  }

  static void publish(void* self) {
    publish_batch* b = static_cast<publish_batch*>(self);
    publish_slot* s = b->in_flight;
    b->synced = kolm_publish_pending_chained(s->items, s->count, 0, s->results, &b->names);
  }

  // Waits for the slot in flight and counts its files; a file whose name
  // exists already counts as an error (named for a solid archive).
  void collect(run_totals* t) {
    if (in_flight == nullptr) return;
    kolm_thread_join(thread);
    thread = nullptr;
    publish_slot& s = *in_flight;
    in_flight = nullptr;
    settle(t, synced == 0);
    for (int i = 0; i < s.count; ++i) {
      if (s.results[i] == 0) {
        ++renamed;
        renamed_bytes += s.sizes[i];
        if (s.solid_paths[i] != nullptr && solid && verbose) {
          char size_text[16];
          kolm_format_size(s.sizes[i], size_text, sizeof size_text);
          std::fprintf(stderr, "  %s (%s)\n", s.solid_paths[i], size_text);
        }
      } else {
        ++t->errors;
        if (s.solid_paths[i] == nullptr) continue;
        report_failure(s.solid_paths[i], std::strerror(s.results[i]));
        if (solid && s.results[i] != EEXIST) {
          std::fprintf(stderr, "Error: write failed (disk full?) for %s\n", s.solid_paths[i]);
        }
      }
    }
    s.count = 0;
  }

  // Hands the filling slot to a second thread for publication (after the
  // one before it is done) and goes on with the other; without a thread
  // the slot is published here.
  void flush(run_totals* t) {
    if (slots[filling].count == 0) return;
    collect(t);
    in_flight = &slots[filling];
    filling ^= 1;
    thread = kolm_thread_start(publish, this);
    if (thread == nullptr) publish(this);
  }

  // Publishes and counts everything waiting.
  void drain(run_totals* t) {
    flush(t);
    collect(t);
  }

  // The last files, and the sync that makes the last names durable.
  void finish(run_totals* t) {
    drain(t);
    settle(t, kolm_pending_names_sync(&names) == 0);
  }

  void add(const kolm_output_file_t& out, uint64_t size, run_totals* t, const char* solid_path) {
    publish_slot& s = slots[filling];
    s.items[s.count] = out;
    s.sizes[s.count] = size;
    s.solid_paths[s.count] = solid_path;
    if (++s.count == capacity) flush(t);
  }
};

// Opens the entry's output through the held directories. Files waiting in
// the batch hold two descriptors each; when descriptors run out they are
// published first and the open is tried once more.
int open_output(kolm_dir_cache_t* dirs, const char* dir, const char* path, char* display,
                size_t display_size, kolm_output_file_t* out, publish_batch* batch,
                run_totals* t) {
  if (kolm_safe_fopen_output_in(dirs, dir, path, display, display_size, out)) return 1;
  if ((errno != EMFILE && errno != ENFILE) || !batch->waiting()) return 0;
  batch->drain(t);
  return kolm_safe_fopen_output_in(dirs, dir, path, display, display_size, out);
}

// An entry whose path could leave the destination is never written; it
// counts one error.
bool entry_path_safe(const kolm_index_entry_t* entry, kolm_entry_kind_t kind, run_totals* t) {
  if (kind != KOLM_ENTRY_UNSAFE) return true;
  kolm_progress_clear_line();
  std::fprintf(stderr, "  Error: rejected unsafe path: %s\n", entry->path);
  ++t->errors;
  return false;
}

// Opens the output of an entry whose path is safe, unbuffered: every write
// hands over a whole decoded chunk. Prints the reason and counts one error
// when it cannot be created.
bool open_entry_output(kolm_dir_cache_t* dirs, const char* dir, const kolm_index_entry_t* entry,
                       kolm_output_file_t* out, publish_batch* batch, run_totals* t) {
  char display[KOLM_DISPLAY_PATH_MAX];
  display[0] = '\0';
  if (!open_output(dirs, dir, entry->path, display, sizeof display, out, batch, t)) {
    const char* shown = display[0] != '\0' ? display : entry->path;
    report_failure(shown, std::strerror(errno));
    std::fprintf(stderr, "  Error: cannot create %s\n", shown);
    ++t->errors;
    return false;
  }
  std::setvbuf(out->stream, nullptr, _IONBF, 0);
  return true;
}

// Gives a verified file its recorded permission bits and modification time
// while it is still unnamed, so it appears complete, then hands it to the
// batch for publication.
void publish_file(kolm_output_file_t* out, const kolm_index_entry_t* entry, publish_batch* batch,
                  run_totals* t) {
  if (std::fflush(out->stream) != 0 ||
      !kolm_set_mode_and_mtime(out->temp_handle, restored_perms(entry, t),
                               entry->modification_time)) {
    report_failure(entry->path, std::strerror(errno));
    kolm_finish_output(out, 0, 0);
    ++t->errors;
    return;
  }
  if (kolm_output_close_pending(out) != 0) {
    report_failure(entry->path, std::strerror(errno));
    ++t->errors;
    return;
  }
  batch->add(*out, entry->uncompressed_size, t, entry->path);
}

// Directories to finish once every file is in place: their modes and times
// are set last and deepest first, since each file written into a directory
// moves its time and a directory without write or search rights could not
// receive its files.
struct dir_list {
  int* entries = nullptr;
  int count = 0;
  int capacity = 0;
  ~dir_list() { std::free(entries); }
  bool push(int e) {
    if (count == capacity) {
      const int cap = capacity == 0 ? 64 : capacity * 2;
      int* grown = static_cast<int*>(std::realloc(entries, static_cast<size_t>(cap) * sizeof(int)));
      if (grown == nullptr) return false;
      entries = grown;
      capacity = cap;
    }
    entries[count++] = e;
    return true;
  }
};

// The entry's path without its final "/" (a directory) or its leaf (a link)
// in `out`, with "/" for every separator.
void entry_dirs(const char* path, bool drop_leaf, char* out, const char** leaf) {
  const size_t n = std::strlen(path);
  for (size_t i = 0; i <= n; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  if (!drop_leaf) {
    out[n - 1] = '\0';
    return;
  }
  char* last = std::strrchr(out, '/');
  if (last == nullptr) {
    *leaf = path;
    out[0] = '\0';
  } else {
    *leaf = path + (last - out) + 1;
    *last = '\0';
  }
}

// Creates a directory entry as it is met (its mode and time come at the
// end), merging with a directory that exists already.
void make_directory(kolm_dir_cache_t* dirs, const char* dir, int e,
                    const kolm_index_entry_t* entry, dir_list* pending, run_totals* t) {
  char rel[KOLM_PATH_MAX + 1];
  entry_dirs(entry->path, false, rel, nullptr);
  if (kolm_dir_cache_open(dirs, dir, rel, 1, 1, nullptr) == KOLM_INVALID_HANDLE) {
    report_failure(entry->path, std::strerror(errno));
    ++t->errors;
    return;
  }
  if (!pending->push(e)) {
    report_failure(entry->path, std::strerror(ENOMEM));
    ++t->errors;
  }
}

// Creates a link entry whose target was read and verified. The link is
// never replaced, followed or written through: a later entry below it fails
// because the walk to its directory refuses links.
void make_link(kolm_dir_cache_t* dirs, const char* dir, const kolm_index_entry_t* entry,
               const char* target, size_t len, run_totals* t) {
  if (len == 0 || std::memchr(target, '\0', len) != nullptr) {
    report_failure(entry->path, "not a valid link target");
    ++t->errors;
    return;
  }
  char rel[KOLM_PATH_MAX + 1];
  const char* leaf = nullptr;
  entry_dirs(entry->path, true, rel, &leaf);
  char name[KOLM_PATH_MAX + 1];
  std::memcpy(name, leaf, std::strlen(leaf) + 1);
  char text[KOLM_PATH_MAX + 1];
  std::memcpy(text, target, len);
  text[len] = '\0';
  const kolm_handle_t parent = kolm_dir_cache_open(dirs, dir, rel[0] != '\0' ? rel : nullptr, 1, 1,
                                                   nullptr);
  if (parent == KOLM_INVALID_HANDLE ||
      !kolm_create_symlink(parent, name, text, entry->modification_time)) {
    report_failure(entry->path, std::strerror(errno));
    ++t->errors;
    return;
  }
  ++t->extracted;
  t->bytes += len;
}

// Sets the recorded mode and time of every directory entry, deepest first.
void finish_directories(kolm_dir_cache_t* dirs, const char* dir, const kolm_index_entry_t* entries,
                        dir_list* pending, run_totals* t) {
  auto depth = [](const char* p) {
    int d = 0;
    for (; *p != '\0'; ++p) d += *p == '/' || *p == '\\';
    return d;
  };
  // Stable by depth, deepest first: insertion order inside a depth.
  int* e = pending->entries;
  for (int i = 1; i < pending->count; ++i) {
    const int v = e[i];
    const int dv = depth(entries[v].path);
    int j = i;
    for (; j > 0 && depth(entries[e[j - 1]].path) < dv; --j) e[j] = e[j - 1];
    e[j] = v;
  }
  kolm_dir_cache_forget(dirs);
  for (int i = 0; i < pending->count; ++i) {
    const kolm_index_entry_t* entry = &entries[e[i]];
    char rel[KOLM_PATH_MAX + 1];
    entry_dirs(entry->path, false, rel, nullptr);
    const kolm_handle_t h = kolm_dir_cache_open(dirs, dir, rel, 0, 1, nullptr);
    if (h == KOLM_INVALID_HANDLE ||
        !kolm_set_mode_and_mtime(h, restored_perms(entry, t), entry->modification_time)) {
      report_failure(entry->path, std::strerror(errno));
      ++t->errors;
    }
  }
  kolm_dir_cache_forget(dirs);
}

void extract_entry(kolm_entry_ahead_t* ahead, const kolm_archive_header_t* hdr,
                   const kolm_options_t* opts, const char* dir, int e,
                   const kolm_index_entry_t* entry, kolm_dir_cache_t* dirs, publish_batch* batch,
                   dir_list* pending, run_totals* t) {
  const kolm_entry_kind_t kind = extracted_kind(entry);
  if (!entry_path_safe(entry, kind, t)) return;
  // Standard output receives the contents of files; directories and links
  // have none to give and are passed over.
  if (opts->to_stdout) {
    if (kind == KOLM_ENTRY_FILE) extract_to_stdout(ahead, hdr, e, entry, t);
    return;
  }
  if (kind == KOLM_ENTRY_DIRECTORY) return make_directory(dirs, dir, e, entry, pending, t);
  if (kind == KOLM_ENTRY_LINK) {
    link_sink link{};
    const kolm_error_t err = kolm_entry_ahead_read(ahead, e, gather_chunk, &link);
    if (err != KOLM_OK) {
      report_failure(entry->path, kolm_strerror(err));
      ++t->errors;
    } else if (link.refused || link.len != entry->uncompressed_size ||
               link.hash != entry->content_hash) {
      kolm_progress_clear_line();
      std::fprintf(stderr, "  Size or checksum mismatch: %s\n", entry->path);
      ++t->errors;
    } else {
      make_link(dirs, dir, entry, link.target, link.len, t);
    }
    return;
  }
  kolm_output_file_t out;
  if (!open_entry_output(dirs, dir, entry, &out, batch, t)) return;
  if (kolm_internal_verbose(opts)) {
    char size_text[16];
    kolm_format_size(entry->uncompressed_size, size_text, sizeof size_text);
    std::fprintf(stderr, "  %s (%s)\n", entry->path, size_text);
  }
  file_sink sink{out.stream, entry->uncompressed_size, 0, 0, false, 0};
  const kolm_error_t err = kolm_entry_ahead_read(ahead, e, write_chunk, &sink);
  if (err != KOLM_OK || sink.refused) {
    kolm_finish_output(&out, 0, 0);
    report_failure(entry->path, err != KOLM_OK          ? kolm_strerror(err)
                                : sink.write_errno != 0 ? std::strerror(sink.write_errno)
                                                        : "more data than its recorded size");
    ++t->errors;
    return;
  }
  const bool hash_ok =
      !kolm_archive_checks_content_hash(hdr->global_flags) || sink.hash == entry->content_hash;
  if (sink.written != entry->uncompressed_size || !hash_ok) {
    kolm_progress_clear_line();
    std::fprintf(stderr, "  Size or checksum mismatch: %s\n", entry->path);
    kolm_finish_output(&out, 0, 0);
    ++t->errors;
    return;
  }
  publish_file(&out, entry, batch, t);
}

// Whether extraction reads the data of entry e: a selected file, or a link
// unless the contents go to standard output; unsafe paths are refused first.
struct extract_filter {
  const kolm_index_entry_t* entries;
  const kolm_options_t* opts;
  const run_totals* t;
};

bool extract_reads(void* ctx, int e) {
  const extract_filter* x = static_cast<const extract_filter*>(ctx);
  if (x->t->skips(e)) return false;
  const kolm_entry_kind_t kind = extracted_kind(&x->entries[e]);
  return kind == KOLM_ENTRY_FILE || (kind == KOLM_ENTRY_LINK && !x->opts->to_stdout);
}

// The file-by-file pass over a non-solid archive.
kolm_error_t extract_entry_pass(FILE* f, const kolm_archive_header_t* hdr,
                                const kolm_index_entry_t* entries, int count,
                                const kolm_options_t* opts, const char* dir,
                                kolm_dir_cache_t* dirs, publish_batch* batch, dir_list* pending,
                                run_totals* t) {
  kolm_legacy_disk_aad_map_t map{};
  const kolm_error_t err = kolm_begin_entry_pass(f, hdr, entries, count, &map);
  if (err != KOLM_OK) return err;
  // Entries in index order. With more than one thread (0 is the processor
  // count) the records of the next files are read while a file is written
  // and their blocks decode on the worker pool, the slots sized to the
  // largest block submitted; still one output file is open at a time.
  // Without a running worker every block is decoded on this thread.
  extract_filter filter{entries, opts, t};
  kolm_entry_ahead_t* ahead = new (std::nothrow) kolm_entry_ahead_t;
  if (ahead == nullptr) {
    kolm_legacy_disk_aad_map_free(&map);
    return KOLM_ERR_NOMEM;
  }
  kolm_entry_ahead_begin(ahead, f, hdr, opts, entries, count, &map, extract_reads, &filter);
  for (int e = 0; e < count; ++e) {
    if (t->skips(e)) continue;
    extract_entry(ahead, hdr, opts, dir, e, &entries[e], dirs, batch, pending, t);
    kolm_progress_file();
  }
  kolm_entry_ahead_end(ahead);
  delete ahead;
  kolm_legacy_disk_aad_map_free(&map);
  return KOLM_OK;
}

// The solid path in two passes over the one open archive: the first decodes
// the whole stream and checks every selected entry's range and content hash
// without creating anything, and stops the run if the stream is damaged;
// the archive must then still be the file it verified. The second decodes
// the stream again and writes each entry as its bytes come, every file
// checked once more before it is published.
kolm_error_t extract_solid_pass(const char* arc, FILE* f, const kolm_archive_header_t* hdr,
                                const kolm_footer_t* ft, const kolm_index_entry_t* entries,
                                int count, const kolm_options_t* opts, const char* dir,
                                kolm_dir_cache_t* dirs, publish_batch* batch, dir_list* pending,
                                run_totals* t) {
  kolm_solid_stream_t* s = nullptr;
  kolm_error_t err =
      kolm_solid_open(f, hdr, ft, entries, count, opts, KOLM_SOLID_FOR_EXTRACT, arc, &s);
  if (err != KOLM_OK) return err;
  uint8_t* states = static_cast<uint8_t*>(std::malloc(count > 0 ? static_cast<size_t>(count) : 1));
  err = states != nullptr ? kolm_solid_verify(s, t->selected, states) : KOLM_ERR_NOMEM;
  if (err == KOLM_OK) err = kolm_solid_unchanged(s, arc);
  if (err != KOLM_OK) {
    kolm_solid_close(s);
    std::free(states);
    return err;
  }
  batch->verbose = kolm_internal_verbose(opts);
  batch->solid = true;
  for (int e = 0; e < count; ++e) {
    const kolm_index_entry_t* entry = &entries[e];
    if (t->skips(e)) continue;
    kolm_progress_file();
    const kolm_entry_kind_t kind = extracted_kind(entry);
    // Files count their bytes as they are written.
    const bool writes = kind == KOLM_ENTRY_FILE && states[e] == KOLM_SOLID_ENTRY_OK;
    if (!writes) kolm_progress_bytes(entry->uncompressed_size);
    if (!entry_path_safe(entry, kind, t)) continue;
    if (states[e] != KOLM_SOLID_ENTRY_OK) {
      kolm_progress_clear_line();
      std::fprintf(stderr, states[e] == KOLM_SOLID_ENTRY_BAD_RANGE ? "  Invalid offset: %s\n"
                                                                    : "  Checksum fail: %s\n",
                   entry->path);
      ++t->errors;
      continue;
    }
    if (opts->to_stdout) {
      if (kind == KOLM_ENTRY_FILE) {
        file_sink sink{stdout, entry->uncompressed_size, 0, 0, false, 0};
        err = kolm_solid_read_entry(s, e, write_chunk, &sink);
        count_stdout_file(err == KOLM_OK && !sink.refused &&
                              sink.written == entry->uncompressed_size && std::fflush(stdout) == 0,
                          entry, t);
      }
      continue;
    }
    if (kind == KOLM_ENTRY_DIRECTORY) {
      make_directory(dirs, dir, e, entry, pending, t);
      continue;
    }
    if (kind == KOLM_ENTRY_LINK) {
      link_sink link{};
      const bool too_long = entry->uncompressed_size > KOLM_PATH_MAX;
      err = too_long ? KOLM_OK : kolm_solid_read_entry(s, e, gather_chunk, &link);
      if (err != KOLM_OK) {
        report_failure(entry->path, kolm_strerror(err));
        ++t->errors;
      } else if (too_long || link.refused) {
        report_failure(entry->path, "not a valid link target");
        ++t->errors;
      } else {
        make_link(dirs, dir, entry, link.target, link.len, t);
      }
      continue;
    }
    kolm_output_file_t out;
    if (!open_entry_output(dirs, dir, entry, &out, batch, t)) {
      kolm_progress_bytes(entry->uncompressed_size);
      continue;
    }
    file_sink sink{out.stream, entry->uncompressed_size, 0, 0, false, 0};
    err = kolm_solid_read_entry(s, e, write_chunk, &sink);
    if (err != KOLM_OK || sink.refused || sink.written != entry->uncompressed_size) {
      if (err == KOLM_ERR_BAD_CHECKSUM) {
        kolm_progress_clear_line();
        std::fprintf(stderr, "  Checksum fail: %s\n", entry->path);
      } else if (err != KOLM_OK) {
        report_failure(entry->path, kolm_strerror(err));
      } else {
        report_failure(entry->path, std::strerror(sink.write_errno != 0 ? sink.write_errno : EIO));
        std::fprintf(stderr, "Error: write failed (disk full?) for %s\n", entry->path);
      }
      kolm_finish_output(&out, 0, 0);
      ++t->errors;
      continue;
    }
    publish_file(&out, entry, batch, t);
  }
  kolm_solid_close(s);
  std::free(states);
  return KOLM_OK;
}

}  // namespace

kolm_error_t kolm_extract_archive(const char* arc, const char* dir, kolm_options_t* opts) {
  if (arc == nullptr || opts == nullptr) return KOLM_ERR_INVALID;
  // The files' bytes go to standard output unchanged, line ends included.
  if (opts->to_stdout && !kolm_stream_set_binary(stdout)) {
    std::fprintf(stderr, "Error: cannot write binary data to standard output: %s\n",
                 std::strerror(errno));
    return KOLM_ERR_IO;
  }
  FILE* f = kolm_open_archive_file(arc);
  if (f == nullptr) {
    std::fprintf(stderr, "Error: Cannot open '%s'\n", arc);
    return KOLM_ERR_IO;
  }
  // The records of small files lie next to each other: a large buffer reads
  // many of them at once, and the seek to each file's first record stays
  // inside it. Without the memory the default buffer serves.
  archive_buffer abuf;
  if (abuf.data != nullptr) std::setvbuf(f, abuf.data, _IOFBF, kArchiveBuffer);
  kolm_archive_header_t hdr;
  kolm_footer_t ft;
  kolm_index_entry_t* entries = nullptr;
  int count = 0;
  kolm_error_t err = open_archive(f, opts, &hdr, &ft, &entries, &count);
  if (err != KOLM_OK) {
    std::fclose(f);
    std::fprintf(stderr, "Error: %s\n", kolm_strerror(err));
    return err;
  }
  const double start = kolm_monotonic_seconds();
  kolm_progress_scope progress;
  run_totals t;
  bool* selected = nullptr;
  int unmatched = 0;
  if (kolm_select_entries(opts, entries, count, &selected, &unmatched) != KOLM_OK) {
    std::free(entries);
    std::fclose(f);
    return KOLM_ERR_NOMEM;
  }
  t.selected = selected;
  t.errors = unmatched;
  uint64_t total_bytes = 0;
  const int total_files = kolm_selected_totals(entries, count, selected, &total_bytes);
  kolm_progress_begin(opts, "Extracting", static_cast<uint64_t>(total_files), total_bytes);
  publish_batch* batch = new (std::nothrow) publish_batch;
  if (batch == nullptr || !batch->init()) {
    delete batch;
    std::free(selected);
    std::free(entries);
    std::fclose(f);
    std::fputs("Error: Out of memory\n", stderr);
    return KOLM_ERR_NOMEM;
  }
  // Without the memory for held directories every file is walked to from
  // the root, with the same result.
  kolm_dir_cache_t* dirs = kolm_dir_cache_create();
  dir_list pending;
  err = (hdr.global_flags & KOLM_FLAG_SOLID)
            ? extract_solid_pass(arc, f, &hdr, &ft, entries, count, opts, dir, dirs, batch,
                                 &pending, &t)
            : extract_entry_pass(f, &hdr, entries, count, opts, dir, dirs, batch, &pending, &t);
  if (err == KOLM_OK) {
    batch->finish(&t);
    finish_directories(dirs, dir, entries, &pending, &t);
  }
  delete batch;
  kolm_dir_cache_destroy(dirs);
  kolm_progress_end();
  std::free(selected);
  if (err != KOLM_OK) {
    std::free(entries);
    std::fclose(f);
    if (err == KOLM_ERR_NOMEM) std::fputs("Error: Out of memory\n", stderr);
    return err;
  }

  if (t.setid_dropped > 0 && !opts->quiet) {
    std::fprintf(stderr,
                 "  Note: setuid/setgid bits not restored on %d file(s) (owners are not "
                 "restored)\n",
                 t.setid_dropped);
  }
  const double elapsed = kolm_elapsed_since(start);
  char total_text[16];
  kolm_format_size(t.bytes, total_text, sizeof total_text);
  // A quiet run (the benchmark's round trip) shows no summary and no
  // comment; the result still reports every file that failed.
  if (!opts->quiet) {
    std::fprintf(stderr, "\n  Extracted %d file(s), %s (%.1f MB/s)", t.extracted, total_text,
                 static_cast<double>(t.bytes) / elapsed / 1048576.0);
    if (t.errors > 0)
      std::fprintf(stderr, ", %d error(s)\n", t.errors);
    else
      std::fputc('\n', stderr);
  }
  if (!opts->quiet && opts->has_comment && opts->comment[0] != '\0') {
    std::fputs("\n  Comment: ", stderr);
    kolm_print_terminal_safe_text(stderr, opts->comment);
    std::fputc('\n', stderr);
  }
  std::fclose(f);
  std::free(entries);
  return t.errors > 0 ? KOLM_ERR_CORRUPT : KOLM_OK;
}
