#ifndef TU_DAEMON_CMDLINE_H
#define TU_DAEMON_CMDLINE_H

// The daemon's command line: every option sets a field of the configuration record, later options
// overriding earlier ones and everything read before. -L, -F and -C build the start-script text
// in script_commands, after what it held already.

#include <tunra/cdecl.h>

#include "daemon/daemon-conf.h"

// Parses the options of argv with getopt_long (which may reorder argv so that the non-option
// arguments come last). 0 with the index of the first non-option argument in *d and
// script_commands holding the script text (possibly empty, never null); -1 on an unknown option or
// a bad value, which is logged, with script_commands unchanged. Options that were read before the
// failing one keep their effect.
TU_EXPORT int tu_cmdline_parse(tu_daemon_conf *c, int argc, char *const argv[], int *d);

// Prints the usage text on standard output, naming the program by the base name of argv0.
TU_EXPORT void tu_cmdline_help(const char *argv0);

#endif
