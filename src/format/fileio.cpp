// Output files created under a random temporary name in their final
// directory, then published under their final name or discarded, always
// relative to the held directory handle.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "kolm/fileio.h"
#include "kolm/pathsafe.h"
#include "kolm/platform.h"
#include "kolm/utf8.h"

namespace {

int refuse(int e) {
  errno = e;
  return 0;
}

bool is_dot_name(const char* s) { return std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0; }

// Creates the temporary file in `dir` (which the output takes over, on
// success and on failure alike) and opens its stream. With `anonymous` the
// file is first made without a name (temp_name stays empty); where that is
// not possible, and otherwise, its name is `prefix` followed by 24 lowercase
// hex digits from 12 random bytes, and a name that is taken is retried with
// fresh bytes, up to `attempts` names in all.
int create_in(kolm_atomic_output_t* out, kolm_handle_t dir, const char* prefix, int attempts,
              const char* mode, bool anonymous) {
  kolm_handle_t file = anonymous ? kolm_create_anonymous(dir) : KOLM_INVALID_HANDLE;
  out->temp_name[0] = '\0';
  for (int attempt = 0; file == KOLM_INVALID_HANDLE && attempt < attempts; ++attempt) {
    kolm_make_temp_name(out->temp_name, sizeof out->temp_name, prefix);
    file = kolm_create_temp(dir, out->temp_name);
    if (file == KOLM_INVALID_HANDLE && errno != EEXIST) break;
  }
  if (file == KOLM_INVALID_HANDLE) {
    const int saved = errno;
    kolm_close_handle(dir);
    kolm_output_init(out);
    return refuse(saved);
  }
  const kolm_handle_t second = kolm_duplicate_handle(file);
  FILE* stream = second != KOLM_INVALID_HANDLE ? kolm_stream_from_handle(file, mode) : nullptr;
  if (stream == nullptr) {
    const int saved = errno;
    if (out->temp_name[0] != '\0') kolm_delete_temp(dir, file, out->temp_name);
    kolm_close_handle(file);
    kolm_close_handle(second);
    kolm_close_handle(dir);
    kolm_output_init(out);
    return refuse(saved);
  }
  out->stream = stream;
  out->parent_handle = dir;
  out->temp_handle = second;
  return 1;
}

// Gives the closed output its final name. 1, or 0 with errno. A file
// without a name is linked under the final name, which never replaces;
// replacing needs a rename, so such a file first gets a temporary name.
int publish_one(kolm_atomic_output_t* o, int replace) {
  if (o->temp_name[0] != '\0') {
    return kolm_publish_temp(o->parent_handle, o->temp_handle, o->temp_name, o->final_name,
                             replace);
  }
  if (!replace) return kolm_publish_anonymous(o->parent_handle, o->temp_handle, o->final_name);
  // Only archives replace what they publish over: their short-lived name is
  // the archive temporary's.
  kolm_make_temp_name(o->temp_name, sizeof o->temp_name, ".kolm-archive-");
  if (!kolm_publish_anonymous(o->parent_handle, o->temp_handle, o->temp_name)) {
    const int saved = errno;
    o->temp_name[0] = '\0';
    return refuse(saved);
  }
  // From here the file has a temporary name, which release removes should
  // the rename fail.
  return kolm_publish_temp(o->parent_handle, o->temp_handle, o->temp_name, o->final_name, 1);
}

// Opens the entry's directories (the "/"-separated `subdirs`, null for none;
// `buf` is the writable text they live in) below *cur, creating them, and
// leaves the deepest in *cur. Empty components are skipped. False with errno
// and *cur closed.
bool walk_entry_dirs(kolm_handle_t* cur, char* buf, const char* subdirs) {
  if (subdirs == nullptr) return true;
  const size_t len = std::strlen(buf);
  for (char* comp = buf; comp <= buf + len;) {
    char* end = std::strchr(comp, '/');
    if (end == nullptr) end = buf + len;
    *end = '\0';
    if (end > comp) {
      const kolm_handle_t next = kolm_open_relative_dir(*cur, comp, 1);
      const int saved = errno;
      kolm_close_handle(*cur);
      *cur = next;
      if (next == KOLM_INVALID_HANDLE) return refuse(saved);
    }
    comp = end + 1;
  }
  return true;
}

}  // namespace

