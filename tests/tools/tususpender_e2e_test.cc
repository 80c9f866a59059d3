// tususpender end to end: the real tool around real child programs, against the real daemon and
// without one. The child sees the devices suspended, they are running again afterwards, and the
// tool's exit status is the child's.

#include <gtest/gtest.h>

#include <string>

#include "tucat_e2e.h"

namespace {

using tu_tools_e2e::result;
using tu_tools_e2e::world;

const std::string suspender = TU_TUSUSPENDER_BINARY;
const std::string tuctl = TU_TUCTL_BINARY;

TEST(TususpenderE2e, ChildRunsWithDevicesSuspendedAndItsStatusIsKept) {
    world w;
    ASSERT_TRUE(w.ready()) << w.daemon_log();

    struct {
        const char *script; // run by sh -c, with $T the path of tuctl
        int status;
        const char *err;    // a text the tool's error output holds, or null
    } cases[] = {
        {"\"$T\" list sinks short; \"$T\" list sources short", 0, nullptr},
        {"\"$T\" list sinks short; \"$T\" list sources short; exit 7", 7, nullptr},
        // A child ended by a signal counts as a failure.
        {"\"$T\" list sinks short; \"$T\" list sources short; kill -9 $$", 1,
         "WARNING: Child process terminated by signal 9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        result r = w.run({suspender, "/bin/sh", "-c", std::string("T=") + tuctl + "; " + c.script});
        EXPECT_EQ(r.status, c.status) << r.err;
        // The sink and its monitor source, both suspended while the child looked.
        EXPECT_NE(r.out.find("\tout\t"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\tout.monitor\t"), std::string::npos) << r.out;
        size_t lines = 0, suspended = 0;
        for (size_t p = 0; (p = r.out.find('\n', p)) != std::string::npos; p++)
            lines++;
        for (size_t p = 0; (p = r.out.find("SUSPENDED", p)) != std::string::npos; p++)
            suspended++;
        EXPECT_EQ(suspended, lines) << r.out;
        if (c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }

        // Resumed afterwards.
        result after = w.tuctl({"list", "sinks", "short"});
        EXPECT_EQ(after.status, 0);
        EXPECT_EQ(after.out.find("SUSPENDED"), std::string::npos) << after.out;
        after = w.tuctl({"list", "sources", "short"});
        EXPECT_EQ(after.out.find("SUSPENDED"), std::string::npos) << after.out;
    }

    // The child's own options are its own: the first word that is no option is the program.
    result r = w.run({suspender, "/bin/echo", "-n", "-s", "word"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-s word");

    // A program that cannot be executed.
    r = w.run({suspender, "/nonexistent/program"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("execvp(): No such file or directory"), std::string::npos) << r.err;
    result after = w.tuctl({"list", "sinks", "short"});
    EXPECT_EQ(after.out.find("SUSPENDED"), std::string::npos) << after.out;
    EXPECT_TRUE(w.daemon_alive());
}

TEST(TususpenderE2e, WithoutServerTheChildRunsUnsuspended) {
    // A sandbox with no daemon in it: the connection fails and the child runs anyway.
    tu_daemon_e2e::sandbox sb;
    tu_daemon_e2e::process p(sb, tu_daemon_e2e::peer_command{{suspender, "/bin/sh", "-c", "echo ran; exit 3"}});
    EXPECT_EQ(p.finish(), 3);
    EXPECT_EQ(p.out(), "ran\n");
    EXPECT_NE(p.err().find("Connection failure: "), std::string::npos) << p.err();
}

TEST(TususpenderE2e, HelpVersionAndOptions) {
    tu_daemon_e2e::sandbox sb;
    struct {
        std::vector<std::string> args;
        int status;
        const char *out;
    } cases[] = {
        // Without a program the help is all there is to do.
        {{}, 0,
         "tususpender [options] ... \n\n"
         "  -h, --help                            Show this help\n"
         "      --version                         Show version\n"
         "  -s, --server=SERVER                   The name of the server to connect to\n\n"},
        {{"--help", "/bin/true"}, 0, "tususpender [options] ... \n\n"},
        {{"--version"}, 0, "tususpender 1.98-dev-279-gd492\nCompiled with libtunra 1.98.0\nLinked with libtunra "},
        {{"--frobnicate", "/bin/true"}, 1, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {suspender};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tu_daemon_e2e::process p(sb, tu_daemon_e2e::peer_command{argv});
        EXPECT_EQ(p.finish(), c.status);
        EXPECT_EQ(p.out().rfind(c.out, 0), 0u) << p.out();
    }
}

} // namespace
