// The read-only commands: list (the verified index as a table), test (every
// file decoded and checked, nothing written) and info (what the raw header
// and footer say, without verifying or decrypting anything).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "kolm/operations.h"
#include "kolm/pathsafe.h"
#include "kolm/parallel.h"
#include "kolm/platform.h"
#include "kolm/progress.h"
#include "kolm/reader.h"
#include "kolm/select.h"
#include "kolm/stream.h"
#include "kolm/terminal.h"
#include "option_bits.h"
#include "solid_read.h"

namespace {

// The share of `whole` that `part` takes, in percent: 512 of 2048 gives 25.0. A zero `whole` would
// divide by zero, so an empty file counts as 100.
double ratio_of(uint64_t part, uint64_t whole) {
  return whole == 0 ? 100.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// One row of the table, also used for its TOTAL line. The path is padded to 50 columns but never
// cut, so a longer one pushes its own numbers to the right.
void print_list_row(const char* path, uint64_t original, uint64_t compressed) {
  char a[16], b[16];
  kolm_format_size(original, a, sizeof a);
  kolm_format_size(compressed, b, sizeof b);
  std::printf(" %-50s %12s %12s  %5.1f%%\n", path, a, b, ratio_of(compressed, original));
}

// What hash_chunk gathers about one entry while it decodes: the size the index promises, the bytes
// seen so far and the running hash. `size` never passes `expected`.
struct test_sink {
  uint64_t expected;
  uint64_t size;
  uint64_t hash;
};

// The callback that receives an entry's decoded bytes. The hash of one chunk is passed into the
// hash of the next, so chunks must arrive in file order. An error returned here is how an entry
// that decodes to too much data is refused.
kolm_error_t hash_chunk(void* ctx, const uint8_t* data, size_t len) {
  test_sink* s = static_cast<test_sink*>(ctx);
  kolm_progress_bytes(len);
  // Compares against the room left rather than adding first, so nothing can wrap: with 100
  // expected and 90 seen, a chunk of 20 exceeds the 10 left. The subtraction itself holds because
  // `size` stays at or below `expected`.
  if (s->expected - s->size < len) return KOLM_ERR_OVERFLOW;
  // An empty chunk must leave the hash alone, since hashing zero bytes would still change it. A
  // file without content therefore ends with the starting hash, 0.
  if (len != 0) s->hash = kolm_xxh64(data, len, s->hash);
  s->size += len;
  return KOLM_OK;
}

// Decodes one entry through the read-ahead and compares the totals with the index. A decoding
// error is returned as it is; KOLM_ERR_BAD_CHECKSUM means the data decoded but did not match.
kolm_error_t test_entry(kolm_entry_ahead_t* ahead, const kolm_archive_header_t* hdr, int e,
                        const kolm_index_entry_t* entry) {
  test_sink sink{entry->uncompressed_size, 0, 0};
  const kolm_error_t err = kolm_entry_ahead_read(ahead, e, hash_chunk, &sink);
  if (err != KOLM_OK) return err;
  // Whether the stored hash counts depends on the archive's flags; where it does not, only the
  // size decides.
  const bool hash_ok =
      !kolm_archive_checks_content_hash(hdr->global_flags) || sink.hash == entry->content_hash;
  // Only a short entry can fail the size test here, as hash_chunk has already stopped a long one.
  return sink.size == entry->uncompressed_size && hash_ok ? KOLM_OK : KOLM_ERR_BAD_CHECKSUM;
}

void print_test_summary(int passed, int failed, int files) {
  std::printf("\n  Test: %d passed, %d failed (%d files)\n", passed, failed, files);
}

// Why extract would refuse an entry whose data verifies, or null: test
// reports what extract cannot restore, so a passing test means a complete
// extraction.
const char* extract_refusal(const kolm_index_entry_t* entry) {
  // Uses the same classification as extraction, which weighs the path together with the type bits.
  const kolm_entry_kind_t kind = kolm_entry_kind(entry);
  if (kind == KOLM_ENTRY_UNSAFE) return "unsafe path, extract refuses it";
  // The data of a link entry is its target, so the size in the index is the target's length: it
  // must be 1 to KOLM_PATH_MAX bytes.
  if (kind == KOLM_ENTRY_LINK &&
      (entry->uncompressed_size == 0 || entry->uncompressed_size > KOLM_PATH_MAX)) {
    return "not a valid link target, extract refuses it";
  }
  return nullptr;
}

// The tally that test_entries and test_solid both fill, one count() call per selected entry. It
// borrows `selected`; kolm_test_archive_stream owns that array and frees it after the pass.
struct test_counts {
  int passed = 0;
  int failed = 0;
  const bool* selected = nullptr;  // the entries the members named; null: all

  bool skips(int e) const { return selected != nullptr && !selected[e]; }

  // Failures are always printed, after clearing the progress line they would otherwise run into;
  // successes only when verbose. `reason` is read only on failure, so callers may pass null with
  // `ok`.
  void count(bool ok, const char* path, const kolm_options_t* opts, const char* reason) {
    if (!ok) {
      kolm_progress_clear_line();
      std::fprintf(stderr, "  FAIL: %s (%s)\n", path, reason);
      ++failed;
    } else {
      if (kolm_internal_verbose(opts)) std::fprintf(stderr, "  OK: %s\n", path);
      ++passed;
    }
  }
};

// Tells the read-ahead which entries will be asked for. It must agree with the skip in
// test_entries' loop, or records would be read for entries nobody takes, or missing for those that
// are tested.
bool test_reads(void* ctx, int e) { return !static_cast<const test_counts*>(ctx)->skips(e); }

// Every entry of a non-solid archive, file by file; one failure never stops
// the others.
kolm_error_t test_entries(FILE* f, const kolm_archive_header_t* hdr,
                          const kolm_index_entry_t* entries, int count,
                          const kolm_options_t* opts, test_counts* c) {
  kolm_legacy_disk_aad_map_t map{};
  const kolm_error_t err = kolm_begin_entry_pass(f, hdr, entries, count, &map);
  if (err != KOLM_OK) return err;
  // test has no thread option: the processor count decodes, the records of
  // the next entries read while one is checked.
  kolm_entry_ahead_t* ahead = new (std::nothrow) kolm_entry_ahead_t;
  // The nothrow form of new reports failure as null, so the map can be released before returning.
  if (ahead == nullptr) {
    kolm_legacy_disk_aad_map_free(&map);
    return KOLM_ERR_NOMEM;
  }
  // The read-ahead is handed the stream, the entries, the map and `c`, so all of them must outlive
  // it.
  kolm_entry_ahead_begin(ahead, f, hdr, opts, entries, count, &map, test_reads, c);
  for (int e = 0; e < count; ++e) {
    if (c->skips(e)) continue;
    // The entry's own result stays in `r`: a failure is counted and the loop moves on, and the
    // function still returns KOLM_OK. The caller learns of failed entries from the tally.
    const kolm_error_t r = test_entry(ahead, hdr, e, &entries[e]);
    kolm_progress_file();
    // A data error comes first; whether extract would refuse the entry is asked only once its data
    // has verified. Null means the entry passed.
    const char* refusal = r == KOLM_OK ? extract_refusal(&entries[e]) : kolm_strerror(r);
    c->count(refusal == nullptr, entries[e].path, opts, refusal);
  }
  // End the read-ahead before deleting it and before freeing the map it was given.
  kolm_entry_ahead_end(ahead);
  delete ahead;
  kolm_legacy_disk_aad_map_free(&map);
  return KOLM_OK;
}

// A solid archive: the whole stream must decode completely, each entry's
// range and content hash checked as its bytes go by.
kolm_error_t test_solid(FILE* f, const kolm_archive_header_t* hdr, const kolm_footer_t* ft,
                        const kolm_index_entry_t* entries, int count, const kolm_options_t* opts,
                        test_counts* c) {
  kolm_solid_stream_t* s = nullptr;
  kolm_error_t err =
      kolm_solid_open(f, hdr, ft, entries, count, opts, KOLM_SOLID_FOR_TEST, nullptr, &s);
  if (err != KOLM_OK) return err;
  // One state byte per entry. An empty archive still asks for one byte, because malloc(0) may
  // return null and would look like running out of memory.
  uint8_t* states = static_cast<uint8_t*>(std::malloc(count > 0 ? static_cast<size_t>(count) : 1));
  err = states != nullptr ? kolm_solid_verify(s, c->selected, states) : KOLM_ERR_NOMEM;
  kolm_solid_close(s);
  // If the stream as a whole failed, the states are not read and nothing is counted; the error
  // alone is returned.
  for (int e = 0; err == KOLM_OK && e < count; ++e) {
    if (c->skips(e)) continue;
    // Every state other than KOLM_SOLID_ENTRY_OK is reported as a checksum mismatch.
    const bool ok = states[e] == KOLM_SOLID_ENTRY_OK;
    const char* refusal = ok ? extract_refusal(&entries[e]) : "checksum mismatch";
    c->count(refusal == nullptr, entries[e].path, opts, refusal);
  }
  std::free(states);
  return err;
}

// ---- list formats: one long format, and JSON ----------------------------------

constexpr uint32_t kTypeBits = 0170000;
// The octal values of S_IFLNK and S_IFDIR, spelled out because not every platform's headers define
// them; kolm_entry_kind uses the same ones.
constexpr uint32_t kTypeLink = 0120000;
constexpr uint32_t kTypeDirectory = 0040000;

// The entry kind from `attributes` in st_mode's encoding; no type bits is a
// regular file of mode 0644 (no mode recorded).
const char* entry_kind(const kolm_index_entry_t& e) {
  // Looks at the type bits alone, so unlike kolm_entry_kind it still says "dir" or "link" for an
  // entry whose path is unsafe. Devices and other types are listed as "file".
  const uint32_t type = e.attributes & kTypeBits;
  if (type == kTypeLink) return "link";
  if (type == kTypeDirectory) return "dir";
  return "file";
}

// Keeps the low 12 bits, so setuid, setgid and sticky show as well: 0100755 gives 0755. Without
// type bits the rest of `attributes` is ignored.
unsigned entry_mode(const kolm_index_entry_t& e) {
  return (e.attributes & kTypeBits) == 0 ? 0644u : (e.attributes & 07777u);
}

// RFC 3339 in UTC with nanoseconds: "2026-01-02T03:04:05.123456700Z".
void rfc3339(uint64_t ns, char* out, size_t cap) {
  // 1500000000 ns splits into second 1 and a remainder of 500000000, printed as
  // "1970-01-01T00:00:01.500000000Z". The remainder is padded to nine digits, so the length does
  // not vary with it.
  const int64_t secs = static_cast<int64_t>(ns / 1000000000ULL);
  std::tm tmv;
  // Stays in place if the time cannot be converted, so `out` still has the expected shape.
  char base[32] = "1970-01-01T00:00:00";
  if (kolm_utc_time(secs, &tmv)) std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tmv);
  std::snprintf(out, cap, "%s.%09lluZ", base, static_cast<unsigned long long>(ns % 1000000000ULL));
}

// A JSON string: quotes, backslashes and control bytes escaped; every other
// byte as it is (index paths are well-formed UTF-8).
void json_string(const char* s) {
  std::fputc('"', stdout);
  // Read as unsigned: where char is signed, the bytes of a multi-byte UTF-8 character would be
  // negative, compare below 0x20 and be escaped.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      std::fputc('\\', stdout);
      std::fputc(*p, stdout);
    } else if (*p < 0x20 || *p == 0x7F) {
      std::printf("\\u%04x", *p);
    } else {
      std::fputc(*p, stdout);
    }
  }
  std::fputc('"', stdout);
}

