// The command language on the daemon's standard input and output, for a daemon started in the
// foreground from a terminal.

#define TU_MODULE_PREFIX module_cli
#include "core/module.h"

#include <unistd.h>

#include "core/cli.h"
#include "core/modargs.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/sioman.h"
#include "transport/iochannel.h"

// Runs one command session over the process's standard input and output. Init claims the two
// streams, wraps them in an I/O channel and starts a tu_cli on it; end of input then either
// unloads the module or also ends the daemon, depending on exit_on_eof. The claim on the streams
// is held for as long as the session lives and is given back in teardown.
TU_MODULE_AUTHOR("The ombrix developers");
TU_MODULE_DESCRIPTION("Command line interface");
TU_MODULE_VERSION("1.98.0");
TU_MODULE_USAGE("exit_on_eof=<exit daemon after EOF?>");
TU_MODULE_LOAD_ONCE(true);

namespace {

const char *const valid_keys[] = {"exit_on_eof", nullptr};

struct userdata {
    tu_cli *cli;
};

// Asks for the unload instead of tearing down here: teardown frees the very tu_cli that is making
// this call.
void eof_and_unload_cb(tu_cli *c, void *userdata) {
    auto *m = static_cast<tu_module *>(userdata);
    tu_assert(c);
    tu_module_unload_request(m, true);
}

void eof_and_exit_cb(tu_cli *c, void *userdata) {
    auto *m = static_cast<tu_module *>(userdata);
    tu_assert(c);
    tu_core_exit(m->core, false, 0);
    tu_module_unload_request(m, true);
}

} // namespace

TU_MODULE_ENTRY int TU_MODULE_SYMBOL(tu__init)(tu_module *m) {
    tu_assert(m);

    tu_modargs *ma = tu_modargs_new(m->argument, valid_keys);
    if (!ma) {
        tu_log_error("Failed to parse module arguments.");
        return -1;
    }

    // Stays false when the argument is absent, so end of input then only unloads the module.
    bool exit_on_eof = false;
    if (tu_modargs_get_value_boolean(ma, "exit_on_eof", &exit_on_eof) < 0) {
        tu_log_error("exit_on_eof= expects boolean argument.");
        tu_modargs_free(ma);
        return -1;
    }
    tu_modargs_free(ma);

    // Claimed after the arguments are parsed, so the failures above have nothing to give back;
    // each failure after this point must release it.
    if (tu_stdio_acquire() < 0) {
        tu_log_error("STDIN/STDOUT already in use.");
        return -1;
    }

    // Standard input and output stay open after the session: the process owns them.
    tu_iochannel *io = tu_iochannel_new(m->core->mainloop, STDIN_FILENO, STDOUT_FILENO);
    tu_iochannel_set_noclose(io, true);

    auto *u = new userdata{};
    u->cli = tu_cli_new(m->core, io, m);
    if (!u->cli) {
        // m->userdata is not set yet, so teardown could not undo these steps.
        delete u;
        tu_stdio_release();
        return -1;
    }
    tu_cli_set_eof_callback(u->cli, exit_on_eof ? eof_and_exit_cb : eof_and_unload_cb, m);

    m->userdata = u;
    return 0;
}

TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m) {
    tu_assert(m);

    // Null when init failed; init has already released the streams by then, and returning early
    // avoids a second release.
    auto *u = static_cast<userdata *>(m->userdata);
    if (!u)
        return;

    tu_cli_free(u->cli);
    tu_stdio_release();
    delete u;
    m->userdata = nullptr;
}
