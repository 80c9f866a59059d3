// I/O channels: watches that follow the readiness flags, hang-ups, credentials over UNIX sockets
// (and descriptors a peer pushes along, which must never stay open), and the socket helpers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <tunra/mainloop.h>

#include "transport/iochannel.h"
#include "transport/socket-util.h"

#include "socket_test_util.h"

namespace {

using tu_test::loop;

// Wraps a real main loop and records which descriptor watches exist and what each waits for.
struct watch_spy {
    // The replaced table entries are plain function pointers that cannot capture, and io_enable
    // and io_free receive only the event, so they reach the spy through this pointer. It holds one
    // spy, so two must not exist at the same time.
    static inline watch_spy *current = nullptr;

    tu_mainloop_api *real;
    // Begins as a copy of the real table, so whatever is not replaced below goes straight to the
    // loop. Channels are given the address of this member, so the spy must stay in place and
    // outlive every channel made from it.
    tu_mainloop_api api;
    std::map<tu_io_event *, int> live; // watch -> flags

    explicit watch_spy(tu_mainloop_api *r) : real(r), api(*r) {
        current = this;
        api.io_new = [](tu_mainloop_api *, int fd, tu_io_event_flags_t f, tu_io_event_cb_t cb, void *u) {
            // The real loop gets the caller's callback and user pointer unchanged, so events are
            // dispatched without passing through the spy. The watch has to be created first,
            // because its pointer is the key under which the flags are kept.
            tu_io_event *e = current->real->io_new(current->real, fd, f, cb, u);
            current->live[e] = f;
            return e;
        };
        api.io_enable = [](tu_io_event *e, tu_io_event_flags_t f) {
            // at() throws for a watch that is not recorded, for instance one already freed, where
            // operator[] would quietly add an entry and hide the mistake.
            current->live.at(e) = f;
            current->real->io_enable(e, f);
        };
        api.io_free = [](tu_io_event *e) {
            // The entry goes before the event does, so the map does not keep a key whose event has
            // been freed.
            current->live.erase(e);
            current->real->io_free(e);
        };
    }
    ~watch_spy() { current = nullptr; }

    // The flags of every live watch, in no particular order.
    std::multiset<int> flags() const {
        // A multiset keeps equal flags apart, so a comparison checks the number of watches as well
        // as their flags: one watch for both directions gives one element with both bits, two
        // watches give two elements with one bit each.
        std::multiset<int> r;
        for (auto &[e, f] : live)
            r.insert(f);
        return r;
    }
};

// Counts how often a channel calls its owner. The callback is static so that it can be handed over
// as a plain function pointer, with the counter itself as user data.
struct counter {
    int calls = 0;
    static void cb(tu_iochannel *, void *u) { static_cast<counter *>(u)->calls++; }
};

// F_GETFD fails with EBADF for a number that is not open and changes nothing otherwise. A closed
// number may be handed out again by the next open, so the answer is useful only directly after the
// step being tested.
bool fd_is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// Follows one socket through its states: a flag that is set needs no watching, a flag that is
// clear does, and reads and writes clear them. The spy shows after each step that the watch asks
// for just the missing flags.
TEST(IochannelTest, OneSocketHasOneWatchThatFollowsTheFlags) {
    loop l;
    watch_spy spy(l.api);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);

    // The same descriptor for both directions makes the channel share a single watch, which is why
    // the next check expects one element with both bits.
    tu_iochannel *io = tu_iochannel_new(&spy.api, sv[0], sv[0]);
    counter c;
    tu_iochannel_set_callback(io, counter::cb, &c);
    EXPECT_EQ(spy.flags(), (std::multiset<int>{TU_IO_EVENT_INPUT | TU_IO_EVENT_OUTPUT}));
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);

    // Writable at once: the watch narrows to input.
    ASSERT_TRUE(l.run_until([&] { return c.calls >= 1; }));
    EXPECT_TRUE(tu_iochannel_is_writable(io));
    EXPECT_FALSE(tu_iochannel_is_readable(io));
    EXPECT_EQ(spy.flags(), (std::multiset<int>{TU_IO_EVENT_INPUT}));

    // Readable as well: no watch at all.
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    ASSERT_TRUE(l.run_until([&] { return c.calls >= 2; }));
    EXPECT_TRUE(tu_iochannel_is_readable(io));
    // With both flags set there is nothing left to wait for, and the watch is freed, not merely
    // set to no events: an idle watch would still be an entry in the map.
    EXPECT_TRUE(spy.live.empty());

    // A read that returns data brings back one watch, for input only.
    char buf[16];
    EXPECT_EQ(tu_iochannel_read(io, buf, sizeof(buf)), 3);
    // Three bytes into a buffer of sixteen: the flag is cleared by the read itself, and the
    // channel learns of further data only through the watch.
    EXPECT_FALSE(tu_iochannel_is_readable(io));
    EXPECT_EQ(spy.flags(), (std::multiset<int>{TU_IO_EVENT_INPUT}));

    // Flags already set produce no further call.
    l.run_until_idle();
    // The two calls are the one for writable and the one for readable; the read itself made none,
    // and the peer has sent nothing since.
    EXPECT_EQ(c.calls, 2);

    EXPECT_EQ(tu_iochannel_write(io, "xy", 2), 2);
    // Two bytes leave plenty of room in the socket, yet any data written clears the writable flag,
    // so the watch asks for output again until the loop confirms it.
    EXPECT_EQ(spy.flags(), (std::multiset<int>{TU_IO_EVENT_INPUT | TU_IO_EVENT_OUTPUT}));
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 2);

    tu_iochannel_free(io);
    EXPECT_TRUE(spy.live.empty());
    EXPECT_FALSE(fd_is_open(sv[0]));
    close(sv[1]);
}

