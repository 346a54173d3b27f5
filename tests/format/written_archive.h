// Running the writers directly and looking at what they wrote: the opened
// archive (header, footer, index, comment) and every record between the
// header and the index, in file order.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "format/archive_builder.h"
#include "kolm/operations.h"
#include "kolm/options.h"
#include "kolm/reader.h"
#include "kolm/stream.h"

struct Written {
  kolm_error_t err;
  std::string err_text;
};

using writer_fn = kolm_error_t (*)(const char*, const char* const*, const char* const*, int,
                                   kolm_options_t*);

// The pointer arrays borrow the strings in arc and disk, so both vectors must outlive the call,
// and disk needs at least as many names as arc because the count comes from arc alone. The options
// go in by pointer and the writer resolves automatic settings in them, so a caller can read the
// chosen block size and codec afterwards.
inline Written run_writer(writer_fn fn, const std::string& out, const std::vector<std::string>& arc,
                          const std::vector<std::string>& disk, kolm_options_t* o) {
  std::vector<const char*> a, d;
  for (const auto& s : arc) a.push_back(s.c_str());
  for (const auto& s : disk) d.push_back(s.c_str());
  Written w;
  testing::internal::CaptureStderr();
  w.err = fn(out.c_str(), a.data(), d.data(), static_cast<int>(a.size()), o);
  w.err_text = testing::internal::GetCapturedStderr();
  return w;
}

inline Written compress(const std::string& out, const std::vector<std::string>& arc,
                        const std::vector<std::string>& disk, kolm_options_t* o) {
  return run_writer(kolm_compress_files, out, arc, disk, o);
}

inline Written compress_solid(const std::string& out, const std::vector<std::string>& arc,
                              const std::vector<std::string>& disk, kolm_options_t* o) {
  return run_writer(kolm_compress_solid, out, arc, disk, o);
}

// With the default block size, an input of 65536 bytes makes one data record and one of 65537
// bytes makes two.
inline kolm_options_t quiet_store(uint32_t block = 65536) {
  kolm_options_t o;
  kolm_default_options(&o);
  o.codec_id = KOLM_CODEC_STORE;
  o.block_size = block;
  o.quiet = 1;
  return o;
}

// n bytes that do not repeat within themselves, different for each seed.
inline std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // The + 1 gives seed 0 a nonzero state; the xor-shift steps below would keep a zero state at
  // zero forever.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

// One record as it lies in the file; the payload is copied out.
struct WalkedRecord {
  uint64_t offset;
  kolm_block_t rec;  // payload pointer cleared
  Bytes payload;
};

struct Archive {
  kolm_error_t err;
  kolm_archive_header_t hdr;
  kolm_footer_t ft;
  std::vector<kolm_index_entry_t> entries;
  std::shared_ptr<void> index_block;  // holds the entries' paths
  std::string comment;
  std::vector<WalkedRecord> records;  // from offset 64 up to the index record
};

// The file must exist, since a failed fopen aborts the whole test program. Other failures are
// returned in err.
inline Archive open_file(const std::string& path, const char* password = nullptr) {
  Archive a;
  kolm_options_t o;
  kolm_default_options(&o);
  if (password != nullptr) std::snprintf(o.password, sizeof o.password, "%s", password);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::abort();
  kolm_index_entry_t* e = nullptr;
  int n = 0;
  a.err = open_archive(f, &o, &a.hdr, &a.ft, &e, &n);
  // This copies the entry structs but not their paths, which still point into the block at e. That
  // block therefore has to live as long as the entries do.
  a.entries.assign(e, e + n);
  // The archive's comment comes back through the options passed to open_archive.
  a.comment = o.has_comment ? o.comment : "";
  // Copies of the Archive share this block, and free runs when the last of them is gone.
  a.index_block.reset(e, std::free);
  if (a.err == KOLM_OK && kolm_fseek64(f, 64, SEEK_SET) == 0) {
    int64_t pos = 64;
    // The walk ends at the index record. A record that cannot be read also ends it but leaves err
    // at KOLM_OK, so tests should check how many records they got.
    while (pos >= 0 && static_cast<uint64_t>(pos) < a.ft.index_offset) {
      WalkedRecord r{static_cast<uint64_t>(pos), {}, {}};
      if (read_block(f, &r.rec) != KOLM_OK) break;
      if (r.rec.payload != nullptr) {
        r.payload.assign(r.rec.payload, r.rec.payload + r.rec.compressed_size);
        std::free(r.rec.payload);
        // The bytes now belong to r.payload; clearing the pointer keeps copies of the record from
        // carrying a freed address.
        r.rec.payload = nullptr;
      }
      a.records.push_back(r);
      pos = kolm_ftell64(f);
    }
  }
  std::fclose(f);
  return a;
}

// The records of one type, in file order.
inline std::vector<WalkedRecord> records_of_type(const Archive& a, uint8_t type) {
  std::vector<WalkedRecord> out;
  for (const auto& r : a.records) {
    if (r.rec.block_type == type) out.push_back(r);
  }
  return out;
}

// kolm_test_archive on a file, with what it printed.
struct TestRun {
  kolm_error_t err;
  std::string out, err_text;
};

// The options are taken by value, so changes made during the run do not reach the caller.
inline TestRun test_file(const std::string& path, kolm_options_t o) {
  TestRun t;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  t.err = kolm_test_archive(path.c_str(), &o);
  t.err_text = testing::internal::GetCapturedStderr();
  t.out = testing::internal::GetCapturedStdout();
  return t;
}

inline TestRun test_file(const std::string& path) {
  kolm_options_t o;
  kolm_default_options(&o);
  return test_file(path, o);
}

// Standard output is not captured here, so out stays empty.
inline TestRun extract_file(const std::string& path, const std::string& dir, bool verbose = false) {
  kolm_options_t o;
  kolm_default_options(&o);
  if (verbose) o.verbose = 1;
  TestRun t;
  testing::internal::CaptureStderr();
  t.err = kolm_extract_archive(path.c_str(), dir.c_str(), &o);
  t.err_text = testing::internal::GetCapturedStderr();
  return t;
}

// Appends a byte to a file every 200 microseconds until destroyed; the
// constructor returns after the first append.
class Appender {
 public:
  explicit Appender(const std::string& path) : path_(path), thread_([this] { run(); }) {
    while (appended_.load() == 0) std::this_thread::yield();
  }
  ~Appender() {
    stop_ = true;
    // A std::thread destroyed while still joinable terminates the program, and the join also
    // ensures that no append happens after destruction.
    thread_.join();
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

 private:
  void run() {
    while (!stop_.load()) {
      FILE* f = std::fopen(path_.c_str(), "ab");
      if (f != nullptr) {
        std::fputc('+', f);
        // Closing each time flushes the byte, so a reader of the file sees it grow at once.
        std::fclose(f);
      }
      // Counted even when fopen fails, so the constructor's wait cannot hang.
      appended_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> appended_{0};
  // Declared last because members are initialized in declaration order: run() uses the path and
  // both atomics as soon as the thread starts.
  std::thread thread_;
};
