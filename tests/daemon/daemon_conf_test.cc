// The daemon's configuration record: defaults, every key of "daemon.conf" with its bounds and
// error lines, the channel reconciliation, the file search, the log-target file, the environment
// overrides, the default-script lookup and the dump. Whatever reads the environment, a home
// directory or changes the log runs in a forked child with a sandboxed environment.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <tunra/xmalloc.h>

#include "../common/runtime/child_process.h"
#include "daemon/daemon-conf.h"
#include "daemon_test_util.h"

using tu_daemon_test::capture_stdout;
using tu_daemon_test::defaults_with;
using tu_daemon_test::describe;
using tu_daemon_test::has_line_ending;
using tu_test::in_sandbox;
using tu_test::read_file;
using tu_test::temp_dir;
using tu_test::write_file;

namespace {

// Loads text as the file dir/daemon.conf into c; config_file must then name that file, and is
// cleared so that describe() compares with the defaults.
int load_text(tu_daemon_conf *c, const temp_dir &dir, const std::string &text) {
    const std::string fn = dir / "daemon.conf";
    write_file(fn, text);
    int r = tu_daemon_conf_load(c, fn.c_str());
    // The name has to be in the record after a failed load too, since ChannelCountAndMapDisagree
    // comes through here with files that fail.
    EXPECT_EQ(tu_daemon_test::str(c->config_file), fn);
    // Freed and set to null together: the string belongs to the record, and a stale pointer would
    // be freed again by tu_daemon_conf_free().
    tu_xfree(c->config_file);
    c->config_file = nullptr;
    return r;
}

std::string dump(tu_daemon_conf *c) {
    // The dump is a heap string that the caller releases, so it is copied first and then given
    // back with tu_xfree().
    char *d = tu_daemon_conf_dump(c);
    std::string s = d;
    tu_xfree(d);
    return s;
}

// The installed file, found next to this source.
std::string installed_daemon_conf() {
    // The path as it was given to the compiler, so it can be relative; opening the result then
    // needs the matching working directory.
    std::string here = __FILE__;
    // Must match the place of this file in the tree; after a move the function returns an empty
    // name and the test that uses it stops.
    const std::string tail = "tests/daemon/daemon_conf_test.cc";
    // The length is compared first, since here.size() - tail.size() is unsigned and would wrap for
    // a shorter path.
    if (here.size() < tail.size() || here.compare(here.size() - tail.size(), tail.size(), tail) != 0)
        return "";
    // Swaps the tail and keeps what is before it: /src/tests/daemon/daemon_conf_test.cc gives
    // /src/data/daemon.conf, and a bare tests/daemon/daemon_conf_test.cc gives data/daemon.conf.
    return here.substr(0, here.size() - tail.size()) + "data/daemon.conf";
}

// The dump of a fresh record, 54 lines, compared as a whole, so the order of the lines and the
// trailing space after an empty value matter. Where a plain and an inverted key write one field,
// the dump names one of them: disallow_exit comes out as allow-exit = yes. A field without a value
// has its own form for each kind: !!UNSET!! for the server type, nothing for the script file and
// -1 for a resource limit.
const char DEFAULT_DUMP[] = "daemonize = no\n"
                            "fail = yes\n"
                            "high-priority = yes\n"
                            "nice-level = -11\n"
                            "realtime-scheduling = yes\n"
                            "realtime-priority = 5\n"
                            "allow-module-loading = yes\n"
                            "allow-exit = yes\n"
                            "use-pid-file = yes\n"
                            "system-instance = no\n"
                            "local-server-type = !!UNSET!!\n"
                            "cpu-limit = no\n"
                            "enable-shm = yes\n"
                            "flat-volumes = yes\n"
                            "lock-memory = no\n"
                            "exit-idle-time = 20\n"
                            "scache-idle-time = 20\n"
                            "dl-search-path = /usr/lib/tunra-1.98/modules\n"
                            "default-script-file = \n"
                            "load-default-script-file = yes\n"
                            "log-target = auto\n"
                            "log-level = notice\n"
                            "resample-method = auto\n"
                            "enable-remixing = yes\n"
                            "enable-lfe-remixing = no\n"
                            "default-sample-format = s16le\n"
                            "default-sample-rate = 44100\n"
                            "alternate-sample-rate = 48000\n"
                            "default-sample-channels = 2\n"
                            "default-channel-map = front-left,front-right\n"
                            "default-fragments = 4\n"
                            "default-fragment-size-msec = 25\n"
                            "enable-deferred-volume = yes\n"
                            "deferred-volume-safety-margin-usec = 8000\n"
                            "deferred-volume-extra-delay-usec = 0\n"
                            "shm-size-bytes = 0\n"
                            "log-meta = no\n"
                            "log-time = no\n"
                            "log-backtrace = 0\n"
                            "rlimit-fsize = -1\n"
                            "rlimit-data = -1\n"
                            "rlimit-stack = -1\n"
                            "rlimit-core = -1\n"
                            "rlimit-rss = -1\n"
                            "rlimit-as = -1\n"
                            "rlimit-nproc = -1\n"
                            "rlimit-nofile = 256\n"
                            "rlimit-memlock = -1\n"
                            "rlimit-locks = -1\n"
                            "rlimit-sigpending = -1\n"
                            "rlimit-msgqueue = -1\n"
                            "rlimit-nice = 31\n"
                            "rlimit-rtprio = 9\n"
                            "rlimit-rttime = 1000000\n";

} // namespace