TEST(IochannelTest, TwoDescriptorsHaveTwoWatchesAndNoCloseLeavesThemOpen) {
    loop l;
    watch_spy spy(l.api);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);

    tu_iochannel *io = tu_iochannel_new(&spy.api, in[0], out[1]);
    // Two elements with one bit each, in contrast to the single element with both bits for a
    // shared socket.
    EXPECT_EQ(spy.flags(), (std::multiset<int>{TU_IO_EVENT_INPUT, TU_IO_EVENT_OUTPUT}));
    EXPECT_EQ(tu_iochannel_get_recv_fd(io), in[0]);
    EXPECT_EQ(tu_iochannel_get_send_fd(io), out[1]);
    EXPECT_EQ(tu_iochannel_get_mainloop_api(io), &spy.api);

    // Freeing then removes the watches but leaves both descriptors to the caller, which lets the
    // second channel below be built on the same two.
    tu_iochannel_set_noclose(io, TRUE);
    tu_iochannel_free(io);
    EXPECT_TRUE(spy.live.empty());
    EXPECT_TRUE(fd_is_open(in[0]));
    EXPECT_TRUE(fd_is_open(out[1]));

    // Without no_close both are closed.
    io = tu_iochannel_new(l.api, in[0], out[1]);
    tu_iochannel_free(io);
    EXPECT_FALSE(fd_is_open(in[0]));
    EXPECT_FALSE(fd_is_open(out[1]));
    // The far ends of the pipes were never given to a channel, so the test closes them itself.
    close(in[1]);
    close(out[0]);
}

TEST(IochannelTest, WriteOnlyChannelBecomesReadableOnlyByHangup) {
    loop l;
    watch_spy spy(l.api);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);

    // -1 stands for a direction that does not exist, so there is nothing to watch for input.
    tu_iochannel *io = tu_iochannel_new(&spy.api, -1, p[1]);
    counter c;
    tu_iochannel_set_callback(io, counter::cb, &c);
    EXPECT_EQ(spy.flags(), (std::multiset<int>{TU_IO_EVENT_OUTPUT}));

    ASSERT_TRUE(l.run_until([&] { return c.calls >= 1; }));
    EXPECT_TRUE(tu_iochannel_is_writable(io));
    EXPECT_FALSE(tu_iochannel_is_readable(io));

    // The write clears the writable flag and so brings the output watch back; through it the
    // channel notices that the reader has gone.
    EXPECT_EQ(tu_iochannel_write(io, "x", 1), 1);
    close(p[0]);
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_hungup(io); }));
    // No receive descriptor exists, so readable cannot mean data here. It tells the owner of the
    // hang-up, while writable is withdrawn and no watch is kept.
    EXPECT_TRUE(tu_iochannel_is_readable(io));
    EXPECT_FALSE(tu_iochannel_is_writable(io));
    EXPECT_TRUE(spy.live.empty());

    tu_iochannel_free(io);
}

// Two descriptors (standard input and output of an interactive session): the end of the input
// does not stop the output, and a reader of the output going away leaves the input alone.
TEST(IochannelTest, HangupOfOneDescriptorLeavesTheOtherDirection) {
    loop l;
    watch_spy spy(l.api);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);

    tu_iochannel *io = tu_iochannel_new(&spy.api, in[0], out[1]);
    counter c;
    tu_iochannel_set_callback(io, counter::cb, &c);

    close(in[1]);
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_hungup(io); }));
    EXPECT_TRUE(tu_iochannel_is_readable(io));
    // The hang-up of the input and the room in the output belong to separate watches and may be
    // reported in either order, so each is waited for on its own.
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_writable(io); }));
    EXPECT_EQ(tu_iochannel_write(io, "answer", 6), 6);
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_writable(io); }));
    char buf[8];
    EXPECT_EQ(read(out[0], buf, sizeof(buf)), 6);
    // The ended input is still there to be read after the output was used, and gives the 0 of an
    // end of file.
    EXPECT_EQ(tu_iochannel_read(io, buf, sizeof(buf)), 0);
    tu_iochannel_free(io);
    close(out[0]);

    // The reverse: the output's reader goes away; input still arrives and is read.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    io = tu_iochannel_new(&spy.api, in[0], out[1]);
    tu_iochannel_set_callback(io, counter::cb, &c);
    close(out[0]);
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_hungup(io); }));
    EXPECT_FALSE(tu_iochannel_is_writable(io));
    // Unlike on the write-only channel, a lost output does not make this one readable, because it
    // has an input of its own. The readable flag awaited below can therefore only come from the
    // bytes written to it.
    EXPECT_FALSE(tu_iochannel_is_readable(io));
    ASSERT_EQ(write(in[1], "cmd", 3), 3);
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_readable(io); }));
    EXPECT_EQ(tu_iochannel_read(io, buf, sizeof(buf)), 3);
    tu_iochannel_free(io);
    close(in[1]);
}

