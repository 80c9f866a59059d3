// Golden-output tests of the log line formats. Every test that logs or changes a setting runs in
// a forked child (run_logged) whose standard error is captured, with the TUNRA_LOG* environment
// replaced and the log reset, so that the rest of the binary keeps the start settings.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tunra/timeval.h>

#include "log_capture.h"
#include "runtime/log.h"
#include "runtime/thread.h"

using tu_test::run_logged;

namespace {

// Compares the exact bytes the logger writes with expected text. A typical body fixes thread name
// and clock with set_up_child(), picks level, flags and target, logs and returns an int, after
// which the parent checks exit status and captured output. Changes to fake_now or the settings
// stay in the child's copy of memory, so results come back only through the exit status, standard
// error or a shared descriptor. The last component of this path equals the thread name, so in
// "[alsa-sink] alsa-sink:" the bracketed word is the thread and the other the file.
constexpr const char *source = "modules/alsa/alsa-sink";

// Counts microseconds and moves only when a test adds to it, which makes the printed stamps exact.
tu_usec_t fake_now;
tu_usec_t fake_clock(void) {
    return fake_now;
}

// Gives the child's thread the name the location shows and makes time stamps read fake_now.
void set_up_child(tu_usec_t start = 7 * TU_USEC_PER_SEC) {
    tu_thread_set_name(tu_thread_self(), "alsa-sink");
    // The default start is not zero on purpose of the check: 7 seconds must still print as 0.000,
    // because stamps are relative to the first message.
    fake_now = start;
    tu_log_set_clock_for_tests(fake_clock);
}

void log_error(const char *text) {
    tu_log_level_meta(TU_LOG_ERROR, source, 10, "f", "%s", text);
}

// A va_list for the tu_log_levelv_meta() death test of a null format.
void log_null_format(int dummy, ...) {
    va_list ap;
    // va_start() needs a named parameter to start after, and dummy serves as that.
    va_start(ap, dummy);
    tu_log_levelv_meta(TU_LOG_ERROR, nullptr, 0, nullptr, nullptr, ap);
    va_end(ap);
}

// Reads the descriptor flags, which changes nothing, and accepts only EBADF as proof. On a closed
// descriptor this overwrites errno, so a test that also checks errno must do that first. The
// answer is about the number: if it were opened again in the meantime, it would count as open.
bool is_closed(int fd) {
    return fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

TEST(Log, TimeStampsCountFromTheFirstAndThePreviousMessage) {
    auto r = run_logged({}, [] {
        set_up_child();
        tu_log_set_flags(TU_LOG_PRINT_TIME | TU_LOG_PRINT_LEVEL | TU_LOG_PRINT_META, TU_LOG_RESET);
        log_error("first");
        fake_now += 1246000;
        log_error("second");
        fake_now += 4000;
        log_error("third");
        // The total becomes 1.250 + 12345.000999 = 12346.250999 seconds and prints as 12346.250,
        // so the microseconds are cut and not rounded. Five digits before the point also exceed
        // the usual width of eight, and the column grows instead of losing a digit.
        fake_now += 12345 * TU_USEC_PER_SEC + 999;
        log_error("late");
        return 0;
    });

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              "(   0.000|   0.000) E: [alsa-sink][modules/alsa/alsa-sink:10 f()] first\n"
              "(   1.246|   1.246) E: [alsa-sink][modules/alsa/alsa-sink:10 f()] second\n"
              "(   1.250|   0.004) E: [alsa-sink][modules/alsa/alsa-sink:10 f()] third\n"
              "(12346.250|12345.000) E: [alsa-sink][modules/alsa/alsa-sink:10 f()] late\n");
}

struct location_case {
    const char *name;
    unsigned flags;
    const char *file;
    int line;
    const char *func;
    std::string expected;
};

TEST(Log, LocationForms) {
    // The last case keeps a pointer into this string, so it has to outlive the table.
    const std::string long_file(200, 'x');
    // The limit covers the location alone, not the text. "[alsa-sink][" takes 12 bytes, which
    // leaves 115 of the 200 x; line number, function, closing bracket and the space are lost, and
    // the text follows directly.
    const std::string long_location = ("[alsa-sink][" + long_file + ":10 f()] ").substr(0, 127);

    // The long form needs file, line and function together. If the line is 0 or the function is
    // null, the short form with the last path component takes its place; without a file the whole
    // location goes, thread name included.
    const location_case cases[] = {
        {"meta", TU_LOG_PRINT_META, source, 10, "f", "[alsa-sink][modules/alsa/alsa-sink:10 f()] text\n"},
        {"file only", TU_LOG_PRINT_FILE, source, 10, "f", "[alsa-sink] alsa-sink: text\n"},
        {"meta without line", TU_LOG_PRINT_META, source, 0, "f", "[alsa-sink] alsa-sink: text\n"},
        {"meta without function", TU_LOG_PRINT_META, source, 10, nullptr, "[alsa-sink] alsa-sink: text\n"},
        {"file without slash", TU_LOG_PRINT_FILE, "plain", 10, "f", "[alsa-sink] plain: text\n"},
        {"no file", TU_LOG_PRINT_META | TU_LOG_PRINT_FILE, nullptr, 10, "f", "text\n"},
        {"no location flag", TU_LOG_PRINT_LEVEL, source, 10, "f", "E: text\n"},
        {"cut at 127 bytes", TU_LOG_PRINT_META, long_file.c_str(), 10, "f", long_location + "text\n"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_logged({}, [&] {
            set_up_child();
            tu_log_set_flags(c.flags, TU_LOG_RESET);
            tu_log_level_meta(TU_LOG_ERROR, c.file, c.line, c.func, "text");
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, c.expected);
    }
}

// Logs one message per level, the text being the level's letter in lower case.
void log_every_level() {
    tu_log_level_meta(TU_LOG_ERROR, source, 1, "f", "e");
    tu_log_level_meta(TU_LOG_WARN, source, 1, "f", "w");
    tu_log_level_meta(TU_LOG_NOTICE, source, 1, "f", "n");
    tu_log_level_meta(TU_LOG_INFO, source, 1, "f", "i");
    tu_log_level_meta(TU_LOG_DEBUG, source, 1, "f", "d");
}

TEST(Log, TheLargerOfProgramAndEnvironmentLevelWins) {
    // log_every_level() runs from error down to debug, so a higher level only adds lines at the
    // end and each string can extend the one before.
    const std::string up_to_error = "E: e\n", up_to_warn = up_to_error + "W: w\n",
                      up_to_notice = up_to_warn + "N: n\n", up_to_info = up_to_notice + "I: i\n",
                      all = up_to_info + "D: d\n";
    // A variable's text counts by its leading number: "2x" acts as 2, while "abc" and "" act as 0
    // and leave the program's level in force. "9" and "-1" both end up admitting everything. With
    // "1" against notice the program wins; with "3" against error the environment does.
    const struct {
        const char *env; // TUNRA_LOG, or null when unset
        tu_log_level_t program;
        std::string expected;
    } cases[] = {
        {nullptr, TU_LOG_ERROR, up_to_error},  {nullptr, TU_LOG_NOTICE, up_to_notice},
        {"4", TU_LOG_NOTICE, all},             {"1", TU_LOG_NOTICE, up_to_notice},
        {"3", TU_LOG_ERROR, up_to_info},       {"9", TU_LOG_ERROR, all},
        {"-1", TU_LOG_ERROR, all},             {"abc", TU_LOG_WARN, up_to_warn},
        {"", TU_LOG_ERROR, up_to_error},       {"2x", TU_LOG_ERROR, up_to_notice},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("TUNRA_LOG=") + (c.env ? c.env : "(unset)"));
        auto r = run_logged({}, [&] {
            if (c.env) {
                setenv("TUNRA_LOG", c.env, 1);
                // run_logged() reset the log before this variable was set, so another reset is
                // needed for the logger to take the environment afresh.
                tu_log_reset_for_tests();
            }
            tu_log_set_level(c.program);
            tu_log_set_flags(TU_LOG_PRINT_LEVEL, TU_LOG_RESET);
            log_every_level();
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, c.expected);
    }
}

TEST(Log, EnvironmentAddsFlagsEvenWithEmptyValues) {
    const struct {
        std::vector<const char *> vars;
        unsigned program_flags;
        std::string expected;
    } cases[] = {
        {{"TUNRA_LOG_TIME", "TUNRA_LOG_LEVEL", "TUNRA_LOG_FILE"}, 0,
         "(   0.000|   0.000) E: [alsa-sink] alsa-sink: text\n"},
        {{"TUNRA_LOG_META"}, TU_LOG_PRINT_LEVEL, "E: [alsa-sink][modules/alsa/alsa-sink:10 f()] text\n"},
        // Colours only on a terminal: standard error is a file here.
        {{"TUNRA_LOG_COLORS", "TUNRA_LOG_LEVEL"}, 0, "E: text\n"},
        {{}, TU_LOG_PRINT_TIME, "(   0.000|   0.000) text\n"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        auto r = run_logged({}, [&] {
            for (const char *v : c.vars)
                setenv(v, "", 1);
            // The reset has to follow the setenv() calls, and the set-up comes after it so that
            // the clock and the flags are applied to the fresh state.
            tu_log_reset_for_tests();
            set_up_child();
            // TU_LOG_RESET replaces only the flags chosen by the program. With 0 here, whatever
            // still shows in the output comes from the environment.
            tu_log_set_flags(c.program_flags, TU_LOG_RESET);
            log_error("text");
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, c.expected);
    }
}

TEST(Log, FlagMergeModes) {
    auto r = run_logged({}, [] {
        set_up_child();
        tu_log_set_flags(TU_LOG_PRINT_LEVEL, TU_LOG_RESET);
        log_error("a");
        // TU_LOG_SET adds to the flags in force, TU_LOG_UNSET removes and TU_LOG_RESET replaces,
        // so the set grows from level to level and file, then time, loses level and ends empty.
        // The header order stays time, level, location, whatever the order of the calls.
        tu_log_set_flags(TU_LOG_PRINT_FILE, TU_LOG_SET);
        log_error("b");
        tu_log_set_flags(TU_LOG_PRINT_TIME, TU_LOG_SET);
        log_error("c");
        tu_log_set_flags(TU_LOG_PRINT_LEVEL, TU_LOG_UNSET);
        log_error("d");
        tu_log_set_flags(0, TU_LOG_RESET);
        log_error("e");
        return 0;
    });

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              "E: a\n"
              "E: [alsa-sink] alsa-sink: b\n"
              "(   0.000|   0.000) E: [alsa-sink] alsa-sink: c\n"
              "(   0.000|   0.000) [alsa-sink] alsa-sink: d\n"
              "e\n");
}

TEST(Log, TextIsSplitIntoLinesAndBlankLinesAreSkipped) {
    auto r = run_logged({}, [] {
        set_up_child();
        tu_log_set_flags(TU_LOG_PRINT_TIME | TU_LOG_PRINT_LEVEL | TU_LOG_PRINT_FILE, TU_LOG_RESET);
        // The lines of one message share its stamp, so all three show 0.000. A line of blanks and
        // tabs is dropped, but the indentation of "  three" is kept.
        log_error("one\ntwo\n\n \t \n  three\n");
        fake_now += 2000;
        log_error("trailing\n");
        // A message with nothing but white space writes no line at all, not even a header.
        log_error("");
        log_error("\n\n");
        log_error(" \t");
        return 0;
    });

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              "(   0.000|   0.000) E: [alsa-sink] alsa-sink: one\n"
              "(   0.000|   0.000) E: [alsa-sink] alsa-sink: two\n"
              "(   0.000|   0.000) E: [alsa-sink] alsa-sink:   three\n"
              "(   0.002|   0.002) E: [alsa-sink] alsa-sink: trailing\n");
}

TEST(Log, LongTextIsCutTo16383Bytes) {
    auto r = run_logged({}, [] {
        const std::string big(20000, 'a');
        // No flags are set, so the output has no header and the limit shows on the text alone:
        // 16383 of the 20000 bytes remain, and the newline comes on top.
        log_error(big.c_str());
        return 0;
    });

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, std::string(16383, 'a') + "\n");
}

TEST(Log, InvalidUtf8IsAnnouncedAndWrittenUnchanged) {
    auto r = run_logged({}, [] {
        set_up_child();
        tu_log_set_level(TU_LOG_WARN);
        tu_log_set_flags(TU_LOG_PRINT_LEVEL | TU_LOG_PRINT_FILE, TU_LOG_RESET);
        // The byte 0xff cannot occur in UTF-8. The announcement carries the logger's own file
        // name, log.cc, while the message keeps its own location, "b" from "a/b".
        tu_log_level_meta(TU_LOG_WARN, "a/b", 3, "g", "bad \xff byte");
        return 0;
    });

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              "W: [alsa-sink] log.cc: Invalid UTF-8 string following below:\n"
              "W: [alsa-sink] b: bad \xff byte\n");
}

TEST(Log, ErrnoIsPreserved) {
    auto r = run_logged({}, [] {
        const int known = 4242;
        int failures = 0;

        // Sets errno right before the call and compares right after it, so nothing else can
        // disturb the value. The number of failures becomes the exit status, and 0 means that
        // every path kept errno.
        auto check = [&](auto &&log_call) {
            errno = known;
            log_call();
            if (errno != known)
                failures++;
        };

        tu_log_set_flags(TU_LOG_PRINT_LEVEL | TU_LOG_PRINT_META | TU_LOG_PRINT_TIME, TU_LOG_RESET);
        // Covers the path on which a message is dropped by its level; the calls after it go
        // through formatting, splitting, the UTF-8 announcement and the targets that swallow the
        // text.
        check([] { tu_log_debug("filtered out"); });
        check([] { log_error("written"); });
        check([] { log_error("two\nlines"); });
        check([] { log_error("bad \xff"); });
        check([] { tu_log_level(TU_LOG_ERROR, "without location"); });
        tu_log_set_target(TU_LOG_FD); // no descriptor installed
        check([] { log_error("vanishes"); });
        tu_log_set_target(TU_LOG_NULL);
        check([] { log_error("vanishes"); });
        return failures;
    });

    EXPECT_EQ(r.exit_status, 0);
}

TEST(Log, NullAndSyslogTargetsWriteNothingToStandardError) {
    auto to_null = run_logged({}, [] {
        tu_log_set_target(TU_LOG_NULL);
        log_error("gone");
        return 0;
    });
    EXPECT_EQ(to_null.exit_status, 0);
    EXPECT_EQ(to_null.err, "");

    // The environment's syslog target overrides whatever the program sets.
    auto to_syslog = run_logged({{"TUNRA_LOG_SYSLOG", ""}}, [] {
        tu_log_set_target(TU_LOG_STDERR);
        log_error("to syslog");
        return 0;
    });
    EXPECT_EQ(to_syslog.exit_status, 0);
    EXPECT_EQ(to_syslog.err, "");
}

TEST(Log, DescriptorTargetFormat) {
    // Parent and child share this open file across the fork, so the parent can read what the child
    // logged. read_all() reads from offset 0 with pread() and does not depend on the position the
    // child left behind.
    int file = memfd_create("log-file", 0);
    ASSERT_GE(file, 0);

    auto r = run_logged({}, [file] {
        set_up_child();
        tu_log_set_level(TU_LOG_DEBUG);
        tu_log_set_flags(TU_LOG_PRINT_TIME | TU_LOG_PRINT_FILE | TU_LOG_PRINT_LEVEL, TU_LOG_RESET);
        tu_log_set_target(TU_LOG_FD);

        log_error("before any descriptor");

        // The logger closes an installed descriptor when it is removed, so it gets a duplicate
        // whose closing can be checked at the end.
        const int fd = dup(file);
        tu_log_set_fd(fd);
        log_error("first");
        fake_now += 2000;
        tu_log_level_meta(TU_LOG_WARN, source, 10, "f", "second\n\nthird\n");
        tu_log_level(TU_LOG_DEBUG, "no location");

        // A negative descriptor closes the installed one.
        tu_log_set_fd(-1);
        log_error("after removal");
        return is_closed(fd) ? 0 : 1;
    });

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // In this format the newline stands before each line, not after it, and the level is a bare
    // letter in front of the stamp. Both lines of the warning show 0.002 since the previous
    // message; the debug message, logged at the same clock reading, shows 0.000.
    EXPECT_EQ(tu_test::read_all(file),
              "\nE (   0.000|   0.000)  [alsa-sink] alsa-sink: first"
              "\nW (   0.002|   0.002)  [alsa-sink] alsa-sink: second"
              "\nW (   0.002|   0.002)  [alsa-sink] alsa-sink: third"
              "\nD (   0.002|   0.000)  no location");
    close(file);
}

TEST(Log, ReplacedDescriptorIsClosed) {
    auto r = run_logged({}, [] {
        // The body opens nothing after these two, so a closed number is not handed out again and
        // is_closed() gives a reliable answer. The return values 1 to 3 tell which step failed.
        int a = open("/dev/null", O_WRONLY | O_CLOEXEC), b = open("/dev/null", O_WRONLY | O_CLOEXEC);
        tu_log_set_fd(a);
        tu_log_set_fd(a); // the same descriptor again stays open
        if (is_closed(a))
            return 1;
        tu_log_set_fd(b);
        if (!is_closed(a))
            return 2;
        tu_log_set_fd(-1);
        return is_closed(b) ? 0 : 3;
    });

    EXPECT_EQ(r.exit_status, 0);
}

TEST(Log, FailedDescriptorWriteFallsBackToStandardError) {
    auto r = run_logged({}, [] {
        // Writing to a descriptor opened for reading fails with EBADF.
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        tu_log_set_target(TU_LOG_FD);
        tu_log_set_fd(fd);

        errno = 0;
        log_error("one\ntwo");
        // A failed write leaves its error for the caller, unlike the paths on which errno is
        // preserved. This check must precede is_closed(), which sets EBADF itself when the
        // descriptor is closed.
        if (errno != EBADF)
            return 1;
        if (!is_closed(fd))
            return 2;

        // The target is not set again: the failed write has already moved it to standard error,
        // which the next message shows.
        tu_log_set_flags(TU_LOG_PRINT_LEVEL, TU_LOG_RESET);
        log_error("now on standard error");
        return 0;
    });

    EXPECT_EQ(r.exit_status, 0);
    // The failing line keeps its descriptor header; the lines after it take the standard error
    // format, since the program's target is standard error from then on.
    EXPECT_EQ(r.err,
              "Error writing logs to a file descriptor. Redirect log messages to console.\n"
              "\nE   one\n"
              "two\n"
              "E: now on standard error\n");
}

// Colours need a terminal: the child puts the slave side of a pseudo-terminal in raw mode on
// descriptor 2, logs, and copies what arrives on the master side to its captured standard error.
constexpr int no_pty = 77;

TEST(Log, ColoursOnATerminal) {
    auto r = run_logged({}, [] {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave side can be opened only after grantpt() and unlockpt() have succeeded.
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            return no_pty;
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            return no_pty;
        struct termios t;
        if (tcgetattr(slave, &t) < 0)
            return no_pty;
        // Raw mode turns off output processing; otherwise the terminal would turn each "\n" into
        // "\r\n" and the comparisons below would fail.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);

        // Descriptor 2 is the capture file at this point. The copy keeps it reachable while the
        // terminal stands in its place, and it is put back before the result is written.
        const int captured = dup(STDERR_FILENO);
        dup2(slave, STDERR_FILENO);

        tu_log_set_level(TU_LOG_NOTICE);
        tu_log_set_flags(TU_LOG_COLORS, TU_LOG_RESET);
        tu_log_level(TU_LOG_NOTICE, "notice");
        tu_log_level(TU_LOG_WARN, "warning");
        tu_log_level(TU_LOG_ERROR, "error");
        tu_log_set_flags(TU_LOG_PRINT_LEVEL, TU_LOG_SET);
        tu_log_level(TU_LOG_WARN, "lettered");
        tu_log_set_flags(TU_LOG_PRINT_LEVEL, TU_LOG_UNSET);
        tu_log_set_show_backtrace(1);
        tu_log_level(TU_LOG_NOTICE, "traced notice");
        tu_log_level(TU_LOG_ERROR, "traced error");
        // Must equal the number of lines logged above, here six messages of one line each. Nothing
        // reads the master side until they are all written, so they also have to fit into the
        // terminal's buffer.
        const int lines = 6;

        dup2(captured, STDERR_FILENO);

        // Wait for all lines to pass the terminal; the deadline only guards against a hang.
        std::string out;
        struct pollfd p = {master, POLLIN, 0};
        // A read may return only part of the output, so newlines are counted over everything
        // collected so far.
        while (std::count(out.begin(), out.end(), '\n') < lines && poll(&p, 1, 10000) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, (size_t) n);
        }
        fputs(out.c_str(), stderr);
        return 0;
    });