void kolm_output_init(kolm_atomic_output_t* output) {
  if (output == nullptr) return;
  std::memset(output, 0, sizeof *output);
  output->parent_handle = KOLM_INVALID_HANDLE;
  output->temp_handle = KOLM_INVALID_HANDLE;
}

int kolm_safe_fopen_archive(const char* path, kolm_atomic_output_t* output) {
  if (output == nullptr) return refuse(EINVAL);
  kolm_output_init(output);
  if (path == nullptr || path[0] == '\0') return refuse(EINVAL);
  const size_t len = std::strlen(path);
  if (len > KOLM_PATH_MAX) return refuse(ENAMETOOLONG);
  if (kolm_has_extended_or_device_prefix(path)) return refuse(EINVAL);

  char parent[KOLM_PATH_MAX + 1];
  const char* leaf = path;
  kolm_split_disk_path(path, parent, &leaf);
  // A safe archive path is never empty, "." or "..", and a leaf that passes
  // cannot be a device name, end in a dot or a space, or disturb a terminal:
  // the archive's own name stays one that every system can hold.
  if (leaf[0] == '\0' || is_dot_name(leaf) || !kolm_path_is_safe_on_windows(leaf)) {
    return refuse(EINVAL);
  }
  std::memcpy(output->final_name, leaf, std::strlen(leaf) + 1);

  const kolm_handle_t dir = kolm_open_output_root(parent, 0);
  if (dir == KOLM_INVALID_HANDLE) {
    const int saved = errno;
    kolm_output_init(output);
    return refuse(saved);
  }
  // Made without a name where the system allows: a run that is killed
  // leaves nothing; only publication links it under a temporary name for
  // the rename over the final one.
  return create_in(output, dir, ".kolm-archive-", 16, "w+b", true);
}

int kolm_safe_fopen_output(const char* dir, const char* entry, char* display, size_t display_size,
                           kolm_atomic_output_t* output) {
  return kolm_safe_fopen_output_in(nullptr, dir, entry, display, display_size, output);
}

int kolm_safe_fopen_output_in(kolm_dir_cache_t* dirs, const char* dir, const char* entry,
                              char* display, size_t display_size, kolm_atomic_output_t* output) {
  if (output == nullptr) return refuse(EINVAL);
  kolm_output_init(output);
  if (entry == nullptr || entry[0] == '\0' || !kolm_utf8_is_valid(entry)) return refuse(EINVAL);

  const size_t shown = (dir != nullptr ? std::strlen(dir) + 1 : 0) + std::strlen(entry);
  if (shown >= KOLM_DISPLAY_PATH_MAX || (display != nullptr && shown >= display_size)) {
    return refuse(ENAMETOOLONG);
  }
  if (display != nullptr) {
    if (dir != nullptr) {
      std::snprintf(display, display_size, "%s%c%s", dir, KOLM_DISK_SEPARATOR, entry);
    } else {
      std::snprintf(display, display_size, "%s", entry);
    }
  }
  const size_t len = std::strlen(entry);
  if (len > KOLM_PATH_MAX) return refuse(ENAMETOOLONG);

  // Both separators count inside an archive path, whatever the local system.
  char path[KOLM_PATH_MAX + 1];
  for (size_t i = 0; i <= len; ++i) path[i] = entry[i] == '\\' ? '/' : entry[i];
  char* last = std::strrchr(path, '/');
  char* leaf = last != nullptr ? last + 1 : path;
  if (leaf[0] == '\0' || is_dot_name(leaf)) return refuse(EINVAL);
  if (last != nullptr) *last = '\0';  // path now holds the entry's directories
  const char* subdirs = last != nullptr ? path : nullptr;

  if (dirs == nullptr) {
    kolm_handle_t cur = kolm_open_output_root(dir, 1);
    if (cur == KOLM_INVALID_HANDLE) return 0;
    if (!walk_entry_dirs(&cur, path, subdirs)) return 0;
    std::memcpy(output->final_name, leaf, std::strlen(leaf) + 1);
    // 2^96 names: a collision means something is wrong, so there is no retry.
    return create_in(output, cur, ".kolm-tmp-", 1, "wb", false);
  }
  bool walked_again = false;
  for (;;) {
    int reused = 0;
    const kolm_handle_t held = kolm_dir_cache_open(dirs, dir, subdirs, 1, 1, &reused);
    if (held == KOLM_INVALID_HANDLE) return 0;
    // The output owns its own handle of the directory: the cache moves on.
    const kolm_handle_t cur = kolm_duplicate_handle(held);
    if (cur != KOLM_INVALID_HANDLE) {
      std::memcpy(output->final_name, leaf, std::strlen(leaf) + 1);
      if (create_in(output, cur, ".kolm-tmp-", 1, "wb", true)) return 1;
    }
    // Descriptors the cache holds are given back before the open fails.
    if ((errno == EMFILE || errno == ENFILE) && kolm_dir_cache_shrink(dirs)) continue;
    if (errno != ENOENT || !reused || walked_again) return 0;
    // A held directory removed since it was opened holds no new names: walk
    // from the root once more, which makes it again.
    walked_again = true;
    kolm_dir_cache_forget(dirs);
  }
}

