// The daemon program end to end: the real binary started in a sandbox of its own (home, runtime
// and state directories, configuration files), with the test-only modules as its modules and,
// where D-Bus is involved, a private message bus.
//
// Every wait for the daemon is bounded only against a hang (a long poll that fails the test and
// kills the daemon); nothing here asserts how fast anything happens.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../common/runtime/child_process.h"
#include "../core/dbus_fixture.h"
#include "daemon/cmdline.h"
#include "daemon_test_process.h"
#include "daemon_test_util.h"

namespace {

using tu_test::read_file;
using tu_test::temp_dir;
using tu_test::write_file;

// Both directories are fixed at build time by macros. The first holds the test-only modules and
// serves nearly all tests; the second is added to the search path only where the command line test
// needs module-null-sink.
const std::string module_dir = TU_TEST_MODULE_DIR;
const std::string module_build_dir = TU_MODULE_BUILD_DIR;

using tu_daemon_e2e::env_list;
using tu_daemon_e2e::HANG_GUARD_MS;
using tu_daemon_e2e::process;
using tu_daemon_e2e::sandbox;

// What a finished run leaves behind: the status returned by finish() and the complete text of each
// output stream. The texts are kept apart because many tests require one to be empty or to match
// exactly.
struct run_result {
    int status;
    std::string out, err;
};

// Runs the program to its end, so it suits commands and starts that end by themselves or go to the
// background. A daemon that has to be signalled or watched while it runs needs a process object of
// its own instead.
run_result run(const sandbox &sb, const std::vector<std::string> &args, const env_list &extra = {}) {
    process p(sb, args, extra);
    // The end is awaited before the output is read, so that the texts are complete. They are then
    // stored as strings in the result, which outlives the local process object.
    int status = p.finish();
    return {status, p.out(), p.err()};
}

// The options that start a daemon on the test modules without any default script.
std::vector<std::string> daemon_args(std::vector<std::string> more) {
    // With -1 as idle time the daemon does not leave on its own, so the caller has to end it. The
    // caller's options go last: the D-Bus test, for example, follows the info level given here
    // with a --log-level=debug. An empty list is valid and gives a daemon without any module.
    std::vector<std::string> a = {"-n", "--log-level=info", "--exit-idle-time=-1", "-p", module_dir};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The lines of text that contain part, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &part) {
    std::vector<std::string> r;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts. In "a\nb" the first line ends at 1, the
        // second search finds nothing and end becomes 3; start is then 4 and the loop stops. A
        // trailing newline adds no empty line, since start then equals the size.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos)
            r.push_back(line);
        start = end + 1;
    }
    return r;
}

// The position of each text in log, which must hold them all in this order.
void expect_in_order(const std::string &log, const std::vector<std::string> &texts) {
    size_t pos = 0;
    for (const auto &t : texts) {
        // Each search begins behind the previous match, so a text listed twice must occur twice.
        // Other log lines may stand in between. The ASSERT below leaves only this helper: the test
        // is marked as failed, but its caller goes on with the next statement.
        size_t p = log.find(t, pos);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << t << "\nlog:\n" << log;
        pos = p + t.size();
    }
}

// Waits until the process pid (not our child) has ended.
void wait_gone(pid_t pid) {
    // waitpid() works only for children, and a daemon in the background is not one. A pidfd can be
    // opened for another process and becomes readable when that process ends, which is what the
    // poll below waits for.
    int fd = (int) syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return;  // already gone
    struct pollfd p = {fd, POLLIN, 0};
    // The result is 1 once the process has ended and 0 when the guard time runs out. A failed
    // EXPECT does not return, so the descriptor is still closed.
    EXPECT_EQ(poll(&p, 1, HANG_GUARD_MS), 1) << "daemon " << pid << " does not end";
    close(fd);
}

// The file holds the number and a newline, and atoi() stops at the newline. For a missing file
// read_file() gives "<missing>", which atoi() turns into 0; callers therefore check for a value
// above 0 before they use the result.
pid_t pid_from_file(const sandbox &sb) {
    return (pid_t) atoi(read_file(sb.runtime() + "/pid").c_str());
}

// Stops a daemon that runs in the background of sb and waits for its end.
void kill_background_daemon(const sandbox &sb) {
    // The number has to be read before the kill, because the daemon removes its pid file on the
    // way down. Waiting for the process itself matters too: --kill reports only that the signal
    // was sent, and the sandbox must not go away under a daemon that is still shutting down.
    pid_t pid = pid_from_file(sb);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(run(sb, {"--kill"}).status, 0);
    wait_gone(pid);
}

// Produces the expected help by calling the program's own function inside the test, so that the
// text is not repeated here. The directory is made up, and the real binary, which lies elsewhere,
// must still print the same text.
std::string help_text() {
    return tu_daemon_test::capture_stdout([] { tu_cmdline_help("/some/dir/ombrix"); });
}

