#ifndef TU_TESTS_DAEMON_LOOPBACK_PEER_H
#define TU_TESTS_DAEMON_LOOPBACK_PEER_H

// Raw peers of a daemon's TCP listeners on the IPv4 loopback address, for the end-to-end tests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tu_daemon_e2e {

// A descriptor closed with its owner.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A blocking connection to the loopback port; with a small receive buffer when asked, so that
// what the server sends and the test never reads piles up on the server's side soon.
inline unique_fd connect_loopback(unsigned port, bool small_receive_buffer = false) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (small_receive_buffer) {
        int size = 4096;
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t) port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd.get(), (struct sockaddr *) &sa, sizeof(sa)), 0) << port << ": " << strerror(errno);
    return fd;
}

} // namespace tu_daemon_e2e

#endif
