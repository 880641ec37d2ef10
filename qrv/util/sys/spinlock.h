/*
 * Recursive spin lock: the holding thread may take it again; another thread
 * spins. owner and count are written only by the thread that holds the
 * underlying lock; others read owner merely to learn they are not it.
 */
#ifndef QRV_UTIL_SYS_SPINLOCK_H_
#define QRV_UTIL_SYS_SPINLOCK_H_

#include <pthread.h>

#include <atomic>
#include <stdint.h>

#include <qrv/api/qrv_def.h>
#include "qrv/util/debug/log.h"

#define QRV_SPINLOCK_OWNER_NULL ((pthread_t)0xFFFFFFFFu)

typedef struct qrv_spinlock {
    pthread_spinlock_t lock;
    int32_t            count;   /* nesting depth of the holder, 0 when free */
    pthread_t          owner;   /* QRV_SPINLOCK_OWNER_NULL when free */
    const char         *file;   /* where the lock was taken last */
    int                line;
} qrv_spinlock_t;

static inline qrv_error_t qrv_spinlock_init(qrv_spinlock_t *lock)
{
    int ret = pthread_spin_init(&lock->lock, PTHREAD_PROCESS_PRIVATE);

    if (ret != 0) {
        qrv_error("pthread_spin_init() returned %d: %m", ret);
        return QRV_ERR_IO_ERROR;
    }
    lock->count = 0;
    lock->owner = QRV_SPINLOCK_OWNER_NULL;
    lock->file  = "";
    lock->line  = 0;
    return QRV_OK;
}

/* Relaxed: another thread only needs to see that the owner is not itself,
 * and a thread always sees its own last store. */
static inline pthread_t qrv_spin_owner(qrv_spinlock_t *lock)
{
    return std::atomic_ref<pthread_t>(lock->owner).load(std::memory_order_relaxed);
}

static inline void qrv_spin_set_owner(qrv_spinlock_t *lock, pthread_t owner)
{
    std::atomic_ref<pthread_t>(lock->owner).store(owner, std::memory_order_relaxed);
}

static inline int qrv_spin_is_owner(qrv_spinlock_t *lock, pthread_t thread)
{
    return qrv_spin_owner(lock) == thread;
}

static inline void qrv_spin_lock_take(qrv_spinlock_t *lock, pthread_t self, const char *file,
                                      int line)
{
    qrv_assertv_always(lock->count == 0, "count=%d owner=0x%lx", lock->count,
                       (unsigned long)lock->owner);
    qrv_spin_set_owner(lock, self);
    lock->count = 1;
    lock->file  = file;
    lock->line  = line;
}

static inline void __qrv_spin_lock(qrv_spinlock_t *lock, const char *file, int line)
{
    pthread_t self = pthread_self();

    if (qrv_spin_is_owner(lock, self)) {
        ++lock->count;
        return;
    }
    pthread_spin_lock(&lock->lock);
    qrv_spin_lock_take(lock, self, file, line);
}

static inline int __qrv_spin_trylock(qrv_spinlock_t *lock, const char *file, int line)
{
    pthread_t self = pthread_self();

    if (qrv_spin_is_owner(lock, self)) {
        ++lock->count;
        return 1;
    }
    if (pthread_spin_trylock(&lock->lock) != 0) {
        return 0;
    }
    qrv_spin_lock_take(lock, self, file, line);
    return 1;
}

static inline void qrv_spin_unlock(qrv_spinlock_t *lock)
{
    qrv_assert_always(qrv_spin_is_owner(lock, pthread_self()));
    if (--lock->count == 0) {
        qrv_spin_set_owner(lock, QRV_SPINLOCK_OWNER_NULL);
        pthread_spin_unlock(&lock->lock);
    }
}

#define qrv_spin_lock(_lock)    __qrv_spin_lock((_lock), __FILE__, __LINE__)
#define qrv_spin_trylock(_lock) __qrv_spin_trylock((_lock), __FILE__, __LINE__)

#endif
