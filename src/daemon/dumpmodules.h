#ifndef TU_DAEMON_DUMPMODULES_H
#define TU_DAEMON_DUMPMODULES_H

// The module listing printed by --dump-modules.

#include <tunra/cdecl.h>

#include "daemon/daemon-conf.h"

// Prints on standard output: with arguments, the long form for each named module in order;
// without, every module found (the program's preloaded ones, then the module files along the
// loader's search path), in the short form ("name  description") unless the configured log level
// is info or debug. A module whose information cannot be read is left out after the loader's
// error message. libltdl must be initialised.
TU_EXPORT void tu_dump_modules(tu_daemon_conf *c, int argc, char *const argv[]);

#endif
