// The daemon's command line: every option kind, the start-script lines, errors, the usage text,
// and the order in which defaults, "daemon.conf", the environment and the command line override
// each other.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <tunra/xmalloc.h>

#include "../common/runtime/child_process.h"
#include "daemon/cmdline.h"
#include "daemon/daemon-conf.h"
#include "daemon_test_util.h"

using tu_daemon_test::capture_stdout;
using tu_daemon_test::defaults_with;
using tu_daemon_test::describe;
using tu_daemon_test::has_line_ending;
using tu_test::in_sandbox;
using tu_test::temp_dir;
using tu_test::write_file;

namespace {

// An argument vector that getopt may reorder; the strings live as long as the vector.
struct args {
    // Owns the characters that argv points into. It must not change once argv is built: a resize
    // or a longer value could move the strings and leave the pointers dangling. For the same
    // reason a copied args would point into the strings of the original.
    std::vector<std::string> words;
    std::vector<char *> argv;

    // The program name goes in before any pointer is taken, because the insert shifts the strings.
    // It fills slot 0, which getopt skips, so the words of a case start at index 1.
    explicit args(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "/usr/bin/ombrix");
        for (auto &s : words)
            argv.push_back(s.data());
        // argv[argc] is null, as in a real main(), and argc() does not count it.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    // Reads through argv rather than words, so that it shows the order the parser left behind.
    std::string at(int i) const { return argv[static_cast<size_t>(i)]; }
};

// Runs the parser on the pointers held in a, so a reordering stays visible through a.at(). Returns
// the parser's own result, which these tests expect to be 0 or -1.
int parse(tu_daemon_conf *c, args &a, int *index = nullptr) {
    // Starts at -1 so that an index that was never set shows up in the comparison.
    int i = -1;
    int r = tu_cmdline_parse(c, a.argc(), a.argv.data(), &i);
    if (index)
        *index = i;
    return r;
}

// The usage text as the layout rule makes it from its table: the synopsis in a 40-column left
// column, further description lines indented by 40, a synopsis too wide for the column on a line
// of its own.
std::string expected_usage(const std::string &name) {
    // One option, with the description split into the lines it is printed on. The first of them is
    // read without a check below, so the list must not be empty.
    struct entry {
        std::string synopsis;
        std::vector<std::string> description;
    };
    struct section {
        std::string heading; // empty: the entries follow an empty line only
        std::vector<entry> entries;
    };
    // The texts are written out here rather than taken from the code under test, so a change on
    // one side alone fails the Help test. The result is compared as a whole: the order of sections
    // and entries and the spacing inside a synopsis count as well.
    const std::vector<section> sections = {
        {"COMMANDS:",
         {
             {"  -h, --help", {"Show this help"}},
             {"      --version", {"Show version"}},
             {"      --dump-conf", {"Dump default configuration"}},
             {"      --dump-modules", {"Dump list of available modules"}},
             {"      --dump-resample-methods", {"Dump available resample methods"}},
             {"      --cleanup-shm", {"Cleanup stale shared memory segments"}},
             {"      --start", {"Start the daemon if it is not running"}},
             {"  -k  --kill", {"Kill a running daemon"}},
             {"      --check", {"Check for a running daemon (only returns exit code)"}},
         }},
        {"OPTIONS:",
         {
             {"      --system[=BOOL]", {"Run as system-wide instance"}},
             {"  -D, --daemonize[=BOOL]", {"Daemonize after startup"}},
             {"      --fail[=BOOL]", {"Quit when startup fails"}},
             {"      --high-priority[=BOOL]",
              {"Try to set high nice level", "(only available as root, when SUID or", "with elevated RLIMIT_NICE)"}},
             {"      --realtime[=BOOL]",
              {"Try to enable realtime scheduling", "(only available as root, when SUID or",
               "with elevated RLIMIT_RTPRIO)"}},
             {"      --disallow-module-loading[=BOOL]",
              {"Disallow module user requested module", "loading/unloading after startup"}},
             {"      --disallow-exit[=BOOL]", {"Disallow user requested exit"}},
             {"      --exit-idle-time=SECS", {"Terminate the daemon when idle and this", "time passed"}},
             {"      --scache-idle-time=SECS", {"Unload autoloaded samples when idle and", "this time passed"}},
             {"      --log-level[=LEVEL]", {"Increase or set verbosity level"}},
             {"  -v", {"Increase the verbosity level"}},
             {"      --log-target={auto,syslog,stderr,file:PATH}", {"Specify the log target"}},
             {"      --log-meta[=BOOL]", {"Include code location in log messages"}},
             {"      --log-time[=BOOL]", {"Include timestamps in log messages"}},
             {"      --log-backtrace=FRAMES", {"Include a backtrace in log messages"}},
             {"  -p, --dl-search-path=PATH", {"Set the search path for dynamic shared", "objects (plugins)"}},
             {"      --resample-method=METHOD",
              {"Use the specified resampling method", "(See --dump-resample-methods for", "possible values)"}},
             {"      --use-pid-file[=BOOL]", {"Create a PID file"}},
             {"      --no-cpu-limit[=BOOL]", {"Do not install CPU load limiter on", "platforms that support it."}},
             {"      --disable-shm[=BOOL]", {"Disable shared memory support."}},
         }},
        {"STARTUP SCRIPT:",
         {
             {"  -L, --load=\"MODULE ARGUMENTS\"", {"Load the specified plugin module with", "the specified argument"}},
             {"  -F, --file=FILENAME", {"Run the specified script"}},
             {"  -C", {"Open a command line on the running TTY", "after startup"}},
         }},
        {"", {{"  -n", {"Don't load default script file"}}}},
    };

    const std::string indent(40, ' ');
    std::string s = name + " [options]\n";
    for (const auto &sec : sections) {
        s += "\n";
        if (!sec.heading.empty())
            s += sec.heading + "\n";
        for (const auto &e : sec.entries) {
            // A synopsis of up to 39 characters is padded to 40: "  -h, --help" has 12 and gets 28
            // spaces. From 40 on no gap would be left, so the line is broken: "
            // --log-target={auto,syslog,stderr,file:PATH}" has 49 and its description starts on
            // the next line. The padding is computed in this branch alone, where 40 minus the size
            // cannot wrap.
            if (e.synopsis.size() < 40)
                s += e.synopsis + std::string(40 - e.synopsis.size(), ' ');
            else
                s += e.synopsis + "\n" + indent;
            s += e.description[0] + "\n";
            for (size_t i = 1; i < e.description.size(); i++)
                s += indent + e.description[i] + "\n";
        }
    }
    return s;
}

} // namespace

