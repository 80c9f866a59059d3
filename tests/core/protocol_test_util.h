#ifndef TU_TESTS_CORE_PROTOCOL_TEST_UTIL_H
#define TU_TESTS_CORE_PROTOCOL_TEST_UTIL_H

// Helpers for the tests of the protocol servers: the real listener modules loaded by name from the
// build tree, a private directory for UNIX sockets, peers on real sockets in the test's own thread,
// and running the main loop until something has happened. Waits are bounded only against a hang.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <ltdl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <tunra/mainloop.h>

#include "core/core.h"
#include "runtime/idxset.h"

namespace tu_protocol_test {

constexpr auto HANG = std::chrono::minutes(5);

// Other tests of the binary set libltdl's search path to their own directory; ours is added
// whenever it is missing.
inline bool use_module_build_dir() {
    if (lt_dlinit() != 0)
        return false;
    const char *path = lt_dlgetsearchpath();
    if (!path || !strstr(path, TU_MODULE_BUILD_DIR))
        return lt_dladdsearchdir(TU_MODULE_BUILD_DIR) == 0;
    return true;
}

class temp_dir {
public:
    temp_dir() {
        char t[] = "/tmp/tu-protocol-XXXXXX";
        if (mkdtemp(t))
            path = t;
    }
    ~temp_dir() {
        if (!path.empty())
            nftw(path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
    std::string operator/(const char *name) const { return path + "/" + name; }

    std::string path;
};

// Runs the main loop until pred() holds; false when it never did.
template <typename F>
bool run_until(tu_mainloop *m, F pred) {
    const auto end = std::chrono::steady_clock::now() + HANG;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        tu_mainloop_iterate(m, 0, nullptr);
        usleep(100);
    }
    return true;
}

// A connected, non-blocking socket, or -1. The connect completes in the kernel's backlog without
// the server's accept, so the caller must let the main loop accept before the backlog fills.
inline int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

inline int connect_tcp4(uint16_t port, const char *address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Appends what the socket holds now to s; true once the peer has closed.
inline bool read_available(int fd, std::string &s) {
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r > 0) {
            s.append(buf, (size_t) r);
            continue;
        }
        return r == 0 || (errno != EAGAIN && errno != EINTR);
    }
}

// Writes all of data to a non-blocking socket while the main loop runs; false on an error.
inline bool write_all(tu_mainloop *m, int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    return run_until(m, [&] {
        while (n > 0) {
            ssize_t r = write(fd, p, n);
            if (r < 0)
                return errno != EAGAIN;
            p += r;
            n -= (size_t) r;
        }
        return true;
    }) && n == 0;
}

inline unsigned n_clients(tu_core *c) { return tu_idxset_size(c->clients); }

// The local TCP ports in LISTEN state on one address ("0100007F" for 127.0.0.1, "00000000" for all
// addresses) that this process listens on, from the kernel's table. Other programs' listeners (test
// programs run side by side) do not count.
inline std::vector<unsigned> listening_tcp4_ports(const char *hex_address) {
    std::set<unsigned long> ours;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char target[64];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            unsigned long inode;
            if (n > 0 && (target[n] = 0, sscanf(target, "socket:[%lu]", &inode) == 1))
                ours.insert(inode);
        }
        closedir(d);
    }
    std::vector<unsigned> ports;
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f)
        return ports;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        char local[64], remote[64];
        unsigned state;
        unsigned long inode;
        if (sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %*s %*s %lu", local, remote, &state, &inode) != 4 ||
            state != 0x0A || !ours.count(inode))
            continue;
        char *colon = strchr(local, ':');
        if (!colon)
            continue;
        *colon = 0;
        if (strcmp(local, hex_address) == 0)
            ports.push_back((unsigned) strtoul(colon + 1, nullptr, 16));
    }
    fclose(f);
    return ports;
}

} // namespace tu_protocol_test

#endif
