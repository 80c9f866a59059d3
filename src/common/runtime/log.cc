// The process-wide logging service.
//
// Two sets of settings live side by side: the program's (the setters below, used by the daemon
// during start-up) and the environment's (TUNRA_LOG* variables, read once under a tu_once at the
// first message or the first tu_log_ratelimit() call). A message is filtered and decorated by the
// effective settings: the larger level and backtrace depth, the union of the flags, the
// environment's target when it names one. Any thread may log at any time; no lock is taken on the
// way to the target, and errno is the same after a logging call as before it (except after a
// failed write to the log descriptor, which leaves that write's error).

#include "runtime/log.h"

#include <atomic>
#include <errno.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <tunra/timeval.h>
#include <tunra/utf8.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "runtime/core-util.h"
#include "runtime/macros.h"
#include "runtime/once.h"
#include "runtime/ratelimit.h"
#include "runtime/rtclock.h"
#include "runtime/thread.h"

namespace {

constexpr size_t text_size = 16384;
constexpr size_t location_size = 128;
constexpr size_t timestamp_size = 32;
// The header of a line written to the log descriptor is at most 255 bytes.
constexpr size_t fd_header_size = 256;
constexpr size_t ident_size = 256;
constexpr int max_backtrace_frames = 32;

constexpr unsigned known_flags =
    TU_LOG_COLORS | TU_LOG_PRINT_TIME | TU_LOG_PRINT_FILE | TU_LOG_PRINT_META | TU_LOG_PRINT_LEVEL;

constexpr char level_letters[] = "EWNID";
constexpr int syslog_priorities[TU_LOG_LEVEL_MAX] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

constexpr const char *ansi_bold_red = "\x1B[1;31m";
constexpr const char *ansi_bold = "\x1B[1m";
constexpr const char *ansi_dim = "\x1B[2m";
constexpr const char *ansi_reset = "\x1B[0m";

// The settings are plain process-wide values that the main thread sets during start-up. They
// are relaxed atomics only so that a thread logging while another changes one reads a whole value.
constexpr int no_target = -1;

std::atomic<int> prog_level{TU_LOG_ERROR};
std::atomic<unsigned> prog_flags{0};
std::atomic<unsigned> prog_backtrace{0};
std::atomic<int> prog_target{TU_LOG_STDERR};

std::atomic<int> env_level{TU_LOG_ERROR};
std::atomic<unsigned> env_flags{0};
std::atomic<unsigned> env_backtrace{0};
// TU_LOG_SYSLOG when TUNRA_LOG_SYSLOG is present, else no_target.
std::atomic<int> env_target{no_target};
std::atomic<bool> env_no_rate_limit{false};

// Shared by tu_log_set_skip_backtrace() and TUNRA_LOG_BACKTRACE_SKIP: the last one applied wins.
std::atomic<unsigned> skip_backtrace{0};

// Owned by the log. openlog() keeps the pointer, so it is passed again before every record.
std::atomic<char *> ident{nullptr};

// The descriptor of TU_LOG_FD, owned by the log once installed; -1 when none is.
std::atomic<int> log_fd{-1};
// tu_write()'s memory of whether log_fd is a socket.
std::atomic<int> log_fd_type{0};

// Monotonic times of the first and of the previous time-stamped message; TU_USEC_INVALID until
// the first one. Updated without a lock: two threads time-stamping at once may each see the
// other's time as "previous", and differences are clamped at zero rather than wrapping.
std::atomic<tu_usec_t> ts_first{TU_USEC_INVALID};
std::atomic<tu_usec_t> ts_previous{TU_USEC_INVALID};
std::atomic<tu_usec_t (*)(void)> clock_override{nullptr};

TU_DEFINE_RATELIMIT(log_ratelimit, 5 * TU_USEC_PER_SEC, 10);

tu_once env_once = TU_ONCE_INIT;
// Set while this thread reads the environment: a message logged from inside that reading (by a
// helper it calls) must not wait for the tu_once it is itself running.
thread_local bool reading_env = false;

void read_environment(void) {
    const char *e;

    reading_env = true;

    if (!ident.load()) {
        char name[ident_size];
        if (tu_get_binary_name(name, sizeof(name))) {
            char *old = ident.exchange(tu_xstrdup(name));
            tu_xfree(old);
        }
    }

    if (getenv("TUNRA_LOG_SYSLOG"))
        env_target.store(TU_LOG_SYSLOG, std::memory_order_relaxed);

    if ((e = getenv("TUNRA_LOG"))) {
        long l = strtol(e, nullptr, 10);
        env_level.store(l >= TU_LOG_ERROR && l <= TU_LOG_DEBUG ? (int) l : (int) TU_LOG_DEBUG,
                        std::memory_order_relaxed);
    }

    static constexpr struct {
        const char *name;
        unsigned flag;
    } flag_variables[] = {
        {"TUNRA_LOG_COLORS", TU_LOG_COLORS}, {"TUNRA_LOG_TIME", TU_LOG_PRINT_TIME},
        {"TUNRA_LOG_FILE", TU_LOG_PRINT_FILE}, {"TUNRA_LOG_META", TU_LOG_PRINT_META},
        {"TUNRA_LOG_LEVEL", TU_LOG_PRINT_LEVEL},
    };
    for (const auto &v : flag_variables)
        if (getenv(v.name))
            env_flags.fetch_or(v.flag, std::memory_order_relaxed);

    if ((e = getenv("TUNRA_LOG_BACKTRACE")))
        env_backtrace.store((unsigned) strtoul(e, nullptr, 10), std::memory_order_relaxed);

    if ((e = getenv("TUNRA_LOG_BACKTRACE_SKIP")))
        skip_backtrace.store((unsigned) strtoul(e, nullptr, 10), std::memory_order_relaxed);

    if (getenv("TUNRA_LOG_NO_RATE_LIMIT"))
        env_no_rate_limit.store(true, std::memory_order_relaxed);

    reading_env = false;
}

void init_environment(void) {
    if (!reading_env)
        tu_run_once(&env_once, read_environment);
}

int effective_target(void) {
    int t = env_target.load(std::memory_order_relaxed);
    return t != no_target ? t : prog_target.load(std::memory_order_relaxed);
}

// The time stamp "(   1.250|   0.004) ": seconds and milliseconds since the first time-stamped
// message, then since the previous one.
void format_timestamp(char *buf, size_t size) {
    tu_usec_t (*clock)(void) = clock_override.load();
    const tu_usec_t now = clock ? clock() : tu_rtclock_now();

    // The first time-stamped message sets the origin; later ones read it back into `first`.
    tu_usec_t first = TU_USEC_INVALID;
    if (ts_first.compare_exchange_strong(first, now))
        first = now;

    tu_usec_t previous = ts_previous.exchange(now);
    if (previous == TU_USEC_INVALID)
        previous = now;

    const tu_usec_t since_first = now > first ? now - first : 0;
    const tu_usec_t since_previous = now > previous ? now - previous : 0;

    tu_snprintf(buf, size, "(%4llu.%03llu|%4llu.%03llu) ",
                (unsigned long long) (since_first / TU_USEC_PER_SEC),
                (unsigned long long) (since_first / TU_USEC_PER_MSEC % TU_MSEC_PER_SEC),
                (unsigned long long) (since_previous / TU_USEC_PER_SEC),
                (unsigned long long) (since_previous / TU_USEC_PER_MSEC % TU_MSEC_PER_SEC));
}

void format_location(char *buf, size_t size, unsigned flags, const char *file, int line, const char *func) {
    buf[0] = 0;

    if (!file || !(flags & (TU_LOG_PRINT_META | TU_LOG_PRINT_FILE)))
        return;

    const char *thread_name = tu_thread_get_name(tu_thread_self());
    if (!thread_name)
        thread_name = "(null)";

    if ((flags & TU_LOG_PRINT_META) && func && line > 0)
        tu_snprintf(buf, size, "[%s][%s:%i %s()] ", thread_name, file, line, func);
    else
        tu_snprintf(buf, size, "[%s] %s: ", thread_name, tu_path_get_filename(file));
}

// " (a<<b<<c)" from the last path component of the symbol text of frames skip up to, but not
// including, min(n, skip + depth); null when that leaves no frame or the symbols cannot be had.
char *format_backtrace(void *const *frames, int n, unsigned skip, unsigned depth) {
    const unsigned long long end = TU_MIN((unsigned long long) n, (unsigned long long) skip + depth);
    if (skip >= end)
        return nullptr;

    char **symbols = backtrace_symbols(frames, n);
    if (!symbols)
        return nullptr;

    // " (", ")" and the NUL, and "<<" between frames: 2 plus, for each frame, its text and 2.
    size_t length = 2;
    for (unsigned long long i = skip; i < end; i++)
        length += strlen(tu_path_get_filename(symbols[i])) + 2;

    char *text = (char *) tu_xmalloc(length);
    char *p = stpcpy(text, " (");
    for (unsigned long long i = skip; i < end; i++) {
        if (i > skip)
            p = stpcpy(p, "<<");
        p = stpcpy(p, tu_path_get_filename(symbols[i]));
    }
    stpcpy(p, ")");

    free(symbols);
    return text;
}

bool is_blank(const char *line) {
    return line[strspn(line, " \t")] == 0;
}

// Writes all of s to the log descriptor; the write's negative result on failure.
ssize_t write_to_log_fd(int fd, const char *s) {
    int type = log_fd_type.load(std::memory_order_relaxed);
    ssize_t r = tu_loop_write(fd, s, strlen(s), &type);
    log_fd_type.store(type, std::memory_order_relaxed);
    return r;
}

struct line_context {
    tu_log_level_t level;
    unsigned flags;
    const char *timestamp;
    const char *location;
    const char *backtrace;
};

void write_stderr(const line_context &c, const char *line) {
    char *local = tu_utf8_to_locale(line);
    const char *text = local ? local : line;

    const char *prefix = "", *dim = "", *reset = "";
    if ((c.flags & TU_LOG_COLORS) && isatty(STDERR_FILENO)) {
        if (c.level == TU_LOG_ERROR)
            prefix = ansi_bold_red;
        else if (c.level == TU_LOG_WARN)
            prefix = ansi_bold;

        if (c.backtrace) {
            dim = ansi_dim;
            reset = ansi_reset;
        } else if (*prefix)
            reset = ansi_reset;
    }

    const char *bt = c.backtrace ? c.backtrace : "";
    if (c.flags & TU_LOG_PRINT_LEVEL)
        fprintf(stderr, "%s%c: %s%s%s%s%s%s\n", c.timestamp, level_letters[c.level], c.location, prefix,
                text, dim, bt, reset);
    else
        fprintf(stderr, "%s%s%s%s%s%s%s\n", c.timestamp, c.location, prefix, text, dim, bt, reset);

    tu_xfree(local);
}

void write_syslog(const line_context &c, const char *line) {
    char *local = tu_utf8_to_locale(line);

    openlog(ident.load(), LOG_PID, LOG_USER);
    syslog(syslog_priorities[c.level], "%s%s%s%s", c.timestamp, c.location, local ? local : line,
           c.backtrace ? c.backtrace : "");

    tu_xfree(local);
}

// Returns 0, or the errno of a failed write after which the line went to standard error.
int write_fd(const line_context &c, const char *line) {
    int fd = log_fd.load();
    if (fd < 0)
        return 0;

    char header[fd_header_size];
    tu_snprintf(header, sizeof(header), "\n%c %s %s", level_letters[c.level], c.timestamp, c.location);

    if (write_to_log_fd(fd, header) >= 0 && write_to_log_fd(fd, line) >= 0)
        return 0;

    const int write_errno = errno;

    // Another thread may have replaced the descriptor meanwhile; only the failed one is dropped.
    if (log_fd.compare_exchange_strong(fd, -1))
        tu_close(fd);

    fprintf(stderr, "Error writing logs to a file descriptor. Redirect log messages to console.\n");
    fprintf(stderr, "%s %s\n", header, line);
    prog_target.store(TU_LOG_STDERR, std::memory_order_relaxed);

    return write_errno;
}

} // namespace

