#pragma once
// The lock of the spot loop: a mutex owned by OMP_Mutex and held for one scope by
// OMP_SingleLock. A thread that finds it held sleeps until it is released rather than spinning
// (an OpenMP lock spins first), so that waiting workers leave their cores to the others on a
// shared host. Neither is copied or moved: a moved single lock would unlock twice.
#include <mutex>

// Not nestable: the thread that holds it must not lock it again.
class OMP_Mutex {
public:
    OMP_Mutex() = default;
    virtual ~OMP_Mutex() = default;
    OMP_Mutex(const OMP_Mutex&) = delete;
    OMP_Mutex& operator=(const OMP_Mutex&) = delete;

    // Waits until the calling thread holds the lock.
    void lock() { m_lock.lock(); }
    void unlock() { m_lock.unlock(); }

private:
    std::mutex m_lock;
};

// Holds the mutex from construction to destruction, also when the scope is left by an exception.
class OMP_SingleLock {
public:
    explicit OMP_SingleLock(OMP_Mutex& mutex) : m_mutex(&mutex) { m_mutex->lock(); }
    virtual ~OMP_SingleLock() { m_mutex->unlock(); }
    OMP_SingleLock(const OMP_SingleLock&) = delete;
    OMP_SingleLock& operator=(const OMP_SingleLock&) = delete;

private:
    OMP_Mutex* m_mutex;
};
