#include "transport/parseaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <memory>

#include <tunra/xmalloc.h>

#include "runtime/core-util.h"
#include "runtime/machine.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

struct free_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, free_deleter>;

// A port number as text: the whole string must be a number that fits in 16 bits. A larger one
// is refused rather than cut to its low bits (which would name some other port).
bool parse_port(const char *s, uint16_t *ret_port) {
    uint32_t port;

    if (tu_atou(s, &port) < 0)
        return false;
    if (port > UINT16_MAX) {
        errno = ERANGE;
        return false;
    }

    *ret_port = (uint16_t) port;
    return true;
}

// Host and optional port of s into *ret_p; false when malformed.
bool parse_host_port(const char *s, tu_parsed_address *ret_p) {
    tu_assert(s);
    tu_assert(ret_p);

    if (*s == '[') {
        const char *e = strchr(s + 1, ']');
        if (!e)
            return false;

        if (e[1] == ':') {
            if (!parse_port(e + 2, &ret_p->port))
                return false;
        } else if (e[1] != 0)
            return false;

        ret_p->path_or_host = tu_xstrndup(s + 1, (size_t) (e - s - 1));
        return true;
    }

    if (const char *e = strrchr(s, ':')) {
        if (!parse_port(e + 1, &ret_p->port))
            return false;

        ret_p->path_or_host = tu_xstrndup(s, (size_t) (e - s));
        return true;
    }

    ret_p->path_or_host = tu_xstrdup(s);
    return true;
}

// The rest of name after a "{machine-id}" prefix of this machine, or null when the prefix names
// another machine (or this machine's id is unknown).
const char *strip_machine_id(const char *name) {
    owned_str id(tu_machine_id());
    if (!id)
        return nullptr;

    size_t l = strlen(id.get());
    if (name[0] != '{' || strncmp(name + 1, id.get(), l) != 0 || name[l + 1] != '}')
        return nullptr;

    return name + l + 2;
}

const char *prefix(const char *s, const char *p) {
    size_t l = strlen(p);
    return strncmp(s, p, l) == 0 ? s + l : nullptr;
}

} // namespace

int tu_parse_address(const char *name, tu_parsed_address *ret_p) {
    tu_assert(name);
    tu_assert(ret_p);

    memset(ret_p, 0, sizeof(*ret_p));
    ret_p->type = TU_PARSED_ADDRESS_TCP_AUTO;

    const char *p = name;

    if (*p == '{') {
        p = strip_machine_id(p);
        if (!p)
            return -1;
    }

    if (*p == '/') {
        ret_p->type = TU_PARSED_ADDRESS_UNIX;
        ret_p->path_or_host = tu_xstrdup(p);
        return 0;
    }

    if (const char *rest = prefix(p, "unix:")) {
        ret_p->type = TU_PARSED_ADDRESS_UNIX;
        ret_p->path_or_host = tu_xstrdup(rest);
        return 0;
    }

    if (const char *rest = prefix(p, "tcp:")) {
        ret_p->type = TU_PARSED_ADDRESS_TCP4;
        p = rest;
    } else if (const char *rest4 = prefix(p, "tcp4:")) {
        ret_p->type = TU_PARSED_ADDRESS_TCP4;
        p = rest4;
    } else if (const char *rest6 = prefix(p, "tcp6:")) {
        ret_p->type = TU_PARSED_ADDRESS_TCP6;
        p = rest6;
    }

    if (!parse_host_port(p, ret_p)) {
        tu_xfree(ret_p->path_or_host);
        ret_p->path_or_host = nullptr;
        return -1;
    }

    return 0;
}

tu_bool_t tu_is_ip_address(const char *a) {
    unsigned char buf[sizeof(struct in6_addr)];

    tu_assert(a);

    if (inet_pton(AF_INET6, a, buf) >= 1)
        return TRUE;

    if (inet_pton(AF_INET, a, buf) >= 1)
        return TRUE;

    return FALSE;
}
