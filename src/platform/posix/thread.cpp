// Threads on POSIX: a pthread running one call.
#include <pthread.h>

#include <new>

#include "kolm/platform.h"

// Allocated by kolm_thread_start and freed by kolm_thread_join. It has to outlive the thread's
// start, because run reads fn and arg from it.
struct kolm_thread_t {
  pthread_t id;
  void (*fn)(void*);
  void* arg;
};

namespace {

void* run(void* self) {
  kolm_thread_t* t = static_cast<kolm_thread_t*>(self);
  t->fn(t->arg);
  return nullptr;
}

}  // namespace

kolm_thread_t* kolm_thread_start(void (*fn)(void*), void* arg) {
  if (fn == nullptr) return nullptr;
  kolm_thread_t* t = new (std::nothrow) kolm_thread_t{pthread_t{}, fn, arg};
  if (t == nullptr) return nullptr;
  if (pthread_create(&t->id, nullptr, run, t) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

void kolm_thread_join(kolm_thread_t* thread) {
  if (thread == nullptr) return;
  // The delete must wait for the join, since the thread may still be reading *thread.
  pthread_join(thread->id, nullptr);
  delete thread;
}
