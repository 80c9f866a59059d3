// The daemon's command-line options and usage text.

#include "daemon/cmdline.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "runtime/dirs.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// Long options without a short form take codes above every character.
enum {
    // Codes start at 256 so that one switch in tu_cmdline_parse can take both these and the plain
    // characters getopt returns for short options, with no value meaning two things. The table and
    // the switch use the names alone, so the order of the entries doesn't matter, but each code
    // must stay above 255.
    ARG_HELP = 256,
    ARG_VERSION,
    ARG_DUMP_CONF,
    ARG_DUMP_MODULES,
    ARG_DAEMONIZE,
    ARG_FAIL,
    ARG_LOG_LEVEL,
    ARG_HIGH_PRIORITY,
    ARG_REALTIME,
    ARG_DISALLOW_MODULE_LOADING,
    ARG_DISALLOW_EXIT,
    ARG_EXIT_IDLE_TIME,
    ARG_SCACHE_IDLE_TIME,
    ARG_LOG_TARGET,
    ARG_LOG_META,
    ARG_LOG_TIME,
    ARG_LOG_BACKTRACE,
    ARG_LOAD,
    ARG_FILE,
    ARG_DL_SEARCH_PATH,
    ARG_RESAMPLE_METHOD,
    ARG_KILL,
    ARG_START,
    ARG_USE_PID_FILE,
    ARG_CHECK,
    ARG_SYSTEM,
    ARG_NO_CPU_LIMIT,
    ARG_DISABLE_SHM,
    ARG_DUMP_RESAMPLE_METHODS,
    ARG_CLEANUP_SHM,
};

// With a null flag pointer, getopt_long returns the fourth member as the option's code. An option
// marked optional_argument takes its value only in the "=" form: "--fail=no" passes "no", while
// "--fail no" leaves "no" behind as a non-option argument. The all-zero entry ends the table, and
// getopt_long would read past the array without it.
const struct option long_options[] = {
    {"help", no_argument, nullptr, ARG_HELP},
    {"version", no_argument, nullptr, ARG_VERSION},
    {"dump-conf", no_argument, nullptr, ARG_DUMP_CONF},
    {"dump-modules", no_argument, nullptr, ARG_DUMP_MODULES},
    {"daemonize", optional_argument, nullptr, ARG_DAEMONIZE},
    {"fail", optional_argument, nullptr, ARG_FAIL},
    {"verbose", optional_argument, nullptr, ARG_LOG_LEVEL},
    {"log-level", optional_argument, nullptr, ARG_LOG_LEVEL},
    {"high-priority", optional_argument, nullptr, ARG_HIGH_PRIORITY},
    {"realtime", optional_argument, nullptr, ARG_REALTIME},
    {"disallow-module-loading", optional_argument, nullptr, ARG_DISALLOW_MODULE_LOADING},
    {"disallow-exit", optional_argument, nullptr, ARG_DISALLOW_EXIT},
    {"exit-idle-time", required_argument, nullptr, ARG_EXIT_IDLE_TIME},
    {"scache-idle-time", required_argument, nullptr, ARG_SCACHE_IDLE_TIME},
    {"log-target", required_argument, nullptr, ARG_LOG_TARGET},
    {"log-meta", optional_argument, nullptr, ARG_LOG_META},
    {"log-time", optional_argument, nullptr, ARG_LOG_TIME},
    {"log-backtrace", required_argument, nullptr, ARG_LOG_BACKTRACE},
    {"load", required_argument, nullptr, ARG_LOAD},
    {"file", required_argument, nullptr, ARG_FILE},
    {"dl-search-path", required_argument, nullptr, ARG_DL_SEARCH_PATH},
    {"resample-method", required_argument, nullptr, ARG_RESAMPLE_METHOD},
    {"kill", no_argument, nullptr, ARG_KILL},
    {"start", no_argument, nullptr, ARG_START},
    {"use-pid-file", optional_argument, nullptr, ARG_USE_PID_FILE},
    {"check", no_argument, nullptr, ARG_CHECK},
    {"system", optional_argument, nullptr, ARG_SYSTEM},
    {"no-cpu-limit", optional_argument, nullptr, ARG_NO_CPU_LIMIT},
    {"disable-shm", optional_argument, nullptr, ARG_DISABLE_SHM},
    {"dump-resample-methods", optional_argument, nullptr, ARG_DUMP_RESAMPLE_METHODS},
    {"cleanup-shm", optional_argument, nullptr, ARG_CLEANUP_SHM},
    {nullptr, 0, nullptr, 0},
};

