#ifndef TU_TESTS_TRANSPORT_SOCKET_TEST_UTIL_H
#define TU_TESTS_TRANSPORT_SOCKET_TEST_UTIL_H

// Helpers of the socket tests: a main loop driven with bounded waits, listening sockets on the
// loopback addresses, temporary directories and the set of open descriptors. Only loopback
// addresses and UNIX sockets in temporary directories are ever used.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include <tunra/mainloop.h>

namespace tu_test {

struct loop {
    tu_mainloop *m = tu_mainloop_new();
    tu_mainloop_api *api = tu_mainloop_get_api(m);

    loop() = default;
    loop(const loop &) = delete;
    loop &operator=(const loop &) = delete;
    ~loop() { tu_mainloop_free(m); }

    // One iteration waiting at most timeout_ms; the number of callbacks run.
    int iterate(int timeout_ms) {
        if (tu_mainloop_prepare(m, timeout_ms) < 0)
            return -1;
        if (tu_mainloop_poll(m) < 0)
            return -1;
        return tu_mainloop_dispatch(m);
    }

    // Iterates until done() holds, giving up after max_seconds (the tests then fail on their own
    // checks, never on a measured time).
    bool run_until(const std::function<bool()> &done, int max_seconds = 20) {
        time_t end = time(nullptr) + max_seconds;
        while (!done()) {
            if (time(nullptr) > end)
                return false;
            if (iterate(50) < 0)
                return false;
        }
        return true;
    }

    // Iterates until an iteration waiting 20 ms runs nothing, a few times in a row.
    void run_until_idle() {
        for (int idle = 0, n = 0; idle < 3 && n < 100000; n++)
            idle = iterate(idle == 0 ? 0 : 20) > 0 ? 0 : idle + 1;
    }
};

inline std::set<int> open_fds() {
    std::set<int> r;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return r;
    int self = dirfd(d);
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        int fd = atoi(de->d_name);
        if (fd != self)
            r.insert(fd);
    }
    closedir(d);
    return r;
}

struct temp_dir {
    std::string path;

    temp_dir() {
        char t[] = "/tmp/tu-transport-XXXXXX";
        if (mkdtemp(t))
            path = t;
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    ~temp_dir() {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            (void) !system(cmd.c_str());
        }
    }
};

// A listening TCP socket on 127.0.0.1 with a port the system chose; -1 on failure, with *port 0
// (so a caller's port is never left undefined, whichever way this returns).
inline int listen_ipv4_loopback(uint16_t *port, int backlog = 5) {
    *port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(sa);
    if (bind(fd, (struct sockaddr *) &sa, sizeof(sa)) < 0 || listen(fd, backlog) < 0 ||
        getsockname(fd, (struct sockaddr *) &sa, &l) < 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// Whether ::1 can be bound here.
inline bool ipv6_loopback_available() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, (struct sockaddr *) &sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// A blocking TCP connection to the IPv4 address (host order) and port, optionally from a given
// local loopback address; -1 on failure.
inline int connect_ipv4(uint32_t address, uint16_t port, uint32_t from = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (from) {
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        if (bind(fd, (struct sockaddr *) &local, sizeof(local)) < 0) {
            close(fd);
            return -1;
        }
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (connect(fd, (struct sockaddr *) &sa, sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int connect_ipv6(const struct in6_addr &address, uint16_t port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = address;
    if (connect(fd, (struct sockaddr *) &sa, sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    if (connect(fd, (struct sockaddr *) &sa, sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int get_int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t l = sizeof(v);
    if (getsockopt(fd, level, name, &v, &l) < 0)
        return -1;
    return v;
}

} // namespace tu_test

#endif