// Each option, what it stores; later options override earlier ones.
TEST(Cmdline, EveryOption) {
    // expected names the fields that differ from a fresh record; an empty map means that the
    // options cancelled out, as with -D followed by --daemonize=no. Levels count from 0 for error
    // to 4 for debug and start at 2, so -v gives 3 and -vvv stops at 4 instead of reaching 5,
    // while --log-level=0 -v gives 1. Numbers are decimal: 010 is ten, not octal eight.
    struct {
        std::vector<std::string> argv;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {{}, {{"script_commands", ""}}},

        // Commands; the last one wins, --start also daemonises.
        {{"--help"}, {{"cmd", "2"}}},
        {{"-h"}, {{"cmd", "2"}}},
        {{"--version"}, {{"cmd", "3"}}},
        {{"--dump-conf"}, {{"cmd", "4"}}},
        {{"--dump-modules"}, {{"cmd", "5"}}},
        {{"--kill"}, {{"cmd", "6"}}},
        {{"-k"}, {{"cmd", "6"}}},
        {{"--check"}, {{"cmd", "7"}}},
        {{"--dump-resample-methods"}, {{"cmd", "8"}}},
        {{"--dump-resample-methods=whatever"}, {{"cmd", "8"}}},
        {{"--cleanup-shm"}, {{"cmd", "9"}}},
        {{"--cleanup-shm=1"}, {{"cmd", "9"}}},
        {{"--start"}, {{"cmd", "1"}, {"daemonize", "1"}}},
        {{"--start", "--daemonize=no"}, {{"cmd", "1"}}},
        {{"--version", "--check", "-h"}, {{"cmd", "2"}}},

        // Booleans: true without an argument and for any word that does not read as false.
        {{"-D"}, {{"daemonize", "1"}}},
        {{"--daemonize"}, {{"daemonize", "1"}}},
        {{"--daemonize=perhaps"}, {{"daemonize", "1"}}},
        {{"--daemonize=yes"}, {{"daemonize", "1"}}},
        {{"-D", "--daemonize=no"}, {}},
        {{"--fail=false"}, {{"fail", "0"}}},
        {{"--fail=0", "--fail"}, {}},
        {{"--high-priority=off"}, {{"high_priority", "0"}}},
        {{"--realtime=n"}, {{"realtime_scheduling", "0"}}},
        {{"--disallow-module-loading"}, {{"disallow_module_loading", "1"}}},
        {{"--disallow-exit=on"}, {{"disallow_exit", "1"}}},
        {{"--use-pid-file=no"}, {{"use_pid_file", "0"}}},
        {{"--system"}, {{"system_instance", "1"}}},
        {{"--no-cpu-limit=no"}, {{"no_cpu_limit", "0"}}},
        {{"--disable-shm=1"}, {{"disable_shm", "1"}}},
        {{"--log-meta"}, {{"log_meta", "1"}}},
        {{"--log-time=true"}, {{"log_time", "1"}}},
        {{"-n"}, {{"load_default_script_file", "0"}}},

        // Verbosity: -v raises by one up to debug; a value sets it.
        {{"-v"}, {{"log_level", "3"}}},
        {{"-v", "-v"}, {{"log_level", "4"}}},
        {{"-vvv"}, {{"log_level", "4"}}},
        {{"--verbose"}, {{"log_level", "3"}}},
        {{"--log-level"}, {{"log_level", "3"}}},
        {{"--log-level=0"}, {{"log_level", "0"}}},
        {{"--log-level=warning"}, {{"log_level", "1"}}},
        {{"--verbose=debug"}, {{"log_level", "4"}}},
        {{"--log-level=0", "-v"}, {{"log_level", "1"}}},

        // Values.
        {{"--exit-idle-time=-1"}, {{"exit_idle_time", "-1"}}},
        {{"--exit-idle-time", "300"}, {{"exit_idle_time", "300"}}},
        {{"--scache-idle-time=010"}, {{"scache_idle_time", "10"}}},
        {{"--log-backtrace=12"}, {{"log_backtrace", "12"}}},
        {{"--log-target=stderr"}, {{"auto_log_target", "0"}, {"log_target", "0"}}},
        {{"--log-target=syslog"}, {{"auto_log_target", "0"}}},
        {{"--log-target=stderr", "--log-target=auto"}, {{"log_target", "0"}}},
        {{"--resample-method=copy"}, {{"resample_method", "30"}}},
        {{"-p", "/opt/mods"}, {{"dl_search_path", "/opt/mods"}}},
        {{"--dl-search-path=/a:/b"}, {{"dl_search_path", "/a:/b"}}},
        {{"--dl-search-path="}, {{"dl_search_path", "<none>"}}},
        {{"-p", ""}, {{"dl_search_path", "<none>"}}},

        // Start-script lines, in the order given.
        {{"-L", "module-null-sink", "--load=module-x a=1 b=\"c d\"", "-C"},
         {{"script_commands",
           "load-module module-null-sink\nload-module module-x a=1 b=\"c d\"\n"
           "load-module module-cli exit_on_eof=1\n"}}},
        {{"-F", "/abs/start.tu"}, {{"script_commands", ".include /abs/start.tu\n"}}},
    };

    for (const auto &k : cases) {
        std::string text;
        for (const auto &w : k.argv)
            text += w + " ";
        // A fresh record for each case, as the options write into it and would otherwise add up.
        tu_daemon_conf *c = tu_daemon_conf_new();
        args a(k.argv);
        int index = -1;
        EXPECT_EQ(parse(c, a, &index), 0) << text;
        // The cases hold options and their values but no free arguments, so the whole vector is
        // used up. With --exit-idle-time 300 argc is 3 and the index must be 3, which shows that
        // 300 was taken as the value.
        EXPECT_EQ(index, a.argc()) << text;
        auto expected = k.expected;
        // A successful parse leaves an empty script text in the record even when no option asked
        // for a line, which differs from the default. emplace does nothing when the key is there,
        // so the cases with -L, -F or -C keep their own text.
        expected.emplace("script_commands", "");
        EXPECT_EQ(describe(c), defaults_with(expected)) << text;
        tu_daemon_conf_free(c);
    }
}