TEST(IochannelTest, HangupIsReportedAgainAfterEveryEndOfFileRead) {
    loop l;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    tu_iochannel *io = tu_iochannel_new(l.api, sv[0], sv[0]);
    counter c;
    tu_iochannel_set_callback(io, counter::cb, &c);
    l.run_until_idle();
    // The idle run before this lets the first writable report arrive, so a higher count later can
    // only come from the hang-up.
    int before = c.calls;

    close(sv[1]);
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_hungup(io); }));
    EXPECT_TRUE(tu_iochannel_is_readable(io));
    EXPECT_FALSE(tu_iochannel_is_writable(io));
    int after_first = c.calls;
    EXPECT_GT(after_first, before);

    char buf[4];
    EXPECT_EQ(tu_iochannel_read(io, buf, sizeof(buf)), 0);
    // Reading the end of file clears the hang-up flag. The peer is still gone, so the loop reports
    // it anew, and an owner that did not act on the first report gets another.
    EXPECT_FALSE(tu_iochannel_is_hungup(io));

    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_hungup(io); }));
    EXPECT_GT(c.calls, after_first);

    tu_iochannel_free(io);
}

// A read that finds nothing (the data was taken elsewhere) watches the descriptor again, so the
// owner hears of the next data.
TEST(IochannelTest, ReadFindingNothingWatchesAgain) {
    loop l;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    tu_iochannel *io = tu_iochannel_new(l.api, sv[0], sv[0]);
    counter c;
    tu_iochannel_set_callback(io, counter::cb, &c);

    ASSERT_EQ(write(sv[1], "a", 1), 1);
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_readable(io); }));

    char buf[4];
    // Takes the byte directly from the socket, behind the channel's back, so that the channel
    // still believes it is readable while nothing is left.
    ASSERT_EQ(recv(sv[0], buf, sizeof(buf), 0), 1);
    errno = 0;
    EXPECT_EQ(tu_iochannel_read(io, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The flag must drop on EAGAIN too. Were it to stay set, the channel would not watch for
    // input, and the byte sent below would go unnoticed.
    EXPECT_FALSE(tu_iochannel_is_readable(io));

    int calls = c.calls;
    ASSERT_EQ(write(sv[1], "b", 1), 1);
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_readable(io); }));
    EXPECT_GT(c.calls, calls);
    EXPECT_EQ(tu_iochannel_read(io, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], 'b');

    tu_iochannel_free(io);
    close(sv[1]);
}

// The buffers still to write once r more bytes of them have gone out.
void advance(std::vector<struct iovec> &iov, size_t r) {
    // The caller must not pass more than the buffers hold. With lengths 1, 0, 19 and r = 5, the
    // first is dropped (4 left), the empty one too, and the third moves on by 4 and keeps 15. As r
    // >= 0 is true for an empty buffer, those at the front go as well, and the list begins with a
    // byte to send or is empty.
    size_t k = 0;
    while (k < iov.size() && r >= iov[k].iov_len)
        r -= iov[k++].iov_len;
    iov.erase(iov.begin(), iov.begin() + (ptrdiff_t) k);
    // When everything has gone out the list is empty and r is 0, so this test also keeps iov[0]
    // from being touched.
    if (r > 0) {
        iov[0].iov_base = static_cast<char *>(iov[0].iov_base) + r;
        iov[0].iov_len -= r;
    }
}

