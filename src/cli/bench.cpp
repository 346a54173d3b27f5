// kolm bench: compresses the inputs with the real archive writer inside a
// private workspace, at levels 1 to 9 or, with --compare, with five codec
// settings followed by a full extraction through the real extractor. The
// workspace (archives, extracted trees, the generated corpus) is removed at
// the end by a walk that never follows a link out of it.
#include "bench.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli.h"
#include "format/option_bits.h"
#include "kolm/fileio.h"
#include "kolm/filelist.h"
#include "kolm/operations.h"
#include "kolm/options.h"
#include "kolm/platform.h"
#include "kolm/signals.h"
#include "kolm/stream.h"
#include "kolm/types.h"

namespace {

struct codec_setting_t {
  const char* name;
  uint16_t codec_id;
  int level;
};

constexpr codec_setting_t kSettings[] = {
    {"Lumarq UF", KOLM_CODEC_LUMARQ, 1},  {"Lumarq BAL", KOLM_CODEC_LUMARQ, 5},
    {"Lumarq EXT", KOLM_CODEC_LUMARQ, 9}, {"KOLM-LZHP", KOLM_CODEC_LZHP, 7},
    {"KOLM-LZ", KOLM_CODEC_LZ, 5},
};

constexpr int kLevelRule = 57;
constexpr int kCompareRule = 60;

// The result of a mode: its table was printed, or a workspace path did not
// fit (nothing was measured from then on).
enum class mode_result_t { done, path_too_long };

// Two spaces, `n` box-drawing horizontal lines, a line end.
void print_rule(int n) {
  std::fputs("  ", stderr);
  for (int i = 0; i < n; ++i) std::fputs("\xE2\x94\x80", stderr);
  std::fputc('\n', stderr);
}

// Size of the file at `path` as found by seeking to its end; 0 when it
// cannot be opened or measured.
uint64_t file_size(const char* path) {
  FILE* f = kolm_fopen_path(path, "rb");
  if (f == nullptr) return 0;
  uint64_t size = 0;
  if (kolm_fseek64(f, 0, SEEK_END) == 0) {
    const int64_t end = kolm_ftell64(f);
    if (end > 0) size = static_cast<uint64_t>(end);
  }
  std::fclose(f);
  return size;
}

// Directory entries are archived like compress archives them, but hold no
// data: the totals and counts are of files.
bool is_directory_entry(const char* arc) {
  const size_t n = std::strlen(arc);
  return n > 0 && arc[n - 1] == '/';
}

uint64_t input_total(const kolm_filelist_t& list) {
  uint64_t total = 0;
  for (int i = 0; i < list.count; ++i) {
    if (!is_directory_entry(list.arc_paths[i])) total += file_size(list.paths[i]);
  }
  return total;
}

int file_count(const kolm_filelist_t& list) {
  int files = 0;
  for (int i = 0; i < list.count; ++i) files += is_directory_entry(list.arc_paths[i]) ? 0 : 1;
  return files;
}

// Runs inside the signal handler: the removal is async-signal-safe.
void remove_workspace_on_signal(void* path) {
  kolm_remove_temp_tree(static_cast<const char*>(path));
}

// The workspace of one run. While it exists, a run ended by SIGINT or
// SIGTERM removes it from the signal handler, so nothing is left in the
// temporary directory whichever way the run ends.
struct workspace_t {
  char path[KOLM_WORKSPACE_PATH_MAX] = "";
  int cleanup_slot = -1;

  bool exists() const { return path[0] != '\0'; }

  bool create() {
    if (!kolm_create_private_temp_directory(path, sizeof path)) {
      path[0] = '\0';
      return false;
    }
    // The path is complete before the handler can read it. A full table of
    // cleanups only loses this protection, not the run.
    cleanup_slot = kolm_signal_add_cleanup(remove_workspace_on_signal, path);
    return true;
  }

