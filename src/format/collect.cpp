// Input collection: the file list, the walk over the inputs, archive path
// derivation and normalisation, and the collision check of a set of archive
// paths.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm/filelist.h"
#include "kolm/pathsafe.h"
#include "kolm/select.h"
#include "kolm/terminal.h"
#include "kolm/platform.h"
#include "kolm/utf8.h"
#include "option_bits.h"

namespace {

constexpr int kFirstCapacity = 256;

bool is_arc_separator(char c) { return c == '/' || c == '\\'; }

char* copy_string(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* c = static_cast<char*>(std::malloc(n));
  if (c != nullptr) std::memcpy(c, s, n);
  return c;
}

#if defined(_WIN32)
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
#endif

// "<prefix><text>\n" on standard error with the untrusted text escaped: names
// found on disk may hold terminal controls.
void report(const char* prefix, const char* text) {
  std::fputs(prefix, stderr);
  if (text != nullptr) {
    kolm_print_terminal_safe_text(stderr, text);
  } else {
    std::fputs("(null)", stderr);
  }
  std::fputc('\n', stderr);
}

// An add that ran out of memory: frees what it allocated, warns and fails
// the list.
void fail_add(kolm_filelist_t* fl, const char* disk, void* first, void* second) {
  std::free(first);
  std::free(second);
  std::fputs("  Warning: out of memory adding '", stderr);
  kolm_print_terminal_safe_text(stderr, disk);
  std::fputs("'\n", stderr);
  kolm_internal_filelist_mark_failed(fl);
}

// Joins `a`, `sep` and `b` into `out` (KOLM_PATH_MAX + 1 bytes); false when
// the result would be longer than KOLM_PATH_MAX.
bool join(char* out, const char* a, const char* sep, const char* b) {
  const int n = std::snprintf(out, KOLM_PATH_MAX + 1, "%s%s%s", a, sep, b);
  return n >= 0 && static_cast<size_t>(n) <= KOLM_PATH_MAX;
}

// The names of one directory and what each is, read completely before
// descending, so that the depth of a tree never costs more than one open
// directory at a time. The names live one after another in one buffer.
struct name_list_t {
  char* text = nullptr;
  size_t used = 0;
  size_t text_capacity = 0;
  size_t* start = nullptr;
  kolm_path_kind_t* kind = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  ~name_list_t() {
    std::free(text);
    std::free(start);
    std::free(kind);
  }
  const char* name(size_t i) const { return text + start[i]; }
  bool push(const char* name, kolm_path_kind_t k) {
    if (count == capacity) {
      const size_t cap = capacity == 0 ? 64 : capacity * 2;
      size_t* s = static_cast<size_t*>(std::realloc(start, cap * sizeof *start));
      if (s == nullptr) return false;
      start = s;
      kolm_path_kind_t* t = static_cast<kolm_path_kind_t*>(std::realloc(kind, cap * sizeof *kind));
      if (t == nullptr) return false;
      kind = t;
      capacity = cap;
    }
    const size_t n = std::strlen(name) + 1;
    if (used + n > text_capacity) {
      size_t cap = text_capacity == 0 ? 4096 : text_capacity * 2;
      while (cap < used + n) cap *= 2;
      char* grown = static_cast<char*>(std::realloc(text, cap));
      if (grown == nullptr) return false;
      text = grown;
      text_capacity = cap;
    }
    std::memcpy(text + used, name, n);
    start[count] = used;
    kind[count] = k;
    used += n;
    ++count;
    return true;
  }
};

// Reads the listing of `path` without "." and ".."; false (errno set) when
// it cannot be opened or read, or memory runs out. Names are kept as the file
// system holds them; the walk decides which it can store.
bool read_names(const char* path, name_list_t* out) {
  kolm_dir_t* dir = kolm_dir_open(path);
  if (dir == nullptr) return false;
  bool ok = true;
  const char* name;
  kolm_path_kind_t kind;
  int r;
  while ((r = kolm_dir_next_kind(dir, &name, &kind)) == 1) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!out->push(name, kind)) {
      ok = false;
      errno = ENOMEM;
      break;
    }
  }
  const int saved = errno;
  kolm_dir_close(dir);
  errno = saved;
  return ok && r >= 0;
}