// A boolean option is true unless its argument is a word that reads as false, so "--fail" and
// "--fail=whatever" both turn the flag on.
tu_bool_t option_bool(const char *arg) {
    // A null arg means the option came without a value, as it always does for -D, which takes none
    // in the short option string. Comparing with 0 instead of testing for 1 makes an unreadable
    // word count as true as well.
    return !arg || tu_parse_boolean(arg) != 0;
}

// A whole decimal number within [lo, hi]; a garbled value is refused rather than taken as 0.
bool parse_decimal(const char *arg, long lo, long hi, long *result) {
    // The empty string needs its own test: strtol would return 0 for it and leave end on the
    // terminating null, so "--exit-idle-time=" would pass for a valid 0.
    if (!arg || !*arg)
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    // Base 10 is fixed, so "010" reads as 10, and "0x10" stops at the x and is refused. *end must
    // be the terminating null, which also refuses trailing text such as "10s" and words without
    // any digits.
    const long v = strtol(arg, &end, 10);
    if (errno != 0 || *end != 0 || v < lo || v > hi)
        return false;
    *result = v;
    return true;
}

// Handles settings that may be negative: "-1" is stored as -1, while "2147483648" is one above the
// upper bound and is refused. The field is written only after the whole check has passed, so a bad
// value leaves the earlier setting in place. name appears only in the error message.
bool option_int(const char *name, const char *arg, int32_t *field) {
    long v;
    if (!parse_decimal(arg, INT32_MIN, INT32_MAX, &v)) {
        tu_log_error(_("%s expects a decimal number argument, not '%s'."), name, arg);
        return false;
    }
    *field = static_cast<int32_t>(v);
    return true;
}

// Parsing as a signed number lets the lower bound of 0 catch "-1"; an unsigned conversion would
// wrap it round to a huge value. As in option_int, the field keeps its old value on failure.
bool option_unsigned(const char *name, const char *arg, uint32_t *field) {
    long v;
    if (!parse_decimal(arg, 0, UINT32_MAX, &v)) {
        tu_log_error(_("%s expects a decimal number argument, not '%s'."), name, arg);
        return false;
    }
    *field = static_cast<uint32_t>(v);
    return true;
}

// The start script is read line by line, so a line break inside an argument would start a
// command that nobody asked for.
bool single_line(const char *name, const char *arg) {
    // A carriage return alone is refused as well as a newline. arg must not be null, which holds
    // for the callers because --load and --file both require an argument.
    if (strpbrk(arg, "\r\n")) {
        tu_log_error(_("The argument of %s must not contain a line break."), name);
        return false;
    }
    return true;
}

// N_ only marks the text for translation, since a static initializer is no place to look one up;
// tu_cmdline_help translates it when printing. The text is a printf format with a single %s for
// the program name, so a literal percent sign added here has to be doubled, and translations must
// keep that one %s.
const char usage[] = N_(
    "%s [options]\n"
    "\n"
    "COMMANDS:\n"
    "  -h, --help                            Show this help\n"
    "      --version                         Show version\n"
    "      --dump-conf                       Dump default configuration\n"
    "      --dump-modules                    Dump list of available modules\n"
    "      --dump-resample-methods           Dump available resample methods\n"
    "      --cleanup-shm                     Cleanup stale shared memory segments\n"
    "      --start                           Start the daemon if it is not running\n"
    "  -k  --kill                            Kill a running daemon\n"
    "      --check                           Check for a running daemon (only returns exit code)\n"
    "\n"
    "OPTIONS:\n"
    "      --system[=BOOL]                   Run as system-wide instance\n"
    "  -D, --daemonize[=BOOL]                Daemonize after startup\n"
    "      --fail[=BOOL]                     Quit when startup fails\n"
    "      --high-priority[=BOOL]            Try to set high nice level\n"
    "                                        (only available as root, when SUID or\n"
    "                                        with elevated RLIMIT_NICE)\n"
    "      --realtime[=BOOL]                 Try to enable realtime scheduling\n"
    "                                        (only available as root, when SUID or\n"
    "                                        with elevated RLIMIT_RTPRIO)\n"
    "      --disallow-module-loading[=BOOL]  Disallow module user requested module\n"
    "                                        loading/unloading after startup\n"
    "      --disallow-exit[=BOOL]            Disallow user requested exit\n"
    "      --exit-idle-time=SECS             Terminate the daemon when idle and this\n"
    "                                        time passed\n"
    "      --scache-idle-time=SECS           Unload autoloaded samples when idle and\n"
    "                                        this time passed\n"
    "      --log-level[=LEVEL]               Increase or set verbosity level\n"
    "  -v                                    Increase the verbosity level\n"
    "      --log-target={auto,syslog,stderr,file:PATH}\n"
    "                                        Specify the log target\n"
    "      --log-meta[=BOOL]                 Include code location in log messages\n"
    "      --log-time[=BOOL]                 Include timestamps in log messages\n"
    "      --log-backtrace=FRAMES            Include a backtrace in log messages\n"
    "  -p, --dl-search-path=PATH             Set the search path for dynamic shared\n"
    "                                        objects (plugins)\n"
    "      --resample-method=METHOD          Use the specified resampling method\n"
    "                                        (See --dump-resample-methods for\n"
    "                                        possible values)\n"
    "      --use-pid-file[=BOOL]             Create a PID file\n"
    "      --no-cpu-limit[=BOOL]             Do not install CPU load limiter on\n"
    "                                        platforms that support it.\n"
    "      --disable-shm[=BOOL]              Disable shared memory support.\n"
    "\n"
    "STARTUP SCRIPT:\n"
    "  -L, --load=\"MODULE ARGUMENTS\"         Load the specified plugin module with\n"
    "                                        the specified argument\n"
    "  -F, --file=FILENAME                   Run the specified script\n"
    "  -C                                    Open a command line on the running TTY\n"
    "                                        after startup\n"
    "\n"
    "  -n                                    Don't load default script file\n");

} // namespace