// These commands print and leave without starting a daemon, so one sandbox can serve all cases.
// Each must write exactly its text to standard output and nothing at all to standard error.
TEST(DaemonMain, VersionHelpAndDumpsPrintTheirTextsAndExitZero) {
    sandbox sb;
    write_file(sb.path("script.tu"), "");

    // The complete dump for a configuration file that sets nothing. Three values come from the run
    // itself: "exit-idle-time = 7" and "dl-search-path = /mods" from the options of the case
    // below, and the script path from TUNRA_SCRIPT. A changed default, a new key or a different
    // order of keys has to be repeated here.
    const std::string dump_conf =
        "### Read from configuration file: " + sb.daemon_conf() +
        " ###\n"
        "daemonize = no\n"
        "fail = yes\n"
        "high-priority = yes\n"
        "nice-level = -11\n"
        "realtime-scheduling = yes\n"
        "realtime-priority = 5\n"
        "allow-module-loading = yes\n"
        "allow-exit = yes\n"
        "use-pid-file = yes\n"
        "system-instance = no\n"
        "local-server-type = user\n"
        "cpu-limit = no\n"
        "enable-shm = yes\n"
        "flat-volumes = yes\n"
        "lock-memory = no\n"
        "exit-idle-time = 7\n"
        "scache-idle-time = 20\n"
        "dl-search-path = /mods\n"
        "default-script-file = " +
        sb.path("script.tu") +
        "\n"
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

    // The comparison is exact, so the order of the methods counts as well as their names.
    const std::string resample_methods = "trivial\n"
                                         "speex-float-0\nspeex-float-1\nspeex-float-2\nspeex-float-3\n"
                                         "speex-float-4\nspeex-float-5\nspeex-float-6\nspeex-float-7\n"
                                         "speex-float-8\nspeex-float-9\nspeex-float-10\n"
                                         "speex-fixed-0\nspeex-fixed-1\nspeex-fixed-2\nspeex-fixed-3\n"
                                         "speex-fixed-4\nspeex-fixed-5\nspeex-fixed-6\nspeex-fixed-7\n"
                                         "speex-fixed-8\nspeex-fixed-9\nspeex-fixed-10\n"
                                         "ffmpeg\nauto\ncopy\npeaks\n";

    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--version"}, "ombrix 1.98-dev-279-gd492\n"},
        {{"--help"}, help_text()},
        // The help command takes no arguments, but an extra one does not stop it.
        {{"-h", "extra"}, help_text()},
        {{"--dump-conf", "--exit-idle-time=7", "-p", "/mods"}, dump_conf},
        {{"--dump-resample-methods"}, resample_methods},
    };

    // The file holds only a comment. It has to exist because the dump names the file it was read
    // from in its first line, and it must not change any of the values listed above.
    write_file(sb.daemon_conf(), "; nothing set\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Each case gets the script variable, although only the dump shows its path among the
        // expected texts.
        run_result r = run(sb, c.args, {{"TUNRA_SCRIPT", sb.path("script.tu")}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// Not being the installed binary is normal (nothing may be installed at all): it is said at info
// level, so a plain start does not mention it.
TEST(DaemonMain, WithoutBindNowTheDaemonSaysWhenItCannotExecuteItselfAgainAndGoesOn) {
    sandbox sb;
    // The two log variables raise the verbosity from the environment, so that the info message can
    // be seen. The second run below leaves them out and has to be silent; together the runs show
    // that the message exists and that a plain start hides it.
    run_result r = run(sb, {"--version"}, {{"LD_BIND_NOW", ""}, {"TUNRA_LOG", "3"}, {"TUNRA_LOG_LEVEL", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ombrix 1.98-dev-279-gd492\n");
    // The test binary is not the installed one, whichever exists.
    const auto said = lines_with(r.err, access("/usr/bin/ombrix", F_OK) == 0
                                            ? "/proc/self/exe does not point to"
                                            : "Couldn't canonicalize binary path, cannot self execute.");
    ASSERT_EQ(said.size(), 1u) << r.err;
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the line begins with the info prefix.
    EXPECT_EQ(said[0].rfind("I: ", 0), 0u) << said[0];

    r = run(sb, {"--version"}, {{"LD_BIND_NOW", ""}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// A user without either bus (and without the right to raise its own priority): every step of
// the priority search and every use of the session bus meets the same absence. Each is said once,
// and only the one that costs a service (the lookup by D-Bus) is a warning.
TEST(DaemonMain, AStartWithoutBusesSaysEachMissingThingOnce) {
    sandbox sb;
    // The sandbox is handed over before the daemon starts. The last argument of process, true,
    // goes with this call here and in the other test that uses give_to(), so keep the two
    // together.
    sb.give_to(65534, 65534);
    // How many lines each level must show. The missing system bus is reported at info level, hence
    // 0 at notice and 1 at info. The count for the session bus is also used for all warnings, so
    // one warning in total means that the lookup message is the only one.
    const struct {
        const char *level;
        size_t session_bus, system_bus;
    } cases[] = {
        {"notice", 1, 0},
        {"info", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        // An idle time of 0 lets the daemon end by itself with status 0 once it is up. The module
        // is needed because a daemon without modules refuses to start.
        process p(sb,
                  {"-n", std::string("--log-level=") + c.level, "--exit-idle-time=0", "-p", module_dir, "-L",
                   "module-test-noop"},
                  {}, true);
        EXPECT_EQ(p.finish(), 0) << p.err();
        EXPECT_EQ(lines_with(p.err(), "Unable to contact D-Bus: ").size(), c.session_bus) << p.err();
        EXPECT_EQ(lines_with(p.err(), "W: ").size(), c.session_bus) << p.err();
        EXPECT_EQ(lines_with(p.err(), "Failed to connect to system bus: ").size(), c.system_bus) << p.err();
        EXPECT_TRUE(lines_with(p.err(), "E: ").empty()) << p.err();
    }
}

// Each refusal must give status 1, leave standard output empty and print its message exactly once.
// The cases cover the commands, a normal start and --start, since an extra argument has to be
// refused in all of them.
TEST(DaemonMain, CommandsRefuseExtraArgumentsAndBadOptionsFail) {
    sandbox sb;
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--version", "extra"}, "Too many arguments."},
        {{"--dump-conf", "extra"}, "Too many arguments."},
        {{"--check", "extra"}, "Too many arguments."},
        {{"--dump-resample-methods", "a", "b"}, "Too many arguments."},
        {daemon_args({"extra"}), "Too many arguments."},
        {{"--start", "extra"}, "Too many arguments."},
        {{"--no-such-option"}, "Failed to parse command line."},
        {{"--exit-idle-time=soon"}, "Failed to parse command line."},
        {{"--start", "--system"}, "--start not supported for system instances."},
    };
    for (const auto &c : cases) {
        // The last argument is shown as well because the first does not identify a case built by
        // daemon_args(): there it is "-n" and the interesting one is "extra".
        SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
        run_result r = run(sb, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_with(r.err, c.line).size(), 1u) << r.err;
    }

    // A broken "daemon.conf" ends the start with its own message.
    write_file(sb.daemon_conf(), "no-such-key = 1\n");
    // The options are otherwise those of a start that works, so only the unknown key can end it.
    // They include the info level, at which a successful start would log the completion message
    // looked for below.
    run_result r = run(sb, daemon_args({"-L", "module-test-noop"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Daemon startup complete."), std::string::npos) << r.err;
}

TEST(DaemonMain, ScriptStartReachesCompletionWithoutErrorsAndSigtermStopsInOrder) {
    sandbox sb;
    // The options below are written out instead of taken from daemon_args(), whose -n would
    // suppress this script. TUNRA_SCRIPT makes it the default script.
    write_file(sb.path("default.tu"), "# modules for the test\nload-module module-test-noop\n");

    // With the CPU watchdog, which must be removed again on the way down.
    process d(sb,
              {"--log-level=info", "--exit-idle-time=-1", "--no-cpu-limit=no", "-p", module_dir, "-L",
               "module-test-once"},
              {{"TUNRA_SCRIPT", sb.path("default.tu")}});
    // The log has to reach this point before it is checked or the signal is sent. An earlier
    // signal would meet a daemon that is still starting and would test something else.
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

    // The default script ran before the command line's modules.
    expect_in_order(d.err(), {"Loaded \"module-test-noop\" (index: #0", "Loaded \"module-test-once\" (index: #1",
                              "Daemon startup complete."});
    // A normal start reports no error at all, in particular no empty one for the empty output of
    // the scripts.
    EXPECT_TRUE(lines_with(d.err(), "E: ").empty()) << d.err();

    // The number must be that of the process started here, which also shows that the daemon stayed
    // in the foreground and did not fork.
    EXPECT_EQ(read_file(sb.runtime() + "/pid"), std::to_string(d.pid()) + "\n");

    d.signal(SIGTERM);
    // An end by signal gives status 1, as in the other tests that signal or kill a daemon, whereas
    // the idle exit and the end of the command line input give 0. Modules are unloaded in the
    // order of their index, 0 before 1.
    EXPECT_EQ(d.finish(), 1);
    expect_in_order(d.err(), {"Got signal SIGTERM.", "Exiting.", "Daemon shutdown initiated.",
                              "Unloading \"module-test-noop\" (index: #0).",
                              "Unloading \"module-test-once\" (index: #1).", "Daemon terminated."});
    EXPECT_EQ(read_file(sb.runtime() + "/pid"), "<missing>");
}

// The interactive command line (-C) on standard input: commands load and unload modules, change
// a device and list it; at the end of input the daemon exits with status 0.
TEST(DaemonMain, CommandLineOnStandardInput) {
    sandbox sb;
    // The commands run in this order, and the two device commands have to come before list-sinks
    // to show up in it. 0x4000 is 16384, a quarter of 0x10000, so the listing must give 25% for
    // both channels. The sink itself is created by the -L option and not by this input.
    const std::string input = "load-module module-test-noop n_used=2\n"
                              "list-modules\n"
                              "set-sink-mute silence 1\n"
                              "set-sink-volume silence 0x4000\n"
                              "list-sinks\n"
                              "unload-module module-test-noop\n"
                              "list-modules\n";
    process d(sb,
              {"-n", "--log-level=info", "--exit-idle-time=-1", "-p", module_dir + ":" + module_build_dir,
               "-L", "module-null-sink sink_name=silence", "-C"},
              {}, false, input);
    // No signal and no wait for the start are needed here, since the end of the input is what ends
    // the daemon.
    EXPECT_EQ(d.finish(), 0) << d.err();

    // Answers to commands arrive on standard output and log messages on standard error, so the two
    // sequences are checked separately. The value in "used: 2" is the n_used argument given to the
    // module, which shows that arguments reach it.
    expect_in_order(d.out(), {"name: <module-test-noop>", "argument: <n_used=2>", "used: 2",
                              "name: <silence>", "volume: 0:  25% 1:  25%", "muted: yes"});
    expect_in_order(d.err(), {"Loaded \"module-cli\"", "Loaded \"module-test-noop\"",
                              "Unloaded \"module-test-noop\"", "Daemon terminated."});
}

TEST(DaemonMain, SighupLogsTheStatusAndSigintStops) {
    sandbox sb;
    process d(sb, daemon_args({"-L", "module-test-noop n_used=3"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

    d.signal(SIGHUP);
    // The status is written after the signal message, so waiting for that message alone could
    // leave the check below with half a listing. "load once:" belongs to the module's entry, and
    // the texts checked next are expected to have arrived by then.
    ASSERT_TRUE(d.wait_for("load once:")) << d.err();
    expect_in_order(d.err(), {"Got signal SIGHUP.", "0 sink(s) available.", "0 source(s) available.",
                              "1 module(s) loaded.", "name: <module-test-noop>", "argument: <n_used=3>",
                              "used: 3"});

    // SIGHUP must leave the daemon running; only because it does can the second signal be logged
    // and end it with status 1.
    d.signal(SIGINT);
    EXPECT_EQ(d.finish(), 1);
    expect_in_order(d.err(), {"Got signal SIGINT.", "Exiting.", "Daemon terminated."});
}

TEST(DaemonMain, IdleExitEndsWithStatusZero) {
    sandbox sb;
    // No client ever comes, so only the check at start-up can arm the idle timer.
    run_result r = run(sb, {"-n", "--log-level=info", "--exit-idle-time=0", "-p", module_dir, "-L", "module-test-noop"});
    // Status 0 sets this end apart from one by signal, which gives 1.
    EXPECT_EQ(r.status, 0) << r.err;
    expect_in_order(r.err, {"Daemon startup complete.", "Daemon shutdown initiated.", "Daemon terminated."});
}

// One sandbox goes through the whole life of a daemon: none running, one running, a second one
// refused, the first one killed, and none again. The steps depend on each other through the pid
// file, so their order matters.
TEST(DaemonMain, CheckAndKillFindTheDaemonThroughThePidFile) {
    sandbox sb;

    // The info level is there for the message; the status alone already tells whether a daemon
    // runs, and the last step of the test relies on nothing else.
    run_result r = run(sb, {"--check", "--log-level=info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_with(r.err, "Daemon not running").size(), 1u) << r.err;

    r = run(sb, {"--kill"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_with(r.err, "Failed to kill daemon: ").size(), 1u) << r.err;

    process d(sb, daemon_args({"-L", "module-test-noop"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

    r = run(sb, {"--check", "--log-level=info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_with(r.err, "Daemon running as PID " + std::to_string(d.pid())).size(), 1u) << r.err;

    // A second daemon on the same runtime directory finds the first one's pid file.
    r = run(sb, daemon_args({"-L", "module-test-noop"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_with(r.err, "tu_pid_file_create() failed.").size(), 1u) << r.err;

    // The daemon's log shows that --kill works by sending SIGINT. Its status 0 speaks for the
    // command, while the killed daemon itself ends with 1.
    r = run(sb, {"--kill"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The daemon is a child of the test here, so finish() can wait for it and wait_gone() is not
    // needed. This has to come before the last --check, which would otherwise find a daemon that
    // is still shutting down.
    EXPECT_EQ(d.finish(), 1);
    expect_in_order(d.err(), {"Got signal SIGINT.", "Exiting.", "Daemon terminated."});

    EXPECT_EQ(run(sb, {"--check"}).status, 1);
}

TEST(DaemonMain, StartTwiceLeavesOneDaemonAndBothSucceed) {
    sandbox sb;
    // The daemon outlives the command that starts it, so its messages go to a file. The captured
    // output of run() would cover only the invoking process. Both starts use the same file, which
    // is what the counts at the end rely on.
    const std::string log = sb.path("daemon.log");
    const std::vector<std::string> start =
        daemon_args({"--start", "--log-target=file:" + log, "-L", "module-test-noop"});

    run_result first = run(sb, start);
    ASSERT_EQ(first.status, 0) << first.err << read_file(log);
    // Remembered for the comparison after the second start. An unchanged number shows that the
    // first daemon was kept and not replaced.
    pid_t pid = pid_from_file(sb);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(run(sb, {"--check"}).status, 0);

    run_result second = run(sb, start);
    EXPECT_EQ(second.status, 0) << second.err << read_file(log);
    EXPECT_EQ(pid_from_file(sb), pid);

    // One daemon started; the second start found it.
    EXPECT_EQ(lines_with(read_file(log), "Daemon startup complete.").size(), 1u) << read_file(log);
    EXPECT_EQ(lines_with(read_file(log), "Loaded \"module-test-noop\"").size(), 1u) << read_file(log);

    // The daemon in the background is not tied to any process object, so the test has to end it
    // before the sandbox goes away.
    kill_background_daemon(sb);
    EXPECT_EQ(run(sb, {"--check"}).status, 1);
}

// Refusing is not an error here: the status is 0, and only the message, the missing completion
// line and the missing pid file tell that no daemon was started. The server in the configuration
// only has to be named and need not exist.
TEST(DaemonMain, StartRefusesWhenTheClientConfigurationNamesAnotherServer) {
    sandbox sb;
    write_file(sb.client_conf(), "default-server = tcp:elsewhere.example:4713\n");
    run_result r = run(sb, daemon_args({"--start", "-L", "module-test-noop"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_with(r.err, "User-configured server at tcp:elsewhere.example:4713, refusing to start/autospawn.")
                  .size(),
              1u)
        << r.err;
    EXPECT_EQ(r.err.find("Daemon startup complete."), std::string::npos);
    EXPECT_EQ(read_file(sb.runtime() + "/pid"), "<missing>");
}

TEST(DaemonMain, DaemonizingParentExitsWithTheFinalProcessStatus) {
    {
        // Each half has a sandbox of its own, so that the pid file and the log of the first daemon
        // cannot be mistaken for those of the second.
        sandbox sb;
        const std::string log = sb.path("daemon.log");
        run_result r = run(sb, daemon_args({"-D", "--log-target=file:" + log, "-L", "module-test-noop"}));
        // Status 0 has to mean that the start is complete, not merely that the fork worked. For
        // that reason the log and the pid file are checked right away, without any wait.
        ASSERT_EQ(r.status, 0) << r.err << read_file(log);
        EXPECT_EQ(lines_with(read_file(log), "Daemon startup complete.").size(), 1u) << read_file(log);

        // The daemon is neither the invoking process nor its child.
        pid_t pid = pid_from_file(sb);
        ASSERT_GT(pid, 0);
        // A session different from that of the test shows that the daemon has detached itself.
        EXPECT_NE(getsid(pid), getsid(0));
        kill_background_daemon(sb);
    }
    {
        // The final process fails after the fork: no module.
        sandbox sb;
        const std::string log = sb.path("daemon.log");
        // Without -L there is no module, which the daemon notices only late in its start. The
        // invoking process must still hand back status 1, and the reason is found in the log file.
        run_result r = run(sb, daemon_args({"-D", "--log-target=file:" + log}));
        EXPECT_EQ(r.status, 1) << r.err;
        expect_in_order(read_file(log),
                        {"Daemon startup without any loaded modules, refusing to work.", "Daemon startup failed."});
        EXPECT_EQ(read_file(sb.runtime() + "/pid"), "<missing>");
    }
}

TEST(DaemonMain, ScriptFailuresFollowTheFailFlag) {
    // Each case gives a script, extra options and the expected outcome. The command line's
    // module-test-once comes after the script, so its absence shows that the start ended within
    // the script. In the first case module-test-deprecated stands behind the failing line and must
    // not appear for the same reason.
    const struct {
        const char *name;
        std::string script;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> in_order;   // log texts in this order
        std::vector<std::string> absent;     // log texts that must not appear
    } cases[] = {
        {"fail set: the first failing command ends the start",
         "load-module module-test-noop\nload-module module-does-not-exist\nload-module module-test-deprecated\n",
         {},
         1,
         {"Loaded \"module-test-noop\"", "Failed to open module \"module-does-not-exist\"", "Module load failed.",
          "Failed to initialize daemon.", "Unloading \"module-test-noop\"", "Daemon terminated."},
         {"module-test-deprecated", "module-test-once", "Daemon startup complete."}},
        {"fail unset: the failure is reported and the start goes on",
         "load-module module-does-not-exist\nload-module module-test-noop\n",
         {"--fail=no"},
         0,
         {"Failed to open module \"module-does-not-exist\"", "Loaded \"module-test-noop\"",
          "Loaded \"module-test-once\"", "Module load failed.", "Daemon startup complete."},
         {"Failed to initialize daemon."}},
        {"the script sets fail itself",
         ".fail\nload-module module-does-not-exist\n",
         {"--fail=no"},
         1,
         {"Failed to initialize daemon."},
         {"module-test-once", "Daemon startup complete."}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox for each case, so that no script or pid file is carried over to the next
        // one.
        sandbox sb;
        write_file(sb.path("default.tu"), c.script);
        // No -n here, since the default script is what is being tested. The idle time of 0 lets a
        // start that succeeds end by itself with status 0, so that run() returns in all cases.
        // Without an option of its own a case uses the default, "fail = yes" in the dump above.
        std::vector<std::string> args = {"--log-level=info", "--exit-idle-time=0", "-p", module_dir,
                                         "-L", "module-test-once"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        run_result r = run(sb, args, {{"TUNRA_SCRIPT", sb.path("default.tu")}});
        EXPECT_EQ(r.status, c.status) << r.err;
        // In the second case "Module load failed." is expected behind both successful loads,
        // although the failing command comes first in the script. The loader's own message, by
        // contrast, appears at once.
        expect_in_order(r.err, c.in_order);
        for (const auto &a : c.absent)
            EXPECT_EQ(r.err.find(a), std::string::npos) << a << "\n" << r.err;
    }
}

TEST(DaemonMain, WithoutModulesTheDaemonRefusesToWork) {
    sandbox sb;
    // The empty list leaves only the common options, which name a search path but load nothing
    // from it.
    run_result r = run(sb, daemon_args({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_with(r.err, "Daemon startup without any loaded modules, refusing to work.").size(), 1u) << r.err;
    EXPECT_EQ(read_file(sb.runtime() + "/pid"), "<missing>");
}

TEST(DaemonMain, ModuleListingShortLongAndWithoutInformation) {
    sandbox sb;

    // Without names: one short line per module file along the search path, with its description
    // read from the file found there.
    run_result r = run(sb, {"--dump-modules", "-p", module_dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.out, "module-test-noop").size(), 1u) << r.out;
    // The description starts in column 40. "module-test-noop" has 16 characters, so 24 spaces
    // follow it. Looking for name, padding and description as one text checks the alignment too.
    EXPECT_NE(r.out.find(std::string("module-test-noop") + std::string(40 - strlen("module-test-noop"), ' ') +
                         "Does nothing\n"),
              std::string::npos)
        << r.out;
    for (const char *m : {"module-test-fail", "module-test-once", "module-test-deprecated", "module-test-selfunload"})
        EXPECT_EQ(lines_with(r.out, m).size(), 1u) << m << "\n" << r.out;

    // At info level the same walk prints the long form, with the path found.
    r = run(sb, {"--dump-modules", "-v", "-p", module_dir});
    // The listing is searched piece by piece instead of compared as a whole, so the order of the
    // modules in the directory does not matter.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Name: module-test-noop\nVersion: 1.0-test\nDescription: Does nothing\n"
                         "Author: The ombrix test suite\nUsage: n_used=<count> description=<text>\n"
                         "Load Once: no\nPath: " +
                         module_dir + "/module-test-noop\n"),
              std::string::npos)
        << r.out;

    // A module without any descriptive entry point says so, still with its path.
    EXPECT_NE(r.out.find("Name: module-test-selfunload\nNo module information available\nPath: " + module_dir +
                         "/module-test-selfunload\n"),
              std::string::npos)
        << r.out;

    // With names: the long form of each, in order, separated by an empty line; a module that
    // cannot be opened is left out after the loader's message.
    r = run(sb, {"--dump-modules", "-p", module_dir, "module-test-noop", "module-missing", "module-test-once",
                 "module-test-selfunload"});
    EXPECT_EQ(r.status, 0);
    // Here the whole output is compared. Named modules get no path line, fields a module does not
    // provide are left out (module-test-once has no version, author or usage), and the missing
    // module leaves neither an entry nor a second empty line. The status stays 0 in spite of it.
    EXPECT_EQ(r.out, "Name: module-test-noop\nVersion: 1.0-test\nDescription: Does nothing\n"
                     "Author: The ombrix test suite\nUsage: n_used=<count> description=<text>\nLoad Once: no\n"
                     "\n"
                     "Name: module-test-once\nDescription: Loaded once at most\nLoad Once: yes\n"
                     "\n"
                     "Name: module-test-selfunload\nNo module information available\n");
    EXPECT_EQ(lines_with(r.err, "Failed to open module \"module-missing\"").size(), 1u) << r.err;
}

TEST(DaemonMain, NonRootSystemModeRunsOnlyTheLookupService) {
    sandbox sb;
    sb.give_to(65534, 65534);
    write_file(sb.path("default.tu"), "load-module module-test-noop\n");
    // The script was written after give_to(), so it has to be handed over separately.
    chown(sb.path("default.tu").c_str(), 65534, 65534);

    // Both the script and -L ask for a module, so there are two ways in which one could be loaded
    // by mistake. The idle time of 0 ends the daemon once it is up.
    process p(sb, {"--system", "--log-level=info", "--exit-idle-time=0", "-p", module_dir, "-L", "module-test-once"},
              {{"TUNRA_SCRIPT", sb.path("default.tu")}}, true);
    int status = p.finish();
    EXPECT_EQ(status, 0) << p.err();
    EXPECT_EQ(lines_with(p.err(), "System mode refused for non-root user. Only starting the D-Bus server lookup "
                                  "service.")
                  .size(),
              1u)
        << p.err();
    // No module may be loaded from either source, and yet the start completes. The usual refusal
    // to work without modules must not apply in this mode.
    EXPECT_EQ(p.err().find("Loaded \""), std::string::npos) << p.err();
    expect_in_order(p.err(), {"Running in system mode: no", "Daemon startup complete.", "Daemon terminated."});
}

TEST(DaemonMain, RootSystemModeWithoutItsUserFailsAfterTheWarnings) {
    // Any other user takes the path of the test above and never gets to the lookup of the system
    // user.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    // With the user present the lookup would succeed and the start would go on, so the failure
    // expected here could not happen.
    if (getpwnam("tunra"))
        GTEST_SKIP() << "this machine has the system user";

    sandbox sb;
    run_result r = run(sb, {"--system", "-n", "-p", module_dir, "-L", "module-test-noop"});
    EXPECT_EQ(r.status, 1);
    // The missing user is what ends the start, so the four messages before it show that the mode's
    // checks are made ahead of the lookup. None of them stops the daemon.
    expect_in_order(r.err, {"Running in system mode, but --disallow-exit not set!",
                            "Running in system mode, but --disallow-module-loading not set!",
                            "Running in system mode, forcibly disabling SHM mode!",
                            "Running in system mode, forcibly disabling exit idle time!",
                            "Failed to find user 'tunra'."});
}

// D-Bus: the daemon's names and the server-lookup object on a private session bus.

const char lookup_client[] = R"(
import sys
import dbus

bus = dbus.SessionBus()
obj = bus.get_object("org.Ombrix1", "/org/ombrix/server_lookup1")

def call(interface, method, *args, name_only=False, signature=None):
    try:
        return repr(obj.get_dbus_method(method, interface)(*args, signature=signature))
    except dbus.exceptions.DBusException as e:
        if name_only:
            return "error " + e.get_dbus_name()
        return "error " + e.get_dbus_name() + ": " + e.get_dbus_message()

print(dbus.Interface(obj, "org.freedesktop.DBus.Introspectable").Introspect(), end="")
props = "org.freedesktop.DBus.Properties"
print("get " + call(props, "Get", "org.Ombrix.ServerLookup1", "Address"))
print("get-no-interface " + call(props, "Get", "", "Address"))
# Left to other handlers, of which there are none: the bus library's default answer.
print("get-other-interface " + call(props, "Get", "org.freedesktop.DBus", "Address", name_only=True))
print("get-unknown " + call(props, "Get", "org.Ombrix.ServerLookup1", "Port"))
print("get-bad-args " + call(props, "Get", dbus.UInt32(1), signature="u"))
print("set " + call(props, "Set", "org.Ombrix.ServerLookup1", "Address", dbus.String("x", variant_level=1)))
print("set-unknown " + call(props, "Set", "org.Ombrix.ServerLookup1", "Port", dbus.String("x", variant_level=1)))
print("getall " + call(props, "GetAll", "org.Ombrix.ServerLookup1"))
)";

// Runs the client script above in a Python process on the given bus and returns what it prints.
// The address is set only in the child, so the environment of the test stays as it is.
std::string python_lines(const std::string &bus) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return "<pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        // The copy made by dup2() does not inherit the close-on-exec flag, so standard output
        // survives the exec while both original pipe ends are closed by it.
        dup2(fds[1], STDOUT_FILENO);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        execl("/usr/bin/python3", "python3", "-c", lookup_client, (char *) nullptr);
        // Reached only if the exec fails. _exit() leaves without running the exit handlers or
        // flushing the buffers that the child has copied from the test process.
        _exit(127);
    }
    // The parent's write end must be closed before reading, otherwise the pipe never reports its
    // end and the read below does not return.
    close(fds[1]);
    std::string out = tu_test::read_to_end(fds[0]);
    close(fds[0]);
    // Reading comes before waiting. The other way round, a client that fills the pipe would block
    // on its output while the parent waits for it to end.
    EXPECT_EQ(tu_test::wait_status(pid), 0) << out;
    return out;
}

// The address expected when nothing is configured: a socket in the runtime directory. The path is
// escaped as in any D-Bus address, so a space, for example, becomes %20 while slashes stay.
// libdbus allocates the escaped text, which is copied before it is given back with dbus_free().
std::string escaped_dbus_socket(const sandbox &sb) {
    char *e = dbus_address_escape_value((sb.runtime() + "/dbus-socket").c_str());
    std::string s = std::string("unix:path=") + e;
    dbus_free(e);
    return s;
}

TEST(DaemonMainDBus, TheDaemonTakesItsNamesAndASecondDaemonExits) {
    const std::string &bus = tu_test::private_bus::address();
    ASSERT_FALSE(bus.empty());

    sandbox sb;
    // The second --log-level stands behind the one from daemon_args() and asks for more detail,
    // for the messages about the acquired names. Both names must be held before the start counts
    // as complete.
    process d(sb, daemon_args({"-L", "module-test-noop", "--log-level=debug"}), {{"DBUS_SESSION_BUS_ADDRESS", bus}});
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();
    expect_in_order(d.err(), {"Got org.Ombrix1!", "Got org.ombrix.Server!", "Daemon startup complete."});

    // A second daemon with a runtime directory of its own, so that only the bus name is in its way.
    sandbox other;
    run_result r = run(other, daemon_args({"-L", "module-test-noop"}), {{"DBUS_SESSION_BUS_ADDRESS", bus}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_with(r.err, "D-Bus name org.Ombrix1 already taken.").size(), 1u) << r.err;
    EXPECT_EQ(r.err.find("Daemon startup complete."), std::string::npos) << r.err;

    // The first daemon has to stay up until here, since it is the holder of the name that makes
    // the second one fail.
    d.signal(SIGTERM);
    EXPECT_EQ(d.finish(), 1);
}

TEST(DaemonMainDBus, TheServerLookupObjectAnswersARealClient) {
    const std::string &bus = tu_test::private_bus::address();
    ASSERT_FALSE(bus.empty());

    // Compared character by character, including the indentation. The client prints it without an
    // extra newline, so the "get" line follows directly after the closing tag.
    const std::string introspection =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n"
        " <interface name=\"org.Ombrix.ServerLookup1\">\n"
        "  <property name=\"Address\" type=\"s\" access=\"read\"/>\n"
        " </interface>\n"
        " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "  <method name=\"Introspect\">\n"
        "   <arg name=\"data\" type=\"s\" direction=\"out\"/>\n"
        "  </method>\n"
        " </interface>\n"
        " <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "  <method name=\"Get\">\n"
        "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
        "   <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
        "  </method>\n"
        "  <method name=\"Set\">\n"
        "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
        "   <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
        "  </method>\n"
        "  <method name=\"GetAll\">\n"
        "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "   <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
        "  </method>\n"
        " </interface>\n"
        "</node>\n";

    // Both rounds use the same bus but each has a daemon and a sandbox of its own. The first round
    // expects the address derived from the runtime directory, the second the one from the client
    // configuration.
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "client.conf names the D-Bus server" : "address of the server type");
        sandbox sb;
        // The configured address is only reported to the client, which reads it as a property.
        // Nothing in the test connects to it, so no server has to listen there.
        const std::string address = configured ? "tcp:host=example.org,port=4711" : escaped_dbus_socket(sb);
        if (configured)
            write_file(sb.client_conf(), "default-dbus-server = " + address + "\n");

        process d(sb, daemon_args({"-L", "module-test-noop"}), {{"DBUS_SESSION_BUS_ADDRESS", bus}});
        ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

        const std::string out = python_lines(bus);
        // The form in which Python prints a string received inside a variant, hence
        // variant_level=1. The same text is expected from Get and as the value in the GetAll
        // dictionary.
        const std::string value = "dbus.String('" + address + "', variant_level=1)";
        const std::string expected =
            introspection +
            "get " + value + "\n"
            "get-no-interface " + value + "\n"
            "get-other-interface error org.freedesktop.DBus.Error.UnknownMethod\n"
            "get-unknown error org.Ombrix.Core1.NoSuchPropertyError: Port: No such property\n"
            "get-bad-args error org.freedesktop.DBus.Error.InvalidArgs: Invalid arguments\n"
            "set error org.freedesktop.DBus.Error.AccessDenied: Address: Property not settable\n"
            "set-unknown error org.Ombrix.Core1.NoSuchPropertyError: Port: No such property\n"
            "getall dbus.Dictionary({dbus.String('Address'): " + value + "}, signature=dbus.Signature('sv'))\n";
        EXPECT_EQ(out, expected);

        d.signal(SIGTERM);
        // The daemon must be gone before the next round, whose daemon needs the same name on the
        // same bus and would otherwise exit as in the test above.
        EXPECT_EQ(d.finish(), 1);
    }
}

} // namespace
