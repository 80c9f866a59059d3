// tususpender: runs a program while every sink and source of a local server is suspended, so the
// program can use the sound devices itself, and resumes them when it ends. The exit status is the
// program's, or 1 when this tool failed.
//
// Sequence: connect -> suspend sinks and sources -> start the child -> the child ends (SIGCHLD)
// -> resume sinks and sources -> drain -> TERMINATED, which ends the loop. The child starts
// exactly once, also when the server cannot be reached (it then runs without suspension).

#include <errno.h>
#include <getopt.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tunra/context.h>
#include <tunra/error.h>
#include <tunra/introspect.h>
#include <tunra/mainloop-signal.h>
#include <tunra/mainloop.h>
#include <tunra/util.h>

#include "runtime/core-error.h"
#include "runtime/i18n.h"
#include "runtime/macros.h"

namespace {

// The one run of the tool. Main-loop thread only.
struct tool {
    tu_mainloop_api *api = nullptr;
    // Null once the connection has failed: the tool then only waits for its child.
    tu_context *context = nullptr;
    char **child_argv = nullptr;
    pid_t child_pid = -1;
    bool child_started = false;
    bool child_alive = false;
    int child_status = 0;
    // Suspend or resume replies still awaited of the pair in flight.
    int pending = 0;
};

tool t;

void quit(int ret) {
    t.api->quit(t.api, ret);
}

const char *context_error() {
    return tu_strerror(tu_context_errno(t.context));
}

void release(tu_operation *o) {
    if (o)
        tu_operation_unref(o);
}

void drain_complete(tu_context *c, void *) {
    tu_context_disconnect(c);
}

void drain() {
    tu_operation *o = tu_context_drain(t.context, drain_complete, nullptr);
    if (!o)
        tu_context_disconnect(t.context);
    else
        tu_operation_unref(o);
}

void start_child() {
    tu_assert(!t.child_started);
    t.child_started = true;

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, _("fork(): %s\n"), tu_cstrerror(errno));
        quit(1);
        return;
    }

    if (pid == 0) {
        // The child must not outlive a tool that can no longer resume the devices for it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // This tool ignores SIGPIPE for itself; the program gets the default back, since an
        // ignored disposition survives exec.
        signal(SIGPIPE, SIG_DFL);
        execvp(t.child_argv[0], t.child_argv);
        fprintf(stderr, _("execvp(): %s\n"), tu_cstrerror(errno));
        _exit(1);
    }

    t.child_pid = pid;
    t.child_alive = true;
}

void suspend_complete(tu_context *, int success, void *) {
    if (!success) {
        fprintf(stderr, _("Failure to suspend: %s\n"), context_error());
        quit(1);
        return;
    }
    if (--t.pending == 0)
        start_child();
}

void resume_complete(tu_context *, int success, void *) {
    if (!success) {
        fprintf(stderr, _("Failure to resume: %s\n"), context_error());
        quit(1);
        return;
    }
    if (--t.pending == 0)
        drain();
}

void suspend_all(bool suspend) {
    tu_context_success_cb_t cb = suspend ? suspend_complete : resume_complete;
    t.pending = 2;
    release(tu_context_suspend_sink_by_index(t.context, UINT32_MAX, suspend, cb, nullptr));
    release(tu_context_suspend_source_by_index(t.context, UINT32_MAX, suspend, cb, nullptr));
}

void context_state_callback(tu_context *c, void *) {
    switch (tu_context_get_state(c)) {
        case TU_CONTEXT_UNCONNECTED:
        case TU_CONTEXT_CONNECTING:
        case TU_CONTEXT_AUTHORIZING:
        case TU_CONTEXT_SETTING_NAME:
            break;

        case TU_CONTEXT_READY:
            if (tu_context_is_local(c) > 0)
                suspend_all(true);
            else {
                fprintf(stderr, _("WARNING: Sound server is not local, not suspending.\n"));
                start_child();
            }
            break;

        case TU_CONTEXT_TERMINATED:
            quit(0);
            break;

        case TU_CONTEXT_FAILED:
        default:
            fprintf(stderr, _("Connection failure: %s\n"), context_error());
            tu_context_set_state_callback(c, nullptr, nullptr);
            tu_context_unref(c);
            t.context = nullptr;

            if (!t.child_started)
                start_child();
            else if (!t.child_alive)
                quit(1);
            // Else the child still runs: its end quits the loop.
            break;
    }
}

