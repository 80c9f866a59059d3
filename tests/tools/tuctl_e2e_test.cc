// tuctl end to end: the real tool against the real daemon, both from the build tree, in a private
// runtime directory with a null sink and the native UNIX listener. Server information, statistics
// and listings; volumes in every form read back from the listing; mute (also toggled), suspend,
// module loading; events another tuctl's change causes; failures and their exit status.
//
// Every wait is bounded only against a hang.

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/volume.h>

namespace {

// The upper limit for one wait: for a process to end, for the daemon's socket to appear, or for an
// event to be reported. The loops leave as soon as their condition holds, so a normal run does not
// come near it.
constexpr auto HANG = std::chrono::minutes(5);

// Owns a temporary directory and the daemon that runs in it. start_daemon() has to succeed before
// tuctl() can reach a server. Since the destructor stops the process and deletes the directory,
// keep one object per daemon, as the fixture does, and do not copy it.
class world {
public:
    world() {
        // A writable array, because mkdtemp puts the chosen name in place of the X characters.
        char t[] = "/tmp/tu-tuctl-XXXXXX";
        if (mkdtemp(t))
            dir = t;
        // These are the directories that environment() hands to the programs as home, runtime and
        // state.
        for (const char *d : {"home", "runtime", "state"})
            mkdir(path(d).c_str(), 0700);
        // Creates empty configuration files for environment() to name, so that no settings from
        // the machine are given to the programs.
        for (const char *f : {"daemon.conf", "client.conf"})
            close(open(path(f).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }

    // The daemon is stopped and reaped before the directory goes, as it may still be using files
    // in there.
    ~world() {
        // The check matters: daemon is -1 until a start, and kill(-1) would signal every process
        // this user may signal.
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            wait_exit(daemon);
        }
        // FTW_DEPTH visits the contents before their directory, which remove() needs because it
        // deletes only empty directories. FTW_PHYS does not follow symbolic links, so the walk
        // stays inside the tree. A failed remove() returns nonzero and ends the walk. An empty dir
        // means that nothing was created.
        if (!dir.empty())
            nftw(dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }

    std::string path(const char *name) const { return dir + "/" + name; }

    // This is the complete environment of the programs, not an addition to the caller's. The bus
    // addresses name a socket that is not created here, which keeps the desktop's buses out of the
    // test, and LC_ALL=C keeps messages in the form that the checks expect.
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + path("home"),
            "TMPDIR=" + dir,
            "XDG_RUNTIME_DIR=" + path("runtime"),
            "TUNRA_RUNTIME_PATH=" + path("runtime"),
            "TUNRA_STATE_PATH=" + path("state"),
            "TUNRA_CONFIG_PATH=" + path("home"),
            "TUNRA_CONFIG=" + path("daemon.conf"),
            "TUNRA_CLIENTCONFIG=" + path("client.conf"),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + path("no-bus"),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + path("no-bus"),
            "LC_ALL=C",
        };
        // Sanitizer settings are the exception that is passed through, so a sanitizer build treats
        // the child programs like the test itself.
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *e = getenv(v))
                env.push_back(std::string(v) + "=" + e);
        return env;
    }

