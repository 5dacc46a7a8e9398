#pragma once
// The lock of the spot loop: an OpenMP simple lock owned by OMP_Mutex and held for one scope by
// OMP_SingleLock. Neither is copied or moved: a copied omp_lock_t would be destroyed twice, and
// a moved single lock would unlock twice.
#include <omp.h>

// Not nestable: the thread that holds it must not lock it again.
class OMP_Mutex {
public:
    OMP_Mutex() { omp_init_lock(&m_lock); }
    virtual ~OMP_Mutex() { omp_destroy_lock(&m_lock); }
    OMP_Mutex(const OMP_Mutex&) = delete;
    OMP_Mutex& operator=(const OMP_Mutex&) = delete;

    // Waits until the calling thread holds the lock.
    void lock() { omp_set_lock(&m_lock); }
    void unlock() { omp_unset_lock(&m_lock); }

private:
    omp_lock_t m_lock;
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