namespace {

// Flushes and closes the stream; the errno of the first failing step, or 0.
int close_stream(kolm_atomic_output_t* output) {
  int failure = 0;
  auto mark = [&failure](int e) {
    if (failure == 0) failure = e != 0 ? e : EIO;
  };
  const bool had_error = std::ferror(output->stream) != 0;
  errno = 0;
  if (std::fflush(output->stream) != 0) mark(errno);
  if (had_error) mark(EIO);
  errno = 0;
  if (std::fclose(output->stream) != 0) mark(errno);
  output->stream = nullptr;
  return failure;
}

// Removes the temporary file unless it was published, closes both handles
// and leaves the output not open. Returns `failure`, or the errno of the
// first failing step when `failure` is 0.
int release(kolm_atomic_output_t* output, bool published, int failure) {
  auto mark = [&failure](int e) {
    if (failure == 0) failure = e != 0 ? e : EIO;
  };
  // A file without a name goes away with its last handle.
  if (!published && output->temp_name[0] != '\0' &&
      !kolm_delete_temp(output->parent_handle, output->temp_handle, output->temp_name)) {
    mark(errno);
  }
  if (!kolm_close_handle(output->temp_handle)) mark(errno);
  if (!kolm_close_handle(output->parent_handle)) mark(errno);
  kolm_output_init(output);
  return failure;
}

int result_of(int failure) {
  if (failure == 0) return 0;
  errno = failure;
  return -1;
}

}  // namespace

int kolm_finish_output(kolm_atomic_output_t* output, int publish, int replace) {
  return kolm_finish_output_published(output, publish, replace, nullptr);
}

