// Threads, one mutex type, one condition-variable type and an atomic int for
// the parallel block engine. The platform layer implements them (POSIX
// threads today); the storage of a mutex or a condition variable is sized
// here so that callers can embed them in their own records without seeing
// an OS header.
#pragma once

#include <atomic>

// A started thread. kthread_create fills it; kthread_join waits for the
// thread without a time limit and releases it.
struct kolm_thread_t;
struct kthread_t {
  kolm_thread_t* handle;
};

// Starts func(arg) on a new thread. 1 on success, 0 when no thread could be
// started (reason in errno); t->handle is then null.
int kthread_create(kthread_t* t, void (*func)(void*), void* arg);
// Waits for the thread to return and releases it; a null handle is ignored.
void kthread_join(kthread_t* t);

// A mutex. Init returns 1, or 0 when the system refused (reason in errno);
// every initialised mutex is destroyed once.
struct kmutex_t {
  alignas(16) unsigned char storage[64];
};
int kmutex_init(kmutex_t* m);
void kmutex_lock(kmutex_t* m);
void kmutex_unlock(kmutex_t* m);
void kmutex_destroy(kmutex_t* m);

// A condition variable used with one kmutex_t. kcond_wait sleeps on the
// locked mutex without a time limit (it may wake spuriously: callers test
// their condition in a loop); kcond_broadcast wakes every waiter.
struct kcond_t {
  alignas(16) unsigned char storage[64];
};
int kcond_init(kcond_t* c);
void kcond_wait(kcond_t* c, kmutex_t* m);
void kcond_broadcast(kcond_t* c);
void kcond_destroy(kcond_t* c);

// An int read and written with sequentially consistent ordering.
struct katomic_int {
  std::atomic<int> v{0};
};
inline int katomic_load(const katomic_int* a) { return a->v.load(); }
inline void katomic_store(katomic_int* a, int value) { a->v.store(value); }
inline int katomic_exchange(katomic_int* a, int value) { return a->v.exchange(value); }
