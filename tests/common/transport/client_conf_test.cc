// The client configuration: keys of "client.conf", the file search, the environment overrides and
// the cookie they name. Everything that reads the environment or a home directory runs in a
// forked child whose HOME and TUNRA_* point into a temporary directory; a cookie file the user may
// not read is tried as uid 65534 through setpriv.

#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tunra/xmalloc.h>

#include "../runtime/child_process.h"
#include "../runtime/log_capture.h"
#include "transport/client-conf.h"

using tu_test::in_sandbox;
using tu_test::read_file;
using tu_test::temp_dir;
using tu_test::write_file;

namespace {

std::string str(const char *s) {
    return s ? s : "<none>";
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

std::string cookie_of(const tu_client_conf *c) {
    return std::string(reinterpret_cast<const char *>(c->cookie), sizeof(c->cookie));
}

// Every setting of c, one per line, in the order of the fields; the cookie only by its validity.
std::string describe(const tu_client_conf *c) {
    std::ostringstream o;
    o << "daemon-binary=" << str(c->daemon_binary) << "\n"
      << "extra-arguments=" << str(c->extra_arguments) << "\n"
      << "default-sink=" << str(c->default_sink) << "\n"
      << "default-source=" << str(c->default_source) << "\n"
      << "default-server=" << str(c->default_server) << "\n"
      << "default-dbus-server=" << str(c->default_dbus_server) << "\n"
      << "cookie-file=" << str(c->cookie_file) << "\n"
      << "autospawn=" << c->autospawn << "\n"
      << "disable-shm=" << c->disable_shm << "\n"
      << "auto-connect-localhost=" << c->auto_connect_localhost << "\n"
      << "auto-connect-display=" << c->auto_connect_display << "\n"
      << "cookie-valid=" << c->cookie_valid << "\n"
      << "shm-size=" << c->shm_size << "\n";
    return o.str();
}

// The description of the defaults with the given lines replaced.
std::string defaults_with(const std::map<std::string, std::string> &changes) {
    std::map<std::string, std::string> v = {
        {"daemon-binary", "/usr/bin/ombrix"},
        {"extra-arguments", "--log-target=syslog"},
        {"default-sink", "<none>"},
        {"default-source", "<none>"},
        {"default-server", "<none>"},
        {"default-dbus-server", "<none>"},
        {"cookie-file", ".tunra-cookie"},
        {"autospawn", "1"},
        {"disable-shm", "0"},
        {"auto-connect-localhost", "0"},
        {"auto-connect-display", "0"},
        {"cookie-valid", "0"},
        {"shm-size", "0"},
    };
    for (const auto &[k, val] : changes) {
        EXPECT_TRUE(v.count(k)) << k;
        v[k] = val;
    }
    std::string s;
    for (const char *k : {"daemon-binary", "extra-arguments", "default-sink", "default-source", "default-server",
                          "default-dbus-server", "cookie-file", "autospawn", "disable-shm", "auto-connect-localhost",
                          "auto-connect-display", "cookie-valid", "shm-size"})
        s += std::string(k) + "=" + v[k] + "\n";
    return s;
}

// Parses text as the contents of a configuration file named "test.conf"; returns the result.
int parse_text(tu_client_conf *c, const std::string &text) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!f) {
        ADD_FAILURE() << "fmemopen: " << strerror(errno);
        return -100;
    }
    int r = tu_client_conf_parse(c, "test.conf", f);
    fclose(f);
    return r;
}

// A text of n bytes that no random generator would produce by chance.
std::string pattern(size_t n, char first = 'a') {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>(first + i % 26);
    return s;
}

// The installed default file, found next to this source.
std::string installed_client_conf() {
    std::string here = __FILE__;
    const std::string tail = "tests/common/transport/client_conf_test.cc";
    if (here.size() < tail.size() || here.compare(here.size() - tail.size(), tail.size(), tail) != 0)
        return "";
    return here.substr(0, here.size() - tail.size()) + "data/client.conf";
}

// ---- the record and the keys ----

TEST(ClientConf, Defaults) {
    tu_client_conf *c = tu_client_conf_new();
    EXPECT_EQ(describe(c), defaults_with({}));
    EXPECT_EQ(cookie_of(c), std::string(TU_NATIVE_COOKIE_LENGTH, '\0'));
    EXPECT_EQ(sizeof(c->cookie), 256u);
    tu_client_conf_free(c);
}