    // Starts a program; its output and error go to files.
    pid_t spawn(const std::string &binary, const std::vector<std::string> &args, const std::string &out,
                const std::string &err) const {
        // All strings and pointer arrays are made before the fork, which leaves the child nothing
        // to allocate. The pointers are collected after the vectors are complete, because growing
        // them could move the strings.
        std::vector<std::string> argv_s = {binary};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s = environment();
        std::vector<char *> argv, envp;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // Empties the stdio buffers so that the child does not start with a copy of pending test
        // output.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            // Standard input is at its end from the start, so a program that reads it cannot wait
            // for a terminal.
            int i = open("/dev/null", O_RDONLY);
            // O_TRUNC matters because tuctl() uses the same two files for each run, and a shorter
            // output must not keep the tail of a longer one.
            int o = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
            int e = open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            execve(binary.c_str(), argv.data(), envp.data());
            // Reached only when execve failed. _exit leaves without running the test's destructors
            // or exit handlers in the child, and 127 is the shell's status for a command that was
            // not found.
            _exit(127);
        }
        // The caller has to reap the process with wait_exit(). The value is -1 when the fork
        // failed.
        return pid;
    }

    // The exit status of pid, or -1 when it hung or died of a signal.
    static int wait_exit(pid_t pid) {
        // The steady clock is not affected when the system time is set during the wait.
        const auto end = std::chrono::steady_clock::now() + HANG;
        int status;
        // With WNOHANG, waitpid returns 0 as long as the process runs, so the loop can watch the
        // time limit between its 10 ms pauses.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                // The second waitpid may block, because SIGKILL cannot be caught. It reaps the
                // process so that no zombie stays behind.
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(10000);
        }
        // A crash gives -1, which differs from the 0 and 1 the tests expect, so it cannot pass for
        // an ordinary failure of the tool.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts the daemon and returns once it can be reached. The tests rely on what is loaded here:
    // a sink called tsink with two channels, and its monitor source.
    bool start_daemon() {
        std::vector<std::string> args = {"-n",
                                         "--exit-idle-time=-1",
                                         "--log-target=stderr",
                                         "-p",
                                         TU_MODULE_BUILD_DIR,
                                         "-L",
                                         "module-null-sink sink_name=tsink channels=2",
                                         "-L",
                                         "module-native-protocol-unix"};
        // Stored at once, so the destructor stops the daemon even when the wait below gives up.
        daemon = spawn(TU_DAEMON_BINARY, args, path("daemon.out"), path("daemon.err"));
        const auto end = std::chrono::steady_clock::now() + HANG;
        // The native protocol module's socket is the sign that clients can connect.
        while (access(path("runtime/native").c_str(), F_OK) < 0) {
            // A nonzero waitpid means that the daemon has already ended, for example over a module
            // that did not load, so there is no point in waiting out the limit.
            if (std::chrono::steady_clock::now() > end || waitpid(daemon, nullptr, WNOHANG) != 0)
                return false;
            usleep(10000);
        }
        return true;
    }

    // status is what wait_exit() returns: the exit status, or -1 after a hang or a signal. It is
    // 127 when the program could not be started.
    struct result {
        int status;
        std::string out, err;
    };

    // Runs the tool to its end and then reads the files, so the output is complete. Two runs must
    // not overlap, because they share the output files. A tool that has to stay running is started
    // with spawn() and files of its own, as the subscribe test does.
    result tuctl(const std::vector<std::string> &args) const {
        pid_t pid = spawn(TU_TUCTL_BINARY, args, path("tuctl.out"), path("tuctl.err"));
        result r;
        r.status = wait_exit(pid);
        r.out = read_file(path("tuctl.out"));
        r.err = read_file(path("tuctl.err"));
        return r;
    }

    // Gives an empty string when the file cannot be opened. It may also be used on a file that is
    // still being written and then returns what is there so far.
    static std::string read_file(const std::string &p) {
        std::string s;
        FILE *f = fopen(p.c_str(), "rb");
        if (!f)
            return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }

    std::string dir;
    pid_t daemon = -1;
};

bool contains(const std::string &s, const std::string &what) {
    return s.find(what) != std::string::npos;
}

// The value after "label" up to the end of its line in the first block that mentions name.
std::string field(const std::string &listing, const std::string &name, const std::string &label) {
    // The tab before and the line end after make the name match as a whole: "tsink" does not find
    // the entry of "tsink.monitor".
    size_t at = listing.find("\tName: " + name + "\n");
    if (at == std::string::npos)
        return "";
    // Goes back to the empty line before the entry, so a label is found even when it stands above
    // the name. The first entry has no such line, and the search then starts at 0.
    size_t block = listing.rfind("\n\n", at);
    size_t f = listing.find("\t" + label + ": ", block == std::string::npos ? 0 : block);
    if (f == std::string::npos)
        return "";
    // The 3 covers the tab, the colon and the blank around the label: for "Mute" the value begins
    // 4 + 3 = 7 characters after the tab.
    f += label.size() + 3;
    return listing.substr(f, listing.find('\n', f) - f);
}

// GoogleTest makes a new fixture object for each test, so each one has a daemon and a directory of
// its own. Volumes, mutes and modules changed in one test are not seen by the next.
class TuctlE2E : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, and the daemon's own error
        // output tells why it did not come up.
        ASSERT_TRUE(w.start_daemon()) << world::read_file(w.path("daemon.err"));
    }
    world w;
};

