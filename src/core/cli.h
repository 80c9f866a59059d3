#ifndef TU_CORE_CLI_H
#define TU_CORE_CLI_H

// An interactive session of the command language over an I/O channel: a welcome line, then a
// prompt; every line received runs as a command (conditionals carry over from line to line) and
// its answer is sent back, followed by the next prompt. The session appears as a client of the
// core; killing that client ends the session as its end of input would.
//
// Main thread only.

#include <tunra/cdecl.h>

#include "core/core.h"
#include "core/module.h"
#include "transport/iochannel.h"

#define TU_CLI_PROMPT ">>> "
#define TU_CLI_WELCOME "Welcome to Ombrix! Use \"help\" for usage information.\n"

typedef struct tu_cli tu_cli;

// Runs when the session's input has ended (or its client was killed), exactly once, never from
// inside tu_cli_new(). The callback may free the session.
typedef void (*tu_cli_eof_cb_t)(tu_cli *c, void *userdata);

// Takes over the channel. m is the module the session belongs to (may be null).
TU_EXPORT tu_cli *tu_cli_new(tu_core *core, tu_iochannel *io, tu_module *m);

// Ends the session: its client goes and its channel is freed.
TU_EXPORT void tu_cli_free(tu_cli *c);

TU_EXPORT void tu_cli_set_eof_callback(tu_cli *c, tu_cli_eof_cb_t cb, void *userdata);
// Ends the session (closing it and calling the end-of-file callback) once its peer has sent no
// line for usec.
TU_EXPORT void tu_cli_set_idle_timeout(tu_cli *c, tu_usec_t usec);

TU_EXPORT tu_module *tu_cli_get_module(tu_cli *c);

#endif
