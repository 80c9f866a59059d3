// The daemon program ombrix: from main() to a running main loop with a core and its modules, and
// back down in a fixed order.
//
// The start-up is one straight sequence of steps. A step that fails logs why, sets the exit status
// and leaves the sequence; the shut-down then undoes whatever exists, in reverse dependency order.
// When daemonising, three processes share this code: the invoking process waits for the final
// process's status on a pipe and exits with it; a middle process relays that status; only the
// final process runs the server.

#include <errno.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <dbus/dbus.h>
#include <ltdl.h>

#include <tunra/mainloop-signal.h>
#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "audio/cpu.h"
#include "audio/memtrap.h"
#include "audio/resampler.h"
#include "audio/shm.h"
#include "core/cli-command.h"
#include "core/cli-text.h"
#include "core/core.h"
#include "core/dbus-shared.h"
#include "core/module.h"
#include "core/scache.h"
#include "daemon/caps.h"
#include "daemon/cmdline.h"
#include "daemon/cpulimit.h"
#include "daemon/daemon-conf.h"
#include "daemon/dumpmodules.h"
#include "daemon/ltdl-bind-now.h"
#include "daemon/server-lookup.h"
#include "runtime/autospawn-lock.h"
#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/dirs.h"
#include "runtime/env.h"
#include "runtime/fdutil.h"
#include "runtime/i18n.h"
#include "runtime/machine.h"
#include "runtime/macros.h"
#include "runtime/pid-file.h"
#include "runtime/priority.h"
#include "runtime/random.h"
#include "runtime/rtclock.h"
#include "runtime/signals.h"
#include "runtime/sioman.h"
#include "runtime/strbuf.h"
#include "runtime/text.h"
#include "runtime/usergroup.h"
#include "transport/client-conf.h"

// The modules linked into the program, in libltdl's format: the program's own entry, then none.
// Every module is a file of its own; the list exists because libltdl's preloading loader and the
// module listing read it.
LT_DLSYM_CONST lt_dlsymlist lt_preloaded_symbols[] = {
    {"@PROGRAM@", nullptr},
    {nullptr, nullptr},
};

namespace {

constexpr char PROGRAM[] = "ombrix";
constexpr char VERSION[] = "1.98-dev-279-gd492";
constexpr char INSTALLED_BINARY[] = "/usr/bin/ombrix";

constexpr char SYSTEM_USER[] = "tunra";
constexpr char SYSTEM_GROUP[] = "tunra";
constexpr char SYSTEM_RUNTIME_PATH[] = "/var/run/tunra";
constexpr char SYSTEM_STATE_PATH[] = "/var/lib/tunra";

constexpr char DBUS_NAME_LOOKUP[] = "org.Ombrix1";
constexpr char DBUS_NAME_SERVER[] = "org.ombrix.Server";

// Everything the start-up keeps for the whole run; the shut-down reads it to know what exists.
struct daemon_state {
    int retval = 1;
    int passed_fd = -1;
    int daemon_pipe[2] = {-1, -1};
    int daemon_pipe2[2] = {-1, -1};
    int autospawn_fd = -1;
    bool autospawn_locked = false;
    bool start_server = false;
    bool pid_file_created = false;
    bool ltdl_initialised = false;

