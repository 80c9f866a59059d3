// The ESOUND protocol through its real listener modules, with a client written here from the public
// wire protocol: a tone played in full in either byte order, the key check and its alternatives,
// server information, standby and resume, requests that end the connection, recording what a
// monitor hears, and the refusal of a socket directory that is not safely ours. The request reader
// is also fed one byte at a time.

#include "core/protocol-esound.h"

#include <byteswap.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/runtime/log_capture.h"
#include "core/module.h"
#include "protocol_test_util.h"
#include "test_sink.h"

namespace {

using tu_protocol_test::connect_tcp4;
using tu_protocol_test::connect_unix;
using tu_protocol_test::n_clients;
using tu_protocol_test::read_available;
using tu_protocol_test::run_until;

// Two channels of two bytes make FRAME 4, and RENDER is 4410 frames or 17640 bytes, a tenth of a
// second at this rate. The sizes below depend on these figures agreeing.
const tu_sample_spec SPEC = {TU_SAMPLE_S16NE, 44100, 2};
constexpr size_t FRAME = 4;
constexpr size_t RENDER = 4410 * FRAME;  // 100 ms
// A request code that the tests send only to see the connection ended.
constexpr uint32_t ESD_SAMPLE_CACHE = 6;

// No two of these bytes are alike, so a key that is shifted or reordered on its way cannot match
// by chance.
const uint8_t KEY[TU_ESOUND_KEY_LEN] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                        0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x0f};

// The kernel chooses the port because the zeroed address asks for port 0. The socket is closed
// again before the listener is loaded, which then binds that number.
uint16_t free_tcp4_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t l = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &l);
    close(fd);
    return ntohs(sa.sin_port);
}

// The UNIX listener's directory depends on the user id and not on a module argument, so tests
// cannot give it a temporary place and have to clear it before they use it.
std::string esd_dir() { return "/tmp/.esd-" + std::to_string((unsigned long) getuid()); }

// Samples that are never 0, so that the tone stands out against silence.
std::vector<int16_t> tone(size_t samples) {
    // Values run from 1000 to 20999 and so fit 16 bits: sample 0 is 1000, sample 540 is 20980, and
    // sample 541 wraps to 1017. Neighbours differ, so lost, doubled or swapped samples show up in
    // a comparison.
    std::vector<int16_t> s(samples);
    for (size_t k = 0; k < s.size(); k++)
        s[k] = (int16_t) (1000 + (k * 37) % 20000);
    return s;
}

// What a client sends: numbers and 16-bit samples in its own byte order, which is ours unless
// swap is set.
struct esd_writer {
    // A chain of calls builds up the bytes, as each method returns the writer itself. Numbers go
    // through u32 and are turned round when swap is set; on a little-endian machine a swapped 1 is
    // sent as 00 00 00 01.
    bool swap;
    std::string bytes;

    esd_writer &u32(uint32_t v) {
        if (swap)
            v = bswap_32(v);
        bytes.append(reinterpret_cast<const char *>(&v), 4);
        return *this;
    }
    // Never swaps, whatever the setting: keys and names are plain bytes and have no byte order.
    esd_writer &raw(const void *p, size_t n) {
        bytes.append(static_cast<const char *>(p), n);
        return *this;
    }
    // The key comes first and the marker after it. The marker passes through u32, so it arrives
    // reversed from a swapped client, and that is how the server learns the client's byte order.
    esd_writer &connect(const uint8_t *key, uint32_t marker = TU_ESOUND_ENDIAN_KEY) {
        return u32(TU_ESOUND_PROTO_CONNECT).raw(key, TU_ESOUND_KEY_LEN).u32(marker);
    }
    esd_writer &stream(uint32_t opcode, uint32_t format, uint32_t rate, const char *name) {
        // The name is sent as a field of fixed length, zero-filled and always terminated; the
        // reader needs the full length before the request is complete.
        char n[TU_ESOUND_NAME_MAX] = {};
        strncpy(n, name, sizeof(n) - 1);
        return u32(opcode).u32(format).u32(rate).raw(n, sizeof(n));
    }
    esd_writer &samples(const std::vector<int16_t> &s) {
        // Each sample is swapped on its own as two bytes, unlike the four-byte numbers. The
        // unsigned copy keeps the bit pattern of the value.
        for (int16_t v : s) {
            uint16_t w = (uint16_t) v;
            if (swap)
                w = bswap_16(w);
            raw(&w, 2);
        }
        return *this;
    }
};