// Everything readable on fd right now.
std::string drain(int fd) {
    std::string s;
    char buf[65536];
    ssize_t r;
    // MSG_DONTWAIT ends the loop once the socket is empty, even if the descriptor itself is
    // blocking. An end of file and an error stop it in the same way, so callers see only the
    // bytes.
    while ((r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        s.append(buf, (size_t) r);
    return s;
}

// A vectored write takes what the socket holds, in order across the buffers, and reports it with
// a short count; once the socket is full it fails with EAGAIN and watches for room. Writing on
// from where each count ended delivers every byte exactly once.
TEST(IochannelVecTest, PartialWritesAndEagain) {
    loop l;
    watch_spy spy(l.api);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A small send buffer, against 865567 bytes in total, forces both short counts and refusals;
    // with a buffer large enough for everything neither branch of the loop below would run.
    int small = 4096;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    tu_iochannel *io = tu_iochannel_new(&spy.api, sv[0], sv[0]);
    counter c;
    tu_iochannel_set_callback(io, counter::cb, &c);

    // Far more than the socket holds, in buffers of odd lengths with empty ones among them.
    std::vector<std::string> parts;
    std::string expected;
    for (size_t length : {1, 0, 19, 65536, 3, 300001, 0, 7, 500000}) {
        std::string part(length, '\0');
        // Each buffer starts 7 letters further on than the one before, the third with 'o' (14
        // letters after 'a'), so buffers sent in the wrong order change the text. The shift uses
        // parts.size() as the index, so the part may be added only after it is filled.
        for (size_t i = 0; i < length; i++)
            part[i] = (char) ('a' + (parts.size() * 7 + i) % 26);
        expected += part;
        parts.push_back(std::move(part));
    }
    std::vector<struct iovec> iov;
    // The entries point into the strings, so parts must not grow from here on: a reallocation
    // would move short strings, whose bytes may lie inside the string object itself.
    for (std::string &part : parts)
        iov.push_back({part.data(), part.size()});

    std::string got;
    size_t short_writes = 0, refusals = 0, left = expected.size();
    // The limit on rounds turns a channel that makes no progress into a failed check instead of a
    // test that hangs.
    for (int rounds = 0; left > 0 && rounds < 100000; rounds++) {
        errno = 0;
        ssize_t r = tu_iochannel_write_vec(io, iov.data(), iov.size());
        if (r < 0) {
            ASSERT_EQ(errno, EAGAIN) << strerror(errno);
            refusals++;
            // A refusal clears the writable flag, and the watch asks for output again. Both
            // matter: the wait below would otherwise return at once, or not be woken.
            EXPECT_FALSE(tu_iochannel_is_writable(io));
            EXPECT_EQ(spy.flags(), (std::multiset<int>{TU_IO_EVENT_INPUT | TU_IO_EVENT_OUTPUT}));
            // The peer makes room; the channel hears of it.
            got += drain(sv[1]);
            ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_writable(io); }));
            continue;
        }
        // Zero is not a valid result here, because advance() leaves no empty buffer at the front
        // and there are still bytes to send.
        ASSERT_GT(r, 0);
        ASSERT_LE((size_t) r, left);
        if ((size_t) r < left)
            short_writes++;
        left -= (size_t) r;
        advance(iov, (size_t) r);
    }
    EXPECT_EQ(left, 0u);
    // These two make sure that the run went through both the short writes and the refusals;
    // without them the test could pass with neither exercised.
    EXPECT_GT(short_writes, 0u);
    EXPECT_GT(refusals, 0u);

    // The last writes succeeded without a drain after them, so their bytes still wait in the
    // peer's socket.
    for (int rounds = 0; got.size() < expected.size() && rounds < 100000; rounds++)
        got += drain(sv[1]);
    // Compared as a truth value so that a failure prints the two sizes and not hundreds of
    // thousands of letters.
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";

    tu_iochannel_free(io);
    close(sv[1]);
}

// Lives outside the test because a signal handler is a plain function pointer and cannot capture a
// local.
int sigpipe_count;

// A descriptor that is no socket (a pipe) takes vectored writes as well; a socket whose peer is
// gone fails with EPIPE and raises no SIGPIPE.
TEST(IochannelVecTest, PipesAndClosedPeers) {
    loop l;
    int pfd[2];
    ASSERT_EQ(pipe2(pfd, O_CLOEXEC), 0);
    tu_iochannel *io = tu_iochannel_new(l.api, -1, pfd[1]);
    char a[] = "ab", b[] = "cde";
    // The empty buffer in the middle adds nothing and must not end the write early: 2 + 0 + 3
    // gives 5.
    struct iovec iov[3] = {{a, 2}, {b, 0}, {b, 3}};
    EXPECT_EQ(tu_iochannel_write_vec(io, iov, 3), 5);
    EXPECT_EQ(tu_iochannel_write_vec(io, iov, 3), 5) << "again, with the descriptor's kind known";
    char buf[16];
    ASSERT_EQ(read(pfd[0], buf, sizeof(buf)), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdeabcde");
    tu_iochannel_free(io);
    close(pfd[0]);

    // By default SIGPIPE would end the whole test program. A counting handler turns a stray signal
    // into a failed check, and the former handling is put back at the end.
    struct sigaction count = {}, old;
    count.sa_handler = [](int) { sigpipe_count++; };
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &count, &old), 0);
    sigpipe_count = 0;

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    close(sv[1]);
    io = tu_iochannel_new(l.api, sv[0], sv[0]);
    errno = 0;
    EXPECT_EQ(tu_iochannel_write_vec(io, iov, 3), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(sigpipe_count, 0);
    tu_iochannel_free(io);
    sigaction(SIGPIPE, &old, nullptr);
}

// Both ends of a socket pair as channels on one loop. The channels own the descriptors, so a test
// must not close them. If the pair cannot be made, reader stays null, which each test checks
// first.
struct socket_pair_channels {
    // Declared first and so destroyed last; the channels are freed in the destructor's body, while
    // the loop still exists.
    loop l;
    int sv[2] = {-1, -1};
    tu_iochannel *reader = nullptr, *writer = nullptr;

    socket_pair_channels() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            reader = tu_iochannel_new(l.api, sv[0], sv[0]);
            writer = tu_iochannel_new(l.api, sv[1], sv[1]);
        }
    }
    ~socket_pair_channels() {
        if (reader)
            tu_iochannel_free(reader);
        if (writer)
            tu_iochannel_free(writer);
    }
};