void tu_log_set_ident(const char *name) {
    tu_assert(name);

    char *n = tu_utf8_to_locale(name);
    if (!n)
        n = tu_ascii_filter(name);

    tu_xfree(ident.exchange(n));
}

void tu_log_set_level(tu_log_level_t level) {
    tu_assert(level < TU_LOG_LEVEL_MAX);
    prog_level.store(level, std::memory_order_relaxed);
}

void tu_log_set_target(tu_log_target_t target) {
    tu_assert(target < TU_LOG_TARGET_MAX);
    prog_target.store(target, std::memory_order_relaxed);
}

void tu_log_set_flags(unsigned flags, tu_log_merge_t merge) {
    tu_assert((flags & ~known_flags) == 0);

    if (merge == TU_LOG_SET)
        prog_flags.fetch_or(flags, std::memory_order_relaxed);
    else if (merge == TU_LOG_UNSET)
        prog_flags.fetch_and(~flags, std::memory_order_relaxed);
    else
        prog_flags.store(flags, std::memory_order_relaxed);
}

void tu_log_set_fd(int fd) {
    // The log owns an installed descriptor, so one that is replaced or removed is closed here.
    const int old = log_fd.exchange(fd >= 0 ? fd : -1);
    log_fd_type.store(0, std::memory_order_relaxed);
    if (old >= 0 && old != fd)
        tu_close(old);
}

