// Interactive sessions over a socket pair: welcome text and prompt, commands and their answers,
// conditionals carried from line to line, the end of input reported once, and a session ended by
// killing its client.

#include <errno.h>
#include <fcntl.h>
#include <ltdl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/timeval.h>

#include "core/cli.h"
#include "core/client.h"
#include "core/core.h"
#include "core/module.h"
#include "transport/iochannel.h"

namespace {

class CliSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(lt_dlinit(), 0);
        ASSERT_EQ(lt_dlsetsearchpath(TU_TEST_MODULE_DIR), 0);

        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_TRUE(core);

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        ASSERT_EQ(fcntl(peer, F_SETFL, O_NONBLOCK), 0);

        cli = tu_cli_new(core, tu_iochannel_new(tu_mainloop_get_api(loop), fds[0], fds[0]), nullptr);
        ASSERT_TRUE(cli);
        tu_cli_set_eof_callback(cli, on_eof, this);
    }

    void TearDown() override {
        if (cli)
            tu_cli_free(cli);
        if (peer >= 0)
            close(peer);
        tu_module_unload_all(core);
        tu_object_unref(TU_OBJECT(core));
        tu_mainloop_free(loop);
    }

    static void on_eof(tu_cli *c, void *userdata) {
        auto *t = static_cast<CliSession *>(userdata);
        EXPECT_EQ(c, t->cli);
        t->n_eof++;
        if (t->free_on_eof) {
            tu_cli_free(c);
            t->cli = nullptr;
        }
    }

    void send(const std::string &text) {
        ASSERT_EQ(write(peer, text.data(), text.size()), (ssize_t) text.size());
    }

    // Everything the session sends until it has sent `prompts` more prompts (the text ends with
    // one), or until it closes the connection.
    std::string receive(unsigned prompts = 1) {
        std::string out;
        unsigned seen = 0;
        for (;;) {
            tu_mainloop_iterate(loop, 0, nullptr);
            char buf[4096];
            ssize_t r = read(peer, buf, sizeof(buf));
            if (r == 0) {
                closed = true;
                return out;
            }
            if (r < 0) {
                EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
                continue;
            }
            size_t old = out.size();
            out.append(buf, (size_t) r);
            for (size_t p = old >= 3 ? old - 3 : 0; (p = out.find(TU_CLI_PROMPT, p)) != std::string::npos; p++)
                seen++;
            if (seen >= prompts && out.ends_with(TU_CLI_PROMPT))
                return out;
        }
    }

    void settle() {
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
    }

    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    tu_cli *cli = nullptr;
    int peer = -1;
    unsigned n_eof = 0;
    bool free_on_eof = true;
    bool closed = false;
};

TEST_F(CliSession, WelcomeCommandsAndAnswers) {
    EXPECT_EQ(receive(), TU_CLI_WELCOME TU_CLI_PROMPT);

    send("load-module module-test-noop n_used=1\n");
    EXPECT_EQ(receive(), TU_CLI_PROMPT);
    ASSERT_EQ(tu_idxset_size(core->modules), 1u);

    send("no-such-command\nunload-module 9\n");
    EXPECT_EQ(receive(2), "Unknown command: no-such-command\n" TU_CLI_PROMPT "Invalid module index.\n" TU_CLI_PROMPT);

    // Conditionals carry over from one line to the next; the failures above did not end the
    // session.
    send(".ifexists /nonexistent\nskipped\n.else\n");
    EXPECT_EQ(receive(3), TU_CLI_PROMPT TU_CLI_PROMPT TU_CLI_PROMPT);
    send("taken\n.endif\n");
    EXPECT_EQ(receive(2), "Unknown command: taken\n" TU_CLI_PROMPT TU_CLI_PROMPT);

    // The session is a client of the core.
    send("list-clients\n");
    std::string listing = receive();
    EXPECT_EQ(listing.rfind("1 client(s) logged in.\n    index: 0\n\tdriver: <cli.cc>\n\tproperties:\n", 0), 0u)
        << listing;
    EXPECT_EQ(n_eof, 0u);
    EXPECT_EQ(tu_cli_get_module(cli), nullptr);
}

TEST_F(CliSession, EndOfInputIsReportedOnce) {
    free_on_eof = false;
    receive();
    send("unknown\n");
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    EXPECT_EQ(receive(), "Unknown command: unknown\n" TU_CLI_PROMPT);
    settle();
    EXPECT_EQ(n_eof, 1u);
    EXPECT_TRUE(cli);
    settle();
    EXPECT_EQ(n_eof, 1u);

    // Freeing the session closes the connection and removes its client.
    tu_cli_free(cli);
    cli = nullptr;
    receive();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(tu_idxset_isempty(core->clients));
}

TEST_F(CliSession, EndOfInputMayFreeTheSession) {
    receive();
    // An unterminated last line still runs.
    send("load-module module-test-noop");
    close(peer);
    peer = -1;
    settle();
    EXPECT_EQ(n_eof, 1u);
    EXPECT_EQ(cli, nullptr);
    EXPECT_TRUE(tu_idxset_isempty(core->clients));
    EXPECT_EQ(tu_idxset_size(core->modules), 1u);
}

TEST_F(CliSession, KillingItsClientEndsTheSession) {
    receive();
    // The session kills its own client from inside its command: the end is reported after the
    // command returned, once.
    send("kill-client 0\n");
    receive();
    EXPECT_TRUE(closed);
    settle();
    EXPECT_EQ(n_eof, 1u);
    EXPECT_EQ(cli, nullptr);
}

// With an idle time-out, a session whose peer sends no line for that long ends (closed, reported
// once); every line it sends gives it the full time again.
TEST_F(CliSession, IdleSessionEnds) {
    receive();
    tu_cli_set_idle_timeout(cli, TU_USEC_PER_SEC);
    for (int i = 0; i < 3; i++) {
        usleep(300000);
        send("list-modules\n");
        receive();
        EXPECT_EQ(n_eof, 0u) << "a line came " << i;
    }
    const time_t until = time(nullptr) + 20;
    while (n_eof == 0 && time(nullptr) < until) {
        tu_mainloop_iterate(loop, 0, nullptr);
        usleep(1000);
    }
    EXPECT_EQ(n_eof, 1u);
    EXPECT_EQ(cli, nullptr);
    receive();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(tu_idxset_isempty(core->clients));
}

TEST_F(CliSession, KnowsItsModule) {
    tu_cli_free(cli);
    cli = nullptr;
    close(peer);

    tu_module *m = tu_module_load(core, "module-test-noop", nullptr);
    ASSERT_TRUE(m);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    cli = tu_cli_new(core, tu_iochannel_new(tu_mainloop_get_api(loop), fds[0], fds[0]), m);
    EXPECT_EQ(tu_cli_get_module(cli), m);

    // Its client belongs to the module.
    auto *client = static_cast<tu_client *>(tu_idxset_first(core->clients, nullptr));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->module, m);
}

} // namespace
