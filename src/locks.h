#pragma once

/*
 * Scope guards for the pthread locks. Every lock of the daemon is a pthread
 * mutex or read-write lock (one thread library throughout: the threads are
 * pthreads with stack sizes of our choosing, parked on condition variables
 * of the monotonic clock), and a lock taken for a scope is taken through one
 * of these, so that no return path can leave it held.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

/* Holds a mutex for a scope. */
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t *mutex) : held(mutex) { pthread_mutex_lock(held); }
    ~MutexGuard() { pthread_mutex_unlock(held); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    pthread_mutex_t *held;
};

/* Holds a read-write lock for reading for a scope. */
class ReadGuard {
public:
    explicit ReadGuard(pthread_rwlock_t *lock) : held(lock) { pthread_rwlock_rdlock(held); }
    ~ReadGuard() { pthread_rwlock_unlock(held); }
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;

private:
    pthread_rwlock_t *held;
};

/* Holds a read-write lock for writing for a scope. */
class WriteGuard {
public:
    explicit WriteGuard(pthread_rwlock_t *lock) : held(lock) { pthread_rwlock_wrlock(held); }
    ~WriteGuard() { pthread_rwlock_unlock(held); }
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;

private:
    pthread_rwlock_t *held;
};

/*
 * A read-write lock cut into shards, one per processor (at most
 * SHARDED_RWLOCK_MAX), each on a cache line of its own. A reader locks
 * only the shard of the processor it runs on, so readers on different
 * processors write no common lock word; a writer locks every shard, in
 * order. For locks taken for reading on every request and for writing
 * rarely. A reader must not take it again while it holds it.
 */
#define SHARDED_RWLOCK_MAX 64

class ShardedRwlock {
public:
    /* prefer_writer: a waiting writer holds up new readers of each shard. */
    explicit ShardedRwlock(bool prefer_writer = false)
    {
        long cpus = sysconf(_SC_NPROCESSORS_CONF);
        count = cpus < 1 ? 1 : cpus > SHARDED_RWLOCK_MAX ? SHARDED_RWLOCK_MAX : (unsigned)cpus;
        shards = new Shard[count];
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        if (prefer_writer)
            pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        for (unsigned i = 0; i < count; i++)
            pthread_rwlock_init(&shards[i].lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~ShardedRwlock()
    {
        for (unsigned i = 0; i < count; i++)
            pthread_rwlock_destroy(&shards[i].lock);
        delete[] shards;
    }
    ShardedRwlock(const ShardedRwlock &) = delete;
    ShardedRwlock &operator=(const ShardedRwlock &) = delete;

    /* Returns the shard taken, for read_unlock: the thread may move to
     * another processor while it holds it. */
    unsigned read_lock()
    {
        int cpu = sched_getcpu();
        unsigned shard = cpu < 0 ? 0 : (unsigned)cpu % count;
        pthread_rwlock_rdlock(&shards[shard].lock);
        return shard;
    }
    void read_unlock(unsigned shard) { pthread_rwlock_unlock(&shards[shard].lock); }
    void write_lock()
    {
        for (unsigned i = 0; i < count; i++)
            pthread_rwlock_wrlock(&shards[i].lock);
    }
    void write_unlock()
    {
        for (unsigned i = count; i-- > 0;)
            pthread_rwlock_unlock(&shards[i].lock);
    }

private:
    struct alignas(64) Shard {
        pthread_rwlock_t lock;
    };
    Shard *shards;
    unsigned count;
};

/* Holds a sharded lock for reading for a scope. */
class ShardedReadGuard {
public:
    explicit ShardedReadGuard(ShardedRwlock *lock) : held(lock), shard(lock->read_lock()) {}
    ~ShardedReadGuard() { held->read_unlock(shard); }
    ShardedReadGuard(const ShardedReadGuard &) = delete;
    ShardedReadGuard &operator=(const ShardedReadGuard &) = delete;

private:
    ShardedRwlock *held;
    unsigned shard;
};

/* Holds a sharded lock for writing for a scope. */
class ShardedWriteGuard {
public:
    explicit ShardedWriteGuard(ShardedRwlock *lock) : held(lock) { held->write_lock(); }
    ~ShardedWriteGuard() { held->write_unlock(); }
    ShardedWriteGuard(const ShardedWriteGuard &) = delete;
    ShardedWriteGuard &operator=(const ShardedWriteGuard &) = delete;

private:
    ShardedRwlock *held;
};
