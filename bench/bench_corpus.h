// The benchmark corpora: the .c and .h files of a source tree concatenated
// in name order, and a slice of one file (the binary tar).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench_corpus {

// The first `limit` bytes of the .c and .h files under dir, in path order.
inline std::vector<uint8_t> load_text(const std::string& dir, size_t limit) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto ext = it->path().extension();
    if (it->is_regular_file(ec) && (ext == ".c" || ext == ".h")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<uint8_t> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (out.size() >= limit) break;
  }
  out.resize(std::min(out.size(), limit));
  return out;
}

// Up to `limit` bytes of path from byte `offset` on.
inline std::vector<uint8_t> load_slice(const std::string& path, size_t offset, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(offset));
  std::vector<uint8_t> out(limit);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
  out.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

}  // namespace bench_corpus