  // Removes the workspace if it exists; false (after the message) when that
  // failed. The handler keeps its cleanup until the removal is over, so an
  // interruption during the removal still finishes it.
  bool remove() {
    if (!exists()) return true;
    const bool removed = kolm_remove_temp_tree(path) == 0;
    kolm_signal_remove_cleanup(cleanup_slot);
    cleanup_slot = -1;
    path[0] = '\0';
    if (!removed) std::fputs("Error: could not remove private benchmark workspace.\n", stderr);
    return removed;
  }
};

// Writes `count` formatted lines of one corpus file; false on a write error.
template <typename line_fn_t>
bool write_lines(FILE* f, int count, line_fn_t line) {
  for (int i = 0; i < count; ++i) {
    if (line(f, i) < 0) return false;
  }
  return true;
}

bool write_text(FILE* f) {
  return write_lines(f, 15000, [](FILE* s, int i) {
    return std::fprintf(s, "The quick brown fox jumps over the lazy dog. Line %d value %d.\n", i,
                        i * 17 % 997);
  });
}

bool write_json(FILE* f) {
  return write_lines(f, 12000, [](FILE* s, int id) {
    return std::fprintf(s, "{\"id\":%d,\"name\":\"user_%d\",\"score\":%d}\n", id, id,
                        id * 31 % 1000);
  });
}

bool write_csv(FILE* f) {
  if (std::fputs("id,name,score\n", f) < 0) return false;
  return write_lines(f, 14000, [](FILE* s, int j) {
    return std::fprintf(s, "%d,user_%d,%d\n", j, j, j * 17 % 100);
  });
}

bool write_random(FILE* f) {
  unsigned char chunk[4096];
  bool ok = true;
  for (int i = 0; i < 64 && ok; ++i) {
    kolm_random_bytes(chunk, sizeof chunk);
    ok = std::fwrite(chunk, 1, sizeof chunk, f) == sizeof chunk;
  }
  return ok;
}

bool write_corpus_file(const char* workspace, const char* entry, bool (*fill)(FILE*)) {
  kolm_atomic_output_t out;
  kolm_output_init(&out);
  if (!kolm_safe_fopen_output(workspace, entry, nullptr, 0, &out)) return false;
  if (!fill(out.stream)) {
    kolm_finish_output(&out, 0, 0);
    return false;
  }
  return kolm_finish_output(&out, 1, 0) == 0;
}

void print_level_row(int level, uint64_t total, uint64_t size, std::time_t elapsed) {
  // An archive that vanished before it was measured reads as size 0; its
  // ratio is shown as 1 rather than as a division by zero.
  const double ratio = total == 0 || size == 0 ? 1.0 : static_cast<double>(total) / size;
  const double percent = total == 0 ? 100.0 : static_cast<double>(size) / total * 100.0;
  const double seconds = elapsed < 1 ? 1.0 : static_cast<double>(elapsed);
  const double speed = static_cast<double>(total) / seconds / 1048576.0;
  char size_text[16];
  kolm_format_size(size, size_text, sizeof size_text);
  std::fprintf(stderr, "  %-7d %12s %9.2f:1 %9.1f%% %8.1f MB/s\n", level, size_text, ratio, percent,
               speed);
}

mode_result_t run_levels(const kolm_filelist_t& list, uint64_t total, const char* workspace) {
  char archive[KOLM_WORKSPACE_FILE_PATH_MAX];
  if (!kolm_join_temp_path(archive, sizeof archive, workspace, "levels.kolm")) {
    return mode_result_t::path_too_long;
  }
  char total_text[16];
  kolm_format_size(total, total_text, sizeof total_text);
  std::fprintf(stderr, "  Benchmarking %d file(s), %s\n\n", file_count(list), total_text);
  std::fprintf(stderr, "  %-7s %12s %10s %10s %10s\n", "Level", "Compressed", "Ratio", "%",
               "Speed");
  print_rule(kLevelRule);
  for (int level = 1; level <= 9; ++level) {
    kolm_options_t o;
    kolm_default_options(&o);
    o.level = level;
    o.verbose = 0;
    o.quiet = 1;
    const std::time_t start = std::time(nullptr);
    const kolm_error_t e = kolm_compress_files(archive, list.arc_paths, list.paths, list.count, &o);
    const std::time_t elapsed = std::time(nullptr) - start;
    if (e != KOLM_OK) {
      std::fprintf(stderr, "  %-7d %12s\n", level, "FAILED");
    } else {
      print_level_row(level, total, file_size(archive), elapsed);
    }
    kolm_remove_temp_file(archive);
  }
  return mode_result_t::done;
}

double per_second(uint64_t total, double seconds) {
  return static_cast<double>(total) / (seconds < 0.001 ? 0.001 : seconds) / 1048576.0;
}

mode_result_t run_comparison(const kolm_filelist_t& list, uint64_t total, const char* workspace) {
  char archive[KOLM_WORKSPACE_FILE_PATH_MAX];
  char extracted[KOLM_WORKSPACE_FILE_PATH_MAX];
  if (!kolm_join_temp_path(archive, sizeof archive, workspace, "comparison.kolm") ||
      !kolm_join_temp_path(extracted, sizeof extracted, workspace, "extracted")) {
    return mode_result_t::path_too_long;
  }
  char total_text[16];
  kolm_format_size(total, total_text, sizeof total_text);
  std::fprintf(stderr, "  Codec Comparison \xE2\x80\x94 %d file(s), %s\n\n", file_count(list),
               total_text);
  std::fprintf(stderr, "  %-20s %12s %12s %10s\n", "Codec", "Compress", "Decompress", "Ratio");
  print_rule(kCompareRule);
  for (const codec_setting_t& s : kSettings) {
    kolm_options_t c;
    kolm_default_options(&c);
    c.codec_id = s.codec_id;
    c.level = s.level;
    c.quiet = 1;
    const double c0 = kolm_monotonic_seconds();
    const kolm_error_t ce =
        kolm_compress_files(archive, list.arc_paths, list.paths, list.count, &c);
    const double compress_seconds = kolm_monotonic_seconds() - c0;
    if (ce != KOLM_OK) {
      std::fprintf(stderr, "  %-20s  FAILED\n", s.name);
      kolm_remove_temp_file(archive);
      continue;
    }
    const uint64_t size = file_size(archive);
    kolm_options_t x;
    kolm_default_options(&x);
    x.quiet = 1;
    const double x0 = kolm_monotonic_seconds();
    const kolm_error_t xe = kolm_extract_archive(archive, extracted, &x);
    const double extract_seconds = kolm_monotonic_seconds() - x0;
    if (xe != KOLM_OK) {
      std::fprintf(stderr, "  %-20s  EXTRACT FAILED\n", s.name);
      kolm_remove_temp_tree(extracted);
      kolm_remove_temp_file(archive);
      continue;
    }
    const double ratio = total != 0 && size != 0 ? static_cast<double>(total) / size : 1.0;
    std::fprintf(stderr, "  %-20s %9.1f MB/s %9.1f MB/s %8.2f:1\n", s.name,
                 per_second(total, compress_seconds), per_second(total, extract_seconds), ratio);
    if (kolm_remove_temp_tree(extracted) != 0) {
      std::fputs("Warning: could not remove benchmark extraction tree.\n", stderr);
    }
    kolm_remove_temp_file(archive);
  }
  print_rule(kCompareRule);
  return mode_result_t::done;
}

}  // namespace

