#ifndef TU_RUNTIME_CONF_PARSER_H
#define TU_RUNTIME_CONF_PARSER_H

// The line-oriented parser shared by every configuration file: "[section]" headers, "key = value"
// assignments, comments from '#' or ';' to the end of the line (also inside a value) and
// ".include <file>". Each assignment goes to the first table entry that takes its key in the
// current section. A line holds at most 4095 bytes; a longer one is read, counted and parsed in
// pieces of that size. The parser keeps no state between calls.

#include <stdint.h>
#include <stdio.h>

#include <tunra/cdecl.h>

// Receives one assignment: 0 or more for success, below 0 for failure. section is null before
// the first header; line counts from 1; data is the entry's, userdata the caller's.
typedef int (*tu_config_parser_cb_t)(const char *filename, unsigned line, const char *section,
                                     const char *lvalue, const char *rvalue, void *data,
                                     void *userdata);

// One entry of the caller's table; an entry whose parse is null ends the table. A null lvalue
// takes every key; a null section lets the entry apply everywhere, also before any header.
typedef struct tu_config_item {
    const char *lvalue;
    tu_config_parser_cb_t parse;
    void *data;
    const char *section;
} tu_config_item;

// Reads filename (or f, from its current position, when given; it is not closed) and hands every
// assignment to the table. 0 when the whole file was read, also when the file does not exist;
// -1 at the first failure, which is logged with the file name and line. Whatever the callbacks
// stored before a failure stays stored. Included files are parsed with the same table; a file
// that includes itself, directly or through others, fails.
TU_EXPORT int tu_config_parse(const char *filename, FILE *f, const tu_config_item *t, void *userdata);

// The standard callbacks; data points at the variable to fill. On failure they log and leave it.
// int32_t:
TU_EXPORT int tu_config_parse_int(const char *filename, unsigned line, const char *section,
                                  const char *lvalue, const char *rvalue, void *data, void *userdata);
// uint32_t:
TU_EXPORT int tu_config_parse_unsigned(const char *filename, unsigned line, const char *section,
                                       const char *lvalue, const char *rvalue, void *data,
                                       void *userdata);
// size_t, up to 4294967295:
TU_EXPORT int tu_config_parse_size(const char *filename, unsigned line, const char *section,
                                   const char *lvalue, const char *rvalue, void *data, void *userdata);
// tu_bool_t:
TU_EXPORT int tu_config_parse_bool(const char *filename, unsigned line, const char *section,
                                   const char *lvalue, const char *rvalue, void *data, void *userdata);
// tu_bool_t, stored negated:
TU_EXPORT int tu_config_parse_not_bool(const char *filename, unsigned line, const char *section,
                                       const char *lvalue, const char *rvalue, void *data,
                                       void *userdata);
// char *: frees the old string and stores a copy of the value, null for an empty value.
TU_EXPORT int tu_config_parse_string(const char *filename, unsigned line, const char *section,
                                     const char *lvalue, const char *rvalue, void *data,
                                     void *userdata);

#endif