// Writes one array with an object per selected entry, straight to stdout as it goes. A null
// `selected` means all entries.
void print_json_listing(const kolm_index_entry_t* entries, int count, const bool* selected) {
  std::fputc('[', stdout);
  bool first = true;
  for (int i = 0; i < count; ++i) {
    if (selected != nullptr && !selected[i]) continue;
    const kolm_index_entry_t& e = entries[i];
    char when[64];
    rfc3339(e.modification_time, when, sizeof when);
    // The comma is written before each object except the first, so none is left dangling after the
    // last, whichever entries are skipped.
    std::fputs(first ? "\n  {\"path\": " : ",\n  {\"path\": ", stdout);
    first = false;
    json_string(e.path);
    // Mode and hash are strings, since JSON numbers have neither octal nor hexadecimal form; the
    // hash is padded to 16 digits.
    std::printf(
        ", \"size\": %llu, \"stored_size\": %llu, \"mode\": \"%04o\", \"mtime\": \"%s\", "
        "\"mtime_ns\": %llu, \"kind\": \"%s\", \"blocks\": %u, \"content_hash\": \"%016llx\"}",
        static_cast<unsigned long long>(e.uncompressed_size),
        static_cast<unsigned long long>(e.compressed_size), entry_mode(e), when,
        static_cast<unsigned long long>(e.modification_time), entry_kind(e), e.block_count,
        static_cast<unsigned long long>(e.content_hash));
  }
  // With no entry printed, this closes the bracket at once and the output is "[]", still valid
  // JSON.
  std::fputs(first ? "]\n" : "\n]\n", stdout);
}