int kolm_finish_output_published(kolm_atomic_output_t* output, int publish, int replace,
                                 int* published_out) {
  if (published_out != nullptr) *published_out = 0;
  if (output == nullptr || output->stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int failure = close_stream(output);
  bool published = false;
  if (failure == 0 && publish) {
    if (!kolm_flush_handle(output->temp_handle)) {
      failure = errno;
    } else if (!publish_one(output, replace)) {
      failure = errno;
    } else {
      published = true;
      // The file is complete under its final name; a failed directory sync
      // is reported but never undone by removing it.
      if (published_out != nullptr) *published_out = 1;
      if (!kolm_sync_directory(output->parent_handle)) failure = errno;
    }
  }
  return result_of(release(output, published, failure));
}

int kolm_output_close_pending(kolm_atomic_output_t* output) {
  if (output == nullptr || output->stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int failure = close_stream(output);
  if (failure != 0) return result_of(release(output, false, failure));
  return 0;
}

namespace {

// Syncs the file systems that hold the files of outputs[0..count) and those
// in `names`, each once. The indices of the first output on each file system
// go to firsts[0..*nfirsts); *overflowed is set when there were more file
// systems than the set holds. 0 or the errno of the sync.
int sync_batch(const kolm_atomic_output_t* outputs, int count, const kolm_pending_names_t* names,
               int* firsts, int* nfirsts, bool* overflowed) {
  kolm_fs_set_t set;
  kolm_fs_set_init(&set);
  *nfirsts = 0;
  for (int i = 0; i < count; ++i) {
    const int added = kolm_fs_set_add(&set, outputs[i].temp_handle);
    if (added < 0) return errno != 0 ? errno : EIO;
    if (added == 1) firsts[(*nfirsts)++] = i;
  }
  for (int k = 0; k < names->count; ++k) {
    if (kolm_fs_set_add(&set, names->handles[k]) < 0) return errno != 0 ? errno : EIO;
  }
  *overflowed = set.overflowed != 0;
  return kolm_fs_set_sync(&set) ? 0 : (errno != 0 ? errno : EIO);
}

void release_names(kolm_pending_names_t* names) {
  for (int k = 0; k < names->count; ++k) kolm_close_handle(names->handles[k]);
  names->count = 0;
}

}  // namespace

void kolm_pending_names_init(kolm_pending_names_t* names) {
  if (names != nullptr) names->count = 0;
}

int kolm_pending_names_sync(kolm_pending_names_t* names) {
  if (names == nullptr || names->count == 0) return 0;
  const int ok = kolm_sync_file_systems(names->handles, names->count);
  const int e = ok ? 0 : (errno != 0 ? errno : EIO);
  release_names(names);
  return e;
}

int kolm_publish_pending_chained(kolm_atomic_output_t* outputs, int count, int replace,
                                 int* results, kolm_pending_names_t* names) {
  if (names == nullptr) return EINVAL;
  if (outputs == nullptr || results == nullptr || count <= 0) return kolm_pending_names_sync(names);
  // 1. Every file of the batch reaches stable storage before any is
  // renamed; the same sync makes the previous batch's renames durable.
  int firsts[KOLM_FS_SET_MAX];
  int nfirsts = 0;
  bool overflowed = false;
  const int synced_errno = sync_batch(outputs, count, names, firsts, &nfirsts, &overflowed);
  release_names(names);
  // 2. The names, each never replacing an existing file unless asked to.
  bool any_published = false;
  for (int i = 0; i < count; ++i) {
    results[i] = synced_errno;
    if (synced_errno == 0 && !publish_one(&outputs[i], replace)) {
      results[i] = errno != 0 ? errno : EIO;
    }
    any_published = any_published || results[i] == 0;
  }
  // 3. The renames reach stable storage with the next sync: keep a handle of
  // each file system they were made on. Where that is not possible they are
  // synced now, and a failure is reported for each renamed file (which stays
  // in place, complete).
  int names_errno = 0;
  if (any_published) {
    bool kept = !overflowed;
    for (int k = 0; kept && k < nfirsts; ++k) {
      const kolm_handle_t h = kolm_duplicate_handle(outputs[firsts[k]].parent_handle);
      if (h == KOLM_INVALID_HANDLE) kept = false;
      else names->handles[names->count++] = h;
    }
    if (!kept) {
      release_names(names);
      kolm_fs_set_t set;
      kolm_fs_set_init(&set);
      bool ok = true;
      for (int i = 0; i < count && ok; ++i) ok = kolm_fs_set_add(&set, outputs[i].parent_handle) >= 0;
      if (!ok || !kolm_fs_set_sync(&set)) names_errno = errno != 0 ? errno : EIO;
    }
  }
  for (int i = 0; i < count; ++i) {
    const bool published = results[i] == 0;
    if (published && names_errno != 0) results[i] = names_errno;
    results[i] = release(&outputs[i], published, results[i]);
  }
  return synced_errno;
}

void kolm_publish_pending(kolm_atomic_output_t* outputs, int count, int replace, int* results) {
  if (outputs == nullptr || results == nullptr || count <= 0) return;
  kolm_pending_names_t names;
  kolm_pending_names_init(&names);
  kolm_publish_pending_chained(outputs, count, replace, results, &names);
  const int names_errno = kolm_pending_names_sync(&names);
  if (names_errno == 0) return;
  for (int i = 0; i < count; ++i) {
    if (results[i] == 0) results[i] = names_errno;
  }
}

kolm_atomic_output_t* kolm_atomic_output_open(const char* path, FILE** stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  *stream = nullptr;
  kolm_atomic_output_t* out = new (std::nothrow) kolm_atomic_output_t;
  if (out == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!kolm_safe_fopen_archive(path, out)) {
    const int saved = errno;
    delete out;
    errno = saved;
    return nullptr;
  }
  *stream = out->stream;
  return out;
}

int kolm_atomic_output_finish(kolm_atomic_output_t* output, int publish) {
  return kolm_atomic_output_finish_published(output, publish, nullptr);
}

int kolm_atomic_output_finish_published(kolm_atomic_output_t* output, int publish,
                                        int* published) {
  if (published != nullptr) *published = 0;
  if (output == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int r = kolm_finish_output_published(output, publish, 1, published);
  const int saved = errno;
  delete output;
  errno = saved;
  return r;
}