// ---- the record and the keys ----

TEST(DaemonConf, Defaults) {
    tu_daemon_conf *c = tu_daemon_conf_new();
    // Checks defaults_with() itself: the other tests state just their differences from it, so a
    // changed default has to be entered there.
    EXPECT_EQ(describe(c), defaults_with({}));
    tu_daemon_conf_free(c);
}

// Every key, what it stores, and how keys that share a field and later lines act.
TEST(DaemonConf, EveryKey) {
    // text is the whole file; expected names the fields that must differ from the defaults, so an
    // empty map means that the lines together change nothing.
    struct key_case {
        std::string text;
        std::map<std::string, std::string> expected;
    };
    // A vector, since the resource-limit cases are appended below. Later lines win also across the
    // two names of a field: allow-exit = no stores 1 in disallow_exit and disallow-exit = no puts
    // it back to 0. Numbers in the file may be hexadecimal, so 0x10 is 16, though --exit-idle-time
    // refuses it on the command line. Rates pass as multiples up to the limit: 44100 is 4 times
    // 11025, 192000 is 48 times 4000. For resource limits 0 is a real value and differs from
    // unset.
    std::vector<key_case> cases = {
        // Booleans, and the inverted keys that write the same field.
        {"daemonize = yes", {{"daemonize", "1"}}},
        {"fail = no", {{"fail", "0"}}},
        {"high-priority = off", {{"high_priority", "0"}}},
        {"realtime-scheduling = 0", {{"realtime_scheduling", "0"}}},
        {"disallow-module-loading = true", {{"disallow_module_loading", "1"}}},
        {"allow-module-loading = no", {{"disallow_module_loading", "1"}}},
        {"disallow-exit = 1", {{"disallow_exit", "1"}}},
        {"allow-exit = no", {{"disallow_exit", "1"}}},
        {"use-pid-file = no", {{"use_pid_file", "0"}}},
        {"system-instance = yes", {{"system_instance", "1"}}},
        {"no-cpu-limit = no", {{"no_cpu_limit", "0"}}},
        {"cpu-limit = yes", {{"no_cpu_limit", "0"}}},
        {"disable-shm = yes", {{"disable_shm", "1"}}},
        {"enable-shm = no", {{"disable_shm", "1"}}},
        {"flat-volumes = no", {{"flat_volumes", "0"}}},
        {"lock-memory = on", {{"lock_memory", "1"}}},
        {"enable-deferred-volume = no", {{"deferred_volume", "0"}}},
        {"disable-remixing = yes", {{"disable_remixing", "1"}}},
        {"enable-remixing = no", {{"disable_remixing", "1"}}},
        {"disable-lfe-remixing = no", {{"disable_lfe_remixing", "0"}}},
        {"enable-lfe-remixing = yes", {{"disable_lfe_remixing", "0"}}},
        {"load-default-script-file = no", {{"load_default_script_file", "0"}}},
        {"log-meta = yes", {{"log_meta", "1"}}},
        {"log-time = yes", {{"log_time", "1"}}},
        {"allow-exit = no\ndisallow-exit = no", {}},
        {"cpu-limit = yes\nno-cpu-limit = yes", {}},

        // Plain numbers and strings.
        {"exit-idle-time = -1", {{"exit_idle_time", "-1"}}},
        {"scache-idle-time = 0x10", {{"scache_idle_time", "16"}}},
        {"deferred-volume-extra-delay-usec = -500", {{"deferred_volume_extra_delay_usec", "-500"}}},
        {"deferred-volume-safety-margin-usec = 4294967295", {{"deferred_volume_safety_margin_usec", "4294967295"}}},
        {"log-backtrace = 10", {{"log_backtrace", "10"}}},
        {"shm-size-bytes = 67108864", {{"shm_size", "67108864"}}},
        {"dl-search-path = /opt/mods", {{"dl_search_path", "/opt/mods"}}},
        {"dl-search-path =", {{"dl_search_path", "<none>"}}},
        {"default-script-file = /srv/start.tu", {{"default_script_file", "/srv/start.tu"}}},

        // Named values.
        {"local-server-type = user", {{"local_server_type", "1"}}},
        {"local-server-type = system", {{"local_server_type", "2"}}},
        {"local-server-type = none", {{"local_server_type", "3"}}},
        {"log-target = syslog", {{"auto_log_target", "0"}}},
        {"log-target = stderr", {{"auto_log_target", "0"}, {"log_target", "0"}}},
        // "auto" leaves the fixed target as it was; it is only not used.
        {"log-target = stderr\nlog-target = auto", {{"log_target", "0"}}},
        {"log-level = debug", {{"log_level", "4"}}},
        {"log-level = warning", {{"log_level", "1"}}},
        {"log-level = error", {{"log_level", "0"}}},
        {"log-level = 3", {{"log_level", "3"}}},
        {"log-level = 0", {{"log_level", "0"}}},
        {"verbose = info", {{"log_level", "3"}}},
        {"resample-method = speex-float-5", {{"resample_method", "11"}}},
        {"resample-method = speex-fixed", {{"resample_method", "20"}}},
        {"resample-method = trivial", {{"resample_method", "5"}}},
        {"default-sample-format = float32le", {{"default_sample_spec", "float32le 44100 2"}}},
        {"default-sample-format = S24-32LE", {{"default_sample_spec", "s24-32le 44100 2"}}},

        // Rates: multiples of 4000 or 11025 up to 192000.
        {"default-sample-rate = 48000", {{"default_sample_spec", "s16le 48000 2"}}},
        {"default-sample-rate = 11025", {{"default_sample_spec", "s16le 11025 2"}}},
        {"default-sample-rate = 192000", {{"default_sample_spec", "s16le 192000 2"}}},
        {"alternate-sample-rate = 44100", {{"alternate_sample_rate", "44100"}}},
        {"alternate-sample-rate = 8000", {{"alternate_sample_rate", "8000"}}},

        // Channel count and map: either alone decides the other; together they must agree.
        {"default-sample-channels = 4",
         {{"default_sample_spec", "s16le 44100 4"},
          {"default_channel_map", "front-left,front-center,front-right,rear-center"}}},
        {"default-sample-channels = 1", {{"default_sample_spec", "s16le 44100 1"}, {"default_channel_map", "mono"}}},
        {"default-channel-map = front-left,front-right,lfe",
         {{"default_sample_spec", "s16le 44100 3"}, {"default_channel_map", "front-left,front-right,lfe"}}},
        {"default-channel-map = surround-51",
         {{"default_sample_spec", "s16le 44100 6"},
          {"default_channel_map", "front-left,front-right,rear-left,rear-right,front-center,lfe"}}},
        {"default-sample-channels = 2\ndefault-channel-map = front-right,front-left",
         {{"default_channel_map", "front-right,front-left"}}},
        {"default-channel-map = mono\ndefault-sample-channels = 1",
         {{"default_sample_spec", "s16le 44100 1"}, {"default_channel_map", "mono"}}},

        // Bounded numbers at their limits.
        {"default-fragments = 2", {{"default_n_fragments", "2"}}},
        {"default-fragment-size-msec = 1", {{"default_fragment_size_msec", "1"}}},
        {"nice-level = -20", {{"nice_level", "-20"}}},
        {"nice-level = 19", {{"nice_level", "19"}}},
        {"realtime-priority = 1", {{"realtime_priority", "1"}}},
        {"realtime-priority = 99", {{"realtime_priority", "99"}}},

        // Resource limits: a number sets, a negative or blank value clears.
        {"rlimit-nofile = -1", {{"rlimit_nofile", "unset"}}},
        {"rlimit-nofile =", {{"rlimit_nofile", "unset"}}},
        {"rlimit-rtprio = 0", {{"rlimit_rtprio", "0"}}},
        {"rlimit-fsize = 2147483647", {{"rlimit_fsize", "2147483647"}}},

        // Comments, blank lines and section headers change nothing.
        {"; fail = no\n\n[daemon]\n# daemonize = yes\nlock-memory = yes ; locked", {{"lock_memory", "1"}}},
    };

    // Every resource-limit key reaches its own field.
    for (const char *name : {"fsize", "data", "stack", "core", "rss", "nofile", "as", "nproc", "memlock", "locks",
                             "sigpending", "msgqueue", "nice", "rtprio", "rttime"})
        cases.push_back({std::string("rlimit-") + name + " = 7", {{std::string("rlimit_") + name, "7"}}});

    temp_dir dir;
    for (const auto &k : cases) {
        // A new record per case, so that no value of the case before can hide a key that stores
        // nothing.
        tu_daemon_conf *c = tu_daemon_conf_new();
        EXPECT_EQ(load_text(c, dir, k.text), 0) << k.text;
        // The whole record is compared, so a key that reaches the wrong field shows twice: one
        // field lacks the value and another has it.
        EXPECT_EQ(describe(c), defaults_with(k.expected)) << k.text;
        tu_daemon_conf_free(c);
    }
}

