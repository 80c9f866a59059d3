#ifndef TU_DAEMON_DAEMON_CONF_H
#define TU_DAEMON_DAEMON_CONF_H

// The daemon's settings: one record per process, filled in the order built-in defaults,
// "daemon.conf" (tu_daemon_conf_load), environment (tu_daemon_conf_env) and command line
// (tu_cmdline_parse, daemon/cmdline.h), so that each source overrides the one before. The start-up
// reads it and frees it at the very end. Main thread only.

#include <stdio.h>
#include <sys/resource.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/sample.h>

#include "core/core.h"
#include "runtime/log.h"

// What the program is asked to do; the last command-setting option wins.
typedef enum tu_daemon_conf_cmd {
    TU_CMD_DAEMON = 0,
    TU_CMD_START = 1,
    TU_CMD_HELP = 2,
    TU_CMD_VERSION = 3,
    TU_CMD_DUMP_CONF = 4,
    TU_CMD_DUMP_MODULES = 5,
    TU_CMD_KILL = 6,
    TU_CMD_CHECK = 7,
    TU_CMD_DUMP_RESAMPLE_METHODS = 8,
    TU_CMD_CLEANUP_SHM = 9,
} tu_daemon_conf_cmd_t;

// A resource limit; one that is not set is left as the process got it.
typedef struct tu_rlimit {
    rlim_t value;
    tu_bool_t is_set;
} tu_rlimit;

typedef struct tu_daemon_conf {
    tu_daemon_conf_cmd_t cmd;

    tu_bool_t daemonize;
    tu_bool_t fail;
    // Only kept and dumped: the start-up raises the priority to nice_level either way.
    tu_bool_t high_priority;
    tu_bool_t realtime_scheduling;
    tu_bool_t disallow_module_loading;
    tu_bool_t use_pid_file;
    tu_bool_t system_instance;
    tu_bool_t no_cpu_limit;
    tu_bool_t disable_shm;
    tu_bool_t disable_remixing;
    tu_bool_t disable_lfe_remixing;
    tu_bool_t load_default_script_file;
    tu_bool_t disallow_exit;
    tu_bool_t log_meta;
    tu_bool_t log_time;
    tu_bool_t flat_volumes;
    tu_bool_t lock_memory;
    tu_bool_t deferred_volume;

    tu_server_type_t local_server_type;

    int32_t exit_idle_time;    // seconds; negative means never
    int32_t scache_idle_time;  // seconds
    int32_t auto_log_target;   // nonzero: the log target is "auto" and log_target is not used
    int32_t realtime_priority;
    int32_t nice_level;
    int32_t resample_method;   // a tu_resample_method_t

    // Owned strings; null means none.
    char *script_commands;     // start-script text built from the command line
    char *dl_search_path;
    char *default_script_file; // found by search on first use when not set

    tu_log_target_t log_target;
    tu_log_level_t log_level;
    uint32_t log_backtrace;

    char *config_file;         // the "daemon.conf" actually read, or none

    tu_rlimit rlimit_fsize, rlimit_data, rlimit_stack, rlimit_core, rlimit_rss, rlimit_nofile,
        rlimit_as, rlimit_nproc, rlimit_memlock, rlimit_locks, rlimit_sigpending, rlimit_msgqueue,
        rlimit_nice, rlimit_rtprio, rlimit_rttime;

    uint32_t default_n_fragments;
    uint32_t default_fragment_size_msec;
    uint32_t deferred_volume_safety_margin_usec;
    int32_t deferred_volume_extra_delay_usec;
    tu_sample_spec default_sample_spec;
    uint32_t alternate_sample_rate;
    tu_channel_map default_channel_map;
    size_t shm_size;           // bytes; 0 lets the pool choose
} tu_daemon_conf;

// A new record holding the built-in defaults.
TU_EXPORT tu_daemon_conf *tu_daemon_conf_new(void);
// Removes the log descriptor that a "file:" target installed and frees the record.
TU_EXPORT void tu_daemon_conf_free(tu_daemon_conf *c);

// Reads filename, or when that is null the file the search finds (TUNRA_CONFIG, else the per-user
// "daemon.conf", else "/etc/tunra/daemon.conf"). A missing file keeps the defaults and is no
// error. -1 when the file cannot be opened for another reason, a line is bad or the default
// channel count and map disagree; what was stored before the failure stays.
TU_EXPORT int tu_daemon_conf_load(tu_daemon_conf *c, const char *filename);

// TUNRA_DLPATH replaces the module search path, TUNRA_SCRIPT the default script. Always 0.
TU_EXPORT int tu_daemon_conf_env(tu_daemon_conf *c);

// The value parsers shared by "daemon.conf" and the command line: 0, or -1 leaving c unchanged.
// "auto", "syslog", "stderr" or "file:<path>" (the file is opened and handed to the log).
TU_EXPORT int tu_daemon_conf_set_log_target(tu_daemon_conf *c, const char *string);
// A number 0 to 4, or a word beginning with "debug", "info", "notice", "warn" or "err".
TU_EXPORT int tu_daemon_conf_set_log_level(tu_daemon_conf *c, const char *string);
// A resampler method name.
TU_EXPORT int tu_daemon_conf_set_resample_method(tu_daemon_conf *c, const char *string);
// "user", "system" or "none".
TU_EXPORT int tu_daemon_conf_set_local_server_type(tu_daemon_conf *c, const char *string);

// The default start script: default_script_file when set, else the result of the search (stored
// in the record), else null. Not to be freed.
TU_EXPORT const char *tu_daemon_conf_get_default_script_file(tu_daemon_conf *c);
// The default start script opened for reading (close-on-exec), or null.
TU_EXPORT FILE *tu_daemon_conf_open_default_script_file(tu_daemon_conf *c);

// The settings as "daemon.conf" lines, as printed by --dump-conf; free with tu_xfree().
TU_EXPORT char *tu_daemon_conf_dump(tu_daemon_conf *c);

#endif
