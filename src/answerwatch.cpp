/*
 * The watcher of awaited server answers. A request whose answer is
 * awaited leaves its worker; its server's descriptor joins the client
 * pool's epoll set instead, and the pool hands the request to a worker
 * again once the descriptor raises an event. A descriptor that has
 * carried an awaited answer stays in the set, edge-triggered, as long as
 * it is open: the next request on it is awaited without a system call,
 * and while it idles in the server pool it is known open and silent
 * without one (the server's close or unasked bytes raise an event, which
 * marks it stirred; a close that comes with the answer marks it at once).
 *
 * This file owns the watches: one per descriptor number, in blocks made on
 * first use and kept for the life of the process, each read and changed
 * under one of a few locks (taken after an entry's shard lock when both
 * are held). An event carries its watch's key, the descriptor in the low
 * bits and a generation above: a descriptor closed and its number reused
 * gets a new key, so an event of the old one names no watch. The client
 * pool owns the entries; a watch names the one awaiting it by serial.
 */
#include "answerwatch.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "locks.h"
#include "socket.h"

/* A watch's key holds its descriptor in this many low bits (descriptors
 * from 2^20 on are not watched: their workers wait themselves) and a
 * generation above. The table of watches grows in blocks of this many. */
#define ANSWERWATCH_FD_BITS 20
#define ANSWERWATCH_BLOCK 4096
#define ANSWERWATCH_LOCKS 64

struct answerwatch_t {
    uint64_t key;              /* 0: none */
    const void *owner;         /* the client pool whose epoll set holds it: compared, never followed */
    uint64_t awaiting;         /* the serial of the entry awaiting its answer, 0 for none */
    bool stirred;              /* an event came that no awaiting request took */
};

struct alignas(64) answerwatch_lock_t {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

static std::atomic<answerwatch_t *> answerwatch_blocks[(1 << ANSWERWATCH_FD_BITS) / ANSWERWATCH_BLOCK];
static pthread_mutex_t answerwatch_blocks_lock = PTHREAD_MUTEX_INITIALIZER;
static answerwatch_lock_t answerwatch_locks[ANSWERWATCH_LOCKS];
static std::atomic<uint64_t> answerwatch_generation{1};

static int answerwatch_fd(uint64_t key)
{
    return (int)(key & ((UINT64_C(1) << ANSWERWATCH_FD_BITS) - 1));
}

static pthread_mutex_t *answerwatch_lock(int fd)
{
    return &answerwatch_locks[fd % ANSWERWATCH_LOCKS].lock;
}

/* The watch of descriptor fd; its block is made when make is true. NULL
 * for a descriptor past the table, or one never watched. */
static answerwatch_t *answerwatch_of(int fd, bool make)
{
    if (fd < 0 || fd >= (1 << ANSWERWATCH_FD_BITS))
        return nullptr;
    std::atomic<answerwatch_t *> &slot = answerwatch_blocks[fd / ANSWERWATCH_BLOCK];
    answerwatch_t *block = slot.load(std::memory_order_acquire);
    if (!block && make) {
        MutexGuard guard(&answerwatch_blocks_lock);
        block = slot.load(std::memory_order_relaxed);
        if (!block) {
            block = new answerwatch_t[ANSWERWATCH_BLOCK]();
            slot.store(block, std::memory_order_release);
        }
    }
    return block ? &block[fd % ANSWERWATCH_BLOCK] : nullptr;
}

/* True when a non-blocking peek at fd finds neither bytes nor a close. */
static bool answerwatch_nothing_to_read(int fd)
{
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool clientpool_server_quiet(const Socket *server)
{
    if (!server || server->watch_key == 0 || server->fd < 0 || answerwatch_fd(server->watch_key) != server->fd)
        return false;
    answerwatch_t *w = answerwatch_of(server->fd, false);
    if (!w)
        return false;
    MutexGuard guard(answerwatch_lock(server->fd));
    return w->key == server->watch_key && !w->stirred && w->awaiting == 0;
}

answerwatch_result answerwatch_begin(int epfd, const void *owner, Socket *server, uint64_t serial)
{
    const int fd = server->fd;
    answerwatch_t *w = answerwatch_of(fd, true);
    if (!w)
        return AW_FAILED;
    bool stirred;
    {
        MutexGuard guard(answerwatch_lock(fd));
        if (server->watch_key == 0 || w->key != server->watch_key || w->owner != owner) {
            /* Edge-triggered, and kept: bytes there already raise an
             * event at once, later ones when they come. */
            uint64_t generation = answerwatch_generation.fetch_add(1, std::memory_order_relaxed);
            uint64_t key = (generation << ANSWERWATCH_FD_BITS) | (uint64_t)fd;
            struct epoll_event ev {};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            ev.data.u64 = key | ANSWERWATCH_EVENT;
            if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0 &&
                (errno != EEXIST || epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0))
                return AW_FAILED;
            *w = { key, owner, 0, false };
            server->watch_key = key;
        }
        stirred = w->stirred;
        w->stirred = false;
        w->awaiting = serial;
    }
    /* An event that came before this wait raises no other: the answer may
     * be there already, or the server closed. Then the worker reads
     * itself, and the descriptor stays stirred: a close that came with
     * the answer raises no event after it, so the server pool looks at
     * the connection before it is used again. An event from now on finds
     * the watch naming the entry. */
    if (stirred && !answerwatch_nothing_to_read(fd)) {
        MutexGuard guard(answerwatch_lock(fd));
        if (w->key == server->watch_key) {
            w->stirred = true;
            if (w->awaiting == serial)
                w->awaiting = 0;
        }
        return AW_READY;
    }
    return AW_WATCHING;
}

uint64_t answerwatch_event(const void *owner, uint64_t key, bool hangup)
{
    int fd = answerwatch_fd(key);
    answerwatch_t *w = answerwatch_of(fd, false);
    if (!w)
        return 0;
    MutexGuard guard(answerwatch_lock(fd));
    if (w->key != key || w->owner != owner)
        return 0;   /* a closed descriptor's, or another pool's */
    uint64_t serial = w->awaiting;
    w->awaiting = 0;
    /* A close that came with the answer raises no event of its own: the
     * descriptor is not quiet once the answer is read. */
    if (!serial || hangup)
        w->stirred = true;
    return serial;
}

void answerwatch_unclaimed(uint64_t key)
{
    int fd = answerwatch_fd(key);
    answerwatch_t *w = answerwatch_of(fd, false);
    if (!w)
        return;
    MutexGuard guard(answerwatch_lock(fd));
    if (w->key == key)
        w->stirred = true;
}

void answerwatch_release(uint64_t key, uint64_t serial)
{
    if (!key)
        return;
    int fd = answerwatch_fd(key);
    answerwatch_t *w = answerwatch_of(fd, false);
    if (!w)
        return;
    MutexGuard guard(answerwatch_lock(fd));
    if (w->key == key && w->awaiting == serial)
        w->awaiting = 0;
}