// Each key, what it sets, and how later lines and empty values act.
TEST(ClientConf, EveryKey) {
    struct {
        const char *text;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"daemon-binary = /opt/bin/ombrix", {{"daemon-binary", "/opt/bin/ombrix"}}},
        {"extra-arguments = -vv --log-target=stderr", {{"extra-arguments", "-vv --log-target=stderr"}}},
        {"default-sink = speakers", {{"default-sink", "speakers"}}},
        {"default-source = mic", {{"default-source", "mic"}}},
        {"default-server = tcp:127.0.0.1:4713", {{"default-server", "tcp:127.0.0.1:4713"}}},
        {"default-dbus-server = unix:path=/run/x", {{"default-dbus-server", "unix:path=/run/x"}}},
        {"autospawn = no", {{"autospawn", "0"}}},
        {"cookie-file = /etc/cookie", {{"cookie-file", "/etc/cookie"}}},
        {"disable-shm = yes", {{"disable-shm", "1"}}},
        {"enable-shm = no", {{"disable-shm", "1"}}},
        {"shm-size-bytes = 0x10000", {{"shm-size", "65536"}}},
        {"shm-size-bytes = 4294967295", {{"shm-size", "4294967295"}}},
        {"auto-connect-localhost = on", {{"auto-connect-localhost", "1"}}},
        {"auto-connect-display = 1", {{"auto-connect-display", "1"}}},

        // The two shared-memory switches write one field: the later line wins.
        {"enable-shm = no\ndisable-shm = no", {}},
        {"disable-shm = yes\nenable-shm = yes", {}},
        {"enable-shm = yes\ndisable-shm = true", {{"disable-shm", "1"}}},

        // An empty value stores none; a later line replaces an earlier one.
        {"daemon-binary =", {{"daemon-binary", "<none>"}}},
        {"extra-arguments =   # nothing", {{"extra-arguments", "<none>"}}},
        {"cookie-file =", {{"cookie-file", "<none>"}}},
        {"default-sink = a\ndefault-sink = b", {{"default-sink", "b"}}},
        {"default-sink = a\ndefault-sink =", {}},

        // Comments, blank lines and section headers change nothing.
        {"; autospawn = no\n\n# default-sink = x\n[client]\nautospawn = yes", {}},
    };

    for (const auto &k : cases) {
        tu_client_conf *c = tu_client_conf_new();
        EXPECT_EQ(parse_text(c, k.text), 0) << k.text;
        EXPECT_EQ(describe(c), defaults_with(k.expected)) << k.text;
        tu_client_conf_free(c);
    }
}

// A bad line fails the whole file with a message naming the file and the line; what the lines
// before it set stays set.
TEST(ClientConf, BadLines) {
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"default-sink = s\nautospawn = maybe", "[test.conf:2] Failed to parse boolean value: maybe"},
        {"default-sink = s\nenable-shm = 2", "[test.conf:2] Failed to parse boolean value: 2"},
        {"default-sink = s\nshm-size-bytes = -1", "[test.conf:2] Failed to parse numeric value: -1"},
        {"default-sink = s\nshm-size-bytes = 4294967296", "[test.conf:2] Failed to parse numeric value: 4294967296"},
        {"default-sink = s\nshm-size = 1", "[test.conf:2] Unknown lvalue 'shm-size' in section 'n/a'."},
        {"default-sink = s\nautospawn", "[test.conf:2] Missing '='."},
        {"default-sink = s\n[client", "[test.conf:2] Invalid section header."},
    };

    for (const auto &k : cases) {
        auto r = tu_test::run_logged({}, [&] {
            tu_client_conf *c = tu_client_conf_new();
            int result = parse_text(c, k.text);
            std::string d = describe(c);
            tu_client_conf_free(c);
            return result == -1 && d == defaults_with({{"default-sink", "s"}}) ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, 0) << k.text << "\n" << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << k.text << "\n" << r.err;
    }
}

// The installed file holds every key once, commented out with its default: read as it is or with
// every setting line switched on, it gives exactly the built-in defaults.
TEST(ClientConf, InstalledFileShowsTheDefaults) {
    const std::string fn = installed_client_conf();
    ASSERT_FALSE(fn.empty());
    const std::string text = read_file(fn);
    ASSERT_NE(text, "<missing>") << fn;

    tu_client_conf *c = tu_client_conf_new();
    EXPECT_EQ(parse_text(c, text), 0);
    EXPECT_EQ(describe(c), defaults_with({}));
    tu_client_conf_free(c);

    std::string enabled;
    std::multiset<std::string> keys;
    const std::regex setting("^; ([a-z-]+) =(.*)$");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, setting)) {
            keys.insert(m[1]);
            line = line.substr(2);
        }
        enabled += line + "\n";
    }

    const std::multiset<std::string> all = {
        "daemon-binary", "extra-arguments", "default-sink", "default-source", "default-server",
        "default-dbus-server", "autospawn", "cookie-file", "disable-shm", "enable-shm",
        "shm-size-bytes", "auto-connect-localhost", "auto-connect-display",
    };
    EXPECT_EQ(keys, all);

    c = tu_client_conf_new();
    EXPECT_EQ(parse_text(c, enabled), 0) << enabled;
    EXPECT_EQ(describe(c), defaults_with({}));
    tu_client_conf_free(c);
}