// A bad value fails the whole file with one error line naming the file and the line; what the
// lines before it stored stays stored.
TEST(DaemonConf, BadValues) {
    // Many bad values lie next to the accepted limits: priorities 0 and 100 around 1 to 99, nice
    // levels -21 and 20 around -20 to 19. 196000 is 49 times 4000 but above 192000, and 44101 is
    // one more than 4 times 11025. Names of the server type are matched with their case, unlike
    // the sample format, where EveryKey takes S24-32LE. Booleans are strict here: maybe and 2
    // fail, whereas --daemonize=perhaps on the command line reads as true.
    struct {
        const char *line;
        const char *message; // after "[<file>:2] "
    } cases[] = {
        {"local-server-type = both", "Invalid server type 'both'."},
        {"local-server-type = User", "Invalid server type 'User'."},
        {"realtime-priority = 0", "Invalid realtime priority '0'."},
        {"realtime-priority = 100", "Invalid realtime priority '100'."},
        {"realtime-priority = high", "Invalid realtime priority 'high'."},
        {"log-target = file", "Invalid log target 'file'."},
        {"log-target = journal", "Invalid log target 'journal'."},
        {"log-level = 5", "Invalid log level '5'."},
        {"verbose = loud", "Invalid log level 'loud'."},
        {"resample-method = src-best", "Invalid resample method 'src-best'."},
        {"default-sample-format = s17le", "Invalid sample format 's17le'."},
        {"default-sample-rate = 0", "Invalid sample rate '0'."},
        {"default-sample-rate = 44101", "Invalid sample rate '44101'."},
        {"default-sample-rate = 196000", "Invalid sample rate '196000'."},
        {"default-sample-rate = -44100", "Invalid sample rate '-44100'."},
        {"alternate-sample-rate = 22050x", "Invalid sample rate '22050x'."},
        {"default-sample-channels = 0", "Invalid sample channels '0'."},
        {"default-sample-channels = 33", "Invalid sample channels '33'."},
        {"default-channel-map = front-left,nowhere", "Invalid channel map 'front-left,nowhere'."},
        {"default-fragments = 1", "Invalid number of fragments '1'."},
        {"default-fragment-size-msec = 0", "Invalid fragment size '0'."},
        {"nice-level = -21", "Invalid nice level '-21'."},
        {"nice-level = 20", "Invalid nice level '20'."},
        {"rlimit-nofile = abc", "Invalid rlimit 'abc'."},
        {"rlimit-core = 4294967296", "Invalid rlimit '4294967296'."},
        {"daemonize = maybe", "Failed to parse boolean value: maybe"},
        {"allow-exit = 2", "Failed to parse boolean value: 2"},
        {"exit-idle-time = soon", "Failed to parse numeric value: soon"},
        {"shm-size-bytes = -1", "Failed to parse numeric value: -1"},
        {"log-backtrace = -3", "Failed to parse numeric value: -3"},
        {"high-priority-level = 1", "Unknown lvalue 'high-priority-level' in section 'n/a'."},
        {"fail", "Missing '='."},
    };

    temp_dir dir;
    const std::string fn = dir / "daemon.conf";
    for (const auto &k : cases) {
        auto r = tu_test::run_logged({}, [&] {
            // One good line on each side of the bad one. The first must be stored and the third
            // must not, which shows that reading stops at the error and undoes nothing.
            write_file(fn, std::string("fail = no\n") + k.line + "\nlock-memory = yes\n");
            tu_daemon_conf *c = tu_daemon_conf_new();
            int result = tu_daemon_conf_load(c, fn.c_str());
            // The file name is taken out of the record so that the comparison below sees the
            // settings alone.
            tu_xfree(c->config_file);
            c->config_file = nullptr;
            std::string d = describe(c);
            tu_daemon_conf_free(c);
            // The conditional covers the whole conjunction: status 0 needs both the failure and a
            // record that differs from the defaults in fail alone.
            return result == -1 && d == defaults_with({{"fail", "0"}}) ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, 0) << k.line << "\n" << r.err;
        EXPECT_TRUE(has_line_ending(r.err, "[" + fn + ":2] " + k.message)) << k.line << "\n" << r.err;
    }
}

// A count and a map that disagree fail after the whole file was read.
TEST(DaemonConf, ChannelCountAndMapDisagree) {
    temp_dir dir;
    // The lines are valid one by one, and both orders are tried. The count of 2 is also the
    // default, and EveryKey shows that a three-channel map alone raises the count to 3; so the
    // load has to know whether the count was given, and cannot just compare the value with the
    // default.
    for (const char *text : {"default-sample-channels = 2\ndefault-channel-map = front-left,front-right,lfe\n",
                             "default-channel-map = surround-51\ndefault-sample-channels = 2\n"}) {
        auto r = tu_test::run_logged({}, [&] {
            tu_daemon_conf *c = tu_daemon_conf_new();
            int result = load_text(c, dir, text);
            tu_daemon_conf_free(c);
            return result == -1 ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, 0) << text << r.err;
        // The check asks for no file and line in front: the conflict belongs to two lines and
        // shows after the last one.
        EXPECT_TRUE(has_line_ending(r.err, "The specified default channel map has a different number of channels "
                                           "than the specified default number of channels."))
            << r.err;
    }
}

// The installed file holds every key commented out with its default, apart from the two whose
// default is "not set": read as it is, or with every setting switched on, it gives the defaults.
TEST(DaemonConf, InstalledFileShowsTheDefaults) {
    const std::string fn = installed_daemon_conf();
    // An empty name means that this source was not compiled from its usual path; without the stop
    // the test would go on with a file of no name.
    ASSERT_FALSE(fn.empty());
    const std::string text = read_file(fn);
    // Stopping here keeps a file that could not be found apart from one with a wrong count of
    // settings.
    ASSERT_NE(text, "<missing>");

    std::string enabled;
    size_t settings = 0;
    for (size_t pos = 0; pos < text.size();) {
        // This is npos on a last line without a newline. The length end - pos is then larger than
        // the rest, which substr cuts to the end of the text, and pos moves to text.size() to end
        // the loop.
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // This prefix marks a setting that is switched off, so "; fail = yes" becomes "fail =
        // yes". Prose in the installed file must start in another way, or it would be counted here
        // and then read as a setting when enabled.
        if (line.rfind("; ", 0) == 0) {
            line = line.substr(2);
            settings++;
        }
        enabled += line + "\n";
    }
    // 54 settings, as many as DEFAULT_DUMP has lines. A new key has to raise the 61 here and, if
    // it is an inverted name for an existing field, the 7 as well.
    EXPECT_EQ(settings, 61u - 7u) << "one line per key, the inverted twins left out";

    temp_dir dir;
    tu_daemon_conf *c = tu_daemon_conf_new();
    EXPECT_EQ(load_text(c, dir, text), 0);
    EXPECT_EQ(describe(c), defaults_with({}));
    tu_daemon_conf_free(c);

    c = tu_daemon_conf_new();
    // Each enabled line must parse and store what is there already. The server type and the script
    // file have no default to show, so the file gives an example value for them, which reads as 1
    // (user) and /etc/tunra/default.tu.
    EXPECT_EQ(load_text(c, dir, enabled), 0);
    EXPECT_EQ(describe(c), defaults_with({{"local_server_type", "1"}, {"default_script_file", "/etc/tunra/default.tu"}}));
    tu_daemon_conf_free(c);
}

// ---- finding and opening the file ----

TEST(DaemonConf, FileSearch) {
    temp_dir t;
    auto r = in_sandbox(t.path(), [&] {
        const std::string home = t / "home";
        const std::string own = home + "/.tunra/daemon.conf";
        const std::string named = t / "named.conf";

        // Nothing to read: the defaults stay and the dump claims no file.
        tu_daemon_conf *c = tu_daemon_conf_new();
        EXPECT_EQ(tu_daemon_conf_load(c, nullptr), 0);
        EXPECT_EQ(describe(c), defaults_with({}));
        // A file asked for by name but missing counts as success too, and its name is not
        // recorded.
        EXPECT_EQ(tu_daemon_conf_load(c, (t / "missing.conf").c_str()), 0);
        EXPECT_EQ(describe(c), defaults_with({}));
        EXPECT_EQ(dump(c).find("###"), std::string::npos);
        tu_daemon_conf_free(c);

        // The per-user file, then the file named by TUNRA_CONFIG instead of it.
        mkdir((home + "/.tunra").c_str(), 0700);
        write_file(own, "nice-level = -3\n");
        write_file(named, "nice-level = 7\n");

        c = tu_daemon_conf_new();
        // Null again, so the file is found through the home directory while TUNRA_CONFIG is still
        // unset.
        EXPECT_EQ(tu_daemon_conf_load(c, nullptr), 0);
        EXPECT_EQ(describe(c), defaults_with({{"nice_level", "-3"}, {"config_file", own}}));
        // rfind with position 0 tests for a prefix: the heading must come before the first key.
        EXPECT_EQ(dump(c).rfind("### Read from configuration file: " + own + " ###\ndaemonize = no\n", 0), 0u);

        setenv("TUNRA_CONFIG", named.c_str(), 1);
        // Loads into the record that already holds -3 and the per-user name; both must be
        // replaced.
        EXPECT_EQ(tu_daemon_conf_load(c, nullptr), 0);
        EXPECT_EQ(describe(c), defaults_with({{"nice_level", "7"}, {"config_file", named}}));
        tu_daemon_conf_free(c);

        // A file that opens but cannot be read fails.
        c = tu_daemon_conf_new();
        // The name is that of a directory. On Linux it opens for reading but the read fails, which
        // takes the load past the missing-file case that returns 0.
        EXPECT_EQ(tu_daemon_conf_load(c, t.path().c_str()), -1);
        tu_daemon_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to read configuration file '" + t.path() + "'"), std::string::npos) << r.err;
}

// ---- the log target file ----

// The file is created private, appended to and never truncated; a symbolic link in its place and
// a path too long for the target are refused with the message on standard output.
TEST(DaemonConf, LogTargetFile) {
    temp_dir t;
    auto r = in_sandbox(t.path(), [&] {
        const std::string fresh = t / "fresh.log";
        const std::string old = t / "old.log";
        const std::string victim = t / "victim";
        const std::string link = t / "link.log";

        tu_daemon_conf *c = tu_daemon_conf_new();
        std::string out = capture_stdout([&] { EXPECT_EQ(tu_daemon_conf_set_log_target(c, ("file:" + fresh).c_str()), 0); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(c->auto_log_target, 0);
        EXPECT_EQ(c->log_target, TU_LOG_FD);
        struct stat st;
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        // The mask drops the file-type bits and keeps the permission, set-id and sticky bits, so
        // the test pins read and write for the owner and nothing else.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        tu_log_set_target(TU_LOG_FD);
        tu_log_error("first line");
        EXPECT_NE(read_file(fresh).find("first line"), std::string::npos) << read_file(fresh);

        write_file(old, "earlier contents\n");
        // The log is still on TU_LOG_FD, so no second switch is made: after this call the next
        // line must already go to the new file.
        EXPECT_EQ(tu_daemon_conf_set_log_target(c, ("file:" + old).c_str()), 0);
        tu_log_error("second line");
        const std::string kept = read_file(old);
        // The old text must still be at the front, which rules out truncating and writing from
        // offset 0.
        EXPECT_EQ(kept.rfind("earlier contents\n", 0), 0u) << kept;
        EXPECT_NE(kept.find("second line"), std::string::npos) << kept;
        // Back to standard error, or the message about bad.conf that is checked after the child
        // ends would land in old.log instead of r.err.
        tu_log_set_target(TU_LOG_STDERR);
        tu_daemon_conf_free(c);

        // Refused: the record keeps its target and the link's target stays untouched.
        write_file(victim, "precious\n");
        // The link points at an existing writable file, so an open that followed it would succeed
        // and the refusal can come from the link alone.
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        // Grows by 101 characters a round until it has at least 400, in parts of 100 because a
        // single file name may not exceed 255 bytes on common file systems. From 20 characters it
        // goes 121, 222, 323, 424.
        std::string deep = t.path();
        while (deep.size() < 400)
            deep += "/" + std::string(100, 'd');
        // Fills up to 511 characters: the slash is one and the f's are 510 minus the size of deep.
        // With deep at 424 that is 424 + 1 + 86.
        std::string too_long = deep + "/" + std::string(510 - deep.size(), 'f');
        ASSERT_EQ(too_long.size(), 511u);

        // The directories of too_long do not exist yet, so an open would say "No such file or
        // directory". The expected "File name too long" for its 512 characters thus shows that the
        // length is checked before the open.
        struct {
            std::string path;
            std::string error;
        } refused[] = {
            {link, "Too many levels of symbolic links"},
            {too_long + "g", "File name too long"},
            {t / "no-such-dir/x.log", "No such file or directory"},
        };
        for (const auto &k : refused) {
            c = tu_daemon_conf_new();
            out = capture_stdout([&] { EXPECT_EQ(tu_daemon_conf_set_log_target(c, ("file:" + k.path).c_str()), -1); });
            // The whole output is compared: one line with the name as given, without the file:
            // prefix, and the system's text for the error.
            EXPECT_EQ(out, "Failed to open target file " + k.path + ", error : " + k.error + "\n");
            EXPECT_EQ(describe(c), defaults_with({}));
            tu_daemon_conf_free(c);
        }
        EXPECT_EQ(read_file(victim), "precious\n");

        // The longest path that is taken.
        std::filesystem::create_directories(deep);
        c = tu_daemon_conf_new();
        // The 511-character name without the extra g, now with its directories in place. With 512
        // refused above, the limit is pinned from both sides.
        EXPECT_EQ(tu_daemon_conf_set_log_target(c, ("file:" + too_long).c_str()), 0);
        EXPECT_EQ(access(too_long.c_str(), F_OK), 0);
        tu_daemon_conf_free(c);

        // In the file, a failed open fails the key too.
        write_file(t / "bad.conf", "\nlog-target = file:" + link + "\n");
        c = tu_daemon_conf_new();
        // The failure is reported twice: the reason from the system on standard output, and the
        // rejected value with file and line in the log, which the parent checks.
        out = capture_stdout([&] { EXPECT_EQ(tu_daemon_conf_load(c, (t / "bad.conf").c_str()), -1); });
        EXPECT_EQ(out, "Failed to open target file " + link + ", error : Too many levels of symbolic links\n");
        tu_daemon_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(has_line_ending(r.err, "[" + (t / "bad.conf") + ":2] Invalid log target 'file:" + (t / "link.log") + "'."))
        << r.err;
}

// ---- environment and default script ----

TEST(DaemonConf, Environment) {
    temp_dir t;
    auto r = in_sandbox(t.path(), [&] {
        tu_daemon_conf *c = tu_daemon_conf_new();
        // Neither variable is set in the sandbox, so the call succeeds and changes nothing.
        // Variables of the user who runs the tests must not get in here.
        EXPECT_EQ(tu_daemon_conf_env(c), 0);
        EXPECT_EQ(describe(c), defaults_with({}));

        setenv("TUNRA_DLPATH", "/env/modules:/more", 1);
        // The relative name is stored as it is, unlike -F on the command line, which puts the
        // working directory in front.
        setenv("TUNRA_SCRIPT", "relative.tu", 1);
        EXPECT_EQ(tu_daemon_conf_env(c), 0);
        EXPECT_EQ(describe(c), defaults_with({{"dl_search_path", "/env/modules:/more"},
                                              {"default_script_file", "relative.tu"}}));
        tu_daemon_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST(DaemonConf, DefaultScript) {
    temp_dir t;
    auto r = in_sandbox(t.path(), [&] {
        const std::string own = t / "home/.tunra/default.tu";
        const std::string named = t / "named.tu";
        const std::string set = t / "set.tu";

        // Opens the script through the record and reads it to the end, so that contents can be
        // compared. Both returns must give a std::string, since the lambda's return type is
        // deduced from them.
        auto script_of = [](tu_daemon_conf *c) {
            FILE *f = tu_daemon_conf_open_default_script_file(c);
            if (!f)
                return std::string("<none>");
            std::string s;
            // An int, not a char, so that EOF stays different from a byte of 0xFF.
            int ch;
            while ((ch = fgetc(f)) != EOF)
                s += static_cast<char>(ch);
            // The descriptor must close on exec, or programs started while a script is open would
            // inherit it.
            EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
            fclose(f);
            return s;
        };

        // None anywhere.
        tu_daemon_conf *c = tu_daemon_conf_new();
        EXPECT_EQ(tu_daemon_conf_get_default_script_file(c), nullptr);
        EXPECT_EQ(script_of(c), "<none>");
        tu_daemon_conf_free(c);

        // The per-user script is found, stored and opened.
        mkdir((t / "home/.tunra").c_str(), 0700);
        write_file(own, "load-module module-null-sink\n");
        c = tu_daemon_conf_new();
        EXPECT_EQ(tu_daemon_test::str(tu_daemon_conf_get_default_script_file(c)), own);
        EXPECT_EQ(tu_daemon_test::str(c->default_script_file), own);
        tu_daemon_conf_free(c);
        // A new record, so that opening has to search by itself and cannot use the name stored by
        // the lookup above.
        c = tu_daemon_conf_new();
        EXPECT_EQ(script_of(c), "load-module module-null-sink\n");
        EXPECT_EQ(tu_daemon_test::str(c->default_script_file), own);
        tu_daemon_conf_free(c);

        // A system instance never runs a user's script.
        c = tu_daemon_conf_new();
        // Set before the lookup. The per-user script is still there, so null shows that it was
        // passed over, not that it was missing.
        c->system_instance = true;
        EXPECT_EQ(tu_daemon_conf_get_default_script_file(c), nullptr);
        EXPECT_EQ(script_of(c), "<none>");
        tu_daemon_conf_free(c);

        // TUNRA_SCRIPT wins over the per-user script, for both kinds of instance.
        write_file(named, "named\n");
        // tu_daemon_conf_env() is not called here: the lookup reads the variable by itself.
        setenv("TUNRA_SCRIPT", named.c_str(), 1);
        // The variable counts for a system instance as well; it is the script in the home
        // directory that such an instance leaves out.
        for (bool system : {false, true}) {
            c = tu_daemon_conf_new();
            c->system_instance = system;
            EXPECT_EQ(tu_daemon_test::str(tu_daemon_conf_get_default_script_file(c)), named);
            tu_daemon_conf_free(c);
            c = tu_daemon_conf_new();
            c->system_instance = system;
            EXPECT_EQ(script_of(c), "named\n");
            tu_daemon_conf_free(c);
        }

        // A script set in the record is used as it is, without a search.
        write_file(set, "set\n");
        c = tu_daemon_conf_new();
        // The per-user script exists and TUNRA_SCRIPT is still set, so a search would return one
        // of them instead.
        c->default_script_file = tu_xstrdup(set.c_str());
        EXPECT_EQ(tu_daemon_test::str(tu_daemon_conf_get_default_script_file(c)), set);
        EXPECT_EQ(script_of(c), "set\n");
        tu_xfree(c->default_script_file);
        // A name that cannot be opened gives no stream. There is no fall-back to the two scripts
        // that a search would find.
        c->default_script_file = tu_xstrdup((t / "gone.tu").c_str());
        EXPECT_EQ(script_of(c), "<none>");
        tu_daemon_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// ---- the dump ----

TEST(DaemonConf, DumpOfDefaults) {
    temp_dir t;
    auto r = in_sandbox(t.path(), [&] {
        tu_daemon_conf *c = tu_daemon_conf_new();
        EXPECT_EQ(dump(c), DEFAULT_DUMP);
        tu_daemon_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Every line changed away from its default, read back from a file.
TEST(DaemonConf, DumpOfAFile) {
    temp_dir t;
    auto r = in_sandbox(t.path(), [&] {
        const std::string fn = t / "every.conf";
        // The resource limits are numbered by the position of their key (1, 2, 3, then 5, 6, 7 and
        // so on), so two swapped fields would show. Among them are three special forms: 0 for
        // core, -1 for nofile and a blank for nice. There is no line for the channel count,
        // because the three-channel map decides it.
        write_file(fn, "daemonize = yes\nfail = no\nhigh-priority = no\nnice-level = 5\n"
                       "realtime-scheduling = no\nrealtime-priority = 50\nallow-module-loading = no\n"
                       "allow-exit = no\nuse-pid-file = no\nsystem-instance = yes\nlocal-server-type = none\n"
                       "cpu-limit = yes\nenable-shm = no\nflat-volumes = no\nlock-memory = yes\n"
                       "exit-idle-time = -1\nscache-idle-time = 60\ndl-search-path =\n"
                       "default-script-file = /srv/start.tu\nload-default-script-file = no\n"
                       "log-target = syslog\nlog-level = warn\nresample-method = speex-fixed-7\n"
                       "enable-remixing = no\nenable-lfe-remixing = yes\ndefault-sample-format = s24be\n"
                       "default-sample-rate = 96000\nalternate-sample-rate = 88200\n"
                       "default-channel-map = front-right,front-left,lfe\ndefault-fragments = 8\n"
                       "default-fragment-size-msec = 10\nenable-deferred-volume = no\n"
                       "deferred-volume-safety-margin-usec = 1\ndeferred-volume-extra-delay-usec = -2\n"
                       "shm-size-bytes = 4294967295\nlog-meta = yes\nlog-time = yes\nlog-backtrace = 3\n"
                       "rlimit-fsize = 1\nrlimit-data = 2\nrlimit-stack = 3\nrlimit-core = 0\nrlimit-rss = 5\n"
                       "rlimit-as = 6\nrlimit-nproc = 7\nrlimit-nofile = -1\nrlimit-memlock = 9\n"
                       "rlimit-locks = 10\nrlimit-sigpending = 11\nrlimit-msgqueue = 12\nrlimit-nice =\n"
                       "rlimit-rtprio = 14\nrlimit-rttime = 2147483647\n");
        tu_daemon_conf *c = tu_daemon_conf_new();
        ASSERT_EQ(tu_daemon_conf_load(c, fn.c_str()), 0);
        // Some lines come back in another form: warn as warning, and the blank rlimit-nice as -1.
        // default-sample-channels = 3 was not in the file and comes from the map. An empty search
        // path keeps its line, with a space after the equals sign.
        EXPECT_EQ(dump(c), "### Read from configuration file: " + fn + " ###\n"
                           "daemonize = yes\n"
                           "fail = no\n"
                           "high-priority = no\n"
                           "nice-level = 5\n"
                           "realtime-scheduling = no\n"
                           "realtime-priority = 50\n"
                           "allow-module-loading = no\n"
                           "allow-exit = no\n"
                           "use-pid-file = no\n"
                           "system-instance = yes\n"
                           "local-server-type = none\n"
                           "cpu-limit = yes\n"
                           "enable-shm = no\n"
                           "flat-volumes = no\n"
                           "lock-memory = yes\n"
                           "exit-idle-time = -1\n"
                           "scache-idle-time = 60\n"
                           "dl-search-path = \n"
                           "default-script-file = /srv/start.tu\n"
                           "load-default-script-file = no\n"
                           "log-target = syslog\n"
                           "log-level = warning\n"
                           "resample-method = speex-fixed-7\n"
                           "enable-remixing = no\n"
                           "enable-lfe-remixing = yes\n"
                           "default-sample-format = s24be\n"
                           "default-sample-rate = 96000\n"
                           "alternate-sample-rate = 88200\n"
                           "default-sample-channels = 3\n"
                           "default-channel-map = front-right,front-left,lfe\n"
                           "default-fragments = 8\n"
                           "default-fragment-size-msec = 10\n"
                           "enable-deferred-volume = no\n"
                           "deferred-volume-safety-margin-usec = 1\n"
                           "deferred-volume-extra-delay-usec = -2\n"
                           "shm-size-bytes = 4294967295\n"
                           "log-meta = yes\n"
                           "log-time = yes\n"
                           "log-backtrace = 3\n"
                           "rlimit-fsize = 1\n"
                           "rlimit-data = 2\n"
                           "rlimit-stack = 3\n"
                           "rlimit-core = 0\n"
                           "rlimit-rss = 5\n"
                           "rlimit-as = 6\n"
                           "rlimit-nproc = 7\n"
                           "rlimit-nofile = -1\n"
                           "rlimit-memlock = 9\n"
                           "rlimit-locks = 10\n"
                           "rlimit-sigpending = 11\n"
                           "rlimit-msgqueue = 12\n"
                           "rlimit-nice = -1\n"
                           "rlimit-rtprio = 14\n"
                           "rlimit-rttime = 2147483647\n");

        // The other names of the server type and the log target.
        EXPECT_EQ(tu_daemon_conf_set_local_server_type(c, "user"), 0);
        // The setters are called directly on the loaded record, so the dump must follow its
        // present fields and not the file that was read.
        EXPECT_EQ(tu_daemon_conf_set_log_target(c, "stderr"), 0);
        std::string d = dump(c);
        // The line breaks on both sides make this a match of a whole line and not of a part.
        EXPECT_NE(d.find("\nlocal-server-type = user\n"), std::string::npos) << d;
        EXPECT_NE(d.find("\nlog-target = stderr\n"), std::string::npos) << d;
        EXPECT_EQ(tu_daemon_conf_set_local_server_type(c, "system"), 0);
        EXPECT_NE(dump(c).find("\nlocal-server-type = system\n"), std::string::npos);
        tu_daemon_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}
