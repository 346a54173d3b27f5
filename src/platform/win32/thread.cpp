// Threads on Windows: _beginthreadex running one call, so the C runtime's
// per-thread state is set up for it.
#include <process.h>

#include <cerrno>
#include <new>

#include "kolm/platform.h"
#include "win_internal.h"

struct kolm_thread_t {
  HANDLE handle;
  void (*fn)(void*);
  void* arg;
};

namespace {

unsigned __stdcall run(void* self) {
  kolm_thread_t* t = static_cast<kolm_thread_t*>(self);
  t->fn(t->arg);
  return 0;
}

}  // namespace

kolm_thread_t* kolm_thread_start(void (*fn)(void*), void* arg) {
  if (fn == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  kolm_thread_t* t = new (std::nothrow) kolm_thread_t{nullptr, fn, arg};
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // _beginthreadex leaves its reason in errno.
  const uintptr_t h = _beginthreadex(nullptr, 0, run, t, 0, nullptr);
  if (h == 0) {
    const int saved = errno;
    delete t;
    errno = saved;
    return nullptr;
  }
  t->handle = reinterpret_cast<HANDLE>(h);
  return t;
}

void kolm_thread_join(kolm_thread_t* thread) {
  if (thread == nullptr) return;
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}
