// The two POSIX memory streams some tests use, open_memstream and fmemopen,
// for the Windows build of the tests (force-included there; the C runtime
// has neither). Each is a temporary file deleted when closed; the buffer of
// open_memstream is filled, as on POSIX, at every fflush and at fclose, which
// are routed through the two functions below for that.
#pragma once

// Only C runtime headers here: the header is seen by every test file.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace kolm_test_streams {

struct memstream_t {
  FILE* f;
  char** buf;
  size_t* len;
};

inline memstream_t g_open[64];

// A new read-write temporary file that goes away when closed.
// The name holds the process id and a counter and is created exclusively,
// so test processes running side by side never share one.
inline FILE* temporary_stream() {
  static unsigned counter = 0;
  const wchar_t* dir = _wgetenv(L"TEMP");
  if (dir == nullptr) dir = L".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[600];
    std::swprintf(name, sizeof name / sizeof name[0], L"%ls\\kms-%d-%u-%d.tmp", dir, _getpid(),
                  ++counter, attempt);
    const int fd = _wopen(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) continue;
    FILE* f = _fdopen(fd, "w+b");
    if (f == nullptr) _close(fd);
    return f;
  }
  return nullptr;
}

inline memstream_t* find(FILE* f) {
  for (memstream_t& m : g_open) {
    if (m.f == f && f != nullptr) return &m;
  }
  return nullptr;
}

// Copies what was written to the stream into a new buffer of its owner.
inline void publish(memstream_t* m) {
  (fflush)(m->f);
  const long at = std::ftell(m->f);
  std::fseek(m->f, 0, SEEK_END);
  const long size = std::ftell(m->f);
  char* data = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (data == nullptr) return;
  std::fseek(m->f, 0, SEEK_SET);
  const size_t got = std::fread(data, 1, static_cast<size_t>(size), m->f);
  data[got] = '\0';
  std::fseek(m->f, at, SEEK_SET);
  std::free(*m->buf);
  *m->buf = data;
  *m->len = got;
}

}  // namespace kolm_test_streams

inline FILE* open_memstream(char** buf, size_t* len) {
  using namespace kolm_test_streams;
  for (memstream_t& m : g_open) {
    if (m.f != nullptr) continue;
    FILE* f = temporary_stream();
    if (f == nullptr) return nullptr;
    m = memstream_t{f, buf, len};
    *buf = nullptr;
    *len = 0;
    publish(&m);
    return f;
  }
  return nullptr;
}

inline FILE* fmemopen(void* buf, size_t size, const char* mode) {
  // Only reading streams are used by the tests.
  if (mode == nullptr || mode[0] != 'r') return nullptr;
  FILE* f = kolm_test_streams::temporary_stream();
  if (f == nullptr) return nullptr;
  if (size > 0 && std::fwrite(buf, 1, size, f) != size) {
    (fclose)(f);
    return nullptr;
  }
  std::rewind(f);
  return f;
}

inline int kolm_test_fflush(FILE* f) {
  kolm_test_streams::memstream_t* m = kolm_test_streams::find(f);
  if (m == nullptr) return (fflush)(f);
  kolm_test_streams::publish(m);
  return 0;
}

inline int kolm_test_fclose(FILE* f) {
  kolm_test_streams::memstream_t* m = kolm_test_streams::find(f);
  if (m != nullptr) {
    kolm_test_streams::publish(m);
    m->f = nullptr;
  }
  return (fclose)(f);
}

namespace std {
using ::kolm_test_fclose;
using ::kolm_test_fflush;
}  // namespace std

#define fclose(f) kolm_test_fclose(f)
#define fflush(f) kolm_test_fflush(f)