void tu_log_set_show_backtrace(unsigned nlevels) {
    prog_backtrace.store(nlevels, std::memory_order_relaxed);
}

void tu_log_set_skip_backtrace(unsigned nlevels) {
    skip_backtrace.store(nlevels, std::memory_order_relaxed);
}

// Called from any thread. The backtrace is captured here, so that frame 0 is this function.
void tu_log_levelv_meta(tu_log_level_t level, const char *file, int line, const char *func,
                        const char *format, va_list ap) {
    int saved_errno = errno;

    tu_assert(level < TU_LOG_LEVEL_MAX);
    tu_assert(format);

    init_environment();

    const int max_level = TU_MAX(prog_level.load(std::memory_order_relaxed),
                                 env_level.load(std::memory_order_relaxed));
    if ((int) level > max_level) {
        errno = saved_errno;
        return;
    }

    const unsigned flags = prog_flags.load(std::memory_order_relaxed) | env_flags.load(std::memory_order_relaxed);
    const unsigned depth = TU_MAX(prog_backtrace.load(std::memory_order_relaxed),
                                  env_backtrace.load(std::memory_order_relaxed));

    char text[text_size];
    tu_vsnprintf(text, sizeof(text), format, ap);

    char location[location_size];
    format_location(location, sizeof(location), flags, file, line, func);

    char timestamp[timestamp_size] = "";
    if (flags & TU_LOG_PRINT_TIME)
        format_timestamp(timestamp, sizeof(timestamp));

    char *backtrace_text = nullptr;
    if (depth > 0) {
        void *frames[max_backtrace_frames];
        const int n = backtrace(frames, max_backtrace_frames);
        if (n > 0)
            backtrace_text = format_backtrace(frames, n, skip_backtrace.load(std::memory_order_relaxed), depth);
    }

    if (!tu_utf8_valid(text))
        tu_log_level_meta(level, __FILE__, __LINE__, __func__, "Invalid UTF-8 string following below:");

    const line_context c = {level, flags, timestamp, location, backtrace_text};

    for (char *p = text; p;) {
        char *next = strchr(p, '\n');
        if (next)
            *next++ = 0;

        if (!is_blank(p)) {
            // Looked up per line: a failed write to the log descriptor moves the rest of the
            // message, too, to standard error.
            switch (effective_target()) {
                case TU_LOG_STDERR:
                    write_stderr(c, p);
                    break;
                case TU_LOG_SYSLOG:
                    write_syslog(c, p);
                    break;
                case TU_LOG_FD:
                    if (int e = write_fd(c, p))
                        saved_errno = e;
                    break;
                case TU_LOG_NULL:
                default:
                    break;
            }
        }

        p = next;
    }

    tu_xfree(backtrace_text);
    errno = saved_errno;
}

