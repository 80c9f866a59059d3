#ifndef TU_TESTS_RUNTIME_RTKIT_MOCK_H
#define TU_TESTS_RUNTIME_RTKIT_MOCK_H

// A private D-Bus daemon that every user may connect to, and a RealtimeKit service on it made
// with python3-dbusmock. The test adds the service's methods as Python snippets and reads back
// the calls the mock received, with their D-Bus argument types.

#include <dbus/dbus.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tu_test {

constexpr const char *rtkit_name = "org.freedesktop.RealtimeKit1";
constexpr const char *rtkit_path = "/org/freedesktop/RealtimeKit1";

// Starts argv with stdin and stdout on /dev/null (and stderr too when quiet); keep_fd stays open
// across the exec. The child dies with the test process.
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool quiet = false,
                   int keep_fd = -1) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;

    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (quiet)
        dup2(null, STDERR_FILENO);
    if (keep_fd >= 0)
        fcntl(keep_fd, F_SETFD, 0);
    for (const auto &e : env)
        putenv(strdup(e.c_str()));
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

inline void stop_process(pid_t &pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
    pid = -1;
}

inline void close_connection(DBusConnection *c) {
    if (c) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
}

class private_bus {
public:
    ~private_bus() { stop(); }

    // False when the daemon does not start.
    bool start() {
        char tmpl[] = "/tmp/tu-bus-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        // Other users connect to the socket in here.
        chmod(dir_.c_str(), 0755);

        std::string config = dir_ + "/bus.conf";
        FILE *f = fopen(config.c_str(), "w");
        if (!f)
            return false;
        fprintf(f,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <listen>unix:dir=%s</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <allow own=\"*\"/>\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "  </policy>\n"
                "</busconfig>\n",
                dir_.c_str());
        fclose(f);

        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return false;
        pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                      "--print-address=" + std::to_string(p[1])},
                     {}, true, p[1]);
        close(p[1]);

        char c;
        while (read(p[0], &c, 1) == 1 && c != '\n')
            address_ += c;
        close(p[0]);
        return pid_ > 0 && !address_.empty();
    }

    void stop() {
        stop_process(pid_);
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", dir_.c_str());
            dir_.clear();
        }
    }

    const std::string &address() const { return address_; }

    // A private connection of our own, registered on the bus, or null.
    DBusConnection *connect() const {
        DBusError e;
        dbus_error_init(&e);
        DBusConnection *c = dbus_connection_open_private(address_.c_str(), &e);
        if (c && !dbus_bus_register(c, &e)) {
            close_connection(c);
            c = nullptr;
        }
        dbus_error_free(&e);
        if (c)
            dbus_connection_set_exit_on_disconnect(c, FALSE);
        return c;
    }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::string dir_;
};

// One call the mock received: the D-Bus type codes of its arguments ("tu") and their values.
struct mock_call {
    std::string signature;
    std::vector<int64_t> values;
};

class rtkit_mock {
public:
    ~rtkit_mock() { stop(); }

    // Starts the mock on the bus and waits until it owns the service name.
    bool start(const private_bus &bus) {
        c_ = bus.connect();
        if (!c_)
            return false;
        pid_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", rtkit_name, rtkit_path, rtkit_name},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
        if (pid_ <= 0)
            return false;

        // Waits for the Python interpreter, however slow the machine; gives up only when the
        // mock has died.
        for (;;) {
            DBusError e;
            dbus_error_init(&e);
            bool owned = dbus_bus_name_has_owner(c_, rtkit_name, &e);
            dbus_error_free(&e);
            if (owned)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                return false;
            }
            usleep(20000);
        }
    }

    void stop() {
        stop_process(pid_);
        close_connection(c_);
        c_ = nullptr;
    }

    // Makes method of the RealtimeKit interface run code (Python; the arguments are in args).
    bool set_method(const char *method, const char *in_sig, const std::string &code) {
        const char *iface = rtkit_name, *out_sig = "", *c = code.c_str();
        DBusMessage *m = mock_message("AddMethod");
        dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &in_sig,
                                 DBUS_TYPE_STRING, &out_sig, DBUS_TYPE_STRING, &c, DBUS_TYPE_INVALID);
        return call(m, nullptr);
    }

    // A method that raises the D-Bus error called name.
    bool set_failing_method(const char *method, const char *in_sig, const std::string &name) {
        return set_method(method, in_sig,
                          "raise dbus.exceptions.DBusException('refused', name='" + name + "')");
    }

    bool clear_calls() { return call(mock_message("ClearCalls"), nullptr); }

    // The calls of method since the last clear_calls(), in order.
    std::vector<mock_call> calls(const char *method) {
        std::vector<mock_call> result;
        DBusMessage *m = mock_message("GetMethodCalls");
        dbus_message_append_args(m, DBUS_TYPE_STRING, &method, DBUS_TYPE_INVALID);
        DBusMessage *reply = nullptr;
        if (!call(m, &reply))
            return result;

        // a(tav): the time of each call and its arguments.
        DBusMessageIter it, array;
        dbus_message_iter_init(reply, &it);
        dbus_message_iter_recurse(&it, &array);
        while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
            DBusMessageIter st, args;
            dbus_message_iter_recurse(&array, &st);
            dbus_message_iter_next(&st);
            dbus_message_iter_recurse(&st, &args);
            mock_call mc;
            while (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
                DBusMessageIter v;
                dbus_message_iter_recurse(&args, &v);
                int type = dbus_message_iter_get_arg_type(&v);
                mc.signature += (char) type;
                DBusBasicValue value;
                memset(&value, 0, sizeof(value));
                if (dbus_type_is_basic(type) && type != DBUS_TYPE_STRING)
                    dbus_message_iter_get_basic(&v, &value);
                switch (type) {
                case DBUS_TYPE_UINT64: mc.values.push_back((int64_t) value.u64); break;
                case DBUS_TYPE_UINT32: mc.values.push_back((int64_t) value.u32); break;
                case DBUS_TYPE_INT32: mc.values.push_back((int64_t) value.i32); break;
                default: mc.values.push_back(INT64_MIN); break;
                }
                dbus_message_iter_next(&args);
            }
            result.push_back(mc);
            dbus_message_iter_next(&array);
        }
        dbus_message_unref(reply);
        return result;
    }

private:
    static DBusMessage *mock_message(const char *method) {
        return dbus_message_new_method_call(rtkit_name, rtkit_path, "org.freedesktop.DBus.Mock", method);
    }

    bool call(DBusMessage *m, DBusMessage **reply) {
        DBusError e;
        dbus_error_init(&e);
        DBusMessage *r = dbus_connection_send_with_reply_and_block(c_, m, -1, &e);
        dbus_message_unref(m);
        if (!r) {
            fprintf(stderr, "mock call failed: %s\n", e.message);
            dbus_error_free(&e);
            return false;
        }
        if (reply)
            *reply = r;
        else
            dbus_message_unref(r);
        return true;
    }

    pid_t pid_ = -1;
    DBusConnection *c_ = nullptr;
};

} // namespace tu_test

#endif
