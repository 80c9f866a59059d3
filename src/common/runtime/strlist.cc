// Singly linked string list: each node and its string are one allocation.

#include "runtime/strlist.h"

#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/core-util.h"
#include "runtime/macros.h"
#include "runtime/strbuf.h"

struct tu_strlist {
    tu_strlist *next;
    // The NUL-terminated string follows the header.
};

static char *node_text(tu_strlist *l) {
    return reinterpret_cast<char *>(l) + TU_ALIGN(sizeof(tu_strlist));
}

tu_strlist *tu_strlist_prepend(tu_strlist *l, const char *s) {
    tu_assert(s);

    size_t size = strlen(s) + 1;
    tu_strlist *n = static_cast<tu_strlist *>(tu_xmalloc(TU_ALIGN(sizeof(tu_strlist)) + size));
    memcpy(node_text(n), s, size);
    n->next = l;
    return n;
}

char *tu_strlist_tostring(tu_strlist *l) {
    bool first = true;
    tu_strbuf *b = tu_strbuf_new();

    for (; l; l = l->next) {
        if (!first)
            tu_strbuf_puts(b, " ");
        first = false;
        tu_strbuf_puts(b, node_text(l));
    }
    return tu_strbuf_tostring_free(b);
}

tu_strlist *tu_strlist_remove(tu_strlist *l, const char *s) {
    tu_assert(l);
    tu_assert(s);

    tu_strlist *ret = l, **prev = &ret;
    while (l) {
        if (strcmp(node_text(l), s) == 0) {
            tu_strlist *n = l->next;
            *prev = n;
            tu_xfree(l);
            l = n;
        } else {
            prev = &l->next;
            l = l->next;
        }
    }
    return ret;
}

void tu_strlist_free(tu_strlist *l) {
    while (l) {
        tu_strlist *c = l;
        l = l->next;
        tu_xfree(c);
    }
}

tu_strlist *tu_strlist_pop(tu_strlist *l, char **s) {
    tu_assert(s);

    if (!l) {
        *s = nullptr;
        return nullptr;
    }

    *s = tu_xstrdup(node_text(l));
    tu_strlist *r = l->next;
    tu_xfree(l);
    return r;
}

tu_strlist *tu_strlist_parse(const char *s) {
    tu_strlist *head = nullptr, *tail = nullptr;
    const char *state = nullptr;
    char *r;

    while ((r = tu_split_spaces(s, &state))) {
        size_t size = strlen(r) + 1;
        tu_strlist *n = static_cast<tu_strlist *>(tu_xmalloc(TU_ALIGN(sizeof(tu_strlist)) + size));
        memcpy(node_text(n), r, size);
        tu_xfree(r);
        n->next = nullptr;

        if (tail)
            tail->next = n;
        else
            head = n;
        tail = n;
    }
    return head;
}

tu_strlist *tu_strlist_reverse(tu_strlist *l) {
    tu_strlist *r = nullptr;
    while (l) {
        tu_strlist *n = l->next;
        l->next = r;
        r = l;
        l = n;
    }
    return r;
}

tu_strlist *tu_strlist_next(tu_strlist *s) {
    tu_assert(s);
    return s->next;
}

char *tu_strlist_data(tu_strlist *s) {
    tu_assert(s);
    return node_text(s);
}