// ---- loading a file and the cookie ----

// A named file is read, then the cookie named in it (relative: from the home directory).
TEST(ClientConfLoad, NamedFileThenCookie) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        const std::string home = t / "home";
        write_file(home + "/mine", pattern(256));
        write_file(t / "my.conf", "default-sink = speakers\ncookie-file = mine\n");

        tu_client_conf *c = tu_client_conf_new();
        EXPECT_EQ(tu_client_conf_load(c, (t / "my.conf").c_str()), 0);
        EXPECT_EQ(describe(c), defaults_with({{"default-sink", "speakers"}, {"cookie-file", "mine"}, {"cookie-valid", "1"}}));
        EXPECT_EQ(cookie_of(c), pattern(256));

        // Without any cookie file named, the cookie stays as it was.
        tu_xfree(c->cookie_file);
        c->cookie_file = nullptr;
        EXPECT_EQ(tu_client_conf_load_cookie(c), -1);
        EXPECT_TRUE(c->cookie_valid);
        EXPECT_EQ(cookie_of(c), pattern(256));
        tu_client_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// The ways a load fails: the settings that could be read stay read, the cookie is not valid, and
// no cookie file appears where the load stopped before the cookie.
TEST(ClientConfLoad, Failures) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        const std::string home = t / "home";

        // A bad value: the cookie is not loaded at all.
        write_file(t / "bad.conf", "default-sink = s\nautospawn = perhaps\n");
        tu_client_conf *c = tu_client_conf_new();
        EXPECT_EQ(tu_client_conf_load(c, (t / "bad.conf").c_str()), -1);
        EXPECT_EQ(describe(c), defaults_with({{"default-sink", "s"}}));
        EXPECT_EQ(read_file(home + "/.tunra-cookie"), "<missing>");
        tu_client_conf_free(c);

        // An empty cookie-file clears the name: the settings load, the cookie does not.
        write_file(t / "nocookie.conf", "default-source = m\ncookie-file =\n");
        c = tu_client_conf_new();
        EXPECT_EQ(tu_client_conf_load(c, (t / "nocookie.conf").c_str()), -1);
        EXPECT_EQ(describe(c), defaults_with({{"default-source", "m"}, {"cookie-file", "<none>"}}));
        EXPECT_EQ(read_file(home + "/.tunra-cookie"), "<missing>");
        tu_client_conf_free(c);

        // A named file that is missing.
        c = tu_client_conf_new();
        EXPECT_EQ(tu_client_conf_load(c, (t / "missing.conf").c_str()), -1);
        EXPECT_EQ(describe(c), defaults_with({}));
        EXPECT_EQ(read_file(home + "/.tunra-cookie"), "<missing>");
        tu_client_conf_free(c);

        // A cookie file that is not a cookie: the settings stay read.
        write_file(t / "notes.txt", "remember the milk\n");
        write_file(t / "short.conf", "default-server = tcp:127.0.0.1\ncookie-file = " + (t / "notes.txt") + "\n");
        c = tu_client_conf_new();
        EXPECT_EQ(tu_client_conf_load(c, (t / "short.conf").c_str()), -1);
        EXPECT_EQ(describe(c), defaults_with({{"default-server", "tcp:127.0.0.1"}, {"cookie-file", t / "notes.txt"}}));
        EXPECT_EQ(read_file(t / "notes.txt"), "remember the milk\n");
        tu_client_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("[" + (t / "bad.conf") + ":2] Failed to parse boolean value: perhaps"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Failed to open configuration file '" + (t / "missing.conf") + "': No such file or directory"),
              std::string::npos)
        << r.err;
}

