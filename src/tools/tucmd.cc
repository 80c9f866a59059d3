// tucmd: the daemon's command language from a shell. Connects to the daemon's "cli" socket in the
// runtime directory (asking a running daemon to open it when it is missing), then relays its
// arguments, or else its standard input, to the socket and the daemon's answers to standard
// output until both directions have ended.

#include <errno.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/dirs.h"
#include "runtime/fdutil.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/pid-file.h"
#include "runtime/text.h"

namespace {

constexpr int CONNECT_ATTEMPTS = 5;
constexpr useconds_t CONNECT_RETRY_USEC = 300000;

// A connected socket to the daemon's command socket, or -1 after logging (or, when the runtime
// directory is unknown, without a message).
int connect_to_daemon() {
    int fd = tu_socket_cloexec(PF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        tu_log_error(_("socket(PF_UNIX, SOCK_STREAM, 0): %s"), tu_cstrerror(errno));
        return -1;
    }

    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;

    char *path = tu_runtime_path("cli");
    if (!path) {
        tu_close(fd);
        return -1;
    }
    // A cut path would name another file.
    if (strlen(path) >= sizeof(sa.sun_path)) {
        tu_log_error(_("connect(): %s"), tu_cstrerror(ENAMETOOLONG));
        tu_xfree(path);
        tu_close(fd);
        return -1;
    }
    tu_strlcpy(sa.sun_path, path, sizeof(sa.sun_path));
    tu_xfree(path);

    for (int attempt = 0; attempt < CONNECT_ATTEMPTS; attempt++) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) >= 0)
            return fd;

        if (errno != ECONNREFUSED && errno != ENOENT) {
            tu_log_error(_("connect(): %s"), tu_cstrerror(errno));
            tu_close(fd);
            return -1;
        }

        // Nobody listens: the daemon opens its command socket on SIGUSR2.
        if (tu_pid_file_kill(SIGUSR2, nullptr, "ombrix") < 0) {
            tu_log_error(_("Failed to kill Ombrix daemon."));
            tu_close(fd);
            return -1;
        }
        usleep(CONNECT_RETRY_USEC);
    }

    tu_log_error(_("Daemon not responding."));
    tu_close(fd);
    return -1;
}

// The words as one command line: each followed by a blank, the last by a newline, cut where the
// buffer ends.
size_t fill_from_arguments(std::vector<char> &buf, int argc, char *argv[]) {
    size_t n = 0;
    for (int i = 1; i < argc; i++) {
        size_t k = std::min(strlen(argv[i]), buf.size() - n);
        memcpy(buf.data() + n, argv[i], k);
        n += k;
        if (n < buf.size())
            buf[n++] = i == argc - 1 ? '\n' : ' ';
    }
    return n;
}