void fail(kolm_filelist_t* fl, const char* prefix, const char* path) {
  report(prefix, path);
  kolm_internal_filelist_mark_failed(fl);
}

// The archive path of `base`: leading "/" and "../" components removed (with
// one note per list, as they would otherwise place the entry outside the
// destination), and leading "./" components; on Windows a drive letter and
// its colon as well. Points into `base`.
const char* strip_base(kolm_filelist_t* fl, const char* base) {
  const char* arc = base;
#if defined(_WIN32)
  if (is_ascii_letter(arc[0]) && arc[1] == ':') arc += 2;
#endif
  bool stripped = false;
  for (;;) {
    if (is_arc_separator(arc[0])) {
      ++arc;
      stripped = true;
    } else if (arc[0] == '.' && (is_arc_separator(arc[1]) || arc[1] == '\0')) {
      arc += arc[1] == '\0' ? 1 : 2;
    } else if (arc[0] == '.' && arc[1] == '.' && (is_arc_separator(arc[2]) || arc[2] == '\0')) {
      arc += arc[2] == '\0' ? 2 : 3;
      stripped = true;
    } else {
      break;
    }
  }
  if (stripped && !fl->stripped && !fl->quiet) {
    fl->stripped = 1;
    std::fputs("  Note: leading '/' and '../' removed from archive paths\n", stderr);
  }
  return arc;
}

// True (and counted) when an exclude pattern matches the archive path the
// input would get; an excluded directory is neither an entry nor walked.
bool excluded(kolm_filelist_t* fl, const char* path, const char* base) {
  if (fl->exclude_count <= 0) return false;
  const char* form = strip_base(fl, base);
  if (*form == '\0') form = strip_base(fl, path);
  char* arc = kolm_normalize_archive_path(form, 0);
  if (arc == nullptr) {
    kolm_internal_filelist_mark_failed(fl);
    return true;
  }
  // A directory's own trailing separator is not part of the name matched.
  size_t n = std::strlen(arc);
  while (n > 1 && arc[n - 1] == '/') arc[--n] = '\0';
  const bool hit = kolm_exclude_matches(fl->excludes, fl->exclude_count, arc);
  std::free(arc);
  if (hit) ++fl->excluded;
  return hit;
}

// Adds a file or link (`directory` false) or a directory entry, whose
// archive path gets a trailing "/". A directory whose archive path is empty
// (the argument "/", "." or "..") has no entry of its own.
void add_entry(kolm_filelist_t* fl, const char* path, const char* base, bool directory) {
  const char* arc = strip_base(fl, base);
  if (*arc == '\0') {
    if (directory) return;
    arc = strip_base(fl, path);
  }
  // Trailing separators name the same file, link or directory.
  size_t n = std::strlen(arc);
  while (n > 1 && is_arc_separator(arc[n - 1])) --n;
  char* entry = static_cast<char*>(std::malloc(n + 2));
  if (entry == nullptr) return fail_add(fl, path, nullptr, nullptr);
  std::memcpy(entry, arc, n);
  entry[n] = '\0';
  // A ".." further in is kept, so a base that climbs out is refused here.
  if (!kolm_path_is_safe(entry)) {
    std::free(entry);
    report("  Error: unsafe archive path for input: ", path);
    std::fputs("  Error: input would create an unsafe archive path.\n", stderr);
    kolm_internal_filelist_mark_failed(fl);
    return;
  }
  if (directory) {
    entry[n] = '/';
    entry[n + 1] = '\0';
  }
  kolm_filelist_add(fl, path, entry);
  std::free(entry);
}

void skip(kolm_filelist_t* fl, kolm_skip_kind_t kind, const char* name, const char* reason) {
  kolm_name_warning(&fl->skip_warnings[kind], name, reason);
  ++fl->skipped;
}

// skip() for `name` found in the directory `path`, shown whole as the
// directory and the name (the warning escapes each byte that is not text).
void skip_named(kolm_filelist_t* fl, kolm_skip_kind_t kind, const char* path, const char* sep,
                const char* name, const char* reason) {
  const size_t n = std::strlen(path) + std::strlen(sep) + std::strlen(name) + 1;
  char* shown = static_cast<char*>(std::malloc(n));
  if (shown != nullptr) std::snprintf(shown, n, "%s%s%s", path, sep, name);
  skip(fl, kind, shown != nullptr ? shown : name, reason);
  std::free(shown);
}