// Numbers of an answer in the client's byte order.
std::vector<uint32_t> numbers(const std::string &s, bool swap) {
    // Bytes beyond the last whole number are dropped, so a cut-off answer gives fewer numbers and
    // fails the comparison. Copying the bytes avoids reading the string through a misaligned
    // pointer.
    std::vector<uint32_t> v(s.size() / 4);
    memcpy(v.data(), s.data(), v.size() * 4);
    for (auto &x : v)
        if (swap)
            x = bswap_32(x);
    return v;
}

// A test sink with its core and main loop, and a cookie file holding KEY. The file is written
// before any module is loaded, so that the listeners read this key instead of creating one of
// their own.
struct esd_fixture {
    tu_protocol_test::temp_dir dir;
    tu_test::test_sink t;
    std::string cookie;

    explicit esd_fixture(size_t max_rewind = 64 * 1024) : t("sink", SPEC, nullptr, max_rewind) {
        tu_protocol_test::use_module_build_dir();
        cookie = dir / "cookie";
        FILE *f = fopen(cookie.c_str(), "w");
        fwrite(KEY, 1, sizeof(KEY), f);
        fclose(f);
    }
    ~esd_fixture() {
        // This body runs before the members are destroyed, so the modules leave while the core in
        // t still exists, and one more turn of the loop lets what they deferred finish.
        tu_module_unload_all(t.c);
        t.iterate();
    }

    // Every load names the fixture's cookie, added after the test's own arguments, so no test can
    // touch the user's real one.
    tu_module *load(const char *name, const std::string &argument) {
        return tu_module_load(t.c, name, (argument + " auth-cookie=" + cookie).c_str());
    }

    // Waits until the protocol took the peer; the peer, or -1.
    int accepted(int fd) {
        if (fd < 0)
            return -1;
        // Being counted as a client means only that the connection was taken. Whether the key
        // admits it is settled later, after the connect request.
        const unsigned before = n_clients(t.c);
        if (!run_until(t.mainloop, [&] { return n_clients(t.c) > before; })) {
            close(fd);
            return -1;
        }
        return fd;
    }

    bool send(int fd, const std::string &s) {
        return tu_protocol_test::write_all(t.mainloop, fd, s.data(), s.size());
    }

    // At least n bytes of answer, or what came before the peer closed (closed is then set).
    std::string answer(int fd, size_t n, bool *closed = nullptr) {
        // The wait's own result is not checked: if neither the bytes nor the close arrive, the
        // string is simply short and closed stays false. More than n bytes can come back, so
        // callers compare the whole string or its size.
        std::string got;
        bool end = false;
        run_until(t.mainloop, [&] {
            end = read_available(fd, got);
            return end || got.size() >= n;
        });
        if (closed)
            *closed = end;
        return got;
    }
};

