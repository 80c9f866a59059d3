// The command protocol through its real listener modules: commands over UNIX and TCP sockets, the
// session limit, unloading a listener, argument errors, stale and live socket files, the TCP
// listener's default address and port fallback; and the shared authentication cookie.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>

#include "../common/runtime/log_capture.h"
#include "core/auth-cookie.h"
#include "core/cli.h"
#include "core/core.h"
#include "core/modinfo.h"
#include "core/module.h"
#include "core/shared.h"
#include "protocol_test_util.h"

namespace {

using tu_protocol_test::connect_tcp4;
using tu_protocol_test::connect_unix;
using tu_protocol_test::n_clients;
using tu_protocol_test::read_available;
using tu_protocol_test::run_until;

// A port nobody listens on right now.
uint16_t free_tcp4_port() {
    // Port 0, left by the zeroed address, makes bind take a free port, which getsockname then
    // reads back. The socket neither listens nor connects, so once it is closed the port can be
    // bound again straight away.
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

// One core on a main loop of its own. Nothing runs in the background: the daemon's side advances
// only while a test drives the loop, which is why the helpers below wait through run_until.
struct core_fixture {
    tu_mainloop *loop;
    tu_core *core;

    core_fixture() {
        tu_protocol_test::use_module_build_dir();
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    }
    ~core_fixture() {
        // Order matters here: the modules go while core and loop still exist, the loop then turns
        // for as long as it reports work, so that whatever the unload deferred still finds its
        // core, and the loop goes last because the core was built on its API.
        tu_module_unload_all(core);
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
        tu_object_unref(TU_OBJECT(core));
        tu_mainloop_free(loop);
    }

    tu_module *load(const char *name, const std::string &argument) {
        return tu_module_load(core, name, argument.c_str());
    }

    // A session: connects, waits until the protocol took it, returns the peer (or -1).
    int session(int fd) {
        // Callers pass the result of a connect straight in, so a failed connect comes out as -1
        // again and one check on the returned descriptor covers both steps.
        if (fd < 0)
            return -1;
        // The kernel completes a connect before the daemon accepts it, so a good descriptor alone
        // proves nothing. Only a rise in the client count does, and the count has to be taken
        // before the loop turns. A peer that is dropped on arrival never raises it and ends as -1.
        const unsigned before = n_clients(core);
        if (!run_until(loop, [&] { return n_clients(core) > before; })) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Sends the lines, ends the input and returns everything the daemon wrote until it closed.
    std::string converse(int fd, const std::string &lines) {
        std::string out;
        EXPECT_TRUE(tu_protocol_test::write_all(loop, fd, lines.data(), lines.size()));
        // Only the sending half is closed: the daemon sees the end of input while its answers can
        // still be read. The descriptor is closed below, so the caller must not use it after this
        // call.
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(run_until(loop, [&] { return read_available(fd, out); }));
        close(fd);
        return out;
    }

    // Sends one command and returns the answer up to the next prompt.
    std::string ask(int fd, const std::string &line) {
        // The wait stops at the first prompt seen. A new session's first prompt belongs to its
        // welcome, so a command sent at once would return the welcome instead of its answer;
        // ask(fd, "") first reads past it. A command needs its own newline in the line.
        std::string out;
        EXPECT_TRUE(tu_protocol_test::write_all(loop, fd, line.data(), line.size()));
        EXPECT_TRUE(run_until(loop, [&] {
            // The result, which tells that the peer closed, is dropped on purpose: a session that
            // ends without a prompt has not answered, and the expectation around this wait then
            // fails.
            read_available(fd, out);
            return out.find(TU_CLI_PROMPT) != std::string::npos;
        }));
        return out;
    }
};

// Several loaded modules can share a name, so true means at least one instance is left and false
// means that all of them are gone.
bool has_module(tu_core *c, const char *name) {
    uint32_t idx;
    for (auto *m = static_cast<tu_module *>(tu_idxset_first(c->modules, &idx)); m;
         m = static_cast<tu_module *>(tu_idxset_next(c->modules, &idx)))
        if (strcmp(m->name, name) == 0)
            return true;
    return false;
}

TEST(CliProtocol, CommandsOverUnixAndTcp) {
    tu_protocol_test::temp_dir dir;
    const uint16_t port = free_tcp4_port();

    struct {
        const char *module;
        std::string argument;
    } cases[] = {
        {"module-cli-protocol-unix", "socket=" + (dir / "cli")},
        {"module-cli-protocol-tcp", "port=" + std::to_string(port) + " listen=127.0.0.1"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        core_fixture f;
        ASSERT_TRUE(f.load(c.module, c.argument));

        // The two cases differ only in the way in; from here on the same commands must give the
        // same results over either transport.
        int fd = f.session(strstr(c.module, "unix") ? connect_unix(dir / "cli") : connect_tcp4(port));
        ASSERT_GE(fd, 0);

        // A module loaded over the socket is there for the next command to list.
        std::string out = f.converse(fd, "load-module module-cli-protocol-unix socket=" + (dir / "second") +
                                             "\nlist-modules\nunload-module module-cli-protocol-unix\n");
        // With 0 as its position, rfind can match only at the very start, so this checks that the
        // output begins with the welcome and, directly after it, the first prompt.
        EXPECT_EQ(out.rfind(TU_CLI_WELCOME TU_CLI_PROMPT, 0), 0u) << out;
        EXPECT_NE(out.find("module-cli-protocol-unix"), std::string::npos) << out;
        // In the UNIX case the first listener carries the same module name, so the name alone
        // would prove little. The second socket's path is what identifies the module loaded over
        // the session.
        EXPECT_NE(out.find(dir / "second"), std::string::npos) << out;

        // The end of input ended the session, and the unload by name took both UNIX listeners.
        EXPECT_TRUE(run_until(f.loop, [&] { return n_clients(f.core) == 0; }));
        // In the UNIX case the unload also names the listener that this very session came in
        // through, so a session must be able to remove its own listener and still have its output
        // delivered.
        EXPECT_FALSE(has_module(f.core, "module-cli-protocol-unix"));
        EXPECT_EQ(access((dir / "second").c_str(), F_OK), -1);
    }
}

TEST(CliProtocol, TwentySixthSessionIsRefused) {
    tu_protocol_test::temp_dir dir;
    // The body's result comes back as exit_status, with a different number for each step, so a
    // failure shows how far it got: 1 for the load, 2 for one of the 25 sessions, 3 for the
    // refused peer, 4 for the final state.
    auto r = tu_test::run_logged({}, [&] {
        core_fixture f;
        if (!f.load("module-cli-protocol-unix", "socket=" + (dir / "cli")))
            return 1;
        std::vector<int> peers;
        for (int k = 0; k < 25; k++) {
            int fd = f.session(connect_unix(dir / "cli"));
            if (fd < 0)
                return 2;
            // The descriptors are kept open because a session counts against the limit only while
            // it lasts.
            peers.push_back(fd);
        }
        // This one connects directly, since session() waits for the client count to rise and would
        // report the expected refusal as an error. The connect itself still succeeds; the refusal
        // shows as a close once the loop has run.
        int last = connect_unix(dir / "cli");
        std::string ignored;
        if (last < 0 || !run_until(f.loop, [&] { return read_available(last, ignored); }))
            return 3;
        // The refused peer got nothing, not even the welcome; the others still run.
        if (!ignored.empty() || n_clients(f.core) != 25)
            return 4;
        for (int fd : peers)
            close(fd);
        close(last);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning! Too many connections (25), dropping incoming connection."), std::string::npos)
        << r.err;
}

TEST(CliProtocol, UnloadingAListenerEndsOnlyItsSessions) {
    tu_protocol_test::temp_dir dir;
    core_fixture f;
    const uint16_t port = free_tcp4_port();

    tu_module *a = f.load("module-cli-protocol-unix", "socket=" + (dir / "a"));
    tu_module *b = f.load("module-cli-protocol-unix", "socket=" + (dir / "b"));
    tu_module *t = f.load("module-cli-protocol-tcp", "listen=127.0.0.1 port=" + std::to_string(port));
    // Stops the test on a failed load, before the pointers are used for the unload below.
    ASSERT_TRUE(a && b && t);

    int fa = f.session(connect_unix(dir / "a"));
    int fb = f.session(connect_unix(dir / "b"));
    int ft = f.session(connect_tcp4(port));
    ASSERT_TRUE(fa >= 0 && fb >= 0 && ft >= 0);
    // Both sessions that are to survive have their first prompt consumed now; otherwise the later
    // list-modules would return at the welcome's prompt and the module name would not be found.
    f.ask(fb, "");  // past the welcome
    f.ask(ft, "");

    // Unloading by pointer takes exactly this instance. Listener b has the same module name and
    // has to stay, which an unload by name would not allow.
    tu_module_unload(f.core, a, false);

    std::string out;
    // Session fa has not been read yet, so out may collect its welcome; what counts here is only
    // that the connection reaches its end.
    EXPECT_TRUE(run_until(f.loop, [&] { return read_available(fa, out); }));
    EXPECT_EQ(n_clients(f.core), 2u);
    EXPECT_EQ(access((dir / "a").c_str(), F_OK), -1) << "the listener's socket file is removed";

    // A full answer to a command shows that the two remaining sessions are still served, not
    // merely still counted.
    for (int fd : {fb, ft})
        EXPECT_NE(f.ask(fd, "list-modules\n").find("module-cli-protocol-tcp"), std::string::npos);

    for (int fd : {fa, fb, ft})
        close(fd);
}

TEST(CliProtocol, ListenerArgumentErrors) {
    tu_protocol_test::temp_dir dir;
    // The port cases sit just outside the range on both sides, 0 and 65536, plus a word that is no
    // number. The next two give each transport the other one's option, which must count as
    // unknown. With playback=0 and no record option neither direction is left, so that load fails
    // although each value is valid.
    struct {
        const char *module;
        std::string argument;
        const char *message;
    } cases[] = {
        {"module-cli-protocol-tcp", "port=0", "port= expects a numerical argument between 1 and 65535."},
        {"module-cli-protocol-tcp", "port=65536", "port= expects a numerical argument between 1 and 65535."},
        {"module-cli-protocol-tcp", "port=http", "port= expects a numerical argument between 1 and 65535."},
        {"module-cli-protocol-tcp", "socket=x", "Failed to parse module arguments"},
        {"module-cli-protocol-unix", "port=4712", "Failed to parse module arguments"},
        {"module-simple-protocol-unix", "socket=" + (dir / "s") + " playback=0",
         "neither playback nor recording enabled for protocol."},
        {"module-simple-protocol-unix", "socket=" + (dir / "s") + " record=maybe",
         "record= expects a boolean argument."},
        {"module-simple-protocol-unix", "socket=" + (dir / "s") + " playback=2",
         "playback= expects a boolean argument."},
        {"module-simple-protocol-unix", "socket=" + (dir / "s") + " rate=0",
         "Failed to parse sample type specification."},
        {"module-simple-protocol-tcp", "listen=127.0.0.1 channels=33",
         "Failed to parse sample type specification."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.argument);
        // Each load gets its own log and its own core, so a message can only come from the case at
        // hand. The result is turned round: 0 means that the load was refused, as it should be.
        auto r = tu_test::run_logged({}, [&] {
            core_fixture f;
            return f.load(c.module, c.argument) ? 1 : 0;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // All UNIX cases of the simple protocol name the same path, so one look after the loop covers
    // them.
    EXPECT_EQ(access((dir / "s").c_str(), F_OK), -1) << "a failed load leaves no socket file";
}

// A socket file nobody accepts on is removed and replaced; a live one is left to its owner.
TEST(CliProtocol, StaleAndLiveSocketFiles) {
    tu_protocol_test::temp_dir dir;
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "stale");
        const std::string path = dir / (live ? "live" : "stale");

        int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The structure starts zeroed and at most one byte less than the field is copied, so the
        // path stays terminated.
        strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        // It is the bind that creates the socket file, in both cases; what follows decides whether
        // anybody answers on it.
        ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        // Closing a UNIX socket does not remove its file, so the stale case leaves a path where
        // connects are refused. In the live case the backlog lets connects succeed although this
        // test never accepts one.
        if (live)
            ASSERT_EQ(listen(other, 5), 0);
        else
            close(other);

        core_fixture f;
        tu_module *m = f.load("module-cli-protocol-unix", "socket=" + path);
        if (live) {
            // The load has to fail rather than take the path over; the connect that follows would
            // fail if the file had been removed or replaced on the way.
            EXPECT_FALSE(m);
            // The other daemon's socket still works.
            int fd = connect_unix(path);
            EXPECT_GE(fd, 0);
            close(fd);
            close(other);
        } else {
            ASSERT_TRUE(m);
            int fd = f.session(connect_unix(path));
            ASSERT_GE(fd, 0);
            EXPECT_NE(f.ask(fd, "").find(TU_CLI_WELCOME), std::string::npos);
            close(fd);
        }
    }
}

// Without `listen` the TCP listener takes loopback only; a taken default port moves it to a free
// one, while an explicit port must be had as asked.
TEST(CliProtocol, TcpDefaultAddressAndPortFallback) {
    // Occupy the default port on every address, unless someone holds it already.
    int occupier = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(4712);
    // A failed bind is fine too: the port is then held by someone else, and all the test needs is
    // that the module cannot have it. The address is left at zero, which is every address.
    if (bind(occupier, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0) {
        ASSERT_EQ(listen(occupier, 5), 0);
    }

    core_fixture f;
    auto loopback_before = tu_protocol_test::listening_tcp4_ports("0100007F");
    auto any_before = tu_protocol_test::listening_tcp4_ports("00000000");

    ASSERT_TRUE(f.load("module-cli-protocol-tcp", ""));

    auto loopback_after = tu_protocol_test::listening_tcp4_ports("0100007F");
    std::vector<unsigned> added;
    // With no port given, the test cannot know which one the module fell back to. Whatever listens
    // on loopback now and did not before is the module's port, and there must be exactly one.
    for (unsigned p : loopback_after)
        if (std::find(loopback_before.begin(), loopback_before.end(), p) == loopback_before.end())
            added.push_back(p);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added[0], 4712u);
    // An unchanged number of listeners on every address shows that the module did not open itself
    // beyond loopback.
    EXPECT_EQ(tu_protocol_test::listening_tcp4_ports("00000000").size(), any_before.size());

    int fd = f.session(connect_tcp4((uint16_t) added[0]));
    ASSERT_GE(fd, 0);
    EXPECT_NE(f.ask(fd, "").find(TU_CLI_WELCOME), std::string::npos);
    close(fd);

    // The occupier must stay open until this run is over. The same busy port that made the default
    // move now has to make the load fail, because it was asked for by number.
    auto r = tu_test::run_logged({}, [&] {
        core_fixture g;
        return g.load("module-cli-protocol-tcp", "port=4712") ? 1 : 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    close(occupier);
}

// What the listener builds tell about themselves.
TEST(ListenerModules, Information) {
    // This test has no core_fixture to set the module directory for it, so it does so itself.
    ASSERT_TRUE(tu_protocol_test::use_module_build_dir());
    struct {
        const char *name, *description, *usage;
    } cases[] = {
        {"module-simple-protocol-tcp", "Simple protocol (TCP sockets)",
         "rate=<sample rate> format=<sample format> channels=<number of channels> sink=<sink to connect to> "
         "source=<source to connect to> playback=<enable playback?> record=<enable record?> "
         "port=<TCP port number> listen=<address to listen on>"},
        {"module-simple-protocol-unix", "Simple protocol (UNIX sockets)",
         "rate=<sample rate> format=<sample format> channels=<number of channels> sink=<sink to connect to> "
         "source=<source to connect to> playback=<enable playback?> record=<enable record?> "
         "socket=<path to UNIX socket>"},
        {"module-cli-protocol-tcp", "Command line interface protocol (TCP sockets)",
         "port=<TCP port number> listen=<address to listen on>"},
        {"module-cli-protocol-unix", "Command line interface protocol (UNIX sockets)", "socket=<path to UNIX socket>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tu_modinfo *i = tu_modinfo_get_by_name(c.name);
        ASSERT_TRUE(i);
        EXPECT_STREQ(i->description, c.description);
        EXPECT_STREQ(i->usage, c.usage);
        // Being loadable more than once is what lets the tests above run two UNIX listeners side
        // by side in one core.
        EXPECT_FALSE(i->load_once);
        // The information belongs to the caller and has to be freed for each module.
        tu_modinfo_free(i);
    }
}

// --- authentication cookie ------------------------------------------------------------------

std::string file_bytes(const std::string &path) {
    // A missing file gives the same empty string as an empty one, so callers compare sizes or
    // contents. Appending by count keeps zero bytes, which a cookie may well contain.
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

TEST(AuthCookie, OneLoadedCopyPerFileAndSize) {
    tu_protocol_test::temp_dir dir;
    core_fixture f;
    const std::string path = dir / "cookie";
    // The name under which the core shares a loaded cookie is built from the path alone. The size
    // is not part of it, which is why asking for another size meets the same entry below.
    const std::string name = "auth-cookie@" + path;

    tu_auth_cookie *a = tu_auth_cookie_get(f.core, path.c_str(), 256);
    ASSERT_TRUE(a);
    tu_auth_cookie *b = tu_auth_cookie_get(f.core, path.c_str(), 256);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tu_shared_get(f.core, name.c_str()), a);

    // A missing file was created, private, with the cookie's bytes.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = file_bytes(path);
    // Must hold before the memcmp, which reads 256 bytes from the string.
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(memcmp(tu_auth_cookie_read(a, 256), bytes.data(), 256), 0);

    // The file changes; the loaded cookie does not, and another size is refused.
    FILE *w = fopen(path.c_str(), "wb");
    // The new content is 300 bytes, more than any size asked for here, so the refusal of 16 cannot
    // be blamed on a short file: the loaded copy has 256 and that decides.
    fputs(std::string(300, 'x').c_str(), w);
    fclose(w);
    EXPECT_EQ(tu_auth_cookie_get(f.core, path.c_str(), 16), nullptr);
    tu_auth_cookie *c = tu_auth_cookie_get(f.core, path.c_str(), 256);
    EXPECT_EQ(c, a);
    EXPECT_EQ(memcmp(tu_auth_cookie_read(c, 256), bytes.data(), 256), 0);

    // Three gets succeeded and each took a reference, although all returned the same pointer; the
    // refused one took none. The shared entry must disappear with the third release.
    tu_auth_cookie_unref(a);
    tu_auth_cookie_unref(b);
    tu_auth_cookie_unref(c);
    EXPECT_EQ(tu_shared_get(f.core, name.c_str()), nullptr);

    // Once released, the next holder reads the file again.
    tu_auth_cookie *d = tu_auth_cookie_get(f.core, path.c_str(), 256);
    ASSERT_TRUE(d);
    // Of the 300 bytes in the file the first 256 are taken, so a longer file is accepted where a
    // shorter one is not.
    EXPECT_EQ(memcmp(tu_auth_cookie_read(d, 256), std::string(256, 'x').data(), 256), 0);
    // Reading demands exactly the size the cookie was loaded with. The death test runs the call in
    // a child process, so d is still held here and has to be released.
    EXPECT_DEATH(tu_auth_cookie_read(d, 255), "Assertion 'c->size == size' failed");
    tu_auth_cookie_unref(d);
}

TEST(AuthCookie, UnloadableFileGivesNothing) {
    tu_protocol_test::temp_dir dir;
    core_fixture f;

    // A short file is no cookie of ours; a directory cannot be read as one.
    const std::string short_file = dir / "short";
    FILE *w = fopen(short_file.c_str(), "wb");
    fputs("abc", w);
    fclose(w);
    ASSERT_EQ(mkdir((dir / "directory").c_str(), 0700), 0);

    for (const std::string &path : {short_file, dir / "directory"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(tu_auth_cookie_get(f.core, path.c_str(), 256), nullptr);
        // A failed load must not leave an entry behind either, or a later get would find something
        // under that name.
        EXPECT_EQ(tu_shared_get(f.core, ("auth-cookie@" + path).c_str()), nullptr);
    }
    // Only a missing file is filled with a new cookie; one that exists but is too short keeps its
    // content.
    EXPECT_EQ(file_bytes(short_file), "abc");
}

} // namespace