    if (r.exit_status == no_pty)
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_EQ(r.exit_status, 0);

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = r.err.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.err.substr(start, end - start));
    ASSERT_EQ(lines.size(), 6u) << r.err;

    // Code 1 is bold, 31 red, 2 dim and 0 the reset. A notice takes no code without a backtrace,
    // and the "W: " header stays outside the coloured part.
    EXPECT_EQ(lines[0], "notice");
    EXPECT_EQ(lines[1], "\x1B[1mwarning\x1B[0m");
    EXPECT_EQ(lines[2], "\x1B[1;31merror\x1B[0m");
    EXPECT_EQ(lines[3], "W: \x1B[1mlettered\x1B[0m");

    // With a backtrace, the dim code stands before it and the reset after it at every level.
    const std::string traced_notice = "traced notice\x1B[2m (";
    EXPECT_EQ(lines[4].substr(0, traced_notice.size()), traced_notice) << lines[4];
    const std::string traced_error = "\x1B[1;31mtraced error\x1B[2m (";
    EXPECT_EQ(lines[5].substr(0, traced_error.size()), traced_error) << lines[5];
    for (size_t i : {4u, 5u}) {
        const std::string tail = ")\x1B[0m";
        // Keeps the subtraction below from wrapping around on a line shorter than the tail. The
        // frames between start and tail depend on the build, so they are not compared.
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << lines[i];
    }
}