TEST(EsoundProtocol, PlaysAToneInEitherByteOrder) {
    const uint16_t port = free_tcp4_port();
    struct {
        const char *module;
        bool swap;
    } cases[] = {
        {"module-esound-protocol-unix", false},
        {"module-esound-protocol-tcp", false},
        {"module-esound-protocol-tcp", true},
    };
    // Less than the stream's queue takes and than it prebuffers: nothing plays before the end of
    // input, and then everything must.
    const std::vector<int16_t> input = tone(44100 * 2 / 4 + 4);

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + (c.swap ? " swapped" : " native"));
        const bool unix_socket = strstr(c.module, "unix");
        // Removes an empty directory left by an earlier run, so that the module makes its own; a
        // directory with something in it stays.
        if (unix_socket)
            rmdir(esd_dir().c_str());

        esd_fixture f;
        ASSERT_TRUE(f.load(c.module, unix_socket ? "" : "listen=127.0.0.1 port=" + std::to_string(port)));

        int fd = f.accepted(unix_socket ? connect_unix(esd_dir() + "/socket") : connect_tcp4(port));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(f.send(fd, esd_writer{c.swap}.connect(KEY).bytes));
        // The answer has to be in the client's byte order as well: numbers() turns it back, and a
        // server that replied in its own order would give 16777216 instead of 1.
        EXPECT_EQ(numbers(f.answer(fd, 4), c.swap), std::vector<uint32_t>{1});

        ASSERT_TRUE(f.send(fd, esd_writer{c.swap}
                                   .stream(TU_ESOUND_PROTO_STREAM_PLAY,
                                           TU_ESOUND_BITS16 | TU_ESOUND_STEREO | TU_ESOUND_STREAM | TU_ESOUND_PLAY,
                                           44100, "tone")
                                   .samples(input)
                                   .bytes));
        // The client leaves at once, while its samples may still be waiting in the server. The end
        // of input must let them play out, not throw them away.
        close(fd);

        // The connection ends by itself once the sink has played everything.
        ASSERT_TRUE(run_until(f.t.mainloop, [&] {
            // The input is 11027 frames, two and a half renders, so it ends inside a block and the
            // rest of that block has to be silence.
            f.t.render(RENDER);
            f.t.play(RENDER);
            return n_clients(f.t.c) == 0;
        }));

        // The first sample that is not 0 marks the start of the tone, since the tone itself
        // contains none. Rounding down to an even index puts it on a frame: if the output had
        // slipped by one channel, say to index 7, the comparison would begin at 6 with a 0 and
        // fail.
        const std::vector<int16_t> out = f.t.samples<int16_t>();
        size_t start = 0;
        while (start < out.size() && out[start] == 0)
            start++;
        start -= start % 2;
        // Has to be a hard stop, because the comparisons below would run past the end of a shorter
        // output.
        ASSERT_GE(out.size(), start + input.size());
        EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin() + (ptrdiff_t) start))
            << "the tone played whole, in order and in the right byte order";
        EXPECT_TRUE(std::all_of(out.begin() + (ptrdiff_t) (start + input.size()), out.end(),
                                [](int16_t v) { return v == 0; }))
            << "nothing after it";
    }
}

