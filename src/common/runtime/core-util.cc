// Descriptor I/O with retries, bounded formatting and word splitting.

#include "runtime/core-util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

ssize_t tu_read(int fd, void *buf, size_t count, int *type) {
    for (;;) {
        ssize_t r = read(fd, buf, count);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// Tries send() first because MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a
// signal, and write() takes no such flag. With a null type nothing is remembered, so the probe
// runs again on every call.
ssize_t tu_write(int fd, const void *buf, size_t count, int *type) {
    if (!type || *type == 0) {
        for (;;) {
            ssize_t r = send(fd, buf, count, MSG_NOSIGNAL);
            if (r >= 0)
                return r;
            if (errno == EINTR)
                continue;
            // Any other error, EAGAIN for instance, goes to the caller with errno intact and
            // leaves *type at 0.
            if (errno != ENOTSOCK)
                return -1;
            break;
        }
        // Not a socket: remember it and write plainly from now on.
        if (type)
            *type = 1;
    }

    for (;;) {
        ssize_t r = write(fd, buf, count);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

ssize_t tu_loop_read(int fd, void *data, size_t size, int *type) {
    tu_assert(fd >= 0);
    tu_assert(data);
    tu_assert(size);

    int local_type = 0;
    if (!type)
        type = &local_type;

    ssize_t ret = 0;
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t r = tu_read(fd, p, size, type);
        // An error in a later round returns the negative result, not the count moved so far.
        if (r < 0)
            return r;
        if (r == 0)
            break;
        ret += r;
        p += r;
        size -= (size_t) r;
    }
    return ret;
}

ssize_t tu_loop_write(int fd, const void *data, size_t size, int *type) {
    tu_assert(fd >= 0);
    tu_assert(data);
    tu_assert(size);

    // Stands in for a null type, so that a descriptor that is no socket costs one failed send()
    // per call and not one per round.
    int local_type = 0;
    if (!type)
        type = &local_type;

    ssize_t ret = 0;
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t r = tu_write(fd, p, size, type);
        if (r < 0)
            return r;
        if (r == 0)
            break;
        ret += r;
        p += r;
        size -= (size_t) r;
    }
    return ret;
}

int tu_close(int fd) {
    for (;;) {
        int r = close(fd);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

size_t tu_vsnprintf(char *str, size_t size, const char *format, va_list ap) {
    tu_assert(str);
    tu_assert(size > 0);
    tu_assert(format);

    int ret = vsnprintf(str, size, format, ap);
    // Terminates the buffer even if formatting failed, which keeps the strlen() below inside it.
    str[size - 1] = 0;

    if (ret < 0)
        return strlen(str);
    // vsnprintf() reports the length the whole text needs: with size 8 and a 12-character text ret
    // is 12, but 7 characters are stored.
    if ((size_t) ret > size - 1)
        return size - 1;
    return (size_t) ret;
}

size_t tu_snprintf(char *str, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    size_t ret = tu_vsnprintf(str, size, format, ap);
    va_end(ap);
    return ret;
}

char *tu_strlcpy(char *b, const char *s, size_t l) {
    tu_assert(b);
    tu_assert(s);
    tu_assert(l > 0);

    // Reads no more than l - 1 bytes of s: with l = 4, "abcdef" becomes "abc".
    size_t k = strnlen(s, l - 1);
    memcpy(b, s, k);
    b[k] = 0;
    return b;
}

#define WHITESPACE " \t\n\r"

char *tu_split_spaces(const char *c, const char **state) {
    // *state points into c, so the text must stay in place and unchanged between calls. For "ab
    // cd" the calls give "ab", "cd", then null.
    const char *current = *state ? *state : c;

    if (!*current)
        return nullptr;

    current += strspn(current, WHITESPACE);
    size_t l = strcspn(current, WHITESPACE);

    *state = current + l;
    return tu_xstrndup(current, l);
}

char *tu_readlink(const char *p) {
    tu_assert(p);

    size_t l = 100;
    for (;;) {
        char *c = static_cast<char *>(tu_xmalloc(l));
        ssize_t n = readlink(p, c, l - 1);
        if (n < 0) {
            tu_xfree(c);
            return nullptr;
        }
        // readlink() neither terminates nor reports a cut, so a result of exactly l - 1 bytes
        // counts as cut: 98 bytes fit the first buffer, 99 cause a retry with 200.
        if ((size_t) n < l - 1) {
            c[n] = 0;
            return c;
        }
        tu_xfree(c);
        l *= 2;
    }
}