// Splits the " (a<<b<<c)" ending of a line into its frames; empty when the line has none.
std::vector<std::string> backtrace_frames(const std::string &line) {
    std::vector<std::string> frames;
    const size_t open = line.find(" (");
    if (open == std::string::npos || line.empty() || line.back() != ')')
        return frames;
    // Skips the two characters of " (" and drops the closing bracket: "x (a<<b)" has 8 characters
    // with open at 1, so 8 - 1 - 3 = 4 characters remain, "a<<b".
    std::string inner = line.substr(open + 2, line.size() - open - 3);
    for (size_t start = 0;;) {
        size_t sep = inner.find("<<", start);
        frames.push_back(inner.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos)
            break;
        start = sep + 2;
    }
    return frames;
}

// The frames of the backtrace of one error logged from the same place in every child; children
// forked from one process share its address layout, so equal frames print equally.
std::vector<std::string> logged_frames(const char *env_depth, const char *env_skip, int program_depth,
                                       int program_skip, std::string *line) {
    auto r = run_logged({}, [&] {
        // Null and -1 leave a setting untouched, which lets the cases tell "not set" from 0.
        if (env_depth)
            setenv("TUNRA_LOG_BACKTRACE", env_depth, 1);
        if (env_skip)
            setenv("TUNRA_LOG_BACKTRACE_SKIP", env_skip, 1);
        tu_log_reset_for_tests();
        if (program_depth >= 0)
            tu_log_set_show_backtrace((unsigned) program_depth);
        if (program_skip >= 0)
            tu_log_set_skip_backtrace((unsigned) program_skip);
        tu_log_level_meta(TU_LOG_ERROR, nullptr, 0, nullptr, "x");
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    *line = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(line->substr(0, 1), "x");
    return backtrace_frames(*line);
}

TEST(Log, BacktraceDepthAndSkip) {
    std::string line;
    // Serves as the reference: the cases below must give slices of these five frames.
    const auto all = logged_frames("5", nullptr, -1, -1, &line);
    ASSERT_EQ(all.size(), 5u) << line;
    for (const auto &f : all)
        EXPECT_EQ(f.find('/'), std::string::npos) << "frames show only the last path component: " << f;

    // The capture sits in the logging function, so the stack runs from it to its caller. (A
    // sanitizer's interceptor of the capture may stand in front of it.)
    auto levelv = std::find_if(all.begin(), all.end(),
                               [](const std::string &f) { return f.find("tu_log_levelv_meta") != std::string::npos; });
    ASSERT_NE(levelv, all.end()) << line;
    ASSERT_LE(levelv - all.begin(), 1);
    ASSERT_NE(levelv + 1, all.end());
    EXPECT_NE(levelv[1].find("tu_log_level_meta"), std::string::npos) << levelv[1];

    // The larger of the two depths wins: "1" against 3 gives three frames, as does "3" against 1.
    // A skip set by the program replaces the one from the environment, so 0 undoes "1". A skip
    // alone does not switch the backtrace on.
    const struct {
        const char *name;
        const char *env_depth, *env_skip; // null when unset
        int program_depth, program_skip;  // -1: not set by the program
        size_t first, count;              // the expected frames within `all`
    } cases[] = {
        {"environment depth", "2", nullptr, -1, -1, 0, 2},
        {"program depth larger", "1", nullptr, 3, -1, 0, 3},
        {"environment depth larger", "3", nullptr, 1, -1, 0, 3},
        {"environment skip", "2", "1", -1, -1, 1, 2},
        {"program skip applied last", "2", "1", -1, 0, 0, 2},
        {"program skip", nullptr, nullptr, 2, 2, 2, 2},
        {"skip beyond the stack", "1", "1000", -1, -1, 0, 0},
        {"no depth", nullptr, "1", -1, -1, 0, 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = logged_frames(c.env_depth, c.env_skip, c.program_depth, c.program_skip, &line);
        // first + count must stay within the five frames of the reference; the largest sum here is
        // 2 + 2 = 4.
        EXPECT_EQ(frames, std::vector<std::string>(all.begin() + c.first, all.begin() + c.first + c.count)) << line;
        if (c.count == 0) {
            EXPECT_EQ(line, "x");
        }
    }
}

TEST(Log, LogRateLimitPassesElevenUnlessSwitchedOff) {
    // The count travels back as the exit status, so here a value other than 0 is the expected
    // result. It has to stay below 256, the range of an exit status.
    auto count_passes = [] {
        int passed = 0;
        for (int i = 0; i < 12; i++)
            passed += tu_log_ratelimit(TU_LOG_WARN);
        return passed;
    };

    auto limited = run_logged({}, count_passes);
    EXPECT_EQ(limited.exit_status, 11);

    auto unlimited = run_logged({{"TUNRA_LOG_NO_RATE_LIMIT", ""}}, count_passes);
    EXPECT_EQ(unlimited.exit_status, 12);
}

// GoogleTest runs suites whose names end in "DeathTest" ahead of the others. The patterns are
// regular expressions, hence the escaped brackets and dots, and [0-9]+ lets the asserting line
// move within log.cc.
TEST(LogDeathTest, BadArgumentsAreFatal) {
    EXPECT_DEATH(tu_log_set_level((tu_log_level_t) 5),
                 "Assertion 'level < TU_LOG_LEVEL_MAX' failed at common/runtime/log\\.cc:[0-9]+, "
                 "function tu_log_set_level\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_log_set_flags(32, TU_LOG_SET),
                 "Assertion '\\(flags & ~known_flags\\) == 0' failed at common/runtime/log\\.cc:[0-9]+, "
                 "function tu_log_set_flags\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_log_set_target((tu_log_target_t) 4),
                 "Assertion 'target < TU_LOG_TARGET_MAX' failed at common/runtime/log\\.cc:[0-9]+, "
                 "function tu_log_set_target\\(\\)\\. Aborting\\.");
    // The message names tu_log_levelv_meta(), because the variadic function passes its arguments
    // on and the check of the level is made there.
    EXPECT_DEATH(tu_log_level_meta((tu_log_level_t) 5, source, 1, "f", "x"),
                 "Assertion 'level < TU_LOG_LEVEL_MAX' failed at common/runtime/log\\.cc:[0-9]+, "
                 "function tu_log_levelv_meta\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(log_null_format(0),
                 "Assertion 'format' failed at common/runtime/log\\.cc:[0-9]+, "
                 "function tu_log_levelv_meta\\(\\)\\. Aborting\\.");
}

} // namespace