TEST(EsoundProtocol, AdmitsOnlyTheRightKeyUnlessTheListenerSaysOtherwise) {
    const uint16_t port = free_tcp4_port();
    uint8_t wrong[TU_ESOUND_KEY_LEN];
    memcpy(wrong, KEY, sizeof(wrong));
    // One bit in the last byte is all that differs, so a check that stops early would let this key
    // in.
    wrong[TU_ESOUND_KEY_LEN - 1] ^= 1;

    // The third case sends KEY itself despite its label: with the cookie disabled there is no key
    // to match, so even that one is refused. The last case has the right key but an unknown
    // marker, and must fail on the marker alone.
    struct {
        const char *what;
        std::string options;
        const uint8_t *key;
        uint32_t marker;
        bool admitted;
    } cases[] = {
        {"right key", "", KEY, TU_ESOUND_ENDIAN_KEY, true},
        {"wrong key", "", wrong, TU_ESOUND_ENDIAN_KEY, false},
        {"wrong key, cookie disabled", "auth-cookie-enabled=0", KEY, TU_ESOUND_ENDIAN_KEY, false},
        {"wrong key, anonymous", "auth-anonymous=1", wrong, TU_ESOUND_ENDIAN_KEY, true},
        {"wrong key, address in the list", "auth-ip-acl=127.0.0.0/8", wrong, TU_ESOUND_ENDIAN_KEY, true},
        {"wrong key, address not in the list", "auth-ip-acl=10.0.0.0/8", wrong, TU_ESOUND_ENDIAN_KEY, false},
        {"right key, no byte-order marker", "", KEY, 0x12345678, false},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = tu_test::run_logged({{"TUNRA_LOG", "1"}}, [&] {
            esd_fixture f;
            if (!f.load("module-esound-protocol-tcp", "listen=127.0.0.1 port=" + std::to_string(port) + " " + c.options))
                return 1;
            int fd = f.accepted(connect_tcp4(port));
            if (fd < 0 || !f.send(fd, esd_writer{false}.connect(c.key, c.marker).bytes))
                return 2;
            // An admitted client is known by its answer of 1. A refused one must get no byte, see
            // the connection closed and vanish from the client count; 4 is returned if one of
            // these is missing, 3 if the admission is.
            bool closed = false;
            const std::string a = f.answer(fd, 4, &closed);
            close(fd);
            if (c.admitted)
                return numbers(a, false) == std::vector<uint32_t>{1} ? 0 : 3;
            // Refused: no answer at all, and the connection is gone.
            return a.empty() && closed && run_until(f.t.mainloop, [&] { return n_clients(f.t.c) == 0; }) ? 0 : 4;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // The message about the key is expected only where the key was what decided; the case with
        // the bad marker is refused for another reason.
        if (!c.admitted && c.marker == TU_ESOUND_ENDIAN_KEY) {
            EXPECT_NE(r.err.find("ESOUND client refused: wrong key."), std::string::npos) << r.err;
        }
    }
}

// Each listener serves at most 32 connections, and a peer that has not been admitted within five
// seconds is dropped: idle peers on one listener neither keep another listener's peers out nor
// hold their places for ever. An admitted peer stays.
TEST(EsoundProtocol, ListenersHaveTheirOwnCapAndUnadmittedPeersAreDropped) {
    const uint16_t port_a = free_tcp4_port(), port_b = free_tcp4_port();
    esd_fixture f;
    ASSERT_TRUE(f.load("module-esound-protocol-tcp", "listen=127.0.0.1 port=" + std::to_string(port_a)));
    ASSERT_TRUE(f.load("module-esound-protocol-tcp", "listen=127.0.0.1 port=" + std::to_string(port_b)));

    std::vector<int> idle;
    // These peers send nothing at all, so they are connected and counted but never admitted.
    // Waiting for each in accepted() makes sure that all 32 places are taken before the next
    // connect.
    for (int i = 0; i < 32; i++) {
        idle.push_back(f.accepted(connect_tcp4(port_a)));
        ASSERT_GE(idle.back(), 0) << i;
    }
    // Connected without accepted(), which would wait in vain for the count to rise.
    const int refused = connect_tcp4(port_a);
    bool closed = false;
    EXPECT_EQ(f.answer(refused, 1, &closed), "");
    EXPECT_TRUE(closed) << "the 33rd connection of a listener is closed";
    close(refused);

    // This is the 33rd client of the core but the first on its listener, so the limit cannot be
    // one for the whole core.
    const int admitted = f.accepted(connect_tcp4(port_b));
    ASSERT_GE(admitted, 0) << "another listener still serves";
    ASSERT_TRUE(f.send(admitted, esd_writer{false}.connect(KEY, TU_ESOUND_ENDIAN_KEY).bytes));
    EXPECT_EQ(numbers(f.answer(admitted, 4), false), std::vector<uint32_t>{1});

    // The idle peers go, the admitted one stays.
    EXPECT_TRUE(run_until(f.t.mainloop, [&] { return n_clients(f.t.c) == 1; }));
    for (int fd : idle) {
        EXPECT_EQ(f.answer(fd, 1, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
    }
    // One more turn of the loop gives a late drop the chance to show before the admitted peer is
    // counted again.
    f.t.iterate();
    EXPECT_EQ(n_clients(f.t.c), 1u);
    close(admitted);
}

TEST(EsoundProtocol, AnswersInfoStandbyAndResumeAndEndsOnOtherRequests) {
    const uint16_t port = free_tcp4_port();
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "swapped" : "native");
        esd_fixture f;
        ASSERT_TRUE(f.load("module-esound-protocol-tcp", "listen=127.0.0.1 port=" + std::to_string(port)));
        int fd = f.accepted(connect_tcp4(port));
        ASSERT_GE(fd, 0);

        // Three requests at once: each is answered in turn.
        ASSERT_TRUE(f.send(fd, esd_writer{swap}
                                   .connect(KEY)
                                   .u32(TU_ESOUND_PROTO_SERVER_INFO)
                                   .u32(TU_ESOUND_PROTO_STANDBY)
                                   .raw(KEY, sizeof(KEY))
                                   .u32(TU_ESOUND_ENDIAN_KEY)
                                   .u32(TU_ESOUND_PROTO_RESUME)
                                   .raw(KEY, sizeof(KEY))
                                   .u32(TU_ESOUND_ENDIAN_KEY)
                                   .bytes));
        // Twenty-four bytes are six numbers: 1 for the connect, then 0, the rate and the format
        // for the server information, then 1 each for standby and resume. The order proves that
        // requests arriving together are answered in sequence.
        EXPECT_EQ(numbers(f.answer(fd, 24), swap),
                  (std::vector<uint32_t>{1, 0, 44100, TU_ESOUND_BITS16 | TU_ESOUND_STEREO, 1, 1}));

        // A request this server does not serve ends the connection; the server goes on.
        ASSERT_TRUE(f.send(fd, esd_writer{swap}.u32(ESD_SAMPLE_CACHE).u32(0).u32(0).u32(4).bytes));
        bool closed = false;
        // Asking for a single byte is enough: any answer would make the string non-empty, so empty
        // together with closed means silence and then the end.
        EXPECT_EQ(f.answer(fd, 1, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
        // The old client must be gone before the next one connects. accepted() waits for the count
        // to rise, and a departure at the same moment would cancel the new arrival.
        EXPECT_TRUE(run_until(f.t.mainloop, [&] { return n_clients(f.t.c) == 0; }));

        // So does any request before the connect.
        fd = f.accepted(connect_tcp4(port));
        ASSERT_GE(fd, 0);
        // Four bytes without a marker leave the byte order unknown, so this has to be refused in
        // both orders.
        ASSERT_TRUE(f.send(fd, esd_writer{swap}.u32(TU_ESOUND_PROTO_SERVER_INFO).bytes));
        EXPECT_EQ(f.answer(fd, 1, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
    }
}

TEST(EsoundProtocol, RecordsWhatTheMonitorHears) {
    const uint16_t port = free_tcp4_port();
    // A sink that never takes back what it rendered: its monitor holds nothing back either.
    esd_fixture f(0);
    ASSERT_TRUE(f.load("module-esound-protocol-tcp",
                       "listen=127.0.0.1 port=" + std::to_string(port) + " source=sink.monitor"));
    int fd = f.accepted(connect_tcp4(port));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(f.send(fd, esd_writer{false}
                               .connect(KEY)
                               .stream(TU_ESOUND_PROTO_STREAM_REC, TU_ESOUND_BITS16 | TU_ESOUND_STEREO, 44100, "rec")
                               .bytes));
    // The answer must be read off here, or its four bytes would stand before the recorded samples
    // and shift the comparison at the end.
    EXPECT_EQ(numbers(f.answer(fd, 4), false), std::vector<uint32_t>{1});
    // The recording stream has to exist before the first render; what the sink plays earlier would
    // be missing from its start.
    ASSERT_TRUE(run_until(f.t.mainloop, [&] { return tu_idxset_size(f.t.c->source_outputs) == 1; }));

    // The tone has 26460 samples, 52920 bytes, exactly three renders. Four are made, so the last
    // is silence and the recording has to contain that too.
    tu_test::test_input in(f.t.sink, SPEC, tu_test::bytes_of(tone(3 * RENDER / 2)), false);
    for (int k = 0; k < 4; k++) {
        f.t.render(RENDER);
        f.t.play(RENDER);
    }

    const std::string got = f.answer(fd, f.t.buffer.size());
    // answer() may return more than was asked for, so equal sizes also rule out extra bytes, and
    // memcmp needs them equal anyway.
    ASSERT_EQ(got.size(), f.t.buffer.size());
    EXPECT_EQ(memcmp(got.data(), f.t.buffer.data(), got.size()), 0);

    close(fd);
    EXPECT_TRUE(run_until(f.t.mainloop, [&] { return n_clients(f.t.c) == 0; }));
}

TEST(EsoundProtocol, UnixListenerRefusesASocketDirectoryNotSafelyOurs) {
    const std::string dir = esd_dir();
    // One call removes an empty directory, the other a file or a link, and each does nothing to
    // the other kind. Whatever is still there afterwards belongs to somebody, so the test is
    // skipped instead of disturbing it.
    rmdir(dir.c_str());
    unlink(dir.c_str());
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0)
        GTEST_SKIP() << dir << " is in use";

    tu_protocol_test::temp_dir elsewhere;
    struct {
        const char *what;
        // Builds the state of one case from nothing and tells whether it worked. The modes are set
        // with chmod because the umask may trim those given to mkdir. Giving the directory to
        // another user needs the privilege to do so; without it the ASSERT below ends the test.
        std::function<bool()> make;
        bool refused;
    } cases[] = {
        {"a symbolic link", [&] { return symlink(elsewhere.path.c_str(), dir.c_str()) == 0; }, true},
        {"writable by others", [&] { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0777) == 0; }, true},
        {"writable by the group", [&] { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0770) == 0; }, true},
        {"owned by another user", [&] { return mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), 65534, 65534) == 0; }, true},
        {"a file", [&] { return close(open(dir.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }, true},
        {"ours and closed", [&] { return mkdir(dir.c_str(), 0700) == 0; }, false},
        {"missing", [&] { return true; }, false},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        // Here 0 means that the module loaded, the reverse of the tests that expect each load to
        // fail.
        auto r = tu_test::run_logged({}, [&] {
            esd_fixture f;
            return f.load("module-esound-protocol-unix", "socket=ignored") ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, c.refused ? 1 : 0) << r.err;
        if (c.refused) {
            EXPECT_NE(r.err.find("Refusing socket directory '" + dir + "'"), std::string::npos) << r.err;
        } else {
            // Looked at after the fixture has gone: the directory outlives the listener. In the
            // missing case this also shows that the module created it, closed to everybody else.
            // lstat makes sure that it is a directory and not a link to one.
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        EXPECT_EQ(lstat(elsewhere.path.c_str(), &st), 0) << "the link's target is left alone";
        // Clears whichever kind the case left behind, since the next make() expects the path to be
        // free.
        rmdir(dir.c_str());
        unlink(dir.c_str());
    }
}

TEST(EsoundProtocol, ReaderTakesRequestsByteByByte) {
    // A client of the other byte order: connect, server info, then a stream request.
    esd_writer w{true};
    w.connect(KEY).u32(TU_ESOUND_PROTO_SERVER_INFO).stream(TU_ESOUND_PROTO_STREAM_PLAY,
                                                           TU_ESOUND_BITS8 | TU_ESOUND_MONO, 22050, "name");

    tu_esound_reader r;
    tu_esound_reader_init(&r);
    std::vector<tu_esound_request> got;
    for (char ch : w.bytes) {
        // While the reader can still take a byte it must say so, also right after a finished
        // request, so a caller that reads no more than this number never has to stop at zero.
        ASSERT_GE(tu_esound_reader_missing(&r), 1u);
        tu_esound_request req;
        const auto result = tu_esound_reader_push(&r, &ch, 1, &req);
        ASSERT_NE(result, TU_ESOUND_READ_REFUSED);
        // A request comes out with its last byte only; the bytes before it give neither a request
        // nor a refusal.
        if (result == TU_ESOUND_READ_REQUEST)
            got.push_back(req);
    }
    ASSERT_EQ(got.size(), 3u);
    // The order is learned from the marker, which follows the opcode and the key, yet the
    // connect's own opcode is reported correctly below. The later numbers, such as the rate 22050,
    // come out in our order.
    EXPECT_TRUE(r.swap);
    EXPECT_EQ(got[0].opcode, (uint32_t) TU_ESOUND_PROTO_CONNECT);
    EXPECT_EQ(memcmp(got[0].key, KEY, sizeof(KEY)), 0);
    EXPECT_EQ(got[1].opcode, (uint32_t) TU_ESOUND_PROTO_SERVER_INFO);
    EXPECT_EQ(got[2].opcode, (uint32_t) TU_ESOUND_PROTO_STREAM_PLAY);
    EXPECT_EQ(got[2].rate, 22050);
    EXPECT_STREQ(got[2].name, "name");

    tu_sample_spec ss;
    ASSERT_EQ(tu_esound_format_to_sample_spec(got[2].format, got[2].rate, r.swap, &ss), 0);
    EXPECT_EQ(ss.format, TU_SAMPLE_U8);
    EXPECT_EQ(ss.channels, 1);
    EXPECT_EQ(ss.rate, 22050u);
    // A swapped client's 16-bit samples get the format of the reverse byte order. The 8-bit case
    // above was swapped as well and stays plain U8, as single bytes have no order.
    ASSERT_EQ(tu_esound_format_to_sample_spec(TU_ESOUND_BITS16 | TU_ESOUND_STEREO, 48000, true, &ss), 0);
    EXPECT_EQ(ss.format, TU_SAMPLE_S16RE);
    // A rate of 0 and format bits that name no known layout both give -1, so neither can reach a
    // stream.
    EXPECT_EQ(tu_esound_format_to_sample_spec(TU_ESOUND_BITS16 | TU_ESOUND_STEREO, 0, false, &ss), -1);
    EXPECT_EQ(tu_esound_format_to_sample_spec(TU_ESOUND_BITS16 | 0x30, 44100, false, &ss), -1);
}

} // namespace
