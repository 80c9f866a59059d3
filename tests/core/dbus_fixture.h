#ifndef TU_TESTS_CORE_DBUS_FIXTURE_H
#define TU_TESTS_CORE_DBUS_FIXTURE_H

// A private message bus for the D-Bus tests, and helpers to run calls through a real main loop.
//
// libdbus reads the bus addresses from the environment once per process, so the whole test binary
// shares one private dbus-daemon: started on first use with a configuration generated in a
// temporary directory, and stopped when the process that started it exits. The session, system
// and starter addresses all point at it; the machine's own buses are never reached.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <tunra/mainloop.h>

namespace tu_test {

class private_bus {
public:
    // The bus address; the environment is set before this returns. Empty when the daemon could
    // not be started.
    static const std::string &address() {
        static private_bus bus;
        return bus.address_;
    }

private:
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    std::string dir_, address_;

    private_bus() {
        char tmpl[] = "/tmp/tu-dbus-test-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir_ = tmpl;

        std::string conf = dir_ + "/bus.conf";
        FILE *f = fopen(conf.c_str(), "w");
        if (!f)
            return;
        fprintf(f,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <listen>unix:path=%s/bus</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n",
                dir_.c_str());
        fclose(f);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            return;

        std::string conf_arg = "--config-file=" + conf;
        pid_ = fork();
        if (pid_ == 0) {
            // A test process that dies without running its destructors takes the daemon along.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], STDOUT_FILENO);
            execl("/usr/bin/dbus-daemon", "dbus-daemon", conf_arg.c_str(), "--nofork", "--print-address",
                  (char *) nullptr);
            _exit(127);
        }
        close(fds[1]);
        owner_ = getpid();

        // The daemon prints its address once it listens.
        char buf[512];
        size_t n = 0;
        while (n < sizeof(buf) - 1) {
            ssize_t r = read(fds[0], buf + n, sizeof(buf) - 1 - n);
            if (r <= 0)
                break;
            n += (size_t) r;
            if (memchr(buf, '\n', n))
                break;
        }
        close(fds[0]);
        buf[n] = 0;
        if (char *nl = strchr(buf, '\n'))
            *nl = 0;
        if (!*buf)
            return;

        address_ = buf;
        setenv("DBUS_SESSION_BUS_ADDRESS", buf, 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", buf, 1);
        setenv("DBUS_STARTER_ADDRESS", buf, 1);
        setenv("DBUS_STARTER_BUS_TYPE", "session", 1);
    }

    ~private_bus() {
        // Forked children (death tests) must leave the daemon to the process that started it.
        if (pid_ > 0 && getpid() == owner_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            std::string sock = dir_ + "/bus", conf = dir_ + "/bus.conf";
            unlink(sock.c_str());
            unlink(conf.c_str());
            rmdir(dir_.c_str());
        }
    }
};

// Runs one iteration of loop (blocking) until done() holds. A fault that never satisfies done()
// hangs the test, which the test runner's timeout ends; nothing here measures time.
inline void run_until(tu_mainloop *loop, const std::function<bool()> &done) {
    while (!done())
        ASSERT_GE(tu_mainloop_iterate(loop, 1, nullptr), 0);
}

// Sends msg on conn (driven by loop) and runs the loop until the reply is there; returns the reply
// (the caller unrefs it). msg is unreffed.
inline DBusMessage *call(tu_mainloop *loop, DBusConnection *conn, DBusMessage *msg, int timeout_ms = -1) {
    DBusPendingCall *pending = nullptr;
    EXPECT_TRUE(dbus_connection_send_with_reply(conn, msg, &pending, timeout_ms));
    dbus_message_unref(msg);
    if (!pending)
        return nullptr;
    run_until(loop, [&] { return (bool) dbus_pending_call_get_completed(pending); });
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    return reply;
}

} // namespace tu_test

#endif
