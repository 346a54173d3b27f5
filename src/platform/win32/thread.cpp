// Threads on Windows: _beginthreadex running one call, so the C runtime's
// per-thread state is set up for it; the engine's mutex and condition
// variable are a critical section and a condition variable of the system.
#include "kolm/thread.h"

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

// ---- The engine's mutex and condition variable ------------------------------
//
// A critical section and a condition variable of the system, placed in the
// storage the header sizes.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(kmutex_t::storage) &&
                  alignof(CRITICAL_SECTION) <= alignof(kmutex_t),
              "kmutex_t cannot hold a critical section");
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(kcond_t::storage) &&
                  alignof(CONDITION_VARIABLE) <= alignof(kcond_t),
              "kcond_t cannot hold a condition variable");

namespace {

CRITICAL_SECTION* section_of(kmutex_t* m) { return reinterpret_cast<CRITICAL_SECTION*>(m->storage); }
CONDITION_VARIABLE* cv_of(kcond_t* c) { return reinterpret_cast<CONDITION_VARIABLE*>(c->storage); }

}  // namespace

int kmutex_init(kmutex_t* m) {
  // Cannot fail on the systems this program supports.
  InitializeCriticalSection(new (m->storage) CRITICAL_SECTION);
  return 1;
}
void kmutex_lock(kmutex_t* m) { EnterCriticalSection(section_of(m)); }
void kmutex_unlock(kmutex_t* m) { LeaveCriticalSection(section_of(m)); }
void kmutex_destroy(kmutex_t* m) { DeleteCriticalSection(section_of(m)); }

int kcond_init(kcond_t* c) {
  InitializeConditionVariable(new (c->storage) CONDITION_VARIABLE);
  return 1;
}
void kcond_wait(kcond_t* c, kmutex_t* m) { SleepConditionVariableCS(cv_of(c), section_of(m), INFINITE); }
void kcond_broadcast(kcond_t* c) { WakeAllConditionVariable(cv_of(c)); }
void kcond_destroy(kcond_t*) {}
