// The system's only synchronisation primitives: a default (non-recursive)
// mutex and a process-private counting semaphore, each behind an abstract
// interface. The trace lock and the producer-ID lock are mutexes; each file
// producer owns an abort semaphore and the server loop a shutdown one.
// Neither is tagged or counted: each lives inside its owner.
#ifndef PIXELD_ZR_BASE_ZRMUTEX_H
#define PIXELD_ZR_BASE_ZRMUTEX_H

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

class ZrMutex_interface {
public:
    virtual ~ZrMutex_interface() {}
    virtual int32_t lock() = 0;
    virtual int32_t tryLock() = 0;
    virtual int32_t unlock() = 0;
};

class ZrMutex : public ZrMutex_interface {
public:
    ZrMutex();
    ~ZrMutex() override;
    ZrMutex(const ZrMutex&) = delete;
    ZrMutex& operator=(const ZrMutex&) = delete;

    int32_t lock() override;     // 0 on success
    int32_t tryLock() override;  // 0 when taken, EBUSY when held
    int32_t unlock() override;   // 0 on success

private:
    pthread_mutex_t mutex;
};

class ZrCountingSemaphore_interface {
public:
    virtual ~ZrCountingSemaphore_interface() {}
    virtual int32_t wait() = 0;
    virtual int32_t tryWait() = 0;
    virtual int32_t post() = 0;
    virtual int32_t getValue(int32_t& value) = 0;
};

// Starts at count 0. Results: 0 success; -1 would have to wait (tryWait)
// or the count cannot grow (post); otherwise the errno value.
class ZrCountingSemaphore : public ZrCountingSemaphore_interface {
public:
    // Throws ZrThreadErr when the semaphore cannot be made.
    ZrCountingSemaphore();
    ~ZrCountingSemaphore() override;
    ZrCountingSemaphore(const ZrCountingSemaphore&) = delete;
    ZrCountingSemaphore& operator=(const ZrCountingSemaphore&) = delete;

    int32_t wait() override;
    int32_t tryWait() override;
    int32_t post() override;
    int32_t getValue(int32_t& value) override;

private:
    sem_t sem;
    sem_t* semPtr;
};

class ZrThread {
public:
    ZrThread() = delete;
    // Trace line "ZrThread::yield", then gives up the processor.
    static void yield();
};

#endif