TEST(IochannelCredsTest, CredentialsPassOverUnixSocket) {
    socket_pair_channels s;
    ASSERT_TRUE(s.reader);
    EXPECT_TRUE(tu_iochannel_creds_supported(s.reader));
    // Only the receiving side asks for credentials, and it does so before anything is sent.
    ASSERT_EQ(tu_iochannel_creds_enable(s.reader), 0);

    // A null pointer sends the process's own credentials, which the checks below compare with
    // getuid() and getgid().
    ASSERT_EQ(tu_iochannel_write_with_creds(s.writer, "hello", 5, nullptr), 5);
    char buf[16];
    tu_creds creds = {};
    tu_bool_t valid = FALSE;
    ASSERT_EQ(tu_iochannel_read_with_creds(s.reader, buf, sizeof(buf), &creds, &valid), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_TRUE(valid);
    EXPECT_EQ(creds.uid, getuid());
    EXPECT_EQ(creds.gid, getgid());

    // Claiming other credentials needs the privilege to do so.
    const uid_t other_id = getuid() == 4321 ? 4322 : 4321;
    // The group differs from the user by one, so the two fields being swapped on the way would
    // show. The user is chosen to differ from the caller's own, or the claim would need no
    // privilege.
    tu_creds other = {.gid = other_id + 1, .uid = other_id};
    ssize_t r = tu_iochannel_write_with_creds(s.writer, "x", 1, &other);
    if (getuid() == 0) {
        ASSERT_EQ(r, 1);
        ASSERT_EQ(tu_iochannel_read_with_creds(s.reader, buf, sizeof(buf), &creds, &valid), 1);
        EXPECT_TRUE(valid);
        EXPECT_EQ(creds.uid, other_id);
        EXPECT_EQ(creds.gid, other_id + 1);
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EPERM);
    }
}

TEST(IochannelCredsTest, WithoutPassCredDataArrivesWithoutCredentials) {
    socket_pair_channels s;
    ASSERT_TRUE(s.reader);

    ASSERT_EQ(tu_iochannel_write_with_creds(s.writer, "hi", 2, nullptr), 2);
    char buf[16];
    tu_creds creds = {};
    // Starts out as TRUE, so the check passes only if the read really clears it.
    tu_bool_t valid = TRUE;
    ASSERT_EQ(tu_iochannel_read_with_creds(s.reader, buf, sizeof(buf), &creds, &valid), 2);
    EXPECT_FALSE(valid);

    // A failing read leaves the flag untouched.
    valid = TRUE;
    EXPECT_EQ(tu_iochannel_read_with_creds(s.reader, buf, sizeof(buf), &creds, &valid), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(valid);
}

// Credentials go with a vectored write and come with a vectored read, which fills its buffers in
// order. One read never joins bytes sent with different credentials: that is what lets a reader
// take several frames at once and still know whose each one is.
TEST(IochannelCredsTest, VectoredCredentials) {
    socket_pair_channels s;
    ASSERT_TRUE(s.reader);
    ASSERT_EQ(tu_iochannel_creds_enable(s.reader), 0);

    char hel[] = "hel", lo[] = "lo";
    struct iovec out[2] = {{hel, 3}, {lo, 2}};
    ASSERT_EQ(tu_iochannel_write_vec_with_creds(s.writer, out, 2, nullptr), 5);
    // The buffers are split differently on the two sides: "hel" and "lo" go out, "he" and "llo"
    // come in. The second buffer has room for eight bytes and is left partly filled.
    char a[2], b[8];
    struct iovec in[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    tu_creds creds = {};
    tu_bool_t valid = FALSE;
    ASSERT_EQ(tu_iochannel_read_vec_with_creds(s.reader, in, 2, &creds, &valid), 5);
    EXPECT_EQ(std::string(a, 2) + std::string(b, 3), "hello");
    EXPECT_TRUE(valid);
    EXPECT_EQ(creds.uid, getuid());
    EXPECT_EQ(creds.gid, getgid());

    if (getuid() != 0)
        GTEST_SKIP() << "claiming other credentials needs root";
    const uid_t other_id = 4321;
    tu_creds other = {.gid = other_id + 1, .uid = other_id};
    char x[] = "x", y[] = "y";
    struct iovec first = {x, 1}, second = {y, 1};
    ASSERT_EQ(tu_iochannel_write_vec_with_creds(s.writer, &first, 1, &other), 1);
    // Sent without explicit credentials, so this byte counts as coming from the process itself and
    // differs from the claimed ones before it.
    ASSERT_EQ(tu_iochannel_write_vec(s.writer, &second, 1), 1);

    struct iovec all = {b, sizeof(b)};
    // The buffer has room for eight bytes and two are waiting, yet the read stops after one, where
    // the credentials change.
    ASSERT_EQ(tu_iochannel_read_vec_with_creds(s.reader, &all, 1, &creds, &valid), 1);
    EXPECT_EQ(b[0], 'x');
    EXPECT_TRUE(valid);
    EXPECT_EQ(creds.uid, other_id);
    EXPECT_EQ(creds.gid, other_id + 1);
    ASSERT_EQ(tu_iochannel_read_vec_with_creds(s.reader, &all, 1, &creds, &valid), 1);
    EXPECT_EQ(b[0], 'y');
    EXPECT_TRUE(valid);
    EXPECT_EQ(creds.uid, getuid());
}

// Sends data with n copies of a descriptor attached, and optionally the sender's credentials.
ssize_t send_with_descriptors(int fd, int passed, int n, bool with_creds) {
    // Room for one set of credentials and 16 descriptors, so n must not exceed 16; the callers
    // below use at most 9.
    char control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * 16)] = {};
    struct iovec iov = {(void *) "data", 4};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;

    size_t len = 0;
    struct cmsghdr *h = (struct cmsghdr *) control;
    if (with_creds) {
        struct ucred u = {getpid(), getuid(), getgid()};
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_CREDENTIALS;
        h->cmsg_len = CMSG_LEN(sizeof(u));
        memcpy(CMSG_DATA(h), &u, sizeof(u));
        len += CMSG_SPACE(sizeof(u));
        h = (struct cmsghdr *) (control + len);
    }
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    // cmsg_len leaves out the padding behind the data, while the step to the next header includes
    // it. On a 64-bit system three descriptors give CMSG_LEN 28 (16 + 12) but CMSG_SPACE 32.
    h->cmsg_len = CMSG_LEN(sizeof(int) * (size_t) n);
    for (int i = 0; i < n; i++)
        memcpy(CMSG_DATA(h) + i * sizeof(int), &passed, sizeof(int));
    len += CMSG_SPACE(sizeof(int) * (size_t) n);
    // The length used, not the size of the array: the kernel would take the zeroed rest for
    // another header and reject the message.
    mh.msg_controllen = len;

    return sendmsg(fd, &mh, MSG_NOSIGNAL);
}

