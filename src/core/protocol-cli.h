#ifndef TU_CORE_PROTOCOL_CLI_H
#define TU_CORE_PROTOCOL_CLI_H

// The command protocol: every connection accepted by a command listener module becomes an
// interactive command-language session (core/cli.h) that lives until its input ends, its module
// disconnects it or the protocol object goes. One object per core, shared under "cli-protocol";
// at most 25 sessions at a time.
//
// Main thread only.

#include <tunra/cdecl.h>

#include "core/core.h"
#include "core/module.h"
#include "transport/iochannel.h"

typedef struct tu_cli_protocol tu_cli_protocol;

// The core's object, created on first use, with a new reference.
TU_EXPORT tu_cli_protocol *tu_cli_protocol_get(tu_core *core);
TU_EXPORT tu_cli_protocol *tu_cli_protocol_ref(tu_cli_protocol *p);
// The last reference ends every session.
TU_EXPORT void tu_cli_protocol_unref(tu_cli_protocol *p);

// Takes over io: a session for module m, or the channel is closed when 25 sessions run already.
TU_EXPORT void tu_cli_protocol_connect(tu_cli_protocol *p, tu_iochannel *io, tu_module *m);
// Ends every session that came through module m.
TU_EXPORT void tu_cli_protocol_disconnect(tu_cli_protocol *p, tu_module *m);

// The number of live sessions.
TU_EXPORT unsigned tu_cli_protocol_n_connections(tu_cli_protocol *p);

#endif
