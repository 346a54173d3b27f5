// Small disk images and the calls around them, shared by the disk tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kolm/archive.h"
#include "kolm/disk.h"
#include "kolm/options.h"
#include "kolm/reader.h"
#include "kolm/record.h"
#include "kolm/stream.h"
#include "platform/scratch_dir.h"

// One stretch of an image.
enum class fill { zeros, text, noise };
struct segment {
  fill kind;
  size_t bytes;
};

inline std::string make_bytes(fill kind, size_t n, unsigned seed) {
  std::string s(n, '\0');
  if (kind == fill::text) {
    static const char kWords[] = "int main(void) { return disk_image_block(42); }\n";
    for (size_t i = 0; i < n; ++i) s[i] = kWords[(i + seed) % (sizeof kWords - 1)];
  } else if (kind == fill::noise) {
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
  }
  return s;
}

// The image made of `parts`; zero stretches are left as holes.
inline std::string make_image(const std::string& path, const std::vector<segment>& parts) {
  std::string all;
  unsigned seed = 1;
  for (const segment& p : parts) all += make_bytes(p.kind, p.bytes, seed++);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  size_t at = 0;
  for (const segment& p : parts) {
    if (p.kind != fill::zeros) {
      kolm_fseek64(f, static_cast<int64_t>(at), SEEK_SET);
      std::fwrite(all.data() + at, 1, p.bytes, f);
    }
    at += p.bytes;
  }
  std::fclose(f);
  if (truncate(path.c_str(), static_cast<off_t>(all.size())) != 0) std::abort();
  return all;
}

inline kolm_options_t quiet_options(uint16_t codec = KOLM_CODEC_AUTO, int dedup = 0,
                                    uint32_t block_size = 0) {
  kolm_options_t o;
  kolm_default_options(&o);
  o.quiet = 1;
  o.codec_id = codec;
  o.dedup = dedup;
  o.block_size = block_size;
  return o;
}

// Runs fn with standard error captured into *err.
template <typename F>
kolm_error_t with_stderr(std::string* err, F fn) {
  testing::internal::CaptureStderr();
  const kolm_error_t e = fn();
  *err = testing::internal::GetCapturedStderr();
  return e;
}

inline bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> names_with_prefix(const std::string& dir, const char* prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

// True while process `pid` ("self" for this one) holds an output being
// written in `dir`: an unnamed file made there (shown as "dir/#inode
// (deleted)") or a named ".kolm-archive-" temporary. Outputs are unnamed
// until they are published where the file system allows it, so the
// directory listing alone cannot tell that writing has begun.
inline bool output_open_in(const std::string& pid, const std::string& dir) {
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* d = opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[4096];
    const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (t.rfind(dir + "/#", 0) == 0 || t.rfind(dir + "/.kolm-archive-", 0) == 0) found = true;
  }
  closedir(d);
  return found;
}

// What an archive holds, read with the library's reader.
struct archive_view {
  kolm_error_t err = KOLM_ERR_IO;
  kolm_archive_header_t hdr{};
  kolm_footer_t ft{};
  kolm_index_entry_t entry{};  // its path is cleared: the reader's entries own their paths
  std::string path;            // the entry's path
  int count = 0;
  std::vector<kolm_block_t> records;  // the image's records, payloads dropped
};

inline archive_view view_archive(const std::string& path) {
  archive_view v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return v;
  kolm_options_t o = quiet_options();
  kolm_index_entry_t* entries = nullptr;
  std::string ignored;
  v.err =
      with_stderr(&ignored, [&] { return open_archive(f, &o, &v.hdr, &v.ft, &entries, &v.count); });
  if (v.err == KOLM_OK && v.count >= 1) {
    v.entry = entries[0];
    v.path = entries[0].path != nullptr ? entries[0].path : "";
    v.entry.path = nullptr;
    kolm_fseek64(f, static_cast<int64_t>(v.entry.first_block_offset), SEEK_SET);
    for (uint32_t i = 0; i < v.entry.block_count; ++i) {
      kolm_block_t b{};
      if (read_block(f, &b) != KOLM_OK) break;
      std::free(b.payload);
      b.payload = nullptr;
      v.records.push_back(b);
    }
  }
  std::free(entries);
  std::fclose(f);
  return v;
}
