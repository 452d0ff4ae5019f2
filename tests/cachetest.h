#pragma once

/* Helpers of the object cache's tests (the cache and its disk store). */

#include <cstddef>
#include <string>

#include "cache.h"
#include "filebuf.h"

/* The body of a finished object, by lookup with the cache_open mode
 * given; "<miss>" when there is none, "<dropped>" when it cannot be read. */
inline std::string cache_body(CacheSection *c, const std::string &key, int mode = 0)
{
    CACHEMAP *r = c->cache_open(nullptr, key.c_str(), nullptr, mode);
    if (!r)
        return "<miss>";
    Filebuf *b = c->read_filebuf(r);
    std::string out = b ? std::string(b->data ? b->data : "", (size_t)b->size) : "<dropped>";
    delete b;
    c->cache_close(r, false);
    return out;
}

/* n bytes of a pattern that starts at seed and does not repeat soon. */
inline std::string cache_test_bytes(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(seed + (char)(i * 7 % 251));
    return s;
}
