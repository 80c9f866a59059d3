// The daemon's settings: defaults, "daemon.conf", environment, the value parsers shared with the
// command line, the default-script lookup and the dump.

#include "daemon/daemon-conf.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string_view>

#include <tunra/xmalloc.h>

#include "audio/resampler.h"
#include "runtime/conf-parser.h"
#include "runtime/core-error.h"
#include "runtime/dirs.h"
#include "runtime/fdutil.h"
#include "runtime/i18n.h"
#include "runtime/macros.h"
#include "runtime/strbuf.h"
#include "runtime/text.h"

namespace {

// Fallback module directory; tu_daemon_conf_new copies it to the heap, because dl_search_path is
// an owned string that later sources free and replace.
constexpr char DEFAULT_DL_SEARCH_PATH[] = "/usr/lib/tunra-1.98/modules";

// These three go to tu_open_config_file together when tu_daemon_conf_load gets no explicit file
// name: the system-wide file, the per-user name and the environment variable that overrides both.
constexpr char DEFAULT_CONFIG_FILE[] = "/etc/tunra/daemon.conf";
constexpr char DEFAULT_CONFIG_FILE_USER[] = "daemon.conf";
constexpr char ENV_CONFIG_FILE[] = "TUNRA_CONFIG";

// The script lookup picks its candidates by system_instance: an ordinary instance considers the
// per-user name and this path, a system instance only the system script. The environment variable
// applies to both.
constexpr char DEFAULT_SCRIPT_FILE[] = "/etc/tunra/default.tu";
constexpr char DEFAULT_SCRIPT_FILE_USER[] = "default.tu";
constexpr char DEFAULT_SYSTEM_SCRIPT_FILE[] = "/etc/tunra/system.tu";
constexpr char ENV_SCRIPT_FILE[] = "TUNRA_SCRIPT";

// The path after "file:" in a log target is at most this long. A longer one is refused rather
// than cut, which would open some other file.
constexpr size_t LOG_FILE_PATH_MAX = 511;

// Deleter for file_ptr. unique_ptr does not call it for a null pointer, so a failed open needs no
// special handling, and tu_daemon_conf_load closes the file on each of its return paths.
struct file_closer {
    void operator()(FILE *f) const {
        fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Replaces an owned string field with a private copy of value, or with null. The old string is
// freed before value is read, so value must not point into the string that *field holds.
void set_string(char **field, const char *value) {
    tu_xfree(*field);
    *field = value ? tu_xstrdup(value) : nullptr;
}

// What one load of "daemon.conf" passes to the callbacks: the record, and whether the channel
// count and the channel map were given, so that they can be reconciled afterwards.
struct load_state {
    // Borrowed from the caller of tu_daemon_conf_load; the state itself lives on that function's
    // stack and is valid only while the file is being parsed.
    tu_daemon_conf *conf;
    // A flag is needed because the record starts with 2 channels and a stereo map: the stored
    // values alone cannot tell a default from a setting in the file. Both flags are raised only
    // after a valid value has been stored.
    bool channels_given;
    bool map_given;
};

// For callbacks that need the whole record rather than one field. userdata must be the load_state
// that tu_daemon_conf_load passes to tu_config_parse.
tu_daemon_conf *conf_of(void *userdata) {
    return static_cast<load_state *>(userdata)->conf;
}

// The sample rates a device is commonly clocked at: multiples of 4000 Hz or of 11025 Hz.
bool sample_rate_valid(uint32_t rate) {
    // Zero has to be excluded by itself, since 0 is divisible by both steps. Examples: 44100 = 4 *
    // 11025 and 48000 = 12 * 4000 pass, while 12345 leaves 345 and 1320 as remainders and is
    // refused.
    return rate > 0 && rate <= TU_RATE_MAX && (rate % 4000 == 0 || rate % 11025 == 0);
}

// Adapter between the file parser and the setter shared with the command line: the setter judges
// the value, and this function adds the file name and line to the error. The table gives it no
// data pointer, so it reaches the record through userdata.
int parse_log_target(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                     void *, void *userdata) {
    if (tu_daemon_conf_set_log_target(conf_of(userdata), rvalue) < 0) {
        tu_log_error(_("[%s:%u] Invalid log target '%s'."), filename, line, rvalue);
        return -1;
    }
    return 0;
}

// Serves both "log-level" and "verbose", so the two keys write the same field and accept the same
// values.
int parse_log_level(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                    void *, void *userdata) {
    if (tu_daemon_conf_set_log_level(conf_of(userdata), rvalue) < 0) {
        tu_log_error(_("[%s:%u] Invalid log level '%s'."), filename, line, rvalue);
        return -1;
    }
    return 0;
}

// Same adapter pattern as parse_log_target; on a bad name the setter leaves the method chosen
// earlier in place.
int parse_resample_method(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                          void *, void *userdata) {
    if (tu_daemon_conf_set_resample_method(conf_of(userdata), rvalue) < 0) {
        tu_log_error(_("[%s:%u] Invalid resample method '%s'."), filename, line, rvalue);
        return -1;
    }
    return 0;
}

// Accepts what tu_daemon_conf_set_local_server_type accepts; a refused word leaves the type as it
// was and makes the load fail.
int parse_server_type(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                      void *, void *userdata) {
    if (tu_daemon_conf_set_local_server_type(conf_of(userdata), rvalue) < 0) {
        tu_log_error(_("[%s:%u] Invalid server type '%s'."), filename, line, rvalue);
        return -1;
    }
    return 0;
}

// A signed int within [lo, hi] into the int32_t or uint32_t field at data; anything else logs
// message (a format taking file, line and value) and fails.
template <typename T>
int parse_bounded(const char *filename, unsigned line, const char *rvalue, void *data, int32_t lo, int32_t hi,
                  const char *message) {
    int32_t k;
    // The order matters: k is looked at only once tu_atoi has succeeded. Both bounds are
    // inclusive. The uint32_t callers pass a positive lo, so the cast below cannot turn a negative
    // number into a huge one.
    if (tu_atoi(rvalue, &k) < 0 || k < lo || k > hi) {
        tu_log_error(message, filename, line, rvalue);
        return -1;
    }
    *static_cast<T *>(data) = static_cast<T>(k);
    return 0;
}

// The range is asked of the system at run time, because the valid SCHED_FIFO priorities depend on
// the platform; on Linux they are 1 to 99.
int parse_rtprio(const char *filename, unsigned line, const char *, const char *, const char *rvalue, void *data,
                 void *) {
    return parse_bounded<int32_t>(filename, line, rvalue, data, sched_get_priority_min(SCHED_FIFO),
                                  sched_get_priority_max(SCHED_FIFO), "[%s:%u] Invalid realtime priority '%s'.");
}

// -20 to 19 is the nice range on Linux, where a lower number means a higher priority.
int parse_nice_level(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                     void *data, void *) {
    return parse_bounded<int32_t>(filename, line, rvalue, data, -20, 19, _("[%s:%u] Invalid nice level '%s'."));
}

// At least two fragments are required: "1" is refused and "2" is the smallest value stored. The
// upper bound is merely the largest number parse_bounded can read.
int parse_fragments(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                    void *data, void *) {
    return parse_bounded<uint32_t>(filename, line, rvalue, data, 2, INT32_MAX,
                                   _("[%s:%u] Invalid number of fragments '%s'."));
}

// Milliseconds, at least 1; a zero-length fragment is refused.
int parse_fragment_size_msec(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                             void *data, void *) {
    return parse_bounded<uint32_t>(filename, line, rvalue, data, 1, INT32_MAX,
                                   _("[%s:%u] Invalid fragment size '%s'."));
}

// Stores the count and notes that it was given. The map is not touched here, because a
// "default-channel-map" line may still follow; tu_daemon_conf_load reconciles the two after the
// last line.
int parse_sample_channels(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                          void *, void *userdata) {
    load_state *state = static_cast<load_state *>(userdata);
    int32_t k;
    // The range check must come before the cast to uint8_t below, which would otherwise wrap: 258
    // would be stored as 2.
    if (tu_atoi(rvalue, &k) < 0 || k < 1 || k > static_cast<int32_t>(TU_CHANNELS_MAX)) {
        tu_log_error(_("[%s:%u] Invalid sample channels '%s'."), filename, line, rvalue);
        return -1;
    }
    state->conf->default_sample_spec.channels = static_cast<uint8_t>(k);
    state->channels_given = true;
    return 0;
}

// The counterpart of parse_sample_channels: it parses straight into the record and leaves the
// channel count for tu_daemon_conf_load to adjust or compare.
int parse_channel_map(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                      void *, void *userdata) {
    load_state *state = static_cast<load_state *>(userdata);
    if (!tu_channel_map_parse(&state->conf->default_channel_map, rvalue)) {
        tu_log_error(_("[%s:%u] Invalid channel map '%s'."), filename, line, rvalue);
        return -1;
    }
    state->map_given = true;
    return 0;
}

int parse_sample_format(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                        void *, void *userdata) {
    // The result is held in a local until it is known to be valid, so a bad name never puts
    // TU_SAMPLE_INVALID into the default sample spec.
    const tu_sample_format_t f = tu_parse_sample_format(rvalue);
    if (f == TU_SAMPLE_INVALID) {
        tu_log_error(_("[%s:%u] Invalid sample format '%s'."), filename, line, rvalue);
        return -1;
    }
    conf_of(userdata)->default_sample_spec.format = f;
    return 0;
}

// data: the uint32_t to fill (the default sample rate or the alternate one).
int parse_sample_rate(const char *filename, unsigned line, const char *, const char *, const char *rvalue,
                      void *data, void *) {
    uint32_t rate;
    // rate is tested only after tu_atou has filled it in, and is stored only if both checks pass;
    // a refused line keeps the earlier rate.
    if (tu_atou(rvalue, &rate) < 0 || !sample_rate_valid(rate)) {
        tu_log_error(_("[%s:%u] Invalid sample rate '%s'."), filename, line, rvalue);
        return -1;
    }
    *static_cast<uint32_t *>(data) = rate;
    return 0;
}

// Blank or negative clears the limit; any other 32-bit number sets it.
int parse_rlimit(const char *filename, unsigned line, const char *, const char *, const char *rvalue, void *data,
                 void *) {
    tu_rlimit *r = static_cast<tu_rlimit *>(data);

    // strspn counts the leading blanks, so the character after them is the terminator exactly when
    // the value is empty or consists of spaces and tabs. This is tested first because a blank
    // value means "no limit" here, not a malformed number.
    if (rvalue[strspn(rvalue, " \t")] == 0) {
        r->is_set = false;
        return 0;
    }

    int32_t k;
    // Values are read as signed 32-bit numbers, so the largest limit the file can set is
    // 2147483647.
    if (tu_atoi(rvalue, &k) < 0) {
        tu_log_error(_("[%s:%u] Invalid rlimit '%s'."), filename, line, rvalue);
        return -1;
    }
    // Zero is a real limit and counts as set. With a negative number only the flag is cleared;
    // value keeps its old content, which has no meaning while is_set is false.
    r->is_set = k >= 0;
    if (k >= 0)
        r->value = static_cast<rlim_t>(k);
    return 0;
}

const char *yes_no(tu_bool_t b) {
    return b ? "yes" : "no";
}

const char *server_type_name(tu_server_type_t t) {
    // There is no default label, so a compiler can warn when a new server type is added without a
    // name. TU_SERVER_TYPE_UNSET and values outside the enumeration reach the return after the
    // switch.
    switch (t) {
    case TU_SERVER_TYPE_USER:
        return "user";
    case TU_SERVER_TYPE_SYSTEM:
        return "system";
    case TU_SERVER_TYPE_NONE:
        return "none";
    case TU_SERVER_TYPE_UNSET:
        break;
    }
    return "!!UNSET!!";
}

// The names are indexed by the numeric level, so their order must follow tu_log_level_t. The cast
// to unsigned lets one comparison catch negative values too. Each name is also accepted by
// tu_daemon_conf_set_log_level: "warning" begins with "warn" and "error" with "err".
const char *log_level_name(tu_log_level_t l) {
    static constexpr const char *names[] = {"error", "warning", "notice", "info", "debug"};
    return static_cast<unsigned>(l) < TU_ELEMENTSOF(names) ? names[l] : "";
}

// -1 stands for "not set". parse_rlimit reads a negative number the same way, so a dumped line can
// be put back into "daemon.conf" with the same meaning.
long rlimit_value(const tu_rlimit &r) {
    return r.is_set ? static_cast<long>(r.value) : -1;
}

} // namespace

tu_daemon_conf *tu_daemon_conf_new(void) {
    tu_init_i18n();

    // The zero fill matters: resource limits that get no default below, such as rlimit_core or
    // rlimit_as, start with is_set false and so stay as the process got them.
    tu_daemon_conf *c = tu_xnew0(tu_daemon_conf, 1);

    c->cmd = TU_CMD_DAEMON;
    c->daemonize = false;
    c->fail = true;
    c->high_priority = true;
    c->realtime_scheduling = true;
    c->disallow_module_loading = false;
    c->use_pid_file = true;
    c->system_instance = false;
    // The field is a negative, so true means the CPU limit is off by default; the dump shows it as
    // "cpu-limit = no".
    c->no_cpu_limit = true;
    c->disable_shm = false;
    c->disable_remixing = false;
    c->disable_lfe_remixing = true;
    c->load_default_script_file = true;
    c->disallow_exit = false;
    c->log_meta = false;
    c->log_time = false;
    c->flat_volumes = true;
    c->lock_memory = false;
    c->deferred_volume = true;
    c->local_server_type = TU_SERVER_TYPE_UNSET;
    c->exit_idle_time = 20;
    c->scache_idle_time = 20;
    // While this is nonzero the log_target set below is not used; choosing an explicit target
    // clears it.
    c->auto_log_target = 1;
    c->realtime_priority = 5;
    c->nice_level = -11;
    c->resample_method = TU_RESAMPLER_AUTO;
    c->script_commands = nullptr;
    // A heap copy, not the constant itself, since set_string and tu_daemon_conf_free pass this
    // field to tu_xfree.
    c->dl_search_path = tu_xstrdup(DEFAULT_DL_SEARCH_PATH);
    c->default_script_file = nullptr;
    c->log_target = TU_LOG_SYSLOG;
    c->log_level = TU_LOG_NOTICE;
    c->log_backtrace = 0;
    c->config_file = nullptr;

    // The initialisers give the value first and is_set second, so these four limits are active
    // unless the configuration clears them with a blank or negative value.
    c->rlimit_nofile = {256, true};
    c->rlimit_nice = {31, true};
    c->rlimit_rtprio = {9, true};
    c->rlimit_rttime = {1000000, true};

    // Four fragments of 25 ms give 100 ms of buffer by default.
    c->default_n_fragments = 4;
    c->default_fragment_size_msec = 25;
    c->deferred_volume_safety_margin_usec = 8000;
    c->deferred_volume_extra_delay_usec = 0;
    // Format, rate, channels. The 2 channels must agree with the stereo map set up below:
    // tu_daemon_conf_load reconciles the pair only when the file mentions at least one of them.
    c->default_sample_spec = {TU_SAMPLE_S16LE, 44100, 2};
    c->alternate_sample_rate = 48000;
    tu_channel_map_init_stereo(&c->default_channel_map);
    c->shm_size = 0;

    return c;
}

// c must not be null. The strings the record owns go with it, including the pointer that
// tu_daemon_conf_get_default_script_file returned, so callers must be done with that by now.
void tu_daemon_conf_free(tu_daemon_conf *c) {
    tu_assert(c);

    // The record does not keep the descriptor of a "file:" target, only the log does, so it has to
    // be withdrawn there.
    tu_log_set_fd(-1);

    tu_xfree(c->script_commands);
    tu_xfree(c->dl_search_path);
    tu_xfree(c->default_script_file);
    tu_xfree(c->config_file);
    tu_xfree(c);
}

// Recognises the plain words by exact match and "file:" by prefix. The record is changed only once
// the target is known to be usable, so a file that cannot be opened leaves the previous target in
// force.
int tu_daemon_conf_set_log_target(tu_daemon_conf *c, const char *string) {
    tu_assert(c);
    tu_assert(string);

    if (strcmp(string, "auto") == 0) {
        // log_target is left alone, because it is not consulted while the automatic choice is on.
        c->auto_log_target = 1;
        return 0;
    }
    if (strcmp(string, "syslog") == 0) {
        c->auto_log_target = 0;
        c->log_target = TU_LOG_SYSLOG;
        return 0;
    }
    if (strcmp(string, "stderr") == 0) {
        c->auto_log_target = 0;
        c->log_target = TU_LOG_STDERR;
        return 0;
    }
    if (tu_startswith(string, "file:")) {
        const char *path = string + strlen("file:");

        // This may run as root before privileges are dropped, on a path that others can reach:
        // never follow a symbolic link planted there, and never truncate what a file held. New
        // lines go to the end of an existing log.
        int fd = -1;
        // Preset for the case where open is not attempted: a path of 511 characters is still
        // tried, one of 512 is reported with this error.
        int err = ENAMETOOLONG;
        if (strlen(path) <= LOG_FILE_PATH_MAX) {
            // Mode 0600 applies only when the file is created here, keeping a new log private to
            // its owner; an existing file keeps its permissions.
            fd = tu_open_cloexec(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
            // Saved at once, before another call can change errno. After a successful open the
            // value is meaningless, and it is not used then.
            err = errno;
        }
        if (fd < 0) {
            printf("Failed to open target file %s, error : %s\n", path, tu_cstrerror(err));
            return -1;
        }

        c->auto_log_target = 0;
        c->log_target = TU_LOG_FD;
        // From here on the log holds the descriptor; tu_daemon_conf_free withdraws it through the
        // same call.
        tu_log_set_fd(fd);
        return 0;
    }

    return -1;
}

int tu_daemon_conf_set_log_level(tu_daemon_conf *c, const char *string) {
    tu_assert(c);
    tu_assert(string);

    uint32_t u;
    // Numbers are tried before words. A number that is too large fails right away instead of
    // falling through to the prefixes: "4" selects the last level, "5" is refused.
    if (tu_atou(string, &u) >= 0) {
        if (u >= TU_LOG_LEVEL_MAX)
            return -1;
        c->log_level = static_cast<tu_log_level_t>(u);
        return 0;
    }

    static constexpr struct {
        const char *prefix;
        tu_log_level_t level;
    } prefixes[] = {
        {"debug", TU_LOG_DEBUG}, {"info", TU_LOG_INFO}, {"notice", TU_LOG_NOTICE},
        {"warn", TU_LOG_WARN},   {"err", TU_LOG_ERROR},
    };
    // Matching by prefix lets "warn" and "warning", or "err" and "error", mean the same. No entry
    // is a prefix of another, so the order of the table does not affect the result.
    for (const auto &p : prefixes) {
        if (tu_startswith(string, p.prefix)) {
            c->log_level = p.level;
            return 0;
        }
    }
    return -1;
}

int tu_daemon_conf_set_resample_method(tu_daemon_conf *c, const char *string) {
    tu_assert(c);
    tu_assert(string);

    // Checked in a local first, so an unknown name leaves the method in the record unchanged.
    const tu_resample_method_t m = tu_parse_resample_method(string);
    if (m == TU_RESAMPLER_INVALID)
        return -1;
    c->resample_method = m;
    return 0;
}

int tu_daemon_conf_set_local_server_type(tu_daemon_conf *c, const char *string) {
    tu_assert(c);
    tu_assert(string);

    // The match is exact and case-sensitive. There is no word for TU_SERVER_TYPE_UNSET: once a
    // type has been chosen, this function cannot return the record to the undecided state.
    if (strcmp(string, "user") == 0)
        c->local_server_type = TU_SERVER_TYPE_USER;
    else if (strcmp(string, "system") == 0)
        c->local_server_type = TU_SERVER_TYPE_SYSTEM;
    else if (strcmp(string, "none") == 0)
        c->local_server_type = TU_SERVER_TYPE_NONE;
    else
        return -1;
    return 0;
}

// Opens the file, lets tu_config_parse drive the callbacks over the table, then brings channel
// count and map into line. It overwrites only what the file mentions, so it has to run on a record
// that already holds the defaults, and before tu_daemon_conf_env, whose values would otherwise be
// overridden.
int tu_daemon_conf_load(tu_daemon_conf *c, const char *filename) {
    tu_assert(c);

    // Drops the path of an earlier load; both branches below store a fresh one.
    tu_xfree(c->config_file);
    c->config_file = nullptr;

    file_ptr f;
    if (filename) {
        c->config_file = tu_xstrdup(filename);
        f.reset(tu_fopen_cloexec(filename, "r"));
    } else {
        // The search stores the path it settled on in config_file, which the parser then uses for
        // its messages and the dump for its heading.
        f.reset(tu_open_config_file(DEFAULT_CONFIG_FILE, DEFAULT_CONFIG_FILE_USER, ENV_CONFIG_FILE, &c->config_file));
    }

    if (!f) {
        // errno must be saved before tu_xfree and the logging calls, which may change it.
        const int err = errno;
        // Nothing was read, so the dump must not claim that a file was.
        tu_xfree(c->config_file);
        c->config_file = nullptr;
        // A missing file is normal and leaves the defaults in force, even when the caller named
        // the file explicitly. Other errors, such as a lack of permission, are reported.
        if (err == ENOENT)
            return 0;
        tu_log_warn(_("Failed to open configuration file: %s"), tu_cstrerror(err));
        return -1;
    }

    // Handed to each callback as userdata; both flags start out false for every load.
    load_state state{c, false, false};

    // Table order matters only where two keys share a field: the later line in the file wins.
    const tu_config_item table[] = {
        {"daemonize", tu_config_parse_bool, &c->daemonize, nullptr},
        {"fail", tu_config_parse_bool, &c->fail, nullptr},
        {"high-priority", tu_config_parse_bool, &c->high_priority, nullptr},
        {"realtime-scheduling", tu_config_parse_bool, &c->realtime_scheduling, nullptr},
        {"disallow-module-loading", tu_config_parse_bool, &c->disallow_module_loading, nullptr},
        {"allow-module-loading", tu_config_parse_not_bool, &c->disallow_module_loading, nullptr},
        {"disallow-exit", tu_config_parse_bool, &c->disallow_exit, nullptr},
        {"allow-exit", tu_config_parse_not_bool, &c->disallow_exit, nullptr},
        {"use-pid-file", tu_config_parse_bool, &c->use_pid_file, nullptr},
        {"system-instance", tu_config_parse_bool, &c->system_instance, nullptr},
        {"local-server-type", parse_server_type, nullptr, nullptr},
        {"no-cpu-limit", tu_config_parse_bool, &c->no_cpu_limit, nullptr},
        {"cpu-limit", tu_config_parse_not_bool, &c->no_cpu_limit, nullptr},
        {"disable-shm", tu_config_parse_bool, &c->disable_shm, nullptr},
        {"enable-shm", tu_config_parse_not_bool, &c->disable_shm, nullptr},
        {"flat-volumes", tu_config_parse_bool, &c->flat_volumes, nullptr},
        {"lock-memory", tu_config_parse_bool, &c->lock_memory, nullptr},
        {"enable-deferred-volume", tu_config_parse_bool, &c->deferred_volume, nullptr},
        {"exit-idle-time", tu_config_parse_int, &c->exit_idle_time, nullptr},
        {"scache-idle-time", tu_config_parse_int, &c->scache_idle_time, nullptr},
        {"realtime-priority", parse_rtprio, &c->realtime_priority, nullptr},
        {"dl-search-path", tu_config_parse_string, &c->dl_search_path, nullptr},
        {"default-script-file", tu_config_parse_string, &c->default_script_file, nullptr},
        {"log-target", parse_log_target, nullptr, nullptr},
        {"log-level", parse_log_level, nullptr, nullptr},
        {"verbose", parse_log_level, nullptr, nullptr},
        {"resample-method", parse_resample_method, nullptr, nullptr},
        {"default-sample-format", parse_sample_format, nullptr, nullptr},
        {"default-sample-rate", parse_sample_rate, &c->default_sample_spec.rate, nullptr},
        {"alternate-sample-rate", parse_sample_rate, &c->alternate_sample_rate, nullptr},
        {"default-sample-channels", parse_sample_channels, nullptr, nullptr},
        {"default-channel-map", parse_channel_map, nullptr, nullptr},
        {"default-fragments", parse_fragments, &c->default_n_fragments, nullptr},
        {"default-fragment-size-msec", parse_fragment_size_msec, &c->default_fragment_size_msec, nullptr},
        {"deferred-volume-safety-margin-usec", tu_config_parse_unsigned, &c->deferred_volume_safety_margin_usec,
         nullptr},
        {"deferred-volume-extra-delay-usec", tu_config_parse_int, &c->deferred_volume_extra_delay_usec, nullptr},
        {"nice-level", parse_nice_level, &c->nice_level, nullptr},
        {"disable-remixing", tu_config_parse_bool, &c->disable_remixing, nullptr},
        {"enable-remixing", tu_config_parse_not_bool, &c->disable_remixing, nullptr},
        {"disable-lfe-remixing", tu_config_parse_bool, &c->disable_lfe_remixing, nullptr},
        {"enable-lfe-remixing", tu_config_parse_not_bool, &c->disable_lfe_remixing, nullptr},
        {"load-default-script-file", tu_config_parse_bool, &c->load_default_script_file, nullptr},
        {"shm-size-bytes", tu_config_parse_size, &c->shm_size, nullptr},
        {"log-meta", tu_config_parse_bool, &c->log_meta, nullptr},
        {"log-time", tu_config_parse_bool, &c->log_time, nullptr},
        {"log-backtrace", tu_config_parse_unsigned, &c->log_backtrace, nullptr},
        {"rlimit-fsize", parse_rlimit, &c->rlimit_fsize, nullptr},
        {"rlimit-data", parse_rlimit, &c->rlimit_data, nullptr},
        {"rlimit-stack", parse_rlimit, &c->rlimit_stack, nullptr},
        {"rlimit-core", parse_rlimit, &c->rlimit_core, nullptr},
        {"rlimit-rss", parse_rlimit, &c->rlimit_rss, nullptr},
        {"rlimit-nofile", parse_rlimit, &c->rlimit_nofile, nullptr},
        {"rlimit-as", parse_rlimit, &c->rlimit_as, nullptr},
        {"rlimit-nproc", parse_rlimit, &c->rlimit_nproc, nullptr},
        {"rlimit-memlock", parse_rlimit, &c->rlimit_memlock, nullptr},
        {"rlimit-locks", parse_rlimit, &c->rlimit_locks, nullptr},
        {"rlimit-sigpending", parse_rlimit, &c->rlimit_sigpending, nullptr},
        {"rlimit-msgqueue", parse_rlimit, &c->rlimit_msgqueue, nullptr},
        {"rlimit-nice", parse_rlimit, &c->rlimit_nice, nullptr},
        {"rlimit-rtprio", parse_rlimit, &c->rlimit_rtprio, nullptr},
        {"rlimit-rttime", parse_rlimit, &c->rlimit_rttime, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };

    // Settings from lines handled before the failure stay in the record, and the reconciliation
    // below is skipped, so count and map may disagree after an error.
    if (tu_config_parse(c->config_file, f.get(), table, &state) < 0)
        return -1;

    // The channel count and the map must describe the same layout. Given alone, either one
    // decides: a count brings the standard map for it, a map brings its count.
    tu_sample_spec *ss = &c->default_sample_spec;
    tu_channel_map *map = &c->default_channel_map;
    // Both were given, so neither may silently win: 6 channels with a two-channel map is an error,
    // whichever line came first.
    if (state.channels_given && state.map_given) {
        if (ss->channels != map->channels) {
            tu_log_error(_("The specified default channel map has a different number of channels than the "
                           "specified default number of channels."));
            return -1;
        }
    } else if (state.channels_given) {
        // Only the count was given, so the stereo default map no longer fits:
        // "default-sample-channels = 1" needs a map with one channel.
        tu_channel_map_init_extend(map, ss->channels, TU_CHANNEL_MAP_DEFAULT);
    } else if (state.map_given) {
        // The reverse case: a map of four positions sets the count to 4. When neither was given,
        // the pair already in the record is left as it is.
        ss->channels = map->channels;
    }

    return 0;
}

// Call it after tu_daemon_conf_load, since it replaces whatever the file set. A variable that is
// not defined leaves its field alone.
int tu_daemon_conf_env(tu_daemon_conf *c) {
    tu_assert(c);

    if (const char *e = getenv("TUNRA_DLPATH"))
        set_string(&c->dl_search_path, e);

    // The search functions also receive this variable, but once it has been copied here they are
    // not reached, because a set default_script_file bypasses the search.
    if (const char *e = getenv(ENV_SCRIPT_FILE))
        set_string(&c->default_script_file, e);

    return 0;
}

const char *tu_daemon_conf_get_default_script_file(tu_daemon_conf *c) {
    tu_assert(c);

    // A path that was found is kept, so later calls return the same pointer without searching
    // again. A search without result leaves null, and the next call repeats it.
    if (!c->default_script_file) {
        // A system instance passes null for the per-user name, so no script from a user's own
        // configuration is considered.
        if (c->system_instance)
            c->default_script_file = tu_find_config_file(DEFAULT_SYSTEM_SCRIPT_FILE, nullptr, ENV_SCRIPT_FILE);
        else
            c->default_script_file =
                tu_find_config_file(DEFAULT_SCRIPT_FILE, DEFAULT_SCRIPT_FILE_USER, ENV_SCRIPT_FILE);
    }

    return c->default_script_file;
}

FILE *tu_daemon_conf_open_default_script_file(tu_daemon_conf *c) {
    tu_assert(c);

    // A script that was set explicitly, or found earlier, is the only candidate: if it cannot be
    // opened the result is null, with no fallback to the search.
    if (c->default_script_file)
        return tu_fopen_cloexec(c->default_script_file, "r");

    // Finds and opens in one call and records the path, so that a later lookup or dump names the
    // file that was opened here.
    if (c->system_instance)
        return tu_open_config_file(DEFAULT_SYSTEM_SCRIPT_FILE, nullptr, ENV_SCRIPT_FILE, &c->default_script_file);
    return tu_open_config_file(DEFAULT_SCRIPT_FILE, DEFAULT_SCRIPT_FILE_USER, ENV_SCRIPT_FILE,
                               &c->default_script_file);
}

// Writes one "key = value" line per setting, using keys that tu_daemon_conf_load accepts. It is
// not purely a reader: asking for the default script may run the search and store its result in c.
char *tu_daemon_conf_dump(tu_daemon_conf *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();

    // Present only when a file was really read; tu_daemon_conf_load clears config_file when the
    // open fails.
    if (c->config_file)
        tu_strbuf_printf(s, _("### Read from configuration file: %s ###\n"), c->config_file);

    const char *script = tu_daemon_conf_get_default_script_file(c);
    // This lookup, the format lookup and the script search may give null; the lines below print an
    // empty value then, since passing null to %s is undefined.
    const char *method = tu_resample_method_to_string(static_cast<tu_resample_method_t>(c->resample_method));
    const char *format = tu_sample_format_to_string(c->default_sample_spec.format);
    char cm[TU_CHANNEL_MAP_SNPRINT_MAX];

    tu_strbuf_printf(s, "daemonize = %s\n", yes_no(c->daemonize));
    tu_strbuf_printf(s, "fail = %s\n", yes_no(c->fail));
    tu_strbuf_printf(s, "high-priority = %s\n", yes_no(c->high_priority));
    tu_strbuf_printf(s, "nice-level = %i\n", c->nice_level);
    tu_strbuf_printf(s, "realtime-scheduling = %s\n", yes_no(c->realtime_scheduling));
    tu_strbuf_printf(s, "realtime-priority = %i\n", c->realtime_priority);
    // Fields with a negative sense are printed under their positive key, with the value inverted.
    // The load table reads these keys with tu_config_parse_not_bool, so the inversion cancels out:
    // disallow_module_loading false gives "allow-module-loading = yes", which reads back as false.
    tu_strbuf_printf(s, "allow-module-loading = %s\n", yes_no(!c->disallow_module_loading));
    tu_strbuf_printf(s, "allow-exit = %s\n", yes_no(!c->disallow_exit));
    tu_strbuf_printf(s, "use-pid-file = %s\n", yes_no(c->use_pid_file));
    tu_strbuf_printf(s, "system-instance = %s\n", yes_no(c->system_instance));
    tu_strbuf_printf(s, "local-server-type = %s\n", server_type_name(c->local_server_type));
    tu_strbuf_printf(s, "cpu-limit = %s\n", yes_no(!c->no_cpu_limit));
    tu_strbuf_printf(s, "enable-shm = %s\n", yes_no(!c->disable_shm));
    tu_strbuf_printf(s, "flat-volumes = %s\n", yes_no(c->flat_volumes));
    tu_strbuf_printf(s, "lock-memory = %s\n", yes_no(c->lock_memory));
    tu_strbuf_printf(s, "exit-idle-time = %i\n", c->exit_idle_time);
    tu_strbuf_printf(s, "scache-idle-time = %i\n", c->scache_idle_time);
    tu_strbuf_printf(s, "dl-search-path = %s\n", c->dl_search_path ? c->dl_search_path : "");
    tu_strbuf_printf(s, "default-script-file = %s\n", script ? script : "");
    tu_strbuf_printf(s, "load-default-script-file = %s\n", yes_no(c->load_default_script_file));
    tu_strbuf_printf(s, "log-target = %s\n",
                     c->auto_log_target ? "auto" : c->log_target == TU_LOG_SYSLOG ? "syslog" : "stderr");
    tu_strbuf_printf(s, "log-level = %s\n", log_level_name(c->log_level));
    tu_strbuf_printf(s, "resample-method = %s\n", method ? method : "");
    tu_strbuf_printf(s, "enable-remixing = %s\n", yes_no(!c->disable_remixing));
    tu_strbuf_printf(s, "enable-lfe-remixing = %s\n", yes_no(!c->disable_lfe_remixing));
    tu_strbuf_printf(s, "default-sample-format = %s\n", format ? format : "");
    tu_strbuf_printf(s, "default-sample-rate = %u\n", c->default_sample_spec.rate);
    tu_strbuf_printf(s, "alternate-sample-rate = %u\n", c->alternate_sample_rate);
    tu_strbuf_printf(s, "default-sample-channels = %u\n", c->default_sample_spec.channels);
    // The map is rendered into the local buffer cm, which has to live until this call has
    // formatted the line.
    tu_strbuf_printf(s, "default-channel-map = %s\n", tu_channel_map_snprint(cm, sizeof(cm), &c->default_channel_map));
    tu_strbuf_printf(s, "default-fragments = %u\n", c->default_n_fragments);
    tu_strbuf_printf(s, "default-fragment-size-msec = %u\n", c->default_fragment_size_msec);
    tu_strbuf_printf(s, "enable-deferred-volume = %s\n", yes_no(c->deferred_volume));
    tu_strbuf_printf(s, "deferred-volume-safety-margin-usec = %u\n", c->deferred_volume_safety_margin_usec);
    tu_strbuf_printf(s, "deferred-volume-extra-delay-usec = %d\n", c->deferred_volume_extra_delay_usec);
    // Cast to match %lu, because size_t is not unsigned long on every platform.
    tu_strbuf_printf(s, "shm-size-bytes = %lu\n", static_cast<unsigned long>(c->shm_size));
    tu_strbuf_printf(s, "log-meta = %s\n", yes_no(c->log_meta));
    tu_strbuf_printf(s, "log-time = %s\n", yes_no(c->log_time));
    tu_strbuf_printf(s, "log-backtrace = %u\n", c->log_backtrace);

    // The entries refer to the limits inside c rather than copying them, so the table must not
    // outlive the record; it is used only in the loop below.
    const struct {
        const char *name;
        const tu_rlimit &limit;
    } limits[] = {
        {"rlimit-fsize", c->rlimit_fsize},         {"rlimit-data", c->rlimit_data},
        {"rlimit-stack", c->rlimit_stack},         {"rlimit-core", c->rlimit_core},
        {"rlimit-rss", c->rlimit_rss},             {"rlimit-as", c->rlimit_as},
        {"rlimit-nproc", c->rlimit_nproc},         {"rlimit-nofile", c->rlimit_nofile},
        {"rlimit-memlock", c->rlimit_memlock},     {"rlimit-locks", c->rlimit_locks},
        {"rlimit-sigpending", c->rlimit_sigpending}, {"rlimit-msgqueue", c->rlimit_msgqueue},
        {"rlimit-nice", c->rlimit_nice},           {"rlimit-rtprio", c->rlimit_rtprio},
        {"rlimit-rttime", c->rlimit_rttime},
    };
    // A limit without a value is printed as -1, while a set one shows its number, for example
    // "rlimit-nofile = 256" with the defaults.
    for (const auto &l : limits)
        tu_strbuf_printf(s, "%s = %li\n", l.name, rlimit_value(l.limit));

    // Turns the buffer into the returned string and frees the buffer, so only the string is left
    // for the caller to release.
    return tu_strbuf_tostring_free(s);
}