// Why a name found in a listing cannot be stored as an archive path that
// means the same name, or null.
const char* unstorable_name(const char* name) {
  if (!kolm_utf8_is_valid(name)) return "not well-formed UTF-8";
  if (kolm_path_has_unsafe_text(name)) return "holds a display-control character";
  if (std::strchr(name, '\\') != nullptr) return "holds a backslash";
  return nullptr;
}

void collect_directory(kolm_filelist_t* fl, const char* path, const char* base);

// `kind` is what `path` is without following a link: inspected for an
// argument, taken from the listing inside a walk (`walked`).
void collect(kolm_filelist_t* fl, const char* path, const char* base, kolm_path_kind_t kind,
             bool walked) {
  if (excluded(fl, path, base)) return;
  if (kind == KOLM_PATH_DIRECTORY) {
    collect_directory(fl, path, base);
  } else if (kind == KOLM_PATH_REGULAR && walked && fl->output.exists &&
             kolm_compress_input_is_output(&fl->output, path) == 1) {
    report("  Note: skipping the archive being written: ", path);
  } else if (kind == KOLM_PATH_REGULAR || kind == KOLM_PATH_LINK) {
    // A link is stored as a link (its target), never followed.
    add_entry(fl, path, base, false);
  } else if (kind == KOLM_PATH_OTHER && walked) {
    skip(fl, KOLM_SKIP_SPECIAL, path, "not a regular file, link or directory");
  } else {
    fail(fl, "  Error: input is unreadable or not a regular file: ", path);
  }
}

void collect_directory(kolm_filelist_t* fl, const char* path, const char* base) {
  add_entry(fl, path, base, true);
  if (kolm_internal_filelist_failed(fl)) return;
  name_list_t names;
  if (std::strlen(path) > KOLM_PATH_MAX - 2 || !read_names(path, &names)) {
    std::fputs("  Error: cannot read directory '", stderr);
    kolm_print_terminal_safe_text(stderr, path);
    std::fprintf(stderr, "': %s\n", std::strerror(errno));
    kolm_internal_filelist_mark_failed(fl);
    return;
  }
  const size_t plen = std::strlen(path);
  const char* sep = plen > 0 && kolm_is_disk_separator(path[plen - 1]) ? "" : "/";
  // Child paths live on the heap: a deep tree must not exhaust the stack.
  char* child = static_cast<char*>(std::malloc(2 * (KOLM_PATH_MAX + 1)));
  if (child == nullptr) {
    kolm_internal_filelist_mark_failed(fl);
    return;
  }
  char* child_base = child + KOLM_PATH_MAX + 1;
  for (size_t i = 0; i < names.count; ++i) {
    const char* name = names.name(i);
    const char* why = unstorable_name(name);
    if (why != nullptr) {
      skip_named(fl, KOLM_SKIP_NAME, path, sep, name, why);
      continue;
    }
    // A directory entry takes one byte more than its path.
    const bool dir = names.kind[i] == KOLM_PATH_DIRECTORY;
    if (!join(child, path, sep, name) || !join(child_base, base, "/", name) ||
        (dir && std::strlen(child_base) >= KOLM_PATH_MAX)) {
      skip_named(fl, KOLM_SKIP_LONG, path, sep, name, "path longer than 4095 bytes");
      continue;
    }
    collect(fl, child, child_base, names.kind[i], true);
    if (kolm_internal_filelist_failed(fl)) break;
  }
  std::free(child);
}

}  // namespace

void kolm_filelist_init(kolm_filelist_t* fl) {
  if (fl == nullptr) return;
  fl->paths = nullptr;
  fl->arc_paths = nullptr;
  fl->count = 0;
  fl->capacity = 0;
  fl->excludes = nullptr;
  fl->exclude_count = 0;
  fl->excluded = 0;
  fl->quiet = 0;
  fl->skipped = 0;
  fl->stripped = 0;
  static const char* const kSkipped[KOLM_SKIP_KINDS] = {
      "skipped, cannot be stored faithfully", "skipped, name cannot be stored faithfully",
      "skipped, path too long"};
  for (int k = 0; k < KOLM_SKIP_KINDS; ++k) fl->skip_warnings[k] = {kSkipped[k], 0, 0};
  fl->output = kolm_output_identity_t{0, 0, 0};
}