// A peer may push descriptors along with its data; none of them may stay open in the receiver
// (they would leak and be inherited by children), and a message whose control data was cut short
// carries no credentials.
TEST(IochannelCredsTest, PushedDescriptorsAreClosed) {
    struct scenario {
        bool passcred, sender_creds;
        int n;
    };
    // The rows combine single and multiple descriptors with and without credentials. In every row
    // the data must arrive whole, no new descriptor may remain, and the credentials must be
    // reported as missing, even where both sides provided for them.
    for (const scenario sc : {scenario{false, false, 1}, scenario{false, false, 3}, scenario{false, false, 4},
                              scenario{false, false, 9}, scenario{true, false, 1}, scenario{true, true, 2},
                              scenario{true, true, 9}}) {
        SCOPED_TRACE(testing::Message() << "passcred " << sc.passcred << " sender creds " << sc.sender_creds
                                        << " descriptors " << sc.n);
        socket_pair_channels s;
        ASSERT_TRUE(s.reader);
        if (sc.passcred) {
            ASSERT_EQ(tu_iochannel_creds_enable(s.reader), 0);
        }

        int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(passed, 0);
        ASSERT_EQ(send_with_descriptors(s.sv[1], passed, sc.n, sc.sender_creds), 4);
        // The message in flight keeps its own reference to the open file, so the sender's copy can
        // go. With it closed before the snapshot, a descriptor left by the read shows up as a
        // difference.
        close(passed);

        std::set<int> before = tu_test::open_fds();
        char buf[16];
        tu_creds creds = {};
        tu_bool_t valid = TRUE;
        ASSERT_EQ(tu_iochannel_read_with_creds(s.reader, buf, sizeof(buf), &creds, &valid), 4);
        EXPECT_EQ(std::string(buf, 4), "data");
        EXPECT_EQ(tu_test::open_fds(), before);
        EXPECT_FALSE(valid);
    }
}

TEST(IochannelCredsTest, CredsSupportedOnlyOnUnixSockets) {
    loop l;
    uint16_t port;
    int lfd = tu_test::listen_ipv4_loopback(&port);
    ASSERT_GE(lfd, 0);
    // The connection completes in the listener's queue, so no accept is needed to get a connected
    // TCP socket.
    int cfd = tu_test::connect_ipv4(INADDR_LOOPBACK, port);
    ASSERT_GE(cfd, 0);

    tu_iochannel *io = tu_iochannel_new(l.api, cfd, cfd);
    EXPECT_FALSE(tu_iochannel_creds_supported(io));
    tu_iochannel_free(io);
    close(lfd);
}

TEST(IochannelCredsDeathTest, CredsSupportedNeedsOneDescriptor) {
    // This style runs the test program afresh for the child instead of continuing in a plain fork,
    // which is the sounder choice if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            loop l;
            int p[2];
            if (pipe(p) < 0)
                abort();
            tu_iochannel *io = tu_iochannel_new(l.api, p[0], p[1]);
            tu_iochannel_creds_supported(io);
        },
        "Assertion 'io->ofd == io->ifd' failed");
    // The expected text is a regular expression, so the bars of the || are escaped; bare ones
    // would mean alternatives, and an empty alternative matches any output.
    EXPECT_DEATH(
        {
            loop l;
            tu_iochannel_new(l.api, -1, -1);
        },
        "Assertion 'ifd >= 0 \\|\\| ofd >= 0' failed");
}