// -L, -F with a relative name and -C build their lines in order after the script text already in
// the record; the non-option arguments are moved behind the options and the index points at the
// first of them.
TEST(Cmdline, ScriptLinesAndArguments) {
    // With a null buffer and size 0 glibc allocates the result, so no path limit is needed here
    // and the text must go back through free().
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    const std::string here = cwd;
    free(cwd);

    tu_daemon_conf *c = tu_daemon_conf_new();
    // A heap copy instead of a literal, because the record owns its strings and the parser puts a
    // longer text in place of this one.
    c->script_commands = tu_xstrdup("load-module module-earlier\n");
    // Nine words with the program name. -L takes module-null-sink and -F takes scripts/start.tu,
    // which leaves module-a and module-b as free arguments standing between the options.
    args a({"--dump-modules", "module-a", "-L", "module-null-sink", "module-b", "-F", "scripts/start.tu", "-C"});
    int index = -1;
    ASSERT_EQ(parse(c, a, &index), 0);
    // The relative -F name comes out with the working directory in front, so the script line no
    // longer depends on the directory in which it is run. An absolute name, as in EveryOption, is
    // kept.
    EXPECT_EQ(describe(c), defaults_with({{"cmd", "5"},
                                          {"script_commands", "load-module module-earlier\n"
                                                              "load-module module-null-sink\n"
                                                              ".include " + here + "/scripts/start.tu\n"
                                                              "load-module module-cli exit_on_eof=1\n"}}));
    // Nine words less the two free ones: the index is 7. This is an ASSERT because at() reads the
    // vector at that index without a bounds check.
    ASSERT_EQ(index, a.argc() - 2);
    EXPECT_EQ(a.at(index), "module-a");
    EXPECT_EQ(a.at(index + 1), "module-b");
    tu_daemon_conf_free(c);

    // A second parse starts afresh.
    c = tu_daemon_conf_new();
    // getopt keeps its scan position in global variables. Were it not reset, this parse would go
    // on from where the first one stopped and could miss -v.
    args b({"-v", "extra"});
    ASSERT_EQ(parse(c, b, &index), 0);
    // Slot 0 is the program name and slot 1 is -v, so "extra" is at 2.
    EXPECT_EQ(index, 2);
    EXPECT_EQ(describe(c), defaults_with({{"log_level", "3"}, {"script_commands", ""}}));
    tu_daemon_conf_free(c);
}

