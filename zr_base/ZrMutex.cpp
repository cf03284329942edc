/*
 * Wraps pthread mutexes and POSIX semaphores, whose errors arrive differently: pthread calls
 * return the error number, while sem_ calls return -1 and set errno, which the semaphore methods
 * turn into a result.
 */
#include "zr_base/ZrMutex.h"

#include <errno.h>
#include <sched.h>

#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

ZrMutex::ZrMutex() {
    pthread_mutex_init(&mutex, nullptr);
}

ZrMutex::~ZrMutex() {
    pthread_mutex_destroy(&mutex);
}

int32_t ZrMutex::lock() {
    return pthread_mutex_lock(&mutex);
}

int32_t ZrMutex::tryLock() {
    return pthread_mutex_trylock(&mutex);
}

int32_t ZrMutex::unlock() {
    return pthread_mutex_unlock(&mutex);
}

ZrCountingSemaphore::ZrCountingSemaphore() : semPtr(&sem) {
    if (sem_init(semPtr, 0, 0) == -1)
        throw ZrThreadErr("ZrCountingSemaphore::ZrCountingSemaphore(): Unable to init semaphore");
}

ZrCountingSemaphore::~ZrCountingSemaphore() {
    sem_destroy(semPtr);
}

int32_t ZrCountingSemaphore::wait() {
    // A signal handler can end the wait with EINTR, and then no count was taken.
    return sem_wait(semPtr) == 0 ? 0 : errno;
}

int32_t ZrCountingSemaphore::tryWait() {
    if (sem_trywait(semPtr) == 0) return 0;
    // At count 0 sem_trywait() fails with EAGAIN, reported as -1.
    return errno == EAGAIN ? -1 : errno;
}

int32_t ZrCountingSemaphore::post() {
    if (sem_post(semPtr) == 0) return 0;
    return errno == EAGAIN ? -1 : errno;
}

int32_t ZrCountingSemaphore::getValue(int32_t& value) {
    int v = 0;
    // On failure the caller's value stays untouched.
    if (sem_getvalue(semPtr, &v) != 0) return errno;
    value = v;
    return 0;
}

void ZrThread::yield() {
    traceMessage("ZrThread::yield", 0, 5, 0);
    sched_yield();
}