void tu_log_level_meta(tu_log_level_t level, const char *file, int line, const char *func, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    tu_log_levelv_meta(level, file, line, func, format, ap);
    va_end(ap);
}

void tu_log_levelv(tu_log_level_t level, const char *format, va_list ap) {
    tu_log_levelv_meta(level, nullptr, 0, nullptr, format, ap);
}

void tu_log_level(tu_log_level_t level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    tu_log_levelv_meta(level, nullptr, 0, nullptr, format, ap);
    va_end(ap);
}

// Called from any thread.
bool tu_log_ratelimit(tu_log_level_t level) {
    init_environment();

    if (env_no_rate_limit.load(std::memory_order_relaxed))
        return true;

    return tu_ratelimit_test(&log_ratelimit, level);
}

void tu_log_reset_for_tests(void) {
    // Make sure the tu_once has run, so that it cannot read the environment a second time later.
    init_environment();

    prog_level.store(TU_LOG_ERROR);
    prog_flags.store(0);
    prog_backtrace.store(0);
    prog_target.store(TU_LOG_STDERR);
    env_level.store(TU_LOG_ERROR);
    env_flags.store(0);
    env_backtrace.store(0);
    env_target.store(no_target);
    env_no_rate_limit.store(false);
    skip_backtrace.store(0);

    tu_log_set_fd(-1);
    tu_xfree(ident.exchange(nullptr));

    ts_first.store(TU_USEC_INVALID);
    ts_previous.store(TU_USEC_INVALID);
    clock_override.store(nullptr);

    log_ratelimit.n_printed = 0;
    log_ratelimit.n_missed = 0;
    log_ratelimit.begin = 0;

    read_environment();
}

void tu_log_set_clock_for_tests(tu_usec_t (*now)(void)) {
    clock_override.store(now);
}
