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
#include <time.h>
#include <unistd.h>

#include <atomic>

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
 * rarely. A reader must not take it again while it holds it, nor a writer
 * while it reads it.
 *
 * The shards let a reader in while a writer waits, so readers that
 * overlap without a gap would keep a writer out for ever. A writer
 * therefore closes a gate first: a reader arriving at a closed gate waits
 * there, and only the readers inside are left to leave. The writer tries
 * for the shards in tries timed on CLOCK_MONOTONIC, as the section lock
 * does: a reader may wait for something another thread holds while that
 * thread waits at the gate, so a try that runs out gives back the shards
 * it took and lets every reader waiting at the gate in once (the gate
 * stays closed to later ones), and the next try has twice the time. A
 * writer thus waits for at most one read per reader for each of its
 * tries, and never holds shards while readers that could free it wait.
 */
#define SHARDED_RWLOCK_MAX 64
#define SHARDED_RWLOCK_GRACE_NS 16000000L
#define SHARDED_RWLOCK_GRACE_MAX_NS 64000000L

class ShardedRwlock {
public:
    ShardedRwlock()
    {
        long cpus = sysconf(_SC_NPROCESSORS_CONF);
        count = cpus < 1 ? 1 : cpus > SHARDED_RWLOCK_MAX ? SHARDED_RWLOCK_MAX : (unsigned)cpus;
        shards = new Shard[count];
        for (unsigned i = 0; i < count; i++)
            pthread_rwlock_init(&shards[i].lock, nullptr);
    }
    ~ShardedRwlock()
    {
        for (unsigned i = 0; i < count; i++)
            pthread_rwlock_destroy(&shards[i].lock);
        delete[] shards;
        pthread_mutex_destroy(&writer_mutex);
        pthread_mutex_destroy(&gate_mutex);
        pthread_cond_destroy(&gate_cond);
    }
    ShardedRwlock(const ShardedRwlock &) = delete;
    ShardedRwlock &operator=(const ShardedRwlock &) = delete;

    /* Returns the shard taken, for read_unlock: the thread may move to
     * another processor while it holds it. An open gate costs one load. */
    unsigned read_lock()
    {
        if (gate_closed.load(std::memory_order_acquire))
            gate_wait();
        int cpu = sched_getcpu();
        unsigned shard = cpu < 0 ? 0 : (unsigned)cpu % count;
        pthread_rwlock_rdlock(&shards[shard].lock);
        return shard;
    }
    void read_unlock(unsigned shard) { pthread_rwlock_unlock(&shards[shard].lock); }
    void write_lock()
    {
        pthread_mutex_lock(&writer_mutex);
        gate_move(true, true);
        long grace_ns = SHARDED_RWLOCK_GRACE_NS;
        for (;;) {
            tries.fetch_add(1, std::memory_order_relaxed);
            struct timespec limit;
            clock_gettime(CLOCK_MONOTONIC, &limit);
            limit.tv_sec += (limit.tv_nsec + grace_ns) / 1000000000L;
            limit.tv_nsec = (limit.tv_nsec + grace_ns) % 1000000000L;
            unsigned taken = 0;
            while (taken < count && shard_take(taken, limit))
                taken++;
            if (taken == count)
                return;
            while (taken-- > 0)
                pthread_rwlock_unlock(&shards[taken].lock);
            gate_move(true, false);   /* the readers waiting go in */
            grace_ns = grace_ns * 2 > SHARDED_RWLOCK_GRACE_MAX_NS ? SHARDED_RWLOCK_GRACE_MAX_NS : grace_ns * 2;
        }
    }
    void write_unlock()
    {
        for (unsigned i = count; i-- > 0;)
            pthread_rwlock_unlock(&shards[i].lock);
        gate_move(false, false);
        pthread_mutex_unlock(&writer_mutex);
    }
    /* The tries writers made so far. */
    unsigned long write_tries() const { return tries.load(std::memory_order_relaxed); }

private:
    struct alignas(64) Shard {
        pthread_rwlock_t lock;
    };
    Shard *shards;
    unsigned count;
    /* One writer at a time tries; while it tries and while it writes,
     * the gate is closed. Each try that ends advances gate_round, which
     * lets the readers waiting at the gate in. */
    pthread_mutex_t writer_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t gate_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t gate_cond = PTHREAD_COND_INITIALIZER;
    alignas(64) std::atomic<bool> gate_closed{ false };
    unsigned long gate_round = 0;   /* under gate_mutex */
    std::atomic<unsigned long> tries{ 0 };

    /* Closes the gate (close, first: for a new writer) or opens it, or
     * (close, not first) lets the readers waiting at it in, keeping it
     * closed. */
    void gate_move(bool close, bool first)
    {
        pthread_mutex_lock(&gate_mutex);
        gate_closed.store(close, std::memory_order_seq_cst);
        if (!first) {
            gate_round++;
            pthread_cond_broadcast(&gate_cond);
        }
        pthread_mutex_unlock(&gate_mutex);
    }
    /* A reader at a closed gate: waits until the writer's try ends or it
     * unlocks. */
    void gate_wait()
    {
        pthread_mutex_lock(&gate_mutex);
        unsigned long round = gate_round;
        while (gate_closed.load(std::memory_order_relaxed) && gate_round == round)
            pthread_cond_wait(&gate_cond, &gate_mutex);
        pthread_mutex_unlock(&gate_mutex);
    }
    /* Takes shard i for writing by limit (CLOCK_MONOTONIC). The readers
     * inside leave within microseconds but for one preempted inside: the
     * looks start close together and spread out to a millisecond. */
    bool shard_take(unsigned i, const struct timespec &limit)
    {
        long pause_ns = 2000;
        while (pthread_rwlock_trywrlock(&shards[i].lock) != 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > limit.tv_sec || (now.tv_sec == limit.tv_sec && now.tv_nsec >= limit.tv_nsec))
                return false;
            struct timespec pause = { 0, pause_ns };
            nanosleep(&pause, nullptr);
            pause_ns = pause_ns * 2 > 1000000 ? 1000000 : pause_ns * 2;
        }
        return true;
    }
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
