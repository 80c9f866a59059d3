// Feeds one input (up to its first NUL) to the access-list parser and checks every list that
// parses against real peers made once on loopback addresses: a UNIX socket (always -1), 127.0.0.1
// and, where available, ::1 (always 0 or 1). The list "0.0.0.0/0" must admit the IPv4 peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "runtime/log.h"
#include "transport/ipacl.h"

namespace {

struct peers {
    int unix_fd = -1, ipv4_fd = -1, ipv6_fd = -1;
};

// An accepted connection from a loopback listener of the family; -1 when unavailable.
int accepted_loopback(int family) {
    struct sockaddr_storage ss = {};
    socklen_t l;
    if (family == AF_INET) {
        auto *sa = (struct sockaddr_in *) &ss;
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        l = sizeof(*sa);
    } else {
        auto *sa = (struct sockaddr_in6 *) &ss;
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        l = sizeof(*sa);
    }

    int lfd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0)
        return -1;
    int c = -1, s = -1;
    if (bind(lfd, (struct sockaddr *) &ss, l) == 0 && listen(lfd, 1) == 0 &&
        getsockname(lfd, (struct sockaddr *) &ss, &l) == 0) {
        c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c >= 0 && connect(c, (struct sockaddr *) &ss, l) == 0)
            s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(lfd);
    // The client end stays open for the life of the process, so the peer stays connected.
    return s;
}

const peers &get_peers() {
    static peers p = [] {
        peers r;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0)
            r.unix_fd = sv[0];
        r.ipv4_fd = accepted_loopback(AF_INET);
        r.ipv6_fd = accepted_loopback(AF_INET6);
        return r;
    }();
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_target(TU_LOG_NULL);
        return true;
    }();
    (void) quiet;
    const peers &p = get_peers();

    const std::string in(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

    tu_ip_acl *acl = tu_ip_acl_new(in.c_str());
    if (!acl)
        return 0;

    if (p.unix_fd >= 0 && tu_ip_acl_check(acl, p.unix_fd) != -1)
        abort();
    for (int fd : {p.ipv4_fd, p.ipv6_fd}) {
        if (fd < 0)
            continue;
        int r = tu_ip_acl_check(acl, fd);
        if (r != 0 && r != 1)
            abort();
    }
    tu_ip_acl_free(acl);

    // Appending an entry that admits every IPv4 peer admits the IPv4 peer, whatever came before.
    if (p.ipv4_fd >= 0 && (in.empty() || in.back() != ';')) {
        std::string all = in.empty() ? "0.0.0.0/0" : in + ";0.0.0.0/0";
        if ((acl = tu_ip_acl_new(all.c_str()))) {
            if (tu_ip_acl_check(acl, p.ipv4_fd) != 1)
                abort();
            tu_ip_acl_free(acl);
        }
    }
    return 0;
}