TEST(SocketUtilTest, PeerDescriptions) {
    char buf[128];
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    tu_socket_peer_to_string(sv[0], buf, sizeof(buf));
    EXPECT_STREQ(buf, "UNIX socket client");

    // Always terminated, also when cut.
    char small[5];
    // Five bytes hold four letters and the terminator, so "UNIX socket client" is cut to "UNIX".
    tu_socket_peer_to_string(sv[0], small, sizeof(small));
    EXPECT_STREQ(small, "UNIX");
    close(sv[0]);
    close(sv[1]);

    uint16_t port;
    int lfd = tu_test::listen_ipv4_loopback(&port);
    ASSERT_GE(lfd, 0);
    int cfd = tu_test::connect_ipv4(INADDR_LOOPBACK, port);
    ASSERT_GE(cfd, 0);
    int afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(afd, 0);
    struct sockaddr_in local;
    socklen_t ll = sizeof(local);
    // The description is asked of the accepted side, whose peer is the connecting socket, so the
    // expected port is that socket's own local one, converted from network byte order.
    ASSERT_EQ(getsockname(cfd, (struct sockaddr *) &local, &ll), 0);
    tu_socket_peer_to_string(afd, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), "TCP/IP client from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    EXPECT_TRUE(tu_socket_is_local(afd));
    close(afd);
    close(cfd);
    close(lfd);

    // A socket without a peer, a regular file.
    int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tu_socket_peer_to_string(unconnected, buf, sizeof(buf));
    EXPECT_STREQ(buf, "Unknown network client");
    EXPECT_FALSE(tu_socket_is_local(unconnected));
    close(unconnected);

    tu_test::temp_dir d;
    std::string fn = d.path + "/file";
    int ffd = open(fn.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(ffd, 0);
    // A descriptor that is no socket at all gets a different text from an internet socket that
    // merely has no peer.
    tu_socket_peer_to_string(ffd, buf, sizeof(buf));
    EXPECT_STREQ(buf, "Unknown client");
    close(ffd);
}

TEST(SocketUtilTest, Ipv6PeerDescription) {
    if (!tu_test::ipv6_loopback_available())
        GTEST_SKIP() << "::1 is not available";

    int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t l = sizeof(sa);
    ASSERT_EQ(bind(lfd, (struct sockaddr *) &sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    // The address was bound with port 0, so the kernel picked a port, and it has to be read back
    // before connecting.
    ASSERT_EQ(getsockname(lfd, (struct sockaddr *) &sa, &l), 0);
    int cfd = tu_test::connect_ipv6(in6addr_loopback, ntohs(sa.sin6_port));
    ASSERT_GE(cfd, 0);
    int afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(afd, 0);
    // getsockname() takes the room available and overwrites it with the size it used, so the
    // length is set again before the structure is reused for the client's address.
    l = sizeof(sa);
    ASSERT_EQ(getsockname(cfd, (struct sockaddr *) &sa, &l), 0);

    char buf[128];
    tu_socket_peer_to_string(afd, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), "TCP/IP client from [::1]:" + std::to_string(ntohs(sa.sin6_port)));
    EXPECT_TRUE(tu_socket_is_local(afd));
    close(afd);
    close(cfd);
    close(lfd);
}

TEST(SocketUtilTest, LocalAddresses) {
    struct sockaddr_storage ss;
    // Both helpers fill the same storage and return a pointer to it, so a result is valid only
    // until the next call. Clearing it first keeps bytes of the other family from lingering.
    auto v4 = [&](const char *a) {
        memset(&ss, 0, sizeof(ss));
        auto *sa = (struct sockaddr_in *) &ss;
        sa->sin_family = AF_INET;
        inet_pton(AF_INET, a, &sa->sin_addr);
        return (const struct sockaddr *) &ss;
    };
    auto v6 = [&](const char *a) {
        memset(&ss, 0, sizeof(ss));
        auto *sa = (struct sockaddr_in6 *) &ss;
        sa->sin6_family = AF_INET6;
        inet_pton(AF_INET6, a, &sa->sin6_addr);
        return (const struct sockaddr *) &ss;
    };

    EXPECT_TRUE(tu_socket_address_is_local(v4("127.0.0.1")));
    EXPECT_FALSE(tu_socket_address_is_local(v4("127.0.0.2")));
    EXPECT_FALSE(tu_socket_address_is_local(v4("192.168.1.5")));
    EXPECT_FALSE(tu_socket_address_is_local(v4("0.0.0.0")));
    EXPECT_TRUE(tu_socket_address_is_local(v6("::1")));
    EXPECT_FALSE(tu_socket_address_is_local(v6("::2")));
    EXPECT_FALSE(tu_socket_address_is_local(v6("::ffff:127.0.0.1")));

    memset(&ss, 0, sizeof(ss));
    // Nothing but the family is filled in, so a UNIX address is local whatever its path.
    ss.ss_family = AF_UNIX;
    EXPECT_TRUE(tu_socket_address_is_local((struct sockaddr *) &ss));
    ss.ss_family = AF_NETLINK;
    EXPECT_FALSE(tu_socket_address_is_local((struct sockaddr *) &ss));

    // A pipe has no peer.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    EXPECT_FALSE(tu_socket_is_local(p[0]));

    // A channel is local when either descriptor's peer is.
    loop l;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    tu_iochannel *io = tu_iochannel_new(l.api, p[0], sv[0]);
    EXPECT_TRUE(tu_iochannel_socket_is_local(io));
    tu_iochannel_free(io);
    // The first channel closed p[0] and sv[0] when it was freed. The variable is reused for a
    // duplicate of sv[1], which the second channel closes in turn, leaving sv[1] itself to be
    // closed below.
    io = tu_iochannel_new(l.api, p[0] = dup(sv[1]), -1);
    EXPECT_TRUE(tu_iochannel_socket_is_local(io));
    tu_iochannel_free(io);
    close(sv[1]);
    close(p[1]);
}

int bind_unix(const std::string &path, bool do_listen) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is left out, so the path stays terminated. On
    // Linux sun_path has 108 bytes, which leaves 107 for the path, and a longer one is cut.
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    if (bind(fd, (struct sockaddr *) &sa, sizeof(sa)) < 0 || (do_listen && listen(fd, 1) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(SocketUtilTest, StaleSockets) {
    tu_test::temp_dir d;
    std::string missing = d.path + "/missing";
    // A missing path is no error for the removal, which returns 0 for nothing removed, but the
    // stale test has no answer for it and fails with ENOENT.
    EXPECT_EQ(tu_unix_socket_remove_stale(missing.c_str()), 0);
    EXPECT_EQ(tu_unix_socket_is_stale(missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    std::string live = d.path + "/live";
    int lfd = bind_unix(live, true);
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(tu_unix_socket_is_stale(live.c_str()), 0);
    // A socket that still has a listener must survive: 0 says that nothing was removed, and the
    // file is checked to be there.
    EXPECT_EQ(tu_unix_socket_remove_stale(live.c_str()), 0);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    close(lfd);

    // Left behind by a server that is gone.
    std::string stale = d.path + "/stale";
    int sfd = bind_unix(stale, true);
    ASSERT_GE(sfd, 0);
    // Closing a bound socket does not remove its file, so the path remains with nobody listening,
    // as after a server that ended without cleaning up.
    close(sfd);
    EXPECT_EQ(tu_unix_socket_is_stale(stale.c_str()), 1);
    EXPECT_EQ(tu_unix_socket_remove_stale(stale.c_str()), 1);
    EXPECT_NE(access(stale.c_str(), F_OK), 0);

    // A path longer than 107 bytes is tested as its first 107 bytes.
    std::string p107 = d.path + "/";
    // Fills the name up to exactly 107 bytes: after a prefix of 21 bytes, 86 letters are added.
    // The prefix must not be longer than 107, since the subtraction is unsigned.
    p107.append(107 - p107.size(), 's');
    ASSERT_EQ(p107.size(), 107u);
    lfd = bind_unix(p107, true);
    ASSERT_GE(lfd, 0);
    // No file has the longer name. The answer 0 can come only from testing the first 107 bytes,
    // which name the listening socket; the full name would give -1.
    EXPECT_EQ(tu_unix_socket_is_stale((p107 + "-and-more").c_str()), 0);
    close(lfd);
}

TEST(SocketUtilTest, LowDelayOptionsAndBuffers) {
    uint16_t port;
    int lfd = tu_test::listen_ipv4_loopback(&port);
    ASSERT_GE(lfd, 0);
    int cfd = tu_test::connect_ipv4(INADDR_LOOPBACK, port);
    ASSERT_GE(cfd, 0);

    tu_make_tcp_socket_low_delay(cfd);
    // 6 is the highest priority that Linux lets a process set without extra privilege.
    EXPECT_EQ(tu_test::get_int_option(cfd, SOL_SOCKET, SO_PRIORITY), 6);
    EXPECT_EQ(tu_test::get_int_option(cfd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(tu_test::get_int_option(cfd, IPPROTO_IP, IP_TOS), IPTOS_LOWDELAY);

    loop l;
    tu_iochannel *io = tu_iochannel_new(l.api, cfd, cfd);
    EXPECT_EQ(tu_iochannel_socket_set_rcvbuf(io, 65536), 0);
    EXPECT_EQ(tu_iochannel_socket_set_sndbuf(io, 65536), 0);
    // The system doubles the value for its bookkeeping.
    EXPECT_GE(tu_test::get_int_option(cfd, SOL_SOCKET, SO_RCVBUF), 65536);
    EXPECT_GE(tu_test::get_int_option(cfd, SOL_SOCKET, SO_SNDBUF), 65536);
    // The channel owns cfd and closes it here, so its options have to be read before this.
    tu_iochannel_free(io);

    int ufd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tu_make_udp_socket_low_delay(ufd);
    EXPECT_EQ(tu_test::get_int_option(ufd, SOL_SOCKET, SO_PRIORITY), 6);
    EXPECT_EQ(tu_test::get_int_option(ufd, IPPROTO_IP, IP_TOS), IPTOS_LOWDELAY);
    close(ufd);

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // A pipe is not a socket, so the option cannot be set and the failure must reach the caller.
    EXPECT_EQ(tu_socket_set_rcvbuf(p[0], 4096), -1);
    close(p[0]);
    close(p[1]);
    close(lfd);
}

} // namespace