TEST_F(TuctlE2E, InformationAndListings) {
    auto r = w.tuctl({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Server String: " + w.path("runtime/native") + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nIs Local: yes\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nDefault Sink: tsink\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nCookie: ")) << r.out;

    // Statistics alone, or followed by the server information.
    r = w.tuctl({"stat", "short"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the text.
    EXPECT_EQ(r.out.rfind("Currently in use: ", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "\nSample cache size: ")) << r.out;
    EXPECT_FALSE(contains(r.out, "Server String")) << r.out;
    r = w.tuctl({"stat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Currently in use: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Server String: ")) << r.out;

    r = w.tuctl({"list", "sinks"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Sink #", 0), 0u) << r.out;
    EXPECT_EQ(field(r.out, "tsink", "Monitor Source"), "tsink.monitor") << r.out;
    EXPECT_TRUE(contains(field(r.out, "tsink", "Sample Specification"), " 2ch ")) << r.out;

    // Short lines in either word order; the sink's monitor is among the sources.
    for (auto words : {std::vector<std::string>{"list", "short", "sinks"}, {"list", "sinks", "short"}}) {
        r = w.tuctl(words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "\ttsink\t")) << r.out;
        // Short listings end their last line too and have no empty lines between entries, so
        // scripts can read them line by line.
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_FALSE(contains(r.out, "\n\n")) << r.out;
    }
    r = w.tuctl({"list", "short", "sources"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\ttsink.monitor\t")) << r.out;
    r = w.tuctl({"list", "short", "modules"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tab before the line end belongs to one more field, which is empty here. The argument
    // string appears exactly as start_daemon() passed it.
    EXPECT_TRUE(contains(r.out, "\tmodule-null-sink\tsink_name=tsink channels=2\t\n")) << r.out;
    r = w.tuctl({"list", "short", "clients"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\ttuctl\n")) << r.out; // this very tuctl is a client

    // Every kind in one run: each long entry of each listing apart from the next by one empty line.
    r = w.tuctl({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *head : {"Module #", "Sink #", "Source #", "Client #"})
        EXPECT_TRUE(contains(r.out, head)) << head << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "\n\nSink #")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n\nSource #")) << r.out;
    // Three line ends in a row would be two empty lines, for example if both an entry and the next
    // listing printed a separator.
    EXPECT_FALSE(contains(r.out, "\n\n\n")) << r.out;
    EXPECT_NE(r.out.front(), '\n');

    // Kinds with no entries print nothing and succeed.
    for (const char *kind : {"sink-inputs", "source-outputs", "samples"}) {
        r = w.tuctl({"list", kind});
        EXPECT_EQ(r.status, 0) << kind << r.err;
        EXPECT_EQ(r.out, "") << kind;
    }
}

// The steps build on each other, so their order matters. v follows the volume the sink should
// have: 65536, then 32768 for 50%, then 32768 + 3276 = 36044 for +5%, and so on. Absolute steps
// ignore the old value, which also ends any rounding carried over from earlier steps.
TEST_F(TuctlE2E, SinkVolumeInEveryForm) {
    // Each step, the volume the sink must then have (two channels).
    tu_volume_t v = 0;
    struct step {
        std::vector<std::string> words;
        // Computes the expected volume from the one before. The lambdas capture nothing, which
        // lets them convert to a plain function pointer.
        tu_volume_t (*next)(tu_volume_t);
    } steps[] = {
        {{"65536"}, [](tu_volume_t) -> tu_volume_t { return 65536; }},
        {{"50%"}, [](tu_volume_t) -> tu_volume_t { return 32768; }},
        {{"+5%"}, [](tu_volume_t p) -> tu_volume_t { return p + 68812 - 65536; }},
        {{"--", "-3dB"}, [](tu_volume_t p) { return tu_sw_volume_multiply(p, tu_sw_volume_from_dB(-3.0)); }},
        {{"--", "-1000"}, [](tu_volume_t p) -> tu_volume_t { return p - 1000; }},
        {{"0.5"}, [](tu_volume_t) { return tu_sw_volume_from_linear(0.5); }},
        {{"+0.5"}, [](tu_volume_t p) { return tu_sw_volume_multiply(p, tu_sw_volume_from_linear(1.5)); }},
        {{"150%"}, [](tu_volume_t) -> tu_volume_t { return 98304; }},
        {{"--", "-6dB"}, [](tu_volume_t p) { return tu_sw_volume_multiply(p, tu_sw_volume_from_dB(-6.0)); }},
    };
    for (const auto &s : steps) {
        // The last word is the volume text, also in the rows where "--" keeps a negative volume
        // from being read as an option.
        SCOPED_TRACE(s.words.back());
        std::vector<std::string> args = {"set-sink-volume", "tsink"};
        args.insert(args.end(), s.words.begin(), s.words.end());
        auto r = w.tuctl(args);
        // Stops the test, because the relative steps that follow would start from a wrong volume.
        ASSERT_EQ(r.status, 0) << r.err;
        v = s.next(v);

        r = w.tuctl({"list", "sinks"});
        ASSERT_EQ(r.status, 0) << r.err;
        tu_cvolume expected;
        // Both channels are expected to be equal, even after the steps for which the tool computes
        // a single value.
        tu_cvolume_set(&expected, 2, v);
        char text[TU_CVOLUME_SNPRINT_MAX];
        // Formats the expectation with the library's own function, so the test does not repeat the
        // layout of the listing's volume text.
        tu_cvolume_snprint(text, sizeof(text), &expected);
        EXPECT_EQ(field(r.out, "tsink", "Volume"), text) << r.out;
    }

    // Mute and suspension show in the listing too.
    ASSERT_EQ(w.tuctl({"set-sink-mute", "tsink", "1"}).status, 0);
    ASSERT_EQ(w.tuctl({"suspend-sink", "tsink", "1"}).status, 0);
    auto r = w.tuctl({"list", "sinks"});
    EXPECT_EQ(field(r.out, "tsink", "Mute"), "yes") << r.out;
    EXPECT_EQ(field(r.out, "tsink", "State"), "SUSPENDED") << r.out;
    ASSERT_EQ(w.tuctl({"set-sink-mute", "tsink", "off"}).status, 0);
    ASSERT_EQ(w.tuctl({"suspend-sink", "0"}).status, 0); // every sink
    r = w.tuctl({"list", "sinks"});
    EXPECT_EQ(field(r.out, "tsink", "Mute"), "no") << r.out;
    // Which state the sink takes after resuming is left open. It just must not be suspended any
    // more.
    EXPECT_NE(field(r.out, "tsink", "State"), "SUSPENDED") << r.out;
}

// "toggle" inverts whatever the mute is, each time: it is no boolean that happens to read as true.
TEST_F(TuctlE2E, MuteToggles) {
    // name serves twice: as the argument of the action and to find the object's entry in the
    // listing of that kind.
    struct {
        const char *action, *name, *kind;
    } objects[] = {
        {"set-sink-mute", "tsink", "sinks"},
        {"set-source-mute", "tsink.monitor", "sources"},
    };
    for (const auto &o : objects) {
        SCOPED_TRACE(o.action);
        // Three rounds show both directions. The sink is left muted by its rounds, yet the monitor
        // source still begins with "yes", so the two mutes are separate.
        for (const char *expected : {"yes", "no", "yes"}) {
            auto r = w.tuctl({o.action, o.name, "toggle"});
            ASSERT_EQ(r.status, 0) << r.err;
            r = w.tuctl({"list", o.kind});
            EXPECT_EQ(field(r.out, o.name, "Mute"), expected) << r.out;
        }
    }
}

TEST_F(TuctlE2E, ModulesLoadAndUnload) {
    // No argument words: the module gets none and its index is printed.
    auto r = w.tuctl({"load-module", "module-null-sink"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The output must not be empty, as back() and the size minus one below depend on it.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // Drops the line end. What remains has to be the bare index, because it is used as a search
    // text and, for the second module, as an argument.
    std::string index = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(index.find_first_not_of("0123456789"), std::string::npos) << r.out;

    r = w.tuctl({"load-module", "module-null-sink", "sink_name=second", "channels=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string index2 = r.out.substr(0, r.out.size() - 1);

    r = w.tuctl({"list", "short", "modules"});
    // A module without arguments shows an empty field between the two tabs.
    EXPECT_TRUE(contains(r.out, index + "\tmodule-null-sink\t\t\n")) << r.out;
    EXPECT_TRUE(contains(r.out, index2 + "\tmodule-null-sink\tsink_name=second channels=1\t\n")) << r.out;
    r = w.tuctl({"list", "short", "sinks"});
    EXPECT_TRUE(contains(r.out, "\tsecond\t")) << r.out;

    ASSERT_EQ(w.tuctl({"unload-module", index2}).status, 0);
    r = w.tuctl({"list", "short", "modules"});
    // Looks for the arguments and not the module name, because two other null sinks are still
    // loaded.
    EXPECT_FALSE(contains(r.out, "sink_name=second")) << r.out;

    // Refusals by the server: failure status and the server's reason.
    r = w.tuctl({"load-module", "module-that-does-not-exist"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Failure: ")) << r.err;
    // An index far above those given out in this short run, so no module has it.
    r = w.tuctl({"unload-module", "4000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Failure: ")) << r.err;
}

// The message shows how far a command got. An absolute change is sent directly and refused by the
// server with "Failure: ". A relative volume or a toggle has to read the current state first, so
// it fails earlier with "Failed to get ...". The bad command lines fail with the parser's own
// message.
TEST_F(TuctlE2E, Failures) {
    struct {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"set-sink-volume", "nosuch", "50%"}, "Failure: "},
        {{"set-sink-volume", "nosuch", "+5%"}, "Failed to get sink information: "},
        {{"set-sink-input-volume", "77", "--", "-1dB"}, "Failed to get sink input information: "},
        {{"set-sink-mute", "nosuch", "1"}, "Failure: "},
        {{"suspend-sink", "nosuch", "1"}, "Failure: "},
        {{"set-sink-port", "tsink", "nosuch"}, "Failure: "},
        {{"move-sink-input", "77", "tsink"}, "Failure: "},
        {{"set-sink-mute", "nosuch", "toggle"}, "Failed to get sink information: "},
        {{"set-source-output-mute", "77", "toggle"}, "Failed to get source output information: "},
        {{"set-sink-volume", "tsink", "loud"}, "Invalid volume specification"},
        {{"exit", "now"}, "The command exit takes no arguments"},
        {{"set-sink-formats", "0", "pcm; bogus"}, "Failed to set format: invalid format string bogus"},
        {{"bogus"}, "No valid command specified."},
        {{"-s", "unix:" + std::string("/nonexistent/socket"), "info"}, "Connection failure: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        auto r = w.tuctl(c.words);
        // Exactly 1, because a crash or a hang gives -1 and a tool that did not start gives 127.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Errors go to standard error alone, so a script that reads the output gets nothing from a
        // failed run.
        EXPECT_EQ(r.out, "");
    }

    // The refused exit left the server running.
    auto r = w.tuctl({"info"});
    EXPECT_EQ(r.status, 0) << r.err;

    // Help goes to standard output with status 0.
    r = w.tuctl({"help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("tuctl [options] stat [short]\n", 0), 0u) << r.out;
}

TEST_F(TuctlE2E, SubscribeSeesAnotherToolsChange) {
    // subscribe runs until it is interrupted, so it cannot go through tuctl(), which waits for the
    // end. Its own output files keep the other runs from overwriting them.
    pid_t sub = w.spawn(TU_TUCTL_BINARY, {"subscribe"}, w.path("sub.out"), w.path("sub.err"));

    // Find the sink's index, then change it until the subscriber (which may not have subscribed
    // yet when the first change happens) reports it.
    auto r = w.tuctl({"list", "short", "sinks"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The index is the first field of the line, up to the tab. tsink is the single sink loaded, so
    // the first line is the right one.
    std::string index = r.out.substr(0, r.out.find('\t'));
    const std::string line = "Event 'change' on sink #" + index + "\n";

    const auto end = std::chrono::steady_clock::now() + HANG;
    std::string out;
    // The volume is different in each pass, so each one is a real change that can cause an event.
    // The loop has no condition of its own and ends when the event is seen or the time is up.
    for (int volume = 1000;; volume += 1000) {
        ASSERT_EQ(w.tuctl({"set-sink-volume", "tsink", std::to_string(volume)}).status, 0);
        out = world::read_file(w.path("sub.out"));
        if (contains(out, line) || std::chrono::steady_clock::now() > end)
            break;
        usleep(50000);
    }
    // Tells the two ways out of the loop apart: after a timeout the line is still missing.
    EXPECT_TRUE(contains(out, line)) << out;

    // The other tool's own coming and going shows as client events.
    EXPECT_TRUE(contains(out, "Event 'new' on client #")) << out;
    EXPECT_TRUE(contains(out, "Event 'remove' on client #")) << out;

    kill(sub, SIGINT);
    // Status 0 means that the tool handled the signal and left in an orderly way. Had SIGINT
    // killed it, wait_exit() would return -1.
    EXPECT_EQ(world::wait_exit(sub), 0) << world::read_file(w.path("sub.err"));
    EXPECT_TRUE(contains(world::read_file(w.path("sub.err")), "Got SIGINT, exiting."));
}

} // namespace