// A bad option fails with one error line; the script text stays as it was.
TEST(Cmdline, Errors) {
    // Each message is the end of the expected line; what is printed in front of it is not pinned.
    // Some numbers sit just past a type's range: 2147483648 is one more than a 32-bit int holds,
    // 4294967296 one more than an unsigned one. The sign depends on the option: --exit-idle-time
    // takes -1 in EveryOption, --log-backtrace refuses it. Line breaks are refused because the
    // rest of such an argument would become a script command of its own.
    struct {
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {{"--no-such-option"}, "unrecognized option '--no-such-option'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"--exit-idle-time"}, "option '--exit-idle-time' requires an argument"},
        {{"-L"}, "option requires an argument -- 'L'"},
        {{"--help=yes"}, "option '--help' doesn't allow an argument"},
        {{"--log-level=5"},
         "--log-level expects log level argument (either numeric in range 0..4 or one of debug, info, notice, warn, "
         "error)."},
        {{"--verbose=loud"},
         "--log-level expects log level argument (either numeric in range 0..4 or one of debug, info, notice, warn, "
         "error)."},
        {{"--log-target=journal"},
         "Invalid log target: use either 'syslog', 'stderr' or 'auto' or a valid file name 'file:<path>'."},
        {{"--log-target=file:/no-such-dir/x.log"},
         "Invalid log target: use either 'syslog', 'stderr' or 'auto' or a valid file name 'file:<path>'."},
        {{"--resample-method=fastest"}, "Invalid resample method 'fastest'."},

        // Garbled numbers are refused, not read as 0 or as their leading digits.
        {{"--exit-idle-time=soon"}, "--exit-idle-time expects a decimal number argument, not 'soon'."},
        {{"--exit-idle-time=5min"}, "--exit-idle-time expects a decimal number argument, not '5min'."},
        {{"--exit-idle-time="}, "--exit-idle-time expects a decimal number argument, not ''."},
        {{"--exit-idle-time=0x10"}, "--exit-idle-time expects a decimal number argument, not '0x10'."},
        {{"--exit-idle-time=2147483648"}, "--exit-idle-time expects a decimal number argument, not '2147483648'."},
        {{"--scache-idle-time=1.5"}, "--scache-idle-time expects a decimal number argument, not '1.5'."},
        {{"--log-backtrace=-1"}, "--log-backtrace expects a decimal number argument, not '-1'."},
        {{"--log-backtrace=4294967296"}, "--log-backtrace expects a decimal number argument, not '4294967296'."},

        // One argument is one script line.
        {{"-L", "module-a\nload-module module-b"}, "The argument of --load must not contain a line break."},
        {{"--file=a.tu\r"}, "The argument of --file must not contain a line break."},
    };

    for (const auto &k : cases) {
        // Runs in a child so that its standard error can be collected in r.err; the value returned
        // by the lambda becomes the exit status.
        auto r = tu_test::run_logged({}, [&] {
            tu_daemon_conf *c = tu_daemon_conf_new();
            c->script_commands = tu_xstrdup("kept\n");
            // -C before the bad option: its line must not reach the record either.
            std::vector<std::string> words = {"-C"};
            // The case {"-L"} becomes -C -L, so the parser has already met one good script option
            // when it reaches the error.
            words.insert(words.end(), k.argv.begin(), k.argv.end());
            args a(words);
            int result = parse(c, a);
            bool kept = tu_daemon_test::str(c->script_commands) == "kept\n";
            tu_daemon_conf_free(c);
            // Read as (result == -1 && kept) ? 0 : 1, so the child succeeds when the parse failed
            // as wanted.
            return result == -1 && kept ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, 0) << k.argv[0] << "\n" << r.err;
        EXPECT_TRUE(has_line_ending(r.err, k.message)) << k.argv[0] << "\n" << r.err;
    }
}

TEST(Cmdline, Help) {
    for (const char *argv0 : {"/usr/bin/ombrix", "ombrix", "./build/my-ombrix"}) {
        auto r = tu_test::run_logged({}, [&] {
            std::string out = capture_stdout([&] { tu_cmdline_help(argv0); });
            std::string name = argv0;
            // Without a slash the name is taken whole. In "./build/my-ombrix" the last slash is at
            // 7, so the copy starts at 8 and gives "my-ombrix".
            name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
            if (out == expected_usage(name))
                return 0;
            // Goes to standard error because the parent prints r.err when the status is not 0.
            fprintf(stderr, "got:\n%s\nexpected:\n%s", out.c_str(), expected_usage(name).c_str());
            return 1;
        });
        EXPECT_EQ(r.exit_status, 0) << argv0 << "\n" << r.err;
    }

    // The first lines exactly, so that the layout rule above is itself pinned down.
    auto r = tu_test::run_logged({}, [&] {
        std::string out = capture_stdout([&] { tu_cmdline_help("/usr/bin/ombrix"); });
        const std::string head = "ombrix [options]\n"
                                 "\n"
                                 "COMMANDS:\n"
                                 "  -h, --help                            Show this help\n";
        // The 49-character synopsis must end its line with no padding after it, and the
        // description must follow behind 40 spaces.
        const std::string wide = "      --log-target={auto,syslog,stderr,file:PATH}\n"
                                 "                                        Specify the log target\n";
        const std::string tail = "after startup\n"
                                 "\n"
                                 "  -n                                    Don't load default script file\n";
        // rfind(head, 0) == 0 tests for a prefix without searching further. The size test stands
        // before the compare because out.size() - tail.size() is unsigned and would wrap for a
        // shorter text, and compare throws when the position is past the end.
        bool ok = out.rfind(head, 0) == 0 && out.find(wide) != std::string::npos && out.size() >= tail.size() &&
                  out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Defaults, then "daemon.conf", then the environment, then the command line: each overrides the
// ones before it and leaves alone what it does not name.
TEST(Cmdline, OrderOfSources) {
    temp_dir t;
    // The lambda returns nothing, because a failing ASSERT leaves it by a plain return.
    auto r = in_sandbox(t.path(), [&] {
        const std::string fn = t / "daemon.conf";
        // The file sets five keys. The environment then covers two of them and the command line
        // three, so nice-level keeps the file's value and default-script-file the environment's.
        // The values differ from source to source, which shows where each one came from.
        write_file(fn, "dl-search-path = /file/mods\n"
                       "default-script-file = /file/start.tu\n"
                       "exit-idle-time = 5\n"
                       "nice-level = -5\n"
                       "log-level = info\n");
        // The variables are set before the load, although the first check expects /file/mods:
        // reading the file must not pick up TUNRA_DLPATH or TUNRA_SCRIPT by itself.
        setenv("TUNRA_CONFIG", fn.c_str(), 1);
        setenv("TUNRA_DLPATH", "/env/mods", 1);
        setenv("TUNRA_SCRIPT", "/env/start.tu", 1);

        tu_daemon_conf *c = tu_daemon_conf_new();
        // A null name makes the load look for the file itself, here through TUNRA_CONFIG.
        ASSERT_EQ(tu_daemon_conf_load(c, nullptr), 0);
        EXPECT_EQ(describe(c), defaults_with({{"config_file", fn},
                                              {"dl_search_path", "/file/mods"},
                                              {"default_script_file", "/file/start.tu"},
                                              {"exit_idle_time", "5"},
                                              {"nice_level", "-5"},
                                              {"log_level", "3"}}));

        ASSERT_EQ(tu_daemon_conf_env(c), 0);
        EXPECT_EQ(describe(c), defaults_with({{"config_file", fn},
                                              {"dl_search_path", "/env/mods"},
                                              {"default_script_file", "/env/start.tu"},
                                              {"exit_idle_time", "5"},
                                              {"nice_level", "-5"},
                                              {"log_level", "3"}}));

        // -p and --exit-idle-time replace a value, while -v builds on the one in the record: info
        // from the file is 3, so the level becomes 4. On a fresh record it would give 3.
        args a({"-p", "/cmd/mods", "--exit-idle-time=7", "-v"});
        ASSERT_EQ(parse(c, a), 0);
        // script_commands appears in the comparison now, as the parse turns the unset text into an
        // empty one.
        EXPECT_EQ(describe(c), defaults_with({{"config_file", fn},
                                              {"dl_search_path", "/cmd/mods"},
                                              {"default_script_file", "/env/start.tu"},
                                              {"exit_idle_time", "7"},
                                              {"nice_level", "-5"},
                                              {"log_level", "4"},
                                              {"script_commands", ""}}));
        tu_daemon_conf_free(c);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}
