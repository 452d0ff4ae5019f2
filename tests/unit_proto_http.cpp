/*
 * The body readers and relays of the HTTP exchange, on connected loopback
 * sockets: chunked framing is checked byte by byte, a broken body is never
 * taken for a whole one, trailers are consumed so the next message starts
 * clean, and a buffer's limit holds exactly at its size.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "nettest.h"
#include "proto_http.h"
#include "protocol.h"
#include "socket.h"
#include "test_support.h"

namespace {

/* A connection whose client and server sockets each have a peer the test
 * writes to and reads from. */
struct Wired : ::testing::Test {
    CONNECTION_T *conn = nullptr;
    // The test's end of the client socket pair: bytes sent here arrive on conn->client, and
    // anything relayed to the client is read back from here.
    int client_peer = -1;
    // The test's end of the server socket pair: it plays the origin, so bytes sent here arrive on
    // conn->server.
    int server_peer = -1;

    // Builds a fresh connection over two loopback socket pairs. In each pair the a end is wrapped
    // in a Socket for the connection and the b end is kept by the test. Cases that loop call
    // TearDown and then SetUp, so every case starts from empty buffers and clear flags.
    void SetUp() override
    {
        test_runtime_init();
        nettest_general(5, 5, 5);
        conn = connection_new();
        TcpPair c = nettest_pair();
        TcpPair s = nettest_pair();
        conn->client = new Socket(c.a);
        client_peer = c.b;
        conn->server = new Socket(s.a);
        server_peer = s.b;
        conn->ip = strdup("127.0.0.1");
    }

    // Releases the connection and both test-side descriptors together. The loops call it before
    // their own SetUp, and gtest calls it once more after the test ends.
    void TearDown() override { nettest_wire_free(conn, client_peer, server_peer); }

    /* A request header announcing a chunked body. */
    void chunked_request()
    {
        // The parsed header is what makes the body reader expect chunked framing on the client
        // side.
        conn->header = http_header_parse_request(
            "POST http://o.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        ASSERT_TRUE(conn->header);
    }
};

// One size-line case. rc is the expected return: the number of hex digits read when positive, -1
// when the line is refused. size is compared only when rc is positive.
struct ChunkCase {
    const char *line;
    int rc;
    int64_t size;
};

// Traced: "1a" reads 2 digits with value 26, and an extension after ';' is ignored. 23 leading
// zeros still give 1, so overflow is judged by value, not by digit count. 16 digits of 7fff... is
// the largest value taken, and 8000... is one past it. "a " reads 1 digit with value 10, so a
// blank may follow the digits but a letter such as 'g' may not.
const ChunkCase chunk_cases[] = {
    { "1a\r\n", 2, 26 },
    { "1A;name=value\r\n", 2, 26 },
    { "0\r\n", 1, 0 },
    { "00000000000000000000001\r\n", 23, 1 },   /* leading zeros are no overflow */
    { "7fffffffffffffff\r\n", 16, INT64_MAX },
    { "8000000000000000\r\n", -1, 0 },          /* past 2^63 - 1 */
    { "10000000000000000\r\n", -1, 0 },
    { "\r\n", -1, 0 },                          /* no digits */
    { "-5\r\n", -1, 0 },                        /* negative */
    { "1g\r\n", -1, 0 },                        /* a byte after the digits */
    { "0x10\r\n", -1, 0 },
    { "a \r\n", 1, 10 },
};

} // namespace

TEST(HttpChunk, SizeLine)
{
    for (const ChunkCase &c : chunk_cases) {
        SCOPED_TRACE(c.line);
        // Preset to a value no case expects, so a success that leaves size unwritten fails the
        // comparison.
        int64_t size = -7;
        // The end is passed as a pointer one past the line's CRLF, so the whole size line,
        // terminator included, is in range.
        EXPECT_EQ(c.rc, http_chunk_size(c.line, c.line + strlen(c.line), &size));
        if (c.rc > 0) {
            EXPECT_EQ(c.size, size);
        }
    }
}

/* The parts of a multipart/byteranges body, each with the types it
 * names; a body that does not read as parts is none. */