// Decimal digits of `v`, counting from 1 so that 0 takes one column: 1234 gives 4.
int digits(uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Kind, mode, size, stored size, modification time and path. The path comes
// last, so every column stays aligned however wide or long the names are;
// the size columns are as wide as their largest value.
void print_long_listing(const kolm_index_entry_t* entries, int count, const bool* selected) {
  // The columns start as wide as their headings and only grow. This first pass must skip the same
  // entries as the second, or the widths would not fit the rows printed.
  int wsize = 4, wstored = 6;  // "Size", "Stored"
  for (int i = 0; i < count; ++i) {
    if (selected != nullptr && !selected[i]) continue;
    if (digits(entries[i].uncompressed_size) > wsize) wsize = digits(entries[i].uncompressed_size);
    if (digits(entries[i].compressed_size) > wstored) wstored = digits(entries[i].compressed_size);
  }
  std::printf("%-4s  %-4s  %*s  %*s  %-19s  %s\n", "Kind", "Mode", wsize, "Size", wstored,
              "Stored", "Modified (UTC)", "Path");
  for (int i = 0; i < count; ++i) {
    if (selected != nullptr && !selected[i]) continue;
    const kolm_index_entry_t& e = entries[i];
    char when[64];
    rfc3339(e.modification_time, when, sizeof when);
    // Cuts the RFC 3339 text down to "2026-01-02 03:04:05": the T at index 10 becomes a space and
    // the fraction from index 19 is dropped. The positions hold because 64 bits of nanoseconds end
    // in the year 2554, so years have four digits.
    when[10] = ' ';
    when[19] = '\0';
    std::printf("%-4s  %04o  %*llu  %*llu  %-19s  ", entry_kind(e), entry_mode(e), wsize,
                static_cast<unsigned long long>(e.uncompressed_size), wstored,
                static_cast<unsigned long long>(e.compressed_size), when);
    kolm_print_terminal_safe_text(stdout, e.path);
    std::fputc('\n', stdout);
  }
}

// A stream that closes itself.
struct file_closer {
  // Owned, and may be null after a failed open; fclose must not be given null, hence the test.
  FILE* f;
  ~file_closer() {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace

// ---- list -------------------------------------------------------------------------

kolm_error_t kolm_list_archive_stream(FILE* f, const char* name, kolm_options_t* opts) {
  // The stream stays open and belongs to the caller. Members that match nothing do not stop the
  // listing: what did match is printed, then KOLM_ERR_NOT_FOUND is returned.
  if (f == nullptr || opts == nullptr) return KOLM_ERR_INVALID;
  kolm_archive_header_t hdr;
  kolm_footer_t ft;
  kolm_index_entry_t* entries = nullptr;
  int count = 0;
  kolm_error_t err = open_archive(f, opts, &hdr, &ft, &entries, &count);
  if (err != KOLM_OK) return err;
  bool* selected = nullptr;
  int unmatched = 0;
  err = kolm_select_entries(opts, entries, count, &selected, &unmatched);
  if (err != KOLM_OK) {
    std::free(entries);
    return err;
  }
  // JSON and the long format leave here, before the banner, so that stdout carries nothing but the
  // listing itself.
  if (opts->list_format != KOLM_LIST_TABLE) {
    if (opts->list_format == KOLM_LIST_JSON) {
      print_json_listing(entries, count, selected);
    } else {
      print_long_listing(entries, count, selected);
    }
    std::free(selected);
    std::free(entries);
    return unmatched > 0 ? KOLM_ERR_NOT_FOUND : KOLM_OK;
  }
  const uint32_t fl = hdr.global_flags;
  std::printf("\n KOLM archive: %s\n", name != nullptr ? name : "");
  std::printf(" Format: v%u.%u | Blocks: %llu", hdr.version_major, hdr.version_minor,
              static_cast<unsigned long long>(ft.total_blocks));
  if (fl & KOLM_FLAG_ENCRYPTED) std::fputs(" | Encrypted", stdout);
  if (fl & KOLM_FLAG_KEYFILE) std::fputs(" | PQ", stdout);
  if (fl & KOLM_FLAG_DEDUP) std::fputs(" | Dedup", stdout);
  if (fl & KOLM_FLAG_DISK) std::fputs(" | Disk", stdout);
  std::puts("\n");
  char rule[93];
  std::memset(rule, '-', 92);
  rule[92] = '\0';
  std::printf(" %-50s %12s %12s  %s\n", "Path", "Original", "Compressed", "Ratio");
  std::printf(" %s\n", rule);
  // The TOTAL ratio comes from these sums, not from averaging the rows: 100 stored as 50 and 900
  // stored as 90 give 14.0%, not 30.0%.
  uint64_t sum_orig = 0, sum_comp = 0;
  int shown = 0;
  for (int i = 0; i < count; ++i) {
    if (selected != nullptr && !selected[i]) continue;
    ++shown;
    print_list_row(entries[i].path, entries[i].uncompressed_size, entries[i].compressed_size);
    sum_orig += entries[i].uncompressed_size;
    sum_comp += entries[i].compressed_size;
  }
  std::printf(" %s\n", rule);
  print_list_row("TOTAL", sum_orig, sum_comp);
  std::printf(" %d file(s)\n\n", shown);
  std::free(selected);
  std::free(entries);
  return unmatched > 0 ? KOLM_ERR_NOT_FOUND : KOLM_OK;
}

// Returns null on failure and explains only the case of a path that is not a regular file; the
// callers add their own "Cannot open" line. The caller closes the stream.
FILE* kolm_open_archive_file(const char* arc) {
  int not_regular = 0;
  FILE* f = kolm_fopen_regular_read(arc, &not_regular);
  if (f == nullptr && not_regular) std::fprintf(stderr, "Error: '%s' is not a regular file\n", arc);
  return f;
}

// Opens the file, lists it and prints the error, which kolm_list_archive_stream leaves to its
// caller. The stream is closed on every return by `fc`.
kolm_error_t kolm_list_archive(const char* arc, kolm_options_t* opts) {
  if (arc == nullptr || opts == nullptr) return KOLM_ERR_INVALID;
  file_closer fc{kolm_open_archive_file(arc)};
  if (fc.f == nullptr) {
    std::fprintf(stderr, "Error: Cannot open '%s'\n", arc);
    return KOLM_ERR_IO;
  }
  const kolm_error_t err = kolm_list_archive_stream(fc.f, arc, opts);
  // Members that matched nothing were named already.
  if (err != KOLM_OK && err != KOLM_ERR_NOT_FOUND) {
    std::fprintf(stderr, "Error: cannot list '%s': %s\n", arc, kolm_strerror(err));
  }
  return err;
}

// ---- test -------------------------------------------------------------------------

kolm_error_t kolm_test_archive_stream(FILE* f, kolm_options_t* opts) {
  if (f == nullptr || opts == nullptr) return KOLM_ERR_INVALID;
  // The caller may have left the stream anywhere, so start from the beginning; a stream that
  // cannot seek fails here.
  if (kolm_fseek64(f, 0, SEEK_SET) != 0) return KOLM_ERR_IO;
  kolm_archive_header_t hdr;
  kolm_footer_t ft;
  kolm_index_entry_t* entries = nullptr;
  int count = 0;
  kolm_error_t err = open_archive(f, opts, &hdr, &ft, &entries, &count);
  if (err != KOLM_OK) {
    std::fprintf(stderr, "Error: %s\n", kolm_strerror(err));
    return err;
  }
  test_counts c;
  bool* selected = nullptr;
  int unmatched = 0;
  if (kolm_select_entries(opts, entries, count, &selected, &unmatched) != KOLM_OK) {
    std::free(entries);
    return KOLM_ERR_NOMEM;
  }
  c.selected = selected;
  uint64_t total_bytes = 0;
  const int files = kolm_selected_totals(entries, count, selected, &total_bytes);
  kolm_progress_begin(opts, "Testing", static_cast<uint64_t>(files), total_bytes);
  kolm_progress_scope progress;
  // The two layouts need different passes, but both fill `c` and return an error only when the
  // pass itself could not be completed.
  err = (hdr.global_flags & KOLM_FLAG_SOLID) ? test_solid(f, &hdr, &ft, entries, count, opts, &c)
                                             : test_entries(f, &hdr, entries, count, opts, &c);
  // From here on `c.selected` points to freed memory; only the two counters may still be read.
  std::free(entries);
  std::free(selected);
  kolm_progress_end();
  if (err == KOLM_ERR_NOMEM) std::fputs("Error: Out of memory\n", stderr);
  if (err != KOLM_OK) return err;
  print_test_summary(c.passed, c.failed, files);
  // Damaged or refused entries outrank members that matched nothing, so a caller sees the more
  // serious result.
  if (c.failed > 0) return KOLM_ERR_BAD_CHECKSUM;
  return unmatched > 0 ? KOLM_ERR_NOT_FOUND : KOLM_OK;
}

kolm_error_t kolm_test_archive(const char* arc, kolm_options_t* opts) {
  if (arc == nullptr || opts == nullptr) return KOLM_ERR_INVALID;
  FILE* f = kolm_open_archive_file(arc);
  if (f == nullptr) {
    std::fprintf(stderr, "Error: Cannot open '%s'\n", arc);
    return KOLM_ERR_IO;
  }
  const kolm_error_t err = kolm_test_archive_stream(f, opts);
  // fclose runs whatever the test returned, but its failure is reported only if the test did not
  // already yield a negative error code.
  if (std::fclose(f) != 0 && err >= 0) return KOLM_ERR_IO;
  return err;
}

// ---- info -------------------------------------------------------------------------

namespace {

// True only if all `n` bytes were read. Moves the stream, so later reads must seek for themselves.
bool read_at(FILE* f, int64_t off, uint8_t* buf, size_t n) {
  return kolm_fseek64(f, off, SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
}

// The first payload byte of the encryption-header record, or 0.
int encryption_type(FILE* f, uint64_t off, int64_t size) {
  // The offset comes from the unverified header. Testing it against `size` first keeps the
  // subtraction from wrapping; at least 8 bytes must follow, so offset 96 in a file of 100 is
  // turned down.
  if (off == 0 || off >= static_cast<uint64_t>(size) || static_cast<uint64_t>(size) - off < 8) {
    return 0;
  }
  if (kolm_fseek64(f, static_cast<int64_t>(off), SEEK_SET) != 0) return 0;
  kolm_block_t rec;
  // Reading the record header leaves the stream at the payload, so the next byte is the one
  // wanted.
  if (kolm_read_record_header(f, &rec) != KOLM_OK) return 0;
  const int c = std::fgetc(f);
  return c == EOF ? 0 : c;
}

}  // namespace

kolm_error_t kolm_archive_info(const char* path) {
  if (path == nullptr) return KOLM_ERR_INVALID;
  int not_regular = 0;
  FILE* f = kolm_fopen_regular_read(path, &not_regular);
  if (f == nullptr) {
    // errno is used right after the failed open, before another call can change it.
    std::fprintf(stderr, "Error: Cannot open '%s': %s\n", path,
                 not_regular ? "not a regular file" : std::strerror(errno));
    return KOLM_ERR_IO;
  }
  uint8_t raw[KOLM_HEADER_SIZE];
  if (std::fread(raw, 1, sizeof raw, f) != sizeof raw) {
    std::fclose(f);
    std::fputs("Error: Not a .kolm archive (file too small)\n", stderr);
    return KOLM_ERR_CORRUPT;
  }
  kolm_archive_header_t hdr;
  deserialize_archive_header(raw, &hdr);
  if (std::memcmp(hdr.magic, KOLM_MAGIC, 4) != 0) {
    std::fclose(f);
    std::fputs("Error: Not a .kolm archive (bad magic)\n", stderr);
    return KOLM_ERR_BAD_MAGIC;
  }
  // A size that cannot be determined becomes 0; both footer probes are then skipped and the header
  // is still shown.
  int64_t size = kolm_fseek64(f, 0, SEEK_END) == 0 ? kolm_ftell64(f) : -1;
  if (size < 0) size = 0;
  bool has_footer = false, has_ait = false;
  kolm_footer_t ft{};
  uint8_t b[32];
  // The footer is 32 bytes with its magic at offset 24. It sits either before a 32-byte trailer or
  // at the very end: for 1000 bytes, offset 936 is tried, then 968. The first match ends the
  // chain, so `b` holds the footer that was found.
  if (size >= 64 && read_at(f, size - 64, b, 32) && std::memcmp(b + 24, KOLM_FOOTER_MAGIC, 4) == 0) {
    has_footer = has_ait = true;
  } else if (size > 32 && read_at(f, size - 32, b, 32) && std::memcmp(b + 24, KOLM_FOOTER_MAGIC, 4) == 0) {
    has_footer = true;
  }
  if (has_footer) deserialize_footer(b, &ft);
  const uint32_t fl = hdr.global_flags;
  const bool encrypted = (fl & KOLM_FLAG_ENCRYPTED) != 0;
  // Has to run before the stream is closed below.
  const int enc_type = encrypted ? encryption_type(f, hdr.encryption_header_off, size) : 0;
  std::fclose(f);

  const uint8_t* u = hdr.archive_id;
  char uuid[40];
  std::snprintf(uuid, sizeof uuid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  char created[64] = "unknown";
  // Less than one whole second since 1970 is treated as no recorded time and stays "unknown".
  if (hdr.creation_time > 999999999ULL) {
    const int64_t secs = static_cast<int64_t>(hdr.creation_time / 1000000000ULL);
    std::tm tmv;
    // When strftime returns 0 the buffer's contents are unspecified, so the text has to be put
    // back.
    if (kolm_local_time(secs, &tmv) &&
        std::strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &tmv) == 0) {
      std::strcpy(created, "unknown");
    }
  }
  char size_text[32];
  kolm_format_size(static_cast<uint64_t>(size), size_text, sizeof size_text);

  std::printf("\n");
  std::printf("  Archive:       %s\n", path);
  std::printf("  Size:          %s (%llu bytes)\n", size_text, static_cast<unsigned long long>(size));
  std::printf("  Format:        v%u.%u\n", hdr.version_major, hdr.version_minor);
  std::printf("  Top-MAC:       %s\n", !has_ait    ? "no (v1.4 legacy)"
                                       : encrypted ? "YES (HMAC-SHA256)"
                                                   : "YES (XXH64)");
  std::printf("  UUID:          %s\n", uuid);
  std::printf("  Created:       %s\n", created);
  if (has_footer) {
    std::printf("  Blocks:        %llu\n", static_cast<unsigned long long>(ft.total_blocks));
  }
  std::printf("  Encrypted:     %s\n", encrypted ? "YES" : "no");
  if (fl & KOLM_FLAG_KEYFILE) {
    // A type of 0, meaning that none could be read, takes the default branch like any value not
    // listed.
    switch (enc_type) {
      case 5: std::puts("  Post-quantum:  YES (ML-KEM-768 + X25519, sealed box)"); break;
      case 6: std::puts("  Post-quantum:  YES (ML-KEM-768 only, no classical layer)"); break;
      case 3: std::puts("  Post-quantum:  YES (ML-KEM-768 + X25519, SDK v2 + HPKE)"); break;
      default: std::puts("  Post-quantum:  YES (ML-KEM-768 + X25519, hybrid)"); break;
    }
  }
  if (fl & KOLM_FLAG_SOLID) std::puts("  Solid:         YES");
  if (fl & KOLM_FLAG_PARALLEL) std::puts("  Multithreaded: YES");
  if (fl & KOLM_FLAG_DEDUP) std::puts("  Dedup:         YES (block-level)");
  if (fl & KOLM_FLAG_DISK) std::puts("  Disk image:    YES");
  if (hdr.comment_offset != 0) {
    std::puts("  Comment:       present (use 'kolm extract' with the right key to read)");
  }
  std::printf("  Flags:         0x%04X\n", fl);
  std::printf("\n");
  return KOLM_OK;
}