void tu_cmdline_help(const char *argv0) {
    tu_assert(argv0);

    // Has to come before the _() lookup below, because help can be printed without
    // tu_cmdline_parse having run.
    tu_init_i18n();
    printf(_(usage), tu_path_get_filename(argv0));
}

int tu_cmdline_parse(tu_daemon_conf *c, int argc, char *const argv[], int *d) {
    tu_assert(c);
    tu_assert(argc > 0);
    tu_assert(argv);

    tu_init_i18n();

    // The script is built in a local copy, and the record gets it only once all options have been
    // read. This is what keeps script_commands unchanged on every early return. The null test is
    // needed because a std::string can't be built from a null pointer.
    std::string script = c->script_commands ? c->script_commands : "";

    // 0 makes getopt start afresh, also when it ran before in this process.
    optind = 0;

    int o;
    // A colon after a letter means the option requires an argument, so optarg is never null for L,
    // F and p. The other letters take none and arrive with a null optarg, which matters where they
    // share a case with a long option that may carry a value.
    while ((o = getopt_long(argc, argv, "L:F:ChDnp:kv", long_options, nullptr)) != -1) {
        switch (o) {
        case ARG_HELP:
        case 'h':
            // The commands share the one cmd field, so the last one given wins: "--check --kill"
            // ends as TU_CMD_KILL. Parsing goes on after a command, and a bad option further on
            // still makes the whole call fail.
            c->cmd = TU_CMD_HELP;
            break;

        case ARG_VERSION:
            c->cmd = TU_CMD_VERSION;
            break;

        case ARG_DUMP_CONF:
            c->cmd = TU_CMD_DUMP_CONF;
            break;

        case ARG_DUMP_MODULES:
            c->cmd = TU_CMD_DUMP_MODULES;
            break;

        case ARG_DUMP_RESAMPLE_METHODS:
            c->cmd = TU_CMD_DUMP_RESAMPLE_METHODS;
            break;

        case ARG_CLEANUP_SHM:
            c->cmd = TU_CMD_CLEANUP_SHM;
            break;

        case 'k':
        case ARG_KILL:
            c->cmd = TU_CMD_KILL;
            break;

        case ARG_START:
            c->cmd = TU_CMD_START;
            // Starting implies going to the background, but only as far as the order of options
            // allows: "--start --daemonize=no" ends with daemonize false, "--daemonize=no --start"
            // with true.
            c->daemonize = true;
            break;

        case ARG_CHECK:
            c->cmd = TU_CMD_CHECK;
            break;

        case ARG_LOAD:
        case 'L':
            // The check comes before anything is appended, as the argument is copied verbatim into
            // one script line. Lines from -L, -F and -C keep their command-line order: "-L
            // module-a -C" gives "load-module module-a" followed by the module-cli line.
            if (!single_line("--load", optarg))
                return -1;
            script += "load-module ";
            script += optarg;
            script += "\n";
            break;

        case ARG_FILE:
        // The braces give p a scope of its own; without them the later case labels would jump over
        // its initialization, which C++ rejects.
        case 'F': {
            if (!single_line("--file", optarg))
                return -1;
            char *p = tu_make_path_absolute(optarg);
            script += ".include ";
            script += p;
            script += "\n";
            // The script holds its own copy of the path by now, so the allocated string can go.
            tu_xfree(p);
            break;
        }

        case 'C':
            script += "load-module module-cli exit_on_eof=1\n";
            break;

        case ARG_DAEMONIZE:
        case 'D':
            c->daemonize = option_bool(optarg);
            break;

        case ARG_FAIL:
            c->fail = option_bool(optarg);
            break;

        case 'v':
        case ARG_LOG_LEVEL:
            // -v takes no argument and so always lands in the step-up branch, as do --verbose and
            // --log-level without a value. With a value, the level is set outright.
            if (optarg) {
                if (tu_daemon_conf_set_log_level(c, optarg) < 0) {
                    tu_log_error(_("--log-level expects log level argument (either numeric in range 0..4 or one of "
                                   "debug, info, notice, warn, error)."));
                    return -1;
                }
            } else if (c->log_level < TU_LOG_LEVEL_MAX - 1) {
                // Each -v raises the level by one and stops at TU_LOG_LEVEL_MAX - 1, so extra ones
                // have no effect. The steps count from whatever level is set at that point:
                // "--log-level=error -v" ends one above error, while in the reverse order the -v
                // is lost.
                c->log_level = static_cast<tu_log_level_t>(c->log_level + 1);
            }
            break;

        case ARG_HIGH_PRIORITY:
            c->high_priority = option_bool(optarg);
            break;

        case ARG_REALTIME:
            c->realtime_scheduling = option_bool(optarg);
            break;

        case ARG_DISALLOW_MODULE_LOADING:
            c->disallow_module_loading = option_bool(optarg);
            break;

        case ARG_DISALLOW_EXIT:
            c->disallow_exit = option_bool(optarg);
            break;

        case ARG_USE_PID_FILE:
            c->use_pid_file = option_bool(optarg);
            break;

        case 'p':
        case ARG_DL_SEARCH_PATH:
            // The record owns this string, so the old value is freed before it is replaced, also
            // when -p is given twice. An empty argument resets the path to null instead of storing
            // an empty string.
            tu_xfree(c->dl_search_path);
            c->dl_search_path = *optarg ? tu_xstrdup(optarg) : nullptr;
            break;

        case 'n':
            // Affects only the default script file; commands collected through -L, -F and -C stay
            // in the script.
            c->load_default_script_file = false;
            break;

        case ARG_LOG_TARGET:
            if (tu_daemon_conf_set_log_target(c, optarg) < 0) {
                tu_log_error(_("Invalid log target: use either 'syslog', 'stderr' or 'auto' or a valid file name "
                               "'file:<path>'."));
                return -1;
            }
            break;

        case ARG_LOG_META:
            c->log_meta = option_bool(optarg);
            break;

        case ARG_LOG_TIME:
            c->log_time = option_bool(optarg);
            break;

        case ARG_LOG_BACKTRACE:
            if (!option_unsigned("--log-backtrace", optarg, &c->log_backtrace))
                return -1;
            break;

        case ARG_EXIT_IDLE_TIME:
            // option_int has already logged the reason, so returning is enough here.
            if (!option_int("--exit-idle-time", optarg, &c->exit_idle_time))
                return -1;
            break;

        case ARG_SCACHE_IDLE_TIME:
            if (!option_int("--scache-idle-time", optarg, &c->scache_idle_time))
                return -1;
            break;

        case ARG_RESAMPLE_METHOD:
            if (tu_daemon_conf_set_resample_method(c, optarg) < 0) {
                tu_log_error(_("Invalid resample method '%s'."), optarg);
                return -1;
            }
            break;

        case ARG_SYSTEM:
            c->system_instance = option_bool(optarg);
            break;

        case ARG_NO_CPU_LIMIT:
            c->no_cpu_limit = option_bool(optarg);
            break;

        case ARG_DISABLE_SHM:
            c->disable_shm = option_bool(optarg);
            break;

        default:
            // An unknown option or a missing argument; getopt has said which.
            return -1;
        }
    }

    // Reached only when every option was accepted. script is an independent copy, so the old text
    // can be freed first. With no commands at all, the duplicate is an empty string, not null.
    tu_xfree(c->script_commands);
    c->script_commands = tu_xstrdup(script.c_str());

    // d may be null if the caller has no use for the remaining arguments. When there are none, the
    // index equals argc.
    if (d)
        *d = optind;

    return 0;
}
