// Threads on POSIX: a pthread running one call; mutexes and condition
// variables are the pthread ones, placed in the storage the header sizes.
#include "kolm/thread.h"

#include <pthread.h>

#include <cerrno>
#include <new>

#include "kolm/platform.h"

// The accessors below reinterpret the raw storage as pthread objects, which holds only while both
// size and alignment fit.
static_assert(sizeof(pthread_mutex_t) <= sizeof(kmutex_t::storage) &&
                  alignof(pthread_mutex_t) <= alignof(kmutex_t),
              "kmutex_t cannot hold a pthread mutex");
static_assert(sizeof(pthread_cond_t) <= sizeof(kcond_t::storage) &&
                  alignof(pthread_cond_t) <= alignof(kcond_t),
              "kcond_t cannot hold a pthread condition variable");

// The record the new thread starts from: the call it runs.
struct kolm_thread_t {
  pthread_t id;
  void (*fn)(void*);
  void* arg;
};

namespace {

// Adapts the void callback to the signature pthread_create expects. It leaves the record alone
// afterwards, because the joining thread still needs the id and frees it.
void* run(void* self) {
  kolm_thread_t* t = static_cast<kolm_thread_t*>(self);
  t->fn(t->arg);
  return nullptr;
}

pthread_mutex_t* mutex_of(kmutex_t* m) { return reinterpret_cast<pthread_mutex_t*>(m->storage); }
pthread_cond_t* cond_of(kcond_t* c) { return reinterpret_cast<pthread_cond_t*>(c->storage); }

}  // namespace

kolm_thread_t* kolm_thread_start(void (*fn)(void*), void* arg) {
  if (fn == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  kolm_thread_t* t = new (std::nothrow) kolm_thread_t{pthread_t{}, fn, arg};
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // The new thread may run before t->id is stored, so run reads only fn and arg, both set
  // beforehand.
  const int rc = pthread_create(&t->id, nullptr, run, t);
  if (rc != 0) {
    // No thread exists to use the record, so it is freed here. pthread_create returns its error
    // code instead of setting errno, so the code is copied over.
    delete t;
    errno = rc;
    return nullptr;
  }
  return t;
}

// Waits for the callback to return, then frees the record; the pointer is dead afterwards and must
// not be joined twice.
void kolm_thread_join(kolm_thread_t* thread) {
  if (thread == nullptr) return;
  pthread_join(thread->id, nullptr);
  delete thread;
}

int kthread_create(kthread_t* t, void (*func)(void*), void* arg) {
  t->handle = kolm_thread_start(func, arg);
  return t->handle != nullptr ? 1 : 0;
}

void kthread_join(kthread_t* t) {
  kolm_thread_join(t->handle);
  // With the handle cleared, a second kthread_join does nothing, as after a failed kthread_create.
  t->handle = nullptr;
}

int kmutex_init(kmutex_t* m) {
  const int rc = pthread_mutex_init(new (m->storage) pthread_mutex_t, nullptr);
  if (rc != 0) errno = rc;
  return rc == 0 ? 1 : 0;
}
void kmutex_lock(kmutex_t* m) { pthread_mutex_lock(mutex_of(m)); }
void kmutex_unlock(kmutex_t* m) { pthread_mutex_unlock(mutex_of(m)); }
void kmutex_destroy(kmutex_t* m) { pthread_mutex_destroy(mutex_of(m)); }

int kcond_init(kcond_t* c) {
  const int rc = pthread_cond_init(new (c->storage) pthread_cond_t, nullptr);
  if (rc != 0) errno = rc;
  return rc == 0 ? 1 : 0;
}
// The caller must hold m, which is released while waiting and held again on return. Wakeups can be
// spurious, so the condition has to be rechecked in a loop.
void kcond_wait(kcond_t* c, kmutex_t* m) { pthread_cond_wait(cond_of(c), mutex_of(m)); }
void kcond_broadcast(kcond_t* c) { pthread_cond_broadcast(cond_of(c)); }
void kcond_destroy(kcond_t* c) { pthread_cond_destroy(cond_of(c)); }
