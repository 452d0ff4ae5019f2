#pragma once

#include <string>

struct CONNECTION_T;

/* Serves one request on conn, whose whole header is buffered or coming:
 * reads it, runs it through the checks, forwards it and relays the
 * answer, or answers it itself, and writes its records. What it decides
 * shows on conn: the response sent, keepalive_client (1 when the
 * connection may carry another request), the flags and the log entry. A
 * request sent to its server may instead leave clientpool_answer_deadline
 * set: its answer is awaited (in the client pool, or by the worker) and
 * request_resume goes on with it. The worker loop calls it once per
 * request and cleans up after it. */
void handle_request(CONNECTION_T *conn);

/* Goes on with a request of conn that waited for its server's answer in
 * the client pool (clientpool_work said so), or in its worker when the
 * pool could not watch it: from the answer's header to the end, as
 * handle_request would have; it may await an answer again (a copy that
 * died sends the request anew). */
void request_resume(CONNECTION_T *conn);