void kolm_filelist_skip_output(kolm_filelist_t* fl, const char* output_path) {
  if (fl == nullptr || kolm_compress_output_identity(output_path, &fl->output) < 0) {
    if (fl != nullptr) fl->output.exists = 0;
  }
}

void kolm_collect_finish(kolm_filelist_t* fl) {
  if (fl == nullptr) return;
  for (kolm_name_warnings_t& w : fl->skip_warnings) kolm_name_warnings_finish(&w);
}

void kolm_filelist_free(kolm_filelist_t* fl) {
  if (fl == nullptr) return;
  for (int i = 0; i < fl->count; ++i) {
    if (fl->paths != nullptr) std::free(fl->paths[i]);
    if (fl->arc_paths != nullptr) std::free(fl->arc_paths[i]);
  }
  std::free(fl->paths);
  std::free(fl->arc_paths);
  kolm_filelist_init(fl);
}

void kolm_filelist_add(kolm_filelist_t* fl, const char* disk, const char* arc) {
  if (fl == nullptr || kolm_internal_filelist_failed(fl)) return;
  if (disk == nullptr || arc == nullptr || fl->count < 0 || fl->count > fl->capacity ||
      fl->count >= KOLM_FILELIST_MAX || fl->capacity > KOLM_FILELIST_MAX) {
    kolm_internal_filelist_mark_failed(fl);
    return;
  }
  if (fl->count == fl->capacity) {
    const long doubled = fl->capacity == 0 ? kFirstCapacity : 2L * fl->capacity;
    const int cap = static_cast<int>(doubled < KOLM_FILELIST_MAX ? doubled : KOLM_FILELIST_MAX);
    char** paths = static_cast<char**>(std::malloc(static_cast<size_t>(cap) * sizeof(char*)));
    char** arcs = static_cast<char**>(std::malloc(static_cast<size_t>(cap) * sizeof(char*)));
    if (paths == nullptr || arcs == nullptr) return fail_add(fl, disk, paths, arcs);
    if (fl->count > 0) {
      std::memcpy(paths, fl->paths, static_cast<size_t>(fl->count) * sizeof(char*));
      std::memcpy(arcs, fl->arc_paths, static_cast<size_t>(fl->count) * sizeof(char*));
    }
    std::free(fl->paths);
    std::free(fl->arc_paths);
    fl->paths = paths;
    fl->arc_paths = arcs;
    fl->capacity = cap;
  }
  char* d = copy_string(disk);
  char* a = kolm_normalize_archive_path(arc, 0);
  if (d == nullptr || a == nullptr) return fail_add(fl, disk, d, a);
  fl->paths[fl->count] = d;
  fl->arc_paths[fl->count] = a;
  ++fl->count;
}

void kolm_collect_files(kolm_filelist_t* fl, const char* path, const char* base) {
  if (fl == nullptr) return;
  if (kolm_has_extended_or_device_prefix(path) || kolm_has_extended_or_device_prefix(base)) {
    report("  Error: Windows extended/device namespace inputs are unsupported: ", path);
    kolm_internal_filelist_mark_failed(fl);
    return;
  }
  if (path == nullptr || base == nullptr) {
    report("  Error: input is unreadable or not a regular file: ", path);
    kolm_internal_filelist_mark_failed(fl);
    return;
  }
  collect(fl, path, base, kolm_path_kind(path), false);
}

char* kolm_normalize_archive_path(const char* path, int fold_ascii) {
  if (path == nullptr) return nullptr;
  char* out = static_cast<char*>(std::malloc(std::strlen(path) + 1));
  if (out != nullptr) kolm_normalize_archive_path_to(path, fold_ascii, out);
  return out;
}

size_t kolm_normalize_archive_path_to(const char* path, int fold_ascii, char* out) {
  size_t n = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    char c = *p;
    if (is_arc_separator(c)) {
      if (n > 0 && out[n - 1] == '/') continue;
      c = '/';
    } else if (fold_ascii && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    out[n++] = c;
  }
  out[n] = '\0';
  return n;
}
