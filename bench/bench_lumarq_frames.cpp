// Frame listing for the old-against-new comparison of the Lumarq encoder
// (bench/lumarq_frames_compare.sh): compresses every regular file under the
// given paths, or every chunk of them, at each level with lqz_compress and
// prints one line per input and level: name, level, input size, frame size,
// XXH64 of the frame. Two encoders write the same bytes exactly when their
// listings are equal.
//
//   bench_lumarq_frames [--chunk BYTES] [--limit BYTES] [--levels LO-HI] [--threads N] PATH...
// --chunk cuts each file into pieces of that size (for a large tar), --limit
// stops reading a path after that many bytes, --levels defaults to 1-9.
// Uses only the public API, so it builds against any revision of Lumarq.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lumarq/lumarq_api.h"

namespace {

struct input_t {
  std::string name;
  std::string path;
  uint64_t offset;
  size_t size;
};

struct options_t {
  size_t chunk = 0;
  uint64_t limit = 0;
  int lo = 1, hi = 9;
  unsigned threads = 0;
};

void add_file(const std::string& path, const options_t& o, std::vector<input_t>* out) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return;
  if (o.limit != 0 && size > o.limit) size = o.limit;
  if (o.chunk == 0) {
    out->push_back({path, path, 0, size_t(size)});
    return;
  }
  for (uint64_t off = 0; off < size; off += o.chunk) {
    const size_t n = size_t(std::min<uint64_t>(o.chunk, size - off));
    out->push_back({path + "@" + std::to_string(off), path, off, n});
  }
}

bool read_input(const input_t& in, std::vector<uint8_t>* data) {
  std::ifstream f(in.path, std::ios::binary);
  if (!f) return false;
  f.seekg(std::streamoff(in.offset));
  data->resize(in.size);
  f.read(reinterpret_cast<char*>(data->data()), std::streamsize(in.size));
  return size_t(f.gcount()) == in.size;
}

std::string describe(const input_t& in, const options_t& o) {
  std::vector<uint8_t> data;
  if (!read_input(in, &data)) return in.name + " unreadable\n";
  std::vector<uint8_t> frame(lqz_compress_bound(data.size()));
  std::string lines;
  for (int level = o.lo; level <= o.hi; ++level) {
    const int64_t n = lqz_compress(data.data(), data.size(), frame.data(), frame.size(), level);
    char s[96];
    std::snprintf(s, sizeof s, " %d %zu %lld %016llx\n", level, data.size(), (long long)n,
                  n > 0 ? (unsigned long long)lq_xxh64(frame.data(), size_t(n), 0) : 0ull);
    lines += in.name + s;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  options_t o;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--chunk" && i + 1 < argc) {
      o.chunk = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--limit" && i + 1 < argc) {
      o.limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--levels" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d-%d", &o.lo, &o.hi) != 2) return 2;
    } else if (a == "--threads" && i + 1 < argc) {
      o.threads = unsigned(std::atoi(argv[++i]));
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr,
                 "usage: %s [--chunk B] [--limit B] [--levels LO-HI] [--threads N] PATH...\n",
                 argv[0]);
    return 2;
  }
  std::vector<input_t> inputs;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::string> files;
      for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
      }
      std::sort(files.begin(), files.end());
      for (const std::string& f : files) add_file(f, o, &inputs);
    } else {
      add_file(p, o, &inputs);
    }
  }
  // Inputs are compressed on several threads and listed in input order.
  std::vector<std::string> out(inputs.size());
  std::atomic<size_t> next{0};
  unsigned nt = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < nt; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < inputs.size();) out[i] = describe(inputs[i], o);
    });
  for (std::thread& t : pool) t.join();
  for (const std::string& s : out) std::fputs(s.c_str(), stdout);
  return 0;
}