TEST(HttpByteranges, PartTypes)
{
    // readable says whether http_byteranges_types should return true; types are compared only
    // then, in order, one entry per Content-Type line.
    struct Case {
        const char *name;
        const char *content_type;
        std::string body;
        bool readable;
        std::vector<std::string> types;
    };
    // Two parts delimited by --XB and closed by --XB--. The second part spells the header name in
    // lower case with blanks around the value, and its expected type is the trimmed "text/html".
    const std::string two = "--XB\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-1/4\r\n\r\nab\r\n"
                            "--XB\r\ncontent-type:  text/html \r\n\r\ncd\r\n--XB--\r\n";
    // The unreadable cases are a missing or different boundary, a body holding only the closing
    // delimiter, and a part header block with no blank line ending it. A part with no type line
    // still yields an empty entry, and "a--XB" inside data is not treated as a delimiter.
    const Case cases[] = {
        { "two parts", "multipart/byteranges; boundary=XB", two, true, { "video/mp4", "text/html" } },
        { "quoted boundary", "multipart/byteranges; boundary=\"XB\"", two, true,
          { "video/mp4", "text/html" } },
        { "LF line ends", "multipart/byteranges;boundary=XB",
          "--XB\nContent-Type: image/png\n\nab\n--XB--\n", true, { "image/png" } },
        { "a part without a type", "multipart/byteranges; boundary=XB",
          "--XB\r\nContent-Range: bytes 0-1/4\r\n\r\nab\r\n--XB--", true, { "" } },
        { "two type lines in a part", "multipart/byteranges; boundary=XB",
          "--XB\r\nContent-Type: text/plain\r\nContent-Type: video/mp4\r\n\r\nab\r\n--XB--", true,
          { "text/plain", "video/mp4" } },
        { "the boundary inside data is no delimiter", "multipart/byteranges; boundary=XB",
          "--XB\r\nContent-Type: text/plain\r\n\r\na--XB\r\n--XB--", true, { "text/plain" } },
        { "no boundary", "multipart/byteranges", two, false, {} },
        { "no part", "multipart/byteranges; boundary=XB", "--XB--\r\n", false, {} },
        { "a header block never ended", "multipart/byteranges; boundary=XB",
          "--XB\r\nContent-Type: video/mp4\r\n", false, {} },
        { "other boundary", "multipart/byteranges; boundary=YY", two, false, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> types;
        // The body goes in with an explicit 64-bit length, so its end is given by the size rather
        // than by a terminator.
        EXPECT_EQ(c.readable, http_byteranges_types(c.content_type, c.body.data(),
                                                    (int64_t)c.body.size(), &types));
        if (c.readable) {
            EXPECT_EQ(c.types, types);
        }
    }
}

// One chunked-body case. body is the buffer as it stands after the read, checked for failures too.
// left is checked only when the read succeeds.
struct BodyCase {
    const char *name;
    std::string sent;        /* then the writer shuts its side */
    int64_t limit;
    int rc;
    std::string body;        /* the buffer after the read */
    std::string left;        /* what stays unread in the socket */
};

TEST_F(Wired, ChunkedRequestBodies)
{
    // Traced from the first case: chunks of 0xa and 5 bytes give 15 body bytes, the trailers and
    // blank line are consumed, and "NEXT" stays unread. With limit 3, a 3-byte body passes, while
    // a 4-byte chunk is still stored whole but reported as TOO_BIG. "a" announces 10 bytes; only 3
    // arrive before EOF, which gives SHORT. In "3\r\nabcdef", bytes appear where the CRLF should
    // be, which gives BAD with "abc" kept.
    const BodyCase cases[] = {
        { "whole, extensions and trailers", "a;x=1\r\n0123456789\r\n5\r\nabcde\r\n0\r\nT: 1\r\nU: 2\r\n\r\nNEXT",
          100, HTTP_BODY_OK, "0123456789abcde", "NEXT" },
        { "limit exactly at the size", "3\r\nabc\r\n0\r\n\r\n", 3, HTTP_BODY_OK, "abc", "" },
        { "one byte past the limit", "4\r\nabcd\r\n0\r\n\r\n", 3, HTTP_BODY_TOO_BIG, "abcd", "" },
        { "empty body", "0\r\n\r\n", 10, HTTP_BODY_OK, "", "" },
        { "size not hexadecimal", "zz\r\nabc\r\n0\r\n\r\n", 100, HTTP_BODY_BAD, "", "" },
        { "size line missing", "", 100, HTTP_BODY_BAD, "", "" },
        { "chunk shorter than announced", "a\r\nabc", 100, HTTP_BODY_SHORT, "abc", "" },
        { "chunk longer than announced", "3\r\nabcdef\r\n0\r\n\r\n", 100, HTTP_BODY_BAD, "abc", "" },
        { "trailers never end", "0\r\nT: 1\r\n", 100, HTTP_BODY_BAD, "", "" },
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the wire so bytes left over from one case never reach the next.
        TearDown();
        SetUp();
        chunked_request();
        nettest_send(client_peer, c.sent);
        // Ends the client's writing side, so a body that falls short meets EOF at once instead of
        // waiting out the read timeout.
        shutdown(client_peer, SHUT_WR);
        int rc = -1;
        // The buffer is expected to come back non-null even when the read fails, so the partial
        // body can still be inspected.
        std::unique_ptr<Filebuf> body(http_transfer_filebuf(conn, SIDE_CLIENT, c.limit, &rc));
        ASSERT_TRUE(body);
        EXPECT_EQ(c.rc, rc);
        // A read that stored nothing may leave data null, hence the empty-string fallback.
        EXPECT_EQ(c.body, std::string(body->data ? body->data : "", (size_t)body->size));
        // Only BAD and SHORT are expected to mark the transfer failed. A body over the limit is
        // complete, so TOO_BIG leaves the flag clear.
        EXPECT_EQ(c.rc == HTTP_BODY_OK || c.rc == HTTP_BODY_TOO_BIG ? 0u : (unsigned)CONN_TRANSFER_FAILED,
                  conn->flags & CONN_TRANSFER_FAILED);
        // After a clean read, the bytes of the next message must wait in the socket's read buffer,
        // neither consumed nor lost.
        if (c.rc == HTTP_BODY_OK) {
            EXPECT_EQ(c.left, std::string(conn->client->read_buffer ? conn->client->read_buffer : "",
                                          (size_t)conn->client->read_length));
        }
    }
}

// A Content-Length body must stop exactly at its length. The writer does not shut down here, so a
// read past 5 bytes would block instead of returning.
TEST_F(Wired, LengthBodyStopsAtItsLength)
{
    conn->header = http_header_parse_request(
        "POST http://o.test/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(conn->header);
    nettest_send(client_peer, "helloGET / HTTP/1.1\r\n");
    int rc = -1;
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(conn, SIDE_CLIENT, 5, &rc));
    EXPECT_EQ(HTTP_BODY_OK, rc);
    EXPECT_EQ("hello", std::string(body->data, (size_t)body->size));
    /* the next request stays in the socket */
    EXPECT_EQ("GET / HTTP/1.1\r\n", std::string(conn->client->read_buffer,
                                                 (size_t)conn->client->read_length));

    /* a client that stops half-way fails the read */
    TearDown();
    SetUp();
    conn->header = http_header_parse_request(
        "POST http://o.test/ HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    nettest_send(client_peer, "hell");
    shutdown(client_peer, SHUT_WR);
    body.reset(http_transfer_filebuf(conn, SIDE_CLIENT, 10, &rc));
    EXPECT_EQ(HTTP_BODY_SHORT, rc);
    EXPECT_TRUE(conn->flags & CONN_TRANSFER_FAILED);
}

// The relayed body is reframed toward the client. The extension and the trailer line are dropped,
// the sizes are written again, and a bare "0\r\n\r\n" ends it. The 10 + 5 data bytes are counted,
// but the framing is not.
TEST_F(Wired, ChunkedResponseIsReframed)
{
    conn->header = http_header_parse_request("GET http://o.test/ HTTP/1.1\r\n\r\n");
    conn->rheader = http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(conn->rheader);
    nettest_send(server_peer, "a;ext=1\r\n0123456789\r\n5\r\nabcde\r\n0\r\nX-T: t\r\n\r\nREST");
    // The body is relayed from the server side to the client side of the connection.
    EXPECT_EQ(HTTP_BODY_OK, http_transfer(conn, SIDE_SERVER));
    std::string expected = "a\r\n0123456789\r\n5\r\nabcde\r\n0\r\n\r\n";
    EXPECT_EQ(expected, nettest_read(client_peer, expected.size(), 2000));
    EXPECT_EQ(15, conn->download_bytes);   /* body bytes only, no framing */
    // Bytes after the final chunk stay buffered on the server socket for the next response.
    EXPECT_EQ("REST", std::string(conn->server->read_buffer, (size_t)conn->server->read_length));
    EXPECT_FALSE(conn->flags & CONN_TRANSFER_FAILED);
    // The read observer the transfer installs on the server socket must be removed once it ends.
    EXPECT_TRUE(conn->server->callbacks.empty());   /* the observer is gone */
}

// Three broken bodies: a size that is not hex, a chunk overrunning its size, and a chunk cut off
// by EOF. Each must fail, set the failure flag, and never send the client the final chunk, so a
// broken body cannot look whole.
TEST_F(Wired, BrokenChunkedResponseFails)
{
    const char *cases[] = { "zz\r\n", "3\r\nabcdef\r\n0\r\n\r\n", "5\r\nab" };
    for (const char *bytes : cases) {
        SCOPED_TRACE(bytes);
        TearDown();
        SetUp();
        conn->header = http_header_parse_request("GET http://o.test/ HTTP/1.1\r\n\r\n");
        conn->rheader = http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        nettest_send(server_peer, bytes);
        shutdown(server_peer, SHUT_WR);
        EXPECT_NE(HTTP_BODY_OK, http_transfer(conn, SIDE_SERVER));
        EXPECT_TRUE(conn->flags & CONN_TRANSFER_FAILED);
        /* the client never got the last chunk */
        std::string got = nettest_read(client_peer, SIZE_MAX, 200);
        EXPECT_EQ(std::string::npos, got.find("0\r\n\r\n"));
    }
}

// The read callback subtracts each block from download_left and adds it to download_bytes. Traced:
// 10 - 4 leaves 6, and 6 - 6 leaves 0, with no flags set. Only a block larger than what is left
// returns -1 and sets both CONN_TRANSFER_FAILED and CONN_LIMIT_CUT.
TEST(HttpReadCallback, AllowanceEndsTheTransfer)
{
    test_runtime_init();
    std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)> conn(connection_new(), connection_free);
    /* no allowance: never runs out */
    EXPECT_EQ(0, protocol_http_read_callback(conn.get(), 1 << 30, "x"));
    EXPECT_EQ(ALLOWANCE_UNLIMITED, conn->download_left);

    /* an allowance of exactly the body's length lets it arrive whole */
    conn->download_bytes = 0;
    conn->download_left = 10;
    EXPECT_EQ(0, protocol_http_read_callback(conn.get(), 4, "abcd"));
    EXPECT_EQ(6, conn->download_left);
    EXPECT_EQ(0, protocol_http_read_callback(conn.get(), 6, "efghij"));
    EXPECT_EQ(0, conn->download_left);
    EXPECT_EQ(10, conn->download_bytes);
    EXPECT_FALSE(conn->flags & (CONN_TRANSFER_FAILED | CONN_LIMIT_CUT));

    /* only a block going past it cuts the transfer */
    EXPECT_EQ(-1, protocol_http_read_callback(conn.get(), 1, "k"));
    // The cut leaves download_left at 0; it does not go negative.
    EXPECT_EQ(0, conn->download_left);
    EXPECT_TRUE(conn->flags & CONN_TRANSFER_FAILED);
    EXPECT_TRUE(conn->flags & CONN_LIMIT_CUT);
    // The same connection is reused, so the flags from the cut are cleared by hand before the next
    // step.
    conn->flags = 0;
    conn->download_left = 5;
    EXPECT_EQ(-1, protocol_http_read_callback(conn.get(), 6, "abcdef"));
    EXPECT_TRUE(conn->flags & CONN_LIMIT_CUT);

    /* allowances are 64-bit: 5 GiB left after 1 GiB */
    conn->flags = 0;
    // 6 GiB minus a 1 GiB block leaves 5 GiB, a value that would not fit in 32 bits.
    conn->download_left = (int64_t)6 << 30;
    EXPECT_EQ(0, protocol_http_read_callback(conn.get(), (int64_t)1 << 30, "x"));
    EXPECT_EQ((int64_t)5 << 30, conn->download_left);
}