void sigint_callback(tu_mainloop_api *, tu_signal_event *, int, void *) {
    fprintf(stderr, _("Got SIGINT, exiting.\n"));
    quit(0);
}

void sigchld_callback(tu_mainloop_api *, tu_signal_event *, int, void *) {
    if (!t.child_alive)
        return;

    // Only our child is ever reaped here; another process's status is not ours to take.
    int status;
    pid_t p = waitpid(t.child_pid, &status, WNOHANG);
    if (p <= 0)
        return;
    if (!WIFEXITED(status) && !WIFSIGNALED(status))
        return;

    t.child_alive = false;
    if (WIFEXITED(status))
        t.child_status = WEXITSTATUS(status);
    else {
        fprintf(stderr, _("WARNING: Child process terminated by signal %u\n"), (unsigned) WTERMSIG(status));
        t.child_status = 1;
    }

    if (!t.context)
        quit(0);
    else if (tu_context_is_local(t.context) > 0)
        suspend_all(false);
    else
        drain();
}

void help(const char *argv0) {
    printf(_("%s [options] ... \n\n"
             "  -h, --help                            Show this help\n"
             "      --version                         Show version\n"
             "  -s, --server=SERVER                   The name of the server to connect to\n\n"),
           argv0);
}

} // namespace

int main(int argc, char *argv[]) {
    setlocale(LC_ALL, "");
    tu_init_i18n();

    // Points into argv[0].
    const char *bn = tu_path_get_filename(argv[0]);
    if (!bn)
        bn = "tususpender";

    enum { ARG_VERSION = 256 };
    static const struct option long_options[] = {
        {"server", 1, nullptr, 's'},
        {"version", 0, nullptr, ARG_VERSION},
        {"help", 0, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    const char *server = nullptr;
    int c;
    // "+": the first word that is not an option is the program; its own options stay its own.
    while ((c = getopt_long(argc, argv, "+s:h", long_options, nullptr)) != -1) {
        switch (c) {
            case 'h':
                help(bn);
                return 0;
            case ARG_VERSION:
                printf(_("tususpender %s\nCompiled with libtunra %s\nLinked with libtunra %s\n"),
                       "1.98-dev-279-gd492", "1.98.0", tu_get_library_version());
                return 0;
            case 's':
                server = optarg;
                break;
            default:
                return 1;
        }
    }

    if (optind >= argc) {
        help(bn);
        return 0;
    }
    t.child_argv = argv + optind;

    tu_mainloop *m = tu_mainloop_new();
    if (!m) {
        fprintf(stderr, _("tu_mainloop_new() failed.\n"));
        return 1;
    }
    t.api = tu_mainloop_get_api(m);
    tu_assert_se(t.api);
    tu_assert_se(tu_signal_init(t.api) == 0);
    tu_signal_new(SIGINT, sigint_callback, nullptr);
    tu_signal_new(SIGCHLD, sigchld_callback, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int ret = 1;
    t.context = tu_context_new(t.api, bn);
    if (!t.context)
        fprintf(stderr, _("tu_context_new() failed.\n"));
    else {
        tu_context_set_state_callback(t.context, context_state_callback, nullptr);
        // An immediate failure arrives through the state callback as well.
        tu_context_connect(t.context, server, TU_CONTEXT_NOAUTOSPAWN, nullptr);
        if (tu_mainloop_run(m, &ret) < 0) {
            fprintf(stderr, _("tu_mainloop_run() failed.\n"));
            ret = 1;
        }
    }

    if (t.context) {
        // Nothing may call back into the tool once the loop has stopped.
        tu_context_set_state_callback(t.context, nullptr, nullptr);
        tu_context_unref(t.context);
        t.context = nullptr;
    }
    tu_signal_done();
    tu_mainloop_free(m);

    if (t.child_alive)
        kill(t.child_pid, SIGTERM);

    return ret != 0 ? ret : t.child_status;
}
