// The engine's thread handle over the platform's thread calls.
#include "kolm/platform.h"
#include "kolm/thread.h"

int kthread_create(kthread_t* t, void (*func)(void*), void* arg) {
  t->handle = kolm_thread_start(func, arg);
  return t->handle != nullptr ? 1 : 0;
}

void kthread_join(kthread_t* t) {
  kolm_thread_join(t->handle);
  t->handle = nullptr;
}
