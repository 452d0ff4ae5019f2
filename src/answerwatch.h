#pragma once

#include <cstdint>

class Socket;

/* The bit that marks a watched server descriptor's events in a client
 * pool's epoll set; the other bits are the watch's key. */
#define ANSWERWATCH_EVENT (UINT64_C(1) << 63)

/* What answerwatch_begin found. */
enum answerwatch_result {
    AW_WATCHING = 0,   /* the entry awaits the descriptor's next event */
    AW_READY,          /* bytes or a close came before the wait: the caller reads */
    AW_FAILED,         /* the descriptor cannot be watched */
};

/* For the entry serial of the client pool owner, whose epoll set is epfd:
 * the next event of server's descriptor names the entry. The descriptor
 * joins epfd on its first wait, edge-triggered, and stays while it is
 * open; server->watch_key holds its key. The caller holds the entry's
 * shard lock (taken before the watch's own). */
[[nodiscard]] answerwatch_result answerwatch_begin(int epfd, const void *owner, Socket *server, uint64_t serial);

/* An event in owner's set of the descriptor watched under key (hangup:
 * the server closed or failed): the serial of the entry that awaited it,
 * which awaits it no longer; 0 for none, and then the descriptor is marked
 * stirred. */
uint64_t answerwatch_event(const void *owner, uint64_t key, bool hangup);

/* The entry answerwatch_event named had stopped waiting meanwhile: nobody
 * took the event, so the descriptor is marked stirred. */
void answerwatch_unclaimed(uint64_t key);

/* The wait of the entry serial on key ended another way than by its
 * event: the watch names no entry from now. */
void answerwatch_release(uint64_t key, uint64_t serial);

/* Whether an idle server connection is known to be open and quiet without
 * a look of its own: a client pool watches its descriptor, and no event
 * came since the last answer on it was taken, so the server has neither
 * closed it nor sent anything unasked. False when unknown. */
bool clientpool_server_quiet(const Socket *server);
