// libuv's mutex and semaphore as members that live exactly as long as their
// owner. UvMutex is BasicLockable: std::lock_guard and std::unique_lock are
// its scoped guards.
#pragma once

#include <uv.h>

class UvMutex {
public:
    UvMutex() { uv_mutex_init(&mutex_); }
    ~UvMutex() { uv_mutex_destroy(&mutex_); }
    UvMutex(const UvMutex&) = delete;
    UvMutex& operator=(const UvMutex&) = delete;

    void lock() { uv_mutex_lock(&mutex_); }
    void unlock() { uv_mutex_unlock(&mutex_); }

private:
    uv_mutex_t mutex_;
};

class UvSemaphore {
public:
    explicit UvSemaphore(unsigned int value = 0) { uv_sem_init(&semaphore_, value); }
    ~UvSemaphore() { uv_sem_destroy(&semaphore_); }
    UvSemaphore(const UvSemaphore&) = delete;
    UvSemaphore& operator=(const UvSemaphore&) = delete;

    void post() { uv_sem_post(&semaphore_); }
    void wait() { uv_sem_wait(&semaphore_); }

private:
    uv_sem_t semaphore_;
};