// Without a file name: TUNRA_CLIENTCONFIG alone when set (a missing one is reported and nothing
// else is read), else the per-user file in TUNRA_CONFIG_PATH or "~/.tunra"; no file at all is no
// error. The cookie is loaded in every case.
TEST(ClientConfLoad, Search) {
    temp_dir t;
    const bool system_file = access("/etc/tunra/client.conf", F_OK) == 0;

    auto r = in_sandbox(t.path(), [&] {
        const std::string home = t / "home";

        auto load = [](std::string *d) {
            tu_client_conf *c = tu_client_conf_new();
            int result = tu_client_conf_load(c, nullptr);
            *d = describe(c);
            tu_client_conf_free(c);
            return result;
        };
        std::string d;

        if (!system_file) {
            EXPECT_EQ(load(&d), 0);
            EXPECT_EQ(d, defaults_with({{"cookie-valid", "1"}}));
            EXPECT_EQ(read_file(home + "/.tunra-cookie").size(), 256u);
        }

        ASSERT_EQ(mkdir((home + "/.tunra").c_str(), 0700), 0);
        write_file(home + "/.tunra/client.conf", "default-sink = home\n");
        EXPECT_EQ(load(&d), 0);
        EXPECT_EQ(d, defaults_with({{"default-sink", "home"}, {"cookie-valid", "1"}}));

        ASSERT_EQ(mkdir((t / "confpath").c_str(), 0700), 0);
        write_file(t / "confpath/client.conf", "default-sink = confpath\n");
        setenv("TUNRA_CONFIG_PATH", (t / "confpath").c_str(), 1);
        EXPECT_EQ(load(&d), 0);
        EXPECT_EQ(d, defaults_with({{"default-sink", "confpath"}, {"cookie-valid", "1"}}));

        write_file(t / "env.conf", "default-sink = env\n");
        setenv("TUNRA_CLIENTCONFIG", (t / "env.conf").c_str(), 1);
        EXPECT_EQ(load(&d), 0);
        EXPECT_EQ(d, defaults_with({{"default-sink", "env"}, {"cookie-valid", "1"}}));

        setenv("TUNRA_CLIENTCONFIG", (t / "missing.conf").c_str(), 1);
        EXPECT_EQ(load(&d), 0);
        EXPECT_EQ(d, defaults_with({{"cookie-valid", "1"}}));
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to open configuration file '" + (t / "missing.conf") + "': No such file or directory"),
              std::string::npos)
        << r.err;
}

// ---- the environment ----

// Every variable beats the file; TUNRA_SERVER also turns autospawn off; TUNRA_COOKIE loads the
// cookie again, so the cookie is the one of the last file named.
TEST(ClientConfEnv, BeatsTheFile) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        const std::string home = t / "home";
        write_file(home + "/file-cookie", pattern(256, 'a'));
        write_file(home + "/env-cookie", pattern(256, 'A'));
        write_file(t / "all.conf", "daemon-binary = /file/ombrix\n"
                                   "default-sink = file-sink\n"
                                   "default-source = file-source\n"
                                   "default-server = file-server\n"
                                   "autospawn = yes\n"
                                   "cookie-file = file-cookie\n");

        tu_client_conf *c = tu_client_conf_new();
        ASSERT_EQ(tu_client_conf_load(c, (t / "all.conf").c_str()), 0);
        const std::string from_file = defaults_with({{"daemon-binary", "/file/ombrix"},
                                                     {"default-sink", "file-sink"},
                                                     {"default-source", "file-source"},
                                                     {"default-server", "file-server"},
                                                     {"cookie-file", "file-cookie"},
                                                     {"cookie-valid", "1"}});
        EXPECT_EQ(describe(c), from_file);
        EXPECT_EQ(cookie_of(c), pattern(256, 'a'));

        // Nothing set: nothing changes.
        EXPECT_EQ(tu_client_conf_env(c), 0);
        EXPECT_EQ(describe(c), from_file);

        // One variable at a time, in the order they are applied.
        struct {
            const char *var;
            const char *value;
            std::map<std::string, std::string> changes;
        } steps[] = {
            {"TUNRA_SINK", "env-sink", {{"default-sink", "env-sink"}}},
            {"TUNRA_SOURCE", "env-source", {{"default-source", "env-source"}}},
            {"TUNRA_SERVER", "tcp:[::1]", {{"default-server", "tcp:[::1]"}, {"autospawn", "0"}}},
            {"TUNRA_BINARY", "/env/ombrix", {{"daemon-binary", "/env/ombrix"}}},
            {"TUNRA_COOKIE", "env-cookie", {{"cookie-file", "env-cookie"}}},
        };
        std::map<std::string, std::string> expected = {{"daemon-binary", "/file/ombrix"},
                                                       {"default-sink", "file-sink"},
                                                       {"default-source", "file-source"},
                                                       {"default-server", "file-server"},
                                                       {"cookie-file", "file-cookie"},
                                                       {"cookie-valid", "1"}};
        for (const auto &s : steps) {
            setenv(s.var, s.value, 1);
            for (const auto &[k, v] : s.changes)
                expected[k] = v;

            tu_client_conf *e = tu_client_conf_new();
            ASSERT_EQ(tu_client_conf_load(e, (t / "all.conf").c_str()), 0);
            EXPECT_EQ(tu_client_conf_env(e), 0) << s.var;
            EXPECT_EQ(describe(e), defaults_with(expected)) << s.var;
            tu_client_conf_free(e);
        }

        EXPECT_EQ(tu_client_conf_env(c), 0);
        EXPECT_EQ(cookie_of(c), pattern(256, 'A'));
        EXPECT_TRUE(c->cookie_valid);

        // A cookie file named by the environment that cannot be loaded leaves no valid cookie.
        write_file(home + "/not-a-cookie", "short");
        setenv("TUNRA_COOKIE", "not-a-cookie", 1);
        EXPECT_EQ(tu_client_conf_env(c), -1);
        EXPECT_FALSE(c->cookie_valid);
        EXPECT_EQ(read_file(home + "/not-a-cookie"), "short");

        // A missing one is made, in the home directory.
        setenv("TUNRA_COOKIE", "new-cookie", 1);
        EXPECT_EQ(tu_client_conf_env(c), 0);
        EXPECT_TRUE(c->cookie_valid);
        EXPECT_EQ(read_file(home + "/new-cookie"), cookie_of(c));
        tu_client_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// TUNRA_SERVER turns autospawn off whatever the file says, also when it is empty.
TEST(ClientConfEnv, ServerTurnsAutospawnOff) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        for (const char *server : {"unix:/run/native", ""}) {
            tu_client_conf *c = tu_client_conf_new();
            ASSERT_EQ(parse_text(c, "autospawn = yes\n"), 0);
            setenv("TUNRA_SERVER", server, 1);
            EXPECT_EQ(tu_client_conf_env(c), 0);
            EXPECT_FALSE(c->autospawn) << server;
            EXPECT_EQ(str(c->default_server), server);
            tu_client_conf_free(c);
        }
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// ---- permissions (as uid 65534) ----

int report(const std::string &s) {
    int fd = tu_test::role_fd("TU_REPORT_FD");
    std::string t = s + "\n";
    return write(fd, t.data(), t.size()) == (ssize_t) t.size() ? 0 : 1;
}

// Loads the configuration the search finds and reports the result and the cookie's validity
// and bytes.
int load_role() {
    tu_client_conf *c = tu_client_conf_new();
    int r = tu_client_conf_load(c, nullptr);
    std::string line = std::to_string(r) + " " + str(c->default_sink) + " " + std::to_string(c->cookie_valid);
    if (c->cookie_valid)
        line += " " + hex(cookie_of(c));
    tu_client_conf_free(c);
    return report(line);
}

struct role_output {
    std::string line;
    std::string err;
};

role_output load_as_nobody(const std::string &home) {
    role_output out;
    tu_test::test_pipe p;
    int errfd = memfd_create("role-stderr", MFD_CLOEXEC);

    tu_test::role_options o;
    o.env = {{"HOME", home}, {"TUNRA_CLIENTCONFIG", home + "/client.conf"}, {"TUNRA_LOG", "4"}};
    o.fds = {{"TU_REPORT_FD", p.w()}};
    o.as_nobody = true;
    o.stderr_fd = errfd;

    pid_t pid = tu_test::spawn_role("client-conf-load", o);
    p.close_write();
    out.line = tu_test::read_line(p.r());
    EXPECT_EQ(tu_test::wait_status(pid), 0);

    out.err = tu_test::read_all(errfd);
    close(errfd);
    return out;
}

// A cookie the user may not read fails the load after the settings were read; one the user may
// read but not write loads.
TEST(ClientConfLoad, CookiePermissions) {
    temp_dir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    write_file(t / "client.conf", "default-sink = readable\n", 0644);

    write_file(t / ".tunra-cookie", pattern(256), 0600);
    role_output out = load_as_nobody(t.path());
    EXPECT_EQ(out.line, "-1 readable 0") << out.err;
    EXPECT_NE(out.err.find("Failed to open cookie file '" + (t / ".tunra-cookie") + "': Permission denied"),
              std::string::npos)
        << out.err;

    ASSERT_EQ(chmod((t / ".tunra-cookie").c_str(), 0444), 0);
    out = load_as_nobody(t.path());
    EXPECT_EQ(out.line, "0 readable 1 " + hex(pattern(256))) << out.err;
    EXPECT_EQ(read_file(t / ".tunra-cookie"), pattern(256));
}

} // namespace

static tu_test::role_dispatcher client_conf_roles{
    {"client-conf-load", load_role},
};
