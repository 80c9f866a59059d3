#ifndef TU_RUNTIME_LOG_H
#define TU_RUNTIME_LOG_H

// The one process-wide logging service. Every message passes tu_log_level_meta(); the level,
// target, flags and backtrace depth are the larger (or union) of the program's settings and what
// the TUNRA_LOG* environment variables add. No logging call changes errno.

#include <stdarg.h>
#include <stdbool.h>
#include <tunra/cdecl.h>
#include <tunra/def.h>

typedef enum tu_log_level {
    TU_LOG_ERROR = 0,
    TU_LOG_WARN = 1,
    TU_LOG_NOTICE = 2,
    TU_LOG_INFO = 3,
    TU_LOG_DEBUG = 4,
    TU_LOG_LEVEL_MAX
} tu_log_level_t;

typedef enum tu_log_target {
    TU_LOG_STDERR = 0,
    TU_LOG_SYSLOG = 1,
    TU_LOG_NULL = 2,
    TU_LOG_FD = 3,
    TU_LOG_TARGET_MAX
} tu_log_target_t;

typedef enum tu_log_flags {
    TU_LOG_COLORS = 0x01,
    TU_LOG_PRINT_TIME = 0x02,
    TU_LOG_PRINT_FILE = 0x04,
    TU_LOG_PRINT_META = 0x08,
    TU_LOG_PRINT_LEVEL = 0x10,
} tu_log_flags_t;

typedef enum tu_log_merge {
    TU_LOG_SET,
    TU_LOG_UNSET,
    TU_LOG_RESET
} tu_log_merge_t;

TU_EXPORT void tu_log_set_ident(const char *name);
TU_EXPORT void tu_log_set_level(tu_log_level_t level);
TU_EXPORT void tu_log_set_target(tu_log_target_t target);
TU_EXPORT void tu_log_set_flags(unsigned flags, tu_log_merge_t merge);
TU_EXPORT void tu_log_set_fd(int fd);
TU_EXPORT void tu_log_set_show_backtrace(unsigned nlevels);
TU_EXPORT void tu_log_set_skip_backtrace(unsigned nlevels);

TU_EXPORT void tu_log_level_meta(tu_log_level_t level, const char *file, int line, const char *func,
                                 const char *format, ...) TU_GCC_PRINTF_ATTR(5, 6);
TU_EXPORT void tu_log_levelv_meta(tu_log_level_t level, const char *file, int line, const char *func,
                                  const char *format, va_list ap);
TU_EXPORT void tu_log_level(tu_log_level_t level, const char *format, ...) TU_GCC_PRINTF_ATTR(2, 3);
TU_EXPORT void tu_log_levelv(tu_log_level_t level, const char *format, va_list ap);

// True when a noisy message may be written now (the log's own limiter: 11 per 5 seconds).
TU_EXPORT bool tu_log_ratelimit(tu_log_level_t level);

// Internal hooks for tests, not for any other caller. tu_log_reset_for_tests() puts every setting
// back to its start value, closes an installed log descriptor, forgets the syslog identity, the
// time-stamp origin and the state of the log's own limiter, and reads the environment again.
// tu_log_set_clock_for_tests() replaces the monotonic clock read for time stamps (null restores it).
TU_EXPORT void tu_log_reset_for_tests(void);
TU_EXPORT void tu_log_set_clock_for_tests(tu_usec_t (*now)(void));

#define tu_log_debug(...) tu_log_level_meta(TU_LOG_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define tu_log_info(...) tu_log_level_meta(TU_LOG_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define tu_log_notice(...) tu_log_level_meta(TU_LOG_NOTICE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define tu_log_warn(...) tu_log_level_meta(TU_LOG_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define tu_log_error(...) tu_log_level_meta(TU_LOG_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define tu_logl(level, ...) tu_log_level_meta(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define tu_log tu_log_info

#endif
