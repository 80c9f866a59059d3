#ifndef TU_CORE_CLI_COMMAND_H
#define TU_CORE_CLI_COMMAND_H

// The command language: one command per line, a command word followed by its arguments. Start
// scripts, the -L/-F/-C lines of the daemon's command line, interactive sessions (cli.h) and the
// command protocol all run through here.
//
// Lines:
// - Blank lines and lines starting with '#' or ';' are ignored.
// - ".include PATH" runs a script file, or every regular file of a directory in byte order of
//   their names (names starting with '.' and subdirectories are skipped); other kinds of file are
//   refused. Includes nest at most TU_CLI_INCLUDE_DEPTH_MAX deep, so a script that includes
//   itself fails instead of recursing.
// - ".fail" and ".nofail" set the caller's fail flag. With the flag set, the first failing
//   command stops the script and the call returns -1; without it the error text is written and
//   the script goes on.
// - ".ifexists PATH", ".else", ".endif": the lines up to ".else" or ".endif" run only when PATH
//   exists: an absolute PATH as a file, any other as a file in one of the directories of the
//   module search path. Conditionals do not nest.
// - Every other line is a command: "help" lists them with a line of description each.
//
// No command runs a program or a shell; the only files read are those that ".include" names.
//
// Messages (errors and the answers of commands) are appended to the caller's buffer. Main thread
// only.

#include <stdio.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "core/core.h"
#include "runtime/strbuf.h"

// How deep .include may nest: the outermost script is depth 0.
#define TU_CLI_INCLUDE_DEPTH_MAX 16

// The state of conditional execution that is carried from one line to the next.
typedef enum tu_cli_ifstate {
    TU_CLI_IFSTATE_NONE = 0,   // outside any conditional
    TU_CLI_IFSTATE_TRUE = 1,   // inside a branch whose lines run
    TU_CLI_IFSTATE_FALSE = 2,  // inside a branch whose lines are skipped
} tu_cli_ifstate_t;

// Runs every line of text (lines separated by '\n'). 0 on success; -1 when a command failed (or a
// conditional was left open at the end) while *fail was set.
TU_EXPORT int tu_cli_command_execute(tu_core *c, const char *text, tu_strbuf *buf, tu_bool_t *fail);

// The same for every line read from f (which stays open).
TU_EXPORT int tu_cli_command_execute_file_stream(tu_core *c, FILE *f, tu_strbuf *buf, tu_bool_t *fail);

// Opens the file fn and runs it; a file that cannot be opened is a failure.
TU_EXPORT int tu_cli_command_execute_file(tu_core *c, const char *fn, tu_strbuf *buf, tu_bool_t *fail);

// Runs one line on its own: conditionals may not be opened by it.
TU_EXPORT int tu_cli_command_execute_line(tu_core *c, const char *line, tu_strbuf *buf, tu_bool_t *fail);

// Runs one line of a sequence whose conditional state *ifstate the caller keeps between lines
// (an interactive session).
TU_EXPORT int tu_cli_command_execute_line_stateful(tu_core *c, const char *line, tu_strbuf *buf,
                                                   tu_bool_t *fail, tu_cli_ifstate_t *ifstate);

#endif