// 0 when both directions ended normally, -1 after logging.
int relay(int fd, int argc, char *argv[]) {
    std::vector<char> ibuf(std::min(tu_pipe_buf(fd), tu_pipe_buf(STDIN_FILENO)));
    std::vector<char> obuf(std::min(tu_pipe_buf(fd), tu_pipe_buf(STDOUT_FILENO)));
    size_t ibuf_index = 0, ibuf_length = 0, obuf_index = 0, obuf_length = 0;
    bool ibuf_eof = false, obuf_eof = false, ibuf_closed = false, obuf_closed = false;

    if (argc > 1) {
        ibuf_length = fill_from_arguments(ibuf, argc, argv);
        ibuf_eof = true;
    }

    for (;;) {
        if (ibuf_eof && obuf_eof && ibuf_length == 0 && obuf_length == 0)
            return 0;

        // Tell the daemon that no more commands come; it answers the last and closes.
        if (ibuf_length == 0 && ibuf_eof && !ibuf_closed) {
            shutdown(fd, SHUT_WR);
            ibuf_closed = true;
        }
        if (obuf_length == 0 && obuf_eof && !obuf_closed) {
            shutdown(fd, SHUT_RD);
            obuf_closed = true;
        }

        pollfd p[3];
        int n = 0, sock_i = -1, in_i = -1, out_i = -1;

        short sock_events = 0;
        if (ibuf_length > 0)
            sock_events |= POLLOUT;
        if (!obuf_eof && obuf_length == 0)
            sock_events |= POLLIN;
        if (sock_events) {
            sock_i = n;
            p[n++] = {fd, sock_events, 0};
        }
        if (!ibuf_eof && ibuf_length == 0) {
            in_i = n;
            p[n++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (obuf_length > 0) {
            out_i = n;
            p[n++] = {STDOUT_FILENO, POLLOUT, 0};
        }

        if (poll(p, (nfds_t) n, -1) < 0) {
            if (errno == EINTR)
                continue;
            tu_log_error(_("poll(): %s"), tu_cstrerror(errno));
            return -1;
        }

        if (in_i >= 0) {
            if (p[in_i].revents & POLLIN) {
                ssize_t r = read(STDIN_FILENO, ibuf.data(), ibuf.size());
                if (r < 0) {
                    tu_log_error(_("read(): %s"), tu_cstrerror(errno));
                    return -1;
                }
                if (r == 0)
                    ibuf_eof = true;
                else {
                    ibuf_length = (size_t) r;
                    ibuf_index = 0;
                }
            } else if (p[in_i].revents & (POLLHUP | POLLERR))
                ibuf_eof = true;
        }

        if (sock_i >= 0 && (p[sock_i].events & POLLIN)) {
            // An error shows up as the read's failure.
            if (p[sock_i].revents & (POLLIN | POLLERR)) {
                ssize_t r = read(fd, obuf.data(), obuf.size());
                if (r < 0) {
                    tu_log_error(_("read(): %s"), tu_cstrerror(errno));
                    return -1;
                }
                if (r == 0)
                    obuf_eof = true;
                else {
                    obuf_length = (size_t) r;
                    obuf_index = 0;
                }
            } else if (p[sock_i].revents & POLLHUP)
                obuf_eof = true;
        }

        if (out_i >= 0) {
            // A reader that went away (a pipe shows that as an error) ends the output side; what
            // the daemon still says is dropped.
            if (p[out_i].revents & (POLLHUP | POLLERR)) {
                obuf_eof = true;
                obuf_length = 0;
            } else if (p[out_i].revents & POLLOUT) {
                ssize_t r = write(STDOUT_FILENO, obuf.data() + obuf_index, obuf_length);
                if (r < 0 && errno == EPIPE) {
                    obuf_eof = true;
                    obuf_length = 0;
                } else if (r < 0) {
                    tu_log_error(_("write(): %s"), tu_cstrerror(errno));
                    return -1;
                } else {
                    obuf_length -= (size_t) r;
                    obuf_index += (size_t) r;
                }
            }
        }

        if (sock_i >= 0 && (p[sock_i].events & POLLOUT)) {
            if (p[sock_i].revents & POLLHUP) {
                ibuf_eof = true;
                ibuf_length = 0;
            } else if (p[sock_i].revents & (POLLOUT | POLLERR)) {
                // An error shows up as the write's failure.
                ssize_t r = write(fd, ibuf.data() + ibuf_index, ibuf_length);
                if (r < 0) {
                    tu_log_error(_("write(): %s"), tu_cstrerror(errno));
                    return -1;
                }
                ibuf_length -= (size_t) r;
                ibuf_index += (size_t) r;
            }
        }
    }
}

std::string help(const char *progname) {
    char *h = tu_sprintf_malloc(_("%s [COMMAND ...]\n\n"
                                  "Sends the words to the daemon as one command line, or without words all of\n"
                                  "standard input, and prints the daemon's answers.\n\n"
                                  "  -h, --help                            Show this help\n"
                                  "      --version                         Show version\n"),
                                progname);
    std::string s(h);
    tu_xfree(h);
    return s;
}

} // namespace

int main(int argc, char *argv[]) {
    setlocale(LC_ALL, "");
    tu_init_i18n();

    // No command of the daemon starts with a dash, so these words are the tool's own and never
    // reach the daemon.
    if (argc > 1 && (tu_streq(argv[1], "-h") || tu_streq(argv[1], "--help"))) {
        const char *progname = tu_path_get_filename(argv[0]);
        fputs(help(progname ? progname : "tucmd").c_str(), stdout);
        return 0;
    }
    if (argc > 1 && tu_streq(argv[1], "--version")) {
        printf(_("tucmd %s\n"), "1.98-dev-279-gd492");
        return 0;
    }

    // A reader or a daemon that goes away shows up as an error of the write, not as the end of
    // the process.
    signal(SIGPIPE, SIG_IGN);

    pid_t pid;
    if (tu_pid_file_check_running(&pid, "ombrix") < 0) {
        tu_log_error(_("No Ombrix daemon running, or not running as session daemon."));
        return 1;
    }

    int fd = connect_to_daemon();
    if (fd < 0)
        return 1;

    int r = relay(fd, argc, argv);
    tu_close(fd);
    return r < 0 ? 1 : 0;
}
