// Input collection: the file list, the walk over the inputs, archive path
// derivation and normalisation, and the collision check of a set of archive
// paths.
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

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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

// Reads the listing of `path` without "." and ".."; false (the list failed,
// no message) when it cannot be opened or read, a name is not well-formed
// UTF-8, or memory runs out.
bool read_names(const char* path, name_list_t* out) {
  kolm_dir_t* dir = kolm_dir_open(path);
  if (dir == nullptr) return false;
  bool ok = true;
  const char* name;
  kolm_path_kind_t kind;
  int r;
  while ((r = kolm_dir_next_kind(dir, &name, &kind)) == 1) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!kolm_utf8_is_valid(name) || !out->push(name, kind)) {
      ok = false;
      break;
    }
  }
  kolm_dir_close(dir);
  return ok && r >= 0;
}

// The archive path an input gets from its base: without a drive, leading
// "./" pairs and leading separators (the disk path when nothing is left).
const char* archive_form(const char* path, const char* base) {
  const char* arc = base;
  if (is_ascii_letter(arc[0]) && arc[1] == ':') arc += 2;
  while (arc[0] == '.' && is_arc_separator(arc[1])) arc += 2;
  while (is_arc_separator(*arc)) ++arc;
  if (*arc == '\0') {
    arc = path;
    while (is_arc_separator(*arc)) ++arc;
  }
  return arc;
}

// True (and counted) when an exclude pattern matches the archive path the
// input would get; an excluded directory is never walked.
bool excluded(kolm_filelist_t* fl, const char* path, const char* base) {
  if (fl->exclude_count <= 0) return false;
  char* arc = kolm_normalize_archive_path(archive_form(path, base), 0);
  if (arc == nullptr) {
    kolm_internal_filelist_mark_failed(fl);
    return true;
  }
  const bool hit = kolm_exclude_matches(fl->excludes, fl->exclude_count, arc);
  std::free(arc);
  if (hit) ++fl->excluded;
  return hit;
}

void add_regular_file(kolm_filelist_t* fl, const char* path, const char* base) {
  const char* arc = archive_form(path, base);
  // A leading ".." is kept, so a base that climbs out is refused here.
  if (!kolm_path_is_safe(arc)) {
    std::fputs("  Error: input would create an unsafe archive path.\n", stderr);
    kolm_internal_filelist_mark_failed(fl);
    return;
  }
  kolm_filelist_add(fl, path, arc);
}

void collect_directory(kolm_filelist_t* fl, const char* path, const char* base);

// `kind` is what `path` is without following a link: inspected for an
// argument, taken from the listing inside a walk.
void collect(kolm_filelist_t* fl, const char* path, const char* base, kolm_path_kind_t kind) {
  if (excluded(fl, path, base)) return;
  if (kind == KOLM_PATH_DIRECTORY) {
    collect_directory(fl, path, base);
  } else if (kind == KOLM_PATH_REGULAR) {
    add_regular_file(fl, path, base);
  } else {
    // Links are never followed: a link met here, on the command line or
    // inside a walk, fails the collection like any other non-regular file.
    report("  Error: input is unreadable or not a regular file: ", path);
    kolm_internal_filelist_mark_failed(fl);
  }
}

void collect_directory(kolm_filelist_t* fl, const char* path, const char* base) {
  name_list_t names;
  if (std::strlen(path) > KOLM_PATH_MAX - 2 || !read_names(path, &names)) {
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
    if (!join(child, path, sep, names.name(i)) || !join(child_base, base, "/", names.name(i))) {
      kolm_internal_filelist_mark_failed(fl);
      break;
    }
    collect(fl, child, child_base, names.kind[i]);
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
  collect(fl, path, base, kolm_path_kind(path));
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