int kolm_bench_write_corpus(const char* workspace, char* corpus_dir, size_t capacity) {
  if (!kolm_join_temp_path(corpus_dir, capacity, workspace, "corpus")) return 0;
  return write_corpus_file(workspace, "corpus/text.txt", write_text) &&
                 write_corpus_file(workspace, "corpus/data.json", write_json) &&
                 write_corpus_file(workspace, "corpus/records.csv", write_csv) &&
                 write_corpus_file(workspace, "corpus/random.bin", write_random)
             ? 1
             : 0;
}

int kolm_cmd_bench(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("Error: bench requires <files/dirs...> or --compare\n", stderr);
    return 1;
  }
  const bool compare = streq(argv[2], "--compare");
  workspace_t ws;
  char corpus[KOLM_WORKSPACE_FILE_PATH_MAX];
  const bool generated = compare && argc == 3;
  if (generated) {
    if (!ws.create() || !kolm_bench_write_corpus(ws.path, corpus, sizeof corpus)) {
      std::fputs("Error: cannot create private benchmark corpus.\n", stderr);
      ws.remove();
      return 1;
    }
  }

  kolm_filelist_t list;
  kolm_filelist_init(&list);
  if (generated) {
    // Archived as "corpus/...": the workspace's own path (which holds the
    // temporary directory's name) need not be a portable archive path.
    kolm_collect_files(&list, corpus, "corpus");
  } else {
    for (int k = compare ? 3 : 2; k < argc; ++k) {
      kolm_collect_files(&list, argv[k], argv[k]);
      if (kolm_internal_filelist_failed(&list)) break;
    }
  }
  const char* refusal = kolm_internal_filelist_failed(&list) ? "Input collection was incomplete.\n"
                        : file_count(list) == 0              ? "No files found.\n"
                                                             : nullptr;
  if (refusal != nullptr) {
    std::fputs(refusal, stderr);
    kolm_filelist_free(&list);
    ws.remove();
    return 1;
  }
  if (!ws.exists() && !ws.create()) {
    std::fputs("Error: cannot create private benchmark workspace.\n", stderr);
    kolm_filelist_free(&list);
    return 1;
  }

  const uint64_t total = input_total(list);
  banner();
  const mode_result_t r =
      compare ? run_comparison(list, total, ws.path) : run_levels(list, total, ws.path);
  if (r == mode_result_t::path_too_long) {
    std::fputs("Error: benchmark temporary path is too long.\n", stderr);
    kolm_filelist_free(&list);
    ws.remove();
    return 1;
  }
  std::fputc('\n', stderr);
  kolm_filelist_free(&list);
  return ws.remove() ? 0 : 1;
}