    tu_daemon_conf *conf = nullptr;
    tu_mainloop *mainloop = nullptr;
    tu_core *core = nullptr;
    tu_strbuf *buf = nullptr;
    tu_dbusobj_server_lookup *server_lookup = nullptr;
    tu_dbus_connection *lookup_conn = nullptr;  // holds "org.Ombrix1"
    tu_dbus_connection *server_conn = nullptr;  // holds "org.ombrix.Server"
};

// How a process leaves the start-up sequence.
enum class leave {
    full,        // the whole shut-down
    partial,     // the first child and the middle process of daemonising: no lock, no core
};

void signal_callback(tu_mainloop_api *m, tu_signal_event *, int sig, void *userdata) {
    auto *c = static_cast<tu_core *>(userdata);
    tu_assert(c);

    tu_log_info("Got signal %s.", tu_sig2str(sig));

    switch (sig) {
        case SIGUSR1:
            tu_module_load(c, "module-cli", nullptr);
            break;

        case SIGUSR2:
            tu_module_load(c, "module-cli-protocol-unix", nullptr);
            break;

        case SIGHUP: {
            char *s = tu_full_status_string(c);
            tu_log_notice("%s", s);
            tu_xfree(s);
            break;
        }

        case SIGINT:
        case SIGTERM:
        default:
            tu_log_info("Exiting.");
            m->quit(m, 1);
            break;
    }
}

// With LD_BIND_NOW every library the dynamic linker loads is bound at once. The variable
// only works from the start of a process, so the installed binary executes itself once more.
void reexecute_with_bind_now(char *argv[]) {
    if (getenv("LD_BIND_NOW"))
        return;

    tu_set_env("LD_BIND_NOW", "1");

    // A daemon that is not the installed binary (one run from its build tree, or no binary is
    // installed at all) is normal, not a fault: it only binds lazily, so that is said at info
    // level. A /proc that cannot be read is worth a warning.
    char *canonical = tu_realpath(INSTALLED_BINARY);
    if (!canonical) {
        tu_log_info("Couldn't canonicalize binary path, cannot self execute.");
        return;
    }

    char *rp = tu_readlink("/proc/self/exe");
    if (!rp) {
        tu_log_warn("Couldn't read /proc/self/exe, cannot self execute. Running in a chroot()?");
    } else if (!tu_streq(rp, canonical)) {
        tu_log_info("/proc/self/exe does not point to %s, cannot self execute. Are you playing games?", canonical);
    } else {
        tu_log_debug("Re-executing with immediate binding.");
        execv(rp, argv);
        tu_assert_not_reached();
    }

    tu_xfree(rp);
    tu_xfree(canonical);
}

// The descriptor a parent hands over in TUNRA_PASSED_FD, kept open across the clean-up.
int passed_fd_from_environment() {
    const char *e = getenv("TUNRA_PASSED_FD");
    int32_t fd;
    if (!e || tu_atoi(e, &fd) < 0 || fd <= 2)
        return -1;
    return fd;
}

// The module directory of the build tree when this program is the one built there, so that a
// daemon started from the build finds the modules built with it before any installed ones.
void prefer_build_tree_modules(tu_daemon_conf *conf) {
#if defined(TU_BUILD_DAEMON_PATH) && defined(TU_BUILD_MODULE_DIR)
    char *self = tu_readlink("/proc/self/exe");
    if (self && tu_streq(self, TU_BUILD_DAEMON_PATH)) {
        char *path = conf->dl_search_path ? tu_sprintf_malloc("%s:%s", TU_BUILD_MODULE_DIR, conf->dl_search_path)
                                          : tu_xstrdup(TU_BUILD_MODULE_DIR);
        tu_xfree(conf->dl_search_path);
        conf->dl_search_path = path;
    }
    tu_xfree(self);
#else
    (void) conf;
#endif
}

// The configured resource limits; one that cannot be set is only reported.
void set_all_rlimits(const tu_daemon_conf *conf) {
    const struct {
        const tu_rlimit &limit;
        int resource;
        const char *name;
    } limits[] = {
        {conf->rlimit_fsize, RLIMIT_FSIZE, "RLIMIT_FSIZE"},
        {conf->rlimit_data, RLIMIT_DATA, "RLIMIT_DATA"},
        {conf->rlimit_stack, RLIMIT_STACK, "RLIMIT_STACK"},
        {conf->rlimit_core, RLIMIT_CORE, "RLIMIT_CORE"},
        {conf->rlimit_rss, RLIMIT_RSS, "RLIMIT_RSS"},
        {conf->rlimit_nproc, RLIMIT_NPROC, "RLIMIT_NPROC"},
        {conf->rlimit_nofile, RLIMIT_NOFILE, "RLIMIT_NOFILE"},
        {conf->rlimit_memlock, RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
        {conf->rlimit_as, RLIMIT_AS, "RLIMIT_AS"},
        {conf->rlimit_locks, RLIMIT_LOCKS, "RLIMIT_LOCKS"},
        {conf->rlimit_sigpending, RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING"},
        {conf->rlimit_msgqueue, RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE"},
        {conf->rlimit_nice, RLIMIT_NICE, "RLIMIT_NICE"},
        {conf->rlimit_rtprio, RLIMIT_RTPRIO, "RLIMIT_RTPRIO"},
        {conf->rlimit_rttime, RLIMIT_RTTIME, "RLIMIT_RTTIME"},
    };

    for (const auto &l : limits) {
        if (!l.limit.is_set)
            continue;
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = l.limit.value;
        if (setrlimit(l.resource, &rl) < 0)
            tu_log_info("setrlimit(%s, (%u, %u)) failed: %s", l.name, static_cast<unsigned>(l.limit.value),
                        static_cast<unsigned>(l.limit.value), tu_cstrerror(errno));
    }
}

// System mode: become the system user. 0, or -1 after logging why.
int change_user() {
    struct passwd *pw = tu_getpwnam_malloc(SYSTEM_USER);
    if (!pw) {
        tu_log_error("Failed to find user '%s'.", SYSTEM_USER);
        return -1;
    }

    struct group *gr = tu_getgrnam_malloc(SYSTEM_GROUP);
    if (!gr) {
        tu_log_error("Failed to find group '%s'.", SYSTEM_GROUP);
        tu_getpwnam_free(pw);
        return -1;
    }

    int r = -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = gr->gr_gid;

    tu_log_info("Found user '%s' (UID %lu) and group '%s' (GID %lu).", SYSTEM_USER, static_cast<unsigned long>(uid),
                SYSTEM_GROUP, static_cast<unsigned long>(gid));

    if (pw->pw_gid != gid) {
        tu_log_error("GID of user '%s' and of group '%s' don't match.", SYSTEM_USER, SYSTEM_GROUP);
        goto finish;
    }

    if (!tu_streq(pw->pw_dir, SYSTEM_RUNTIME_PATH))
        tu_log_warn("Home directory of user '%s' is not '%s', ignoring.", SYSTEM_USER, SYSTEM_RUNTIME_PATH);

    if (tu_make_secure_dir(SYSTEM_RUNTIME_PATH, 0755, uid, gid) < 0) {
        tu_log_error("Failed to create '%s': %s", SYSTEM_RUNTIME_PATH, tu_cstrerror(errno));
        goto finish;
    }

    if (tu_make_secure_dir(SYSTEM_STATE_PATH, 0700, uid, gid) < 0) {
        tu_log_error("Failed to create '%s': %s", SYSTEM_STATE_PATH, tu_cstrerror(errno));
        goto finish;
    }

    if (initgroups(SYSTEM_USER, gid) != 0) {
        tu_log_error("Failed to change group list: %s", tu_cstrerror(errno));
        goto finish;
    }

    if (setresgid(gid, gid, gid) < 0) {
        tu_log_error("Failed to change GID: %s", tu_cstrerror(errno));
        goto finish;
    }

    if (setresuid(uid, uid, uid) < 0) {
        tu_log_error("Failed to change UID: %s", tu_cstrerror(errno));
        goto finish;
    }

    tu_set_env("USER", SYSTEM_USER);
    tu_set_env("USERNAME", SYSTEM_USER);
    tu_set_env("LOGNAME", SYSTEM_USER);
    tu_set_env("HOME", SYSTEM_RUNTIME_PATH);

    // Whoever started the daemon may have chosen other places; those stay.
    if (!getenv("TUNRA_RUNTIME_PATH"))
        tu_set_env("TUNRA_RUNTIME_PATH", SYSTEM_RUNTIME_PATH);
    if (!getenv("TUNRA_CONFIG_PATH"))
        tu_set_env("TUNRA_CONFIG_PATH", SYSTEM_STATE_PATH);
    if (!getenv("TUNRA_STATE_PATH"))
        tu_set_env("TUNRA_STATE_PATH", SYSTEM_STATE_PATH);

    tu_log_info("Successfully dropped root privileges.");
    r = 0;

finish:
    tu_getgrnam_free(gr);
    tu_getpwnam_free(pw);
    return r;
}

// A reference to the core's shared connection to bus, or null after logging why not.
tu_dbus_connection *get_bus(tu_core *c, DBusBusType bus) {
    DBusError error;
    dbus_error_init(&error);

    tu_dbus_connection *conn = tu_dbus_bus_get(c, bus, &error);
    if (!conn || dbus_error_is_set(&error)) {
        tu_log_warn("Unable to contact D-Bus: %s: %s", error.name ? error.name : "(unknown)",
                    error.message ? error.message : "(unknown)");
        dbus_error_free(&error);
        if (conn)
            tu_dbus_connection_unref(conn);
        return nullptr;
    }
    return conn;
}

// Takes a D-Bus name for the daemon on the core's shared connection to bus; the connection that
// holds it, or null after logging why.
tu_dbus_connection *register_dbus_name(tu_core *c, DBusBusType bus, const char *name) {
    tu_dbus_connection *conn = get_bus(c, bus);
    if (!conn)
        return nullptr;

    DBusError error;
    dbus_error_init(&error);

    if (dbus_bus_request_name(tu_dbus_connection_get(conn), name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        tu_log_debug("Got %s!", name);
        return conn;
    }

    if (dbus_error_is_set(&error))
        tu_log_error("Failed to acquire %s: %s: %s", name, error.name, error.message);
    else
        tu_log_error("D-Bus name %s already taken.", name);

    dbus_error_free(&error);
    tu_dbus_connection_unref(conn);
    return nullptr;
}

// Logs what the script runs wrote, as one error message. Nothing when they wrote nothing.
void log_script_output(tu_strbuf *buf) {
    if (tu_strbuf_isempty(buf))
        return;
    char *s = tu_strbuf_tostring(buf);
    tu_log_error("%s", s);
    tu_xfree(s);
}

// Reads exactly one status int from fd: the status, or 1 after a short read.
int read_status(int fd) {
    int status = 1;
    ssize_t n = tu_loop_read(fd, &status, sizeof(status), nullptr);
    if (n != static_cast<ssize_t>(sizeof(status))) {
        if (n < 0)
            tu_log_error("read() failed: %s", tu_cstrerror(errno));
        status = 1;
    }
    return status;
}

void close_fd(int *fd) {
    if (*fd >= 0) {
        tu_assert_se(tu_close(*fd) == 0);
        *fd = -1;
    }
}

class daemon_program {
public:
    daemon_program(int argc, char *argv[]) : argc_(argc), argv_(argv) {}

    int run() {
        leave how = startup();
        if (how == leave::full)
            shutdown_server();
        shutdown_process();
        return s_.retval;
    }

private:
    int argc_;
    char **argv_;
    daemon_state s_;

    // Ends the start-up with status r.
    leave fail(int r = 1) {
        s_.retval = r;
        return leave::full;
    }

    leave startup();
    leave one_shot_command(int d);
    bool daemonize(leave *how);
    leave run_server();
    leave run_scripts(bool *failed);

    void shutdown_server();
    void shutdown_process();
};

leave daemon_program::startup() {
    // Logging until the configuration says otherwise.
    tu_log_set_ident(PROGRAM);
    tu_log_set_level(TU_LOG_NOTICE);
    tu_log_set_flags(TU_LOG_COLORS | TU_LOG_PRINT_FILE | TU_LOG_PRINT_LEVEL, TU_LOG_RESET);

    reexecute_with_bind_now(argv_);

    // The descriptor a parent hands over in TUNRA_PASSED_FD, kept open across the clean-up.
    s_.passed_fd = passed_fd_from_environment();

    // Nothing that the invoking process set up survives into the daemon.
    tu_reset_personality();
    tu_drop_root();
    tu_close_all(s_.passed_fd, -1);
    tu_reset_sigs(-1);
    tu_unblock_sigs(-1);
    tu_reset_priority();
    setlocale(LC_ALL, "");
    tu_init_i18n();

    s_.conf = tu_daemon_conf_new();
    prefer_build_tree_modules(s_.conf);

    if (tu_daemon_conf_load(s_.conf, nullptr) < 0)
        return fail();
    if (tu_daemon_conf_env(s_.conf) < 0)
        return fail();

    int d = 0;
    if (tu_cmdline_parse(s_.conf, argc_, argv_, &d) < 0) {
        tu_log_error("Failed to parse command line.");
        return fail();
    }

    tu_daemon_conf *conf = s_.conf;

    tu_log_set_level(conf->log_level);
    tu_log_set_target(conf->auto_log_target ? TU_LOG_STDERR : conf->log_target);
    if (conf->log_meta)
        tu_log_set_flags(TU_LOG_PRINT_META, TU_LOG_SET);
    if (conf->log_time)
        tu_log_set_flags(TU_LOG_PRINT_TIME, TU_LOG_SET);
    tu_log_set_show_backtrace(conf->log_backtrace);

    // The server type decides whether this run serves at all or only answers the lookup.
    switch (conf->local_server_type) {
        case TU_SERVER_TYPE_UNSET:
            conf->local_server_type = conf->system_instance ? TU_SERVER_TYPE_SYSTEM : TU_SERVER_TYPE_USER;
            break;
        case TU_SERVER_TYPE_USER:
        case TU_SERVER_TYPE_NONE:
        case TU_SERVER_TYPE_SYSTEM:
            break;
        default:
            tu_assert_not_reached();
    }

    switch (conf->local_server_type) {
        case TU_SERVER_TYPE_USER:
            conf->system_instance = false;
            s_.start_server = true;
            break;

        case TU_SERVER_TYPE_NONE:
        case TU_SERVER_TYPE_SYSTEM:
            if (conf->local_server_type == TU_SERVER_TYPE_NONE) {
                conf->system_instance = false;
            } else {
                conf->system_instance = true;
                if (getuid() != 0) {
                    tu_log_notice("System mode refused for non-root user. Only starting the D-Bus server lookup "
                                  "service.");
                    conf->system_instance = false;
                }
            }
            s_.start_server = getuid() == 0 && conf->local_server_type == TU_SERVER_TYPE_SYSTEM;
            break;

        default:
            tu_assert_not_reached();
    }

    // The module loader.
    LTDL_SET_PRELOADED_SYMBOLS();
    tu_ltdl_init();
    s_.ltdl_initialised = true;
    if (conf->dl_search_path)
        lt_dlsetsearchpath(conf->dl_search_path);
    tu_random_seed();

    if (conf->cmd != TU_CMD_DAEMON && conf->cmd != TU_CMD_START)
        return one_shot_command(d);

    if (d < argc_) {
        tu_log_error("Too many arguments.\n");
        return fail();
    }

    if (getuid() == 0 && !conf->system_instance)
        tu_log_warn("This program is not intended to be run as root (unless --system is specified).");

    // --start: do nothing when the client configuration names another server.
    if (conf->cmd == TU_CMD_START) {
        if (conf->system_instance) {
            tu_log_error("--start not supported for system instances.");
            return fail();
        }

        tu_client_conf *cc = tu_client_conf_new();
        tu_client_conf_load(cc, nullptr);
        tu_client_conf_env(cc);

        bool refuse = false;
        if (cc->default_server && *cc->default_server) {
            const char *state = nullptr;
            char *entry = tu_split_spaces(cc->default_server, &state);
            char *id = tu_machine_id();
            char *native = tu_runtime_path("native");

            // Built whole rather than cut to a fixed buffer: a cut address could match a
            // configured entry that merely starts like ours.
            bool local = false;
            if (entry && id && native) {
                std::string ours = std::string("{") + id + "}unix:" + native;
                local = ours == entry;
            }

            if (local) {
                tu_log_notice("User-configured server at %s, which appears to be local. Probing deeper.",
                              cc->default_server);
            } else {
                tu_log_notice("User-configured server at %s, refusing to start/autospawn.", cc->default_server);
                refuse = true;
            }

            tu_xfree(native);
            tu_xfree(id);
            tu_xfree(entry);
        }
        tu_client_conf_free(cc);

        if (refuse)
            return fail(0);
    }

    // A system instance is shared by every user: no shared memory, no idle exit.
    if (conf->system_instance) {
        if (!conf->disallow_exit)
            tu_log_warn("Running in system mode, but --disallow-exit not set!");
        if (!conf->disallow_module_loading)
            tu_log_warn("Running in system mode, but --disallow-module-loading not set!");
        if (!conf->disable_shm) {
            tu_log_notice("Running in system mode, forcibly disabling SHM mode!");
            conf->disable_shm = true;
        }
        if (conf->exit_idle_time >= 0) {
            tu_log_notice("Running in system mode, forcibly disabling exit idle time!");
            conf->exit_idle_time = -1;
        }
    }

    // --start: one starting daemon per user at a time.
    if (conf->cmd == TU_CMD_START) {
        if ((s_.autospawn_fd = tu_autospawn_lock_init()) < 0) {
            tu_log_error("Failed to initialize autospawn lock");
            return fail();
        }
        if (tu_autospawn_lock_acquire(true) < 0) {
            tu_log_error("Failed to acquire autospawn lock");
            return fail();
        }
        s_.autospawn_locked = true;
    }

    if (conf->daemonize) {
        leave how;
        if (!daemonize(&how))
            return how;
    }

    return run_server();
}

leave daemon_program::one_shot_command(int d) {
    tu_daemon_conf *conf = s_.conf;

    if (conf->cmd != TU_CMD_HELP && conf->cmd != TU_CMD_DUMP_MODULES && d < argc_) {
        tu_log_error("Too many arguments.\n");
        return fail();
    }

    switch (conf->cmd) {
        case TU_CMD_HELP:
            tu_cmdline_help(argv_[0]);
            return fail(0);

        case TU_CMD_VERSION:
            printf("%s %s\n", PROGRAM, VERSION);
            return fail(0);

        case TU_CMD_DUMP_CONF: {
            char *s = tu_daemon_conf_dump(conf);
            fputs(s, stdout);
            tu_xfree(s);
            return fail(0);
        }

        case TU_CMD_DUMP_MODULES:
            tu_dump_modules(conf, argc_ - d, argv_ + d);
            return fail(0);

        case TU_CMD_DUMP_RESAMPLE_METHODS:
            for (int i = 0; i < TU_RESAMPLER_MAX; i++) {
                auto m = static_cast<tu_resample_method_t>(i);
                if (tu_resample_method_supported(m))
                    printf("%s\n", tu_resample_method_to_string(m));
            }
            return fail(0);

        case TU_CMD_KILL:
            if (tu_pid_file_kill(SIGINT, nullptr, PROGRAM) < 0) {
                tu_log_error("Failed to kill daemon: %s", tu_cstrerror(errno));
                return fail();
            }
            return fail(0);

        case TU_CMD_CHECK: {
            pid_t pid;
            if (tu_pid_file_check_running(&pid, PROGRAM) < 0) {
                tu_log_info("Daemon not running");
                return fail();
            }
            tu_log_info("Daemon running as PID %u", static_cast<unsigned>(pid));
            return fail(0);
        }

        case TU_CMD_CLEANUP_SHM:
            return fail(tu_shm_cleanup() >= 0 ? 0 : 1);

        default:
            tu_assert_not_reached();
    }
}

// Daemonising. True in the final process, which goes on with the start-up; false in the others (and
// after a failure), with *how telling where their shut-down starts.
bool daemon_program::daemonize(leave *how) {
    tu_daemon_conf *conf = s_.conf;

    *how = leave::full;

    if (tu_stdio_acquire() < 0) {
        tu_log_error("Failed to acquire stdio.");
        s_.retval = 1;
        return false;
    }

    if (tu_pipe_cloexec(s_.daemon_pipe) < 0) {
        tu_log_error("pipe() failed: %s", tu_cstrerror(errno));
        s_.retval = 1;
        return false;
    }

    pid_t child = fork();
    if (child < 0) {
        tu_log_error("fork() failed: %s", tu_cstrerror(errno));
        tu_close_pipe(s_.daemon_pipe);
        s_.retval = 1;
        return false;
    }

    if (child > 0) {
        // The invoking process: wait for the final process's word and exit with it.
        close_fd(&s_.daemon_pipe[1]);

        s_.retval = read_status(s_.daemon_pipe[0]);
        if (s_.retval == 0)
            tu_log_info("Daemon startup successful.");
        else
            tu_log_error("Daemon startup failed.");
        return false;
    }

    // The first child. The lock stays with the invoking process, which releases it once the
    // final process has reported.
    *how = leave::partial;

    if (s_.autospawn_fd >= 0) {
        if (s_.autospawn_locked)
            tu_autospawn_lock_release();
        tu_autospawn_lock_done(true);
        s_.autospawn_locked = false;
        s_.autospawn_fd = -1;
    }

    close_fd(&s_.daemon_pipe[0]);

    if (conf->auto_log_target)
        tu_log_set_target(TU_LOG_SYSLOG);

    if (setsid() < 0) {
        tu_log_error("setsid() failed: %s", tu_cstrerror(errno));
        s_.retval = 1;
        return false;
    }

    // A second fork, so that the daemon is no session leader and never gets a controlling
    // terminal again.
    if (tu_pipe_cloexec(s_.daemon_pipe2) < 0) {
        tu_log_error("pipe() failed: %s", tu_cstrerror(errno));
        s_.retval = 1;
        return false;
    }

    child = fork();
    if (child < 0) {
        tu_log_error("fork() failed: %s", tu_cstrerror(errno));
        tu_close_pipe(s_.daemon_pipe2);
        s_.retval = 1;
        return false;
    }

    if (child > 0) {
        // The middle process: relay the final process's status.
        close_fd(&s_.daemon_pipe2[1]);

        s_.retval = read_status(s_.daemon_pipe2[0]);
        (void) tu_loop_write(s_.daemon_pipe[1], &s_.retval, sizeof(s_.retval), nullptr);
        close_fd(&s_.daemon_pipe[1]);
        return false;
    }

    // The final process.
    close_fd(&s_.daemon_pipe2[0]);
    close_fd(&s_.daemon_pipe[0]);
    close_fd(&s_.daemon_pipe[1]);

    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);

    tu_nullify_stdfds();

    *how = leave::full;
    return true;
}

leave daemon_program::run_server() {
    tu_daemon_conf *conf = s_.conf;

    tu_set_env_and_record("TUNRA_INTERNAL", "1");

    tu_assert_se(chdir("/") == 0);
    umask(0022);

    // The configured resource limits; one that cannot be set is only reported.
    set_all_rlimits(conf);

    // Finer timers and a raised priority, whatever high_priority says.
    tu_rtclock_hrtimer_enable();
    tu_raise_priority(conf->nice_level);

    if (conf->system_instance) {
        if (change_user() < 0)
            return fail();
        tu_set_env_and_record("TUNRA_SYSTEM", "1");
    } else {
        tu_set_env_and_record("TUNRA_SYSTEM", "0");
    }

    // What runs where.
    tu_log_info("This is Ombrix %s", VERSION);
    tu_log_debug("Compilation host: %s", TU_BUILD_HOST);
    tu_log_debug("Compilation CFLAGS: %s", TU_BUILD_CFLAGS);

    char *s = tu_uname_string();
    tu_log_debug("Running on host: %s", s);
    tu_xfree(s);

    tu_log_debug("Found %u CPUs.", tu_ncpus());
    tu_log_info("Page size is %lu bytes", static_cast<unsigned long>(sysconf(_SC_PAGESIZE)));
    tu_log_debug("Compiled with Valgrind support: no");
    tu_log_debug("Running in valgrind mode: %s", "no");
    tu_log_debug("Running in VM: %s", tu_running_in_vm() ? "yes" : "no");
#ifdef __OPTIMIZE__
    tu_log_debug("Optimized build: yes");
#else
    tu_log_debug("Optimized build: no");
#endif
#ifdef TU_FASTPATH_ASSERTS
    tu_log_debug("All asserts enabled.");
#else
    tu_log_debug("FASTPATH defined, only fast path asserts disabled.");
#endif

    s = tu_machine_id();
    if (!s) {
        tu_log_error("Failed to get machine ID");
        return fail();
    }
    tu_log_info("Machine ID is %s.", s);
    tu_xfree(s);

    if ((s = tu_session_id())) {
        tu_log_info("Session ID is %s.", s);
        tu_xfree(s);
    }

    if (!(s = tu_get_runtime_dir()))
        return fail();
    tu_log_info("Using runtime directory %s.", s);
    tu_xfree(s);

    if (!(s = tu_get_state_dir()))
        return fail();
    tu_log_info("Using state directory %s.", s);
    tu_xfree(s);

    tu_log_info("Using modules directory %s.", conf->dl_search_path ? conf->dl_search_path : "");
    tu_log_info("Running in system mode: %s", tu_in_system_mode() ? "yes" : "no");

    if (tu_in_system_mode())
        tu_log_warn("OK, so you are running TU in system mode. Please note that you most likely shouldn't be doing "
                    "that.\n"
                    "If you do it nonetheless then it's your own fault if things don't work as expected.\n"
                    "Please read the README of ombrix for why system mode is usually a bad idea.");

    if (conf->use_pid_file) {
        int z = tu_pid_file_create(PROGRAM);
        if (z == 0) {
            s_.pid_file_created = true;
        } else if (z > 0 && conf->cmd == TU_CMD_START) {
            // Another daemon runs already, which is what --start asked for.
            return fail(0);
        } else {
            tu_log_error("tu_pid_file_create() failed.");
            return fail();
        }
    }

    tu_disable_sigpipe();

    if (tu_rtclock_hrtimer())
        tu_log_info("Fresh high-resolution timers available! Bon appetit!");
    else
        tu_log_info("Dude, your kernel stinks! The chef's recommendation today is Linux with high-resolution "
                    "timers enabled!");

    if (conf->lock_memory) {
        if (mlockall(MCL_FUTURE) < 0)
            tu_log_warn("mlockall() failed: %s", tu_cstrerror(errno));
        else
            tu_log_info("Successfully locked process into memory.");
    }

    tu_memtrap_install();
    tu_assert_se(s_.mainloop = tu_mainloop_new());
    tu_mainloop_api *api = tu_mainloop_get_api(s_.mainloop);

    if (!(s_.core = tu_core_new(api, !conf->disable_shm, conf->shm_size))) {
        tu_log_error("tu_core_new() failed.");
        return fail();
    }
    tu_core *c = s_.core;

    // The defaults that devices and streams inherit.
    c->default_sample_spec = conf->default_sample_spec;
    c->alternate_sample_rate = conf->alternate_sample_rate;
    c->default_channel_map = conf->default_channel_map;
    c->default_n_fragments = conf->default_n_fragments;
    c->default_fragment_size_msec = conf->default_fragment_size_msec;
    c->deferred_volume_safety_margin_usec = conf->deferred_volume_safety_margin_usec;
    c->deferred_volume_extra_delay_usec = conf->deferred_volume_extra_delay_usec;
    c->exit_idle_time = conf->exit_idle_time;
    c->scache_idle_time = conf->scache_idle_time;
    c->resample_method = static_cast<tu_resample_method_t>(conf->resample_method);
    c->realtime_priority = conf->realtime_priority;
    c->realtime_scheduling = conf->realtime_scheduling;
    c->disable_remixing = conf->disable_remixing;
    c->disable_lfe_remixing = conf->disable_lfe_remixing;
    c->deferred_volume = conf->deferred_volume;
    c->running_as_daemon = conf->daemonize;
    c->disallow_exit = conf->disallow_exit;
    c->flat_volumes = conf->flat_volumes;
    c->server_type = conf->local_server_type;

    tu_cpu_init(&c->cpu_info);

    tu_assert_se(tu_signal_init(api) == 0);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
        tu_signal_new(sig, signal_callback, c);

    if (!conf->no_cpu_limit)
        tu_assert_se(tu_cpu_limit_init(api) == 0);

    s_.buf = tu_strbuf_new();
    tu_assert_se(dbus_threads_init_default());

    if (s_.start_server) {
        bool failed = false;
        leave how = run_scripts(&failed);
        if (failed)
            return how;
    } else {
        conf->disallow_module_loading = true;
    }

    // Only now, so that the scripts could load modules in any case.
    c->disallow_module_loading = conf->disallow_module_loading;

    // One look for the session bus serves the lookup object and both names, so that a daemon
    // without one says so once rather than at every use. The reference keeps the shared
    // connection open until all of them hold theirs.
    tu_dbus_connection *session = conf->system_instance ? nullptr : get_bus(c, DBUS_BUS_SESSION);

    // The lookup object and its name; losing the name to another daemon ends this one.
    if (session) {
        if ((s_.server_lookup = tu_dbusobj_server_lookup_new(c))) {
            if (!(s_.lookup_conn = register_dbus_name(c, DBUS_BUS_SESSION, DBUS_NAME_LOOKUP))) {
                tu_dbusobj_server_lookup_free(s_.server_lookup);
                s_.server_lookup = nullptr;
                tu_dbus_connection_unref(session);
                return fail();
            }
        }
    }

    // The server name is a convenience; without it the daemon still works.
    if (s_.start_server && (conf->system_instance || session))
        s_.server_conn =
            register_dbus_name(c, conf->system_instance ? DBUS_BUS_SYSTEM : DBUS_BUS_SESSION, DBUS_NAME_SERVER);
    if (session)
        tu_dbus_connection_unref(session);

    // Tell the invoking process that the start succeeded.
    if (s_.daemon_pipe2[1] >= 0) {
        int ok = 0;
        (void) tu_loop_write(s_.daemon_pipe2[1], &ok, sizeof(ok), nullptr);
        close_fd(&s_.daemon_pipe2[1]);
    }

    // The idle timer is armed by the clients coming and going; a daemon that no client
    // ever reaches must arm it once itself.
    tu_core_check_idle(c);

    tu_log_info("Daemon startup complete.");

    s_.retval = 0;
    if (tu_mainloop_run(s_.mainloop, &s_.retval) >= 0)
        tu_log_info("Daemon shutdown initiated.");

    return leave::full;
}

// The start scripts: the default script, then the command line's. Sets *failed when the start-up must end, returning how.
leave daemon_program::run_scripts(bool *failed) {
    tu_daemon_conf *conf = s_.conf;
    tu_core *c = s_.core;

    bool run_command_line = true;

    if (conf->load_default_script_file) {
        if (FILE *f = tu_daemon_conf_open_default_script_file(conf)) {
            int r = tu_cli_command_execute_file_stream(c, f, s_.buf, &conf->fail);
            fclose(f);

            if (r < 0) {
                log_script_output(s_.buf);
                if (conf->fail) {
                    tu_log_error("Failed to initialize daemon.");
                    *failed = true;
                    return fail();
                }
                // A broken default script makes the command-line commands meaningless.
                run_command_line = false;
            }
        }
    }

    if (run_command_line) {
        int r = tu_cli_command_execute(c, conf->script_commands ? conf->script_commands : "", s_.buf, &conf->fail);
        log_script_output(s_.buf);
        if (r < 0 && conf->fail) {
            tu_log_error("Failed to initialize daemon.");
            *failed = true;
            return fail();
        }
    }

    if (tu_idxset_isempty(c->modules)) {
        tu_log_error("Daemon startup without any loaded modules, refusing to work.");
        *failed = true;
        return fail();
    }

    return leave::full;
}

// The first half of the shut-down: D-Bus names, the autospawn lock, the modules and the core.
// The processes of daemonising that never had either skip it.
void daemon_program::shutdown_server() {
    // Also after a failure past the point where the names were taken: the names go first,
    // then the lookup object, while the core that owns their connection still exists.
    if (s_.server_conn) {
        tu_dbus_connection_unref(s_.server_conn);
        s_.server_conn = nullptr;
    }
    if (s_.lookup_conn) {
        tu_dbus_connection_unref(s_.lookup_conn);
        s_.lookup_conn = nullptr;
    }
    if (s_.server_lookup) {
        tu_dbusobj_server_lookup_free(s_.server_lookup);
        s_.server_lookup = nullptr;
    }

    if (s_.autospawn_fd >= 0) {
        if (s_.autospawn_locked)
            tu_autospawn_lock_release();
        tu_autospawn_lock_done(false);
        s_.autospawn_locked = false;
        s_.autospawn_fd = -1;
    }

    if (s_.core) {
        tu_module_unload_all(s_.core);
        tu_scache_free_all(s_.core);
        tu_core_unref(s_.core);
        s_.core = nullptr;
        tu_log_info("Daemon terminated.");
    }
}

// The second half, which every process runs: watchdog and signals, the status for whoever waits
// on a pipe, and the process-wide state.
void daemon_program::shutdown_process() {
    if (s_.conf && !s_.conf->no_cpu_limit)
        tu_cpu_limit_done();
    tu_signal_done();

    // Whoever waits on a pipe learns the status.
    if (s_.daemon_pipe[1] >= 0)
        (void) tu_loop_write(s_.daemon_pipe[1], &s_.retval, sizeof(s_.retval), nullptr);
    else if (s_.daemon_pipe2[1] >= 0)
        (void) tu_loop_write(s_.daemon_pipe2[1], &s_.retval, sizeof(s_.retval), nullptr);

    tu_close_pipe(s_.daemon_pipe2);
    tu_close_pipe(s_.daemon_pipe);

    if (s_.buf) {
        tu_strbuf_free(s_.buf);
        s_.buf = nullptr;
    }

    if (s_.mainloop) {
        tu_mainloop_free(s_.mainloop);
        s_.mainloop = nullptr;
    }

    if (s_.conf) {
        tu_daemon_conf_free(s_.conf);
        s_.conf = nullptr;
    }

    if (s_.pid_file_created) {
        tu_pid_file_remove();
        s_.pid_file_created = false;
    }

    tu_unset_env_recorded();

    if (s_.ltdl_initialised) {
        tu_ltdl_done();
        s_.ltdl_initialised = false;
    }

    dbus_shutdown();
}

} // namespace

int main(int argc, char *argv[]) {
    daemon_program program(argc, argv);
    return program.run();
}
