// String builder made of one chunk per append.

#include "runtime/strbuf.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

namespace {

// One append. The bytes follow the header directly and are not terminated.
struct chunk {
    chunk *next;
    size_t length;

    char *text() { return reinterpret_cast<char *>(this + 1); }
};

}  // namespace

struct tu_strbuf {
    size_t length;  // sum of the lengths of all chunks
    chunk *head, *tail;
};

tu_strbuf *tu_strbuf_new(void) {
    return tu_xnew0(tu_strbuf, 1);
}

void tu_strbuf_free(tu_strbuf *sb) {
    tu_assert(sb);

    while (sb->head) {
        chunk *c = sb->head;
        sb->head = c->next;
        tu_xfree(c);
    }
    tu_xfree(sb);
}

char *tu_strbuf_tostring(tu_strbuf *sb) {
    tu_assert(sb);

    char *t = static_cast<char *>(tu_xmalloc(sb->length + 1));
    char *e = t;
    for (chunk *c = sb->head; c; c = c->next) {
        tu_assert((size_t) (e - t) <= sb->length);
        memcpy(e, c->text(), c->length);
        e += c->length;
    }
    *e = 0;
    tu_assert(e == t + sb->length);
    return t;
}

char *tu_strbuf_tostring_free(tu_strbuf *sb) {
    tu_assert(sb);
    char *t = tu_strbuf_tostring(sb);
    tu_strbuf_free(sb);
    return t;
}

static void append(tu_strbuf *sb, chunk *c) {
    c->next = nullptr;
    if (sb->tail)
        sb->tail->next = c;
    else
        sb->head = c;
    sb->tail = c;
    sb->length += c->length;
}

void tu_strbuf_puts(tu_strbuf *sb, const char *t) {
    tu_assert(sb);
    tu_assert(t);
    tu_strbuf_putsn(sb, t, strlen(t));
}

void tu_strbuf_putc(tu_strbuf *sb, char c) {
    tu_assert(sb);
    tu_strbuf_putsn(sb, &c, 1);
}

void tu_strbuf_putsn(tu_strbuf *sb, const char *t, size_t l) {
    tu_assert(sb);
    tu_assert(t);

    if (!l)
        return;

    chunk *c = static_cast<chunk *>(tu_xmalloc(TU_ALIGN(sizeof(chunk)) + l));
    c->length = l;
    memcpy(c->text(), t, l);
    append(sb, c);
}

size_t tu_strbuf_printf(tu_strbuf *sb, const char *format, ...) {
    tu_assert(sb);
    tu_assert(format);

    size_t size = 100;
    chunk *c = nullptr;

    for (;;) {
        c = static_cast<chunk *>(tu_xrealloc(c, TU_ALIGN(sizeof(chunk)) + size));

        va_list ap;
        va_start(ap, format);
        int r = vsnprintf(c->text(), size, format, ap);
        c->text()[size - 1] = 0;
        va_end(ap);

        if (r < 0)
            size *= 2;
        else if ((size_t) r >= size)
            size = (size_t) r + 1;
        else {
            c->length = (size_t) r;
            append(sb, c);
            return (size_t) r;
        }
    }
}

bool tu_strbuf_isempty(tu_strbuf *sb) {
    tu_assert(sb);
    return sb->length <= 0;
}
