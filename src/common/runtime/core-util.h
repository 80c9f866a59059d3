#ifndef TU_RUNTIME_CORE_UTIL_H
#define TU_RUNTIME_CORE_UTIL_H

// Descriptor reads and writes that retry on EINTR and never raise SIGPIPE, bounded formatting and
// copying into caller buffers, and splitting text at white space.

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>
#include <tunra/cdecl.h>

// `type` remembers per descriptor whether it is a socket: 0 unknown (try send first), 1 plain write.
TU_EXPORT ssize_t tu_read(int fd, void *buf, size_t count, int *type);
TU_EXPORT ssize_t tu_write(int fd, const void *buf, size_t count, int *type);
// Repeat until size bytes have passed, the end of the data or an error.
TU_EXPORT ssize_t tu_loop_read(int fd, void *data, size_t size, int *type);
TU_EXPORT ssize_t tu_loop_write(int fd, const void *data, size_t size, int *type);
TU_EXPORT int tu_close(int fd);

// Always terminate the buffer; return the number of characters stored.
TU_EXPORT size_t tu_snprintf(char *str, size_t size, const char *format, ...) TU_GCC_PRINTF_ATTR(3, 4);
TU_EXPORT size_t tu_vsnprintf(char *str, size_t size, const char *format, va_list ap);
TU_EXPORT char *tu_strlcpy(char *b, const char *s, size_t l);

// The next word of c (blanks, tabs, CR and LF separate words), newly allocated, or null at the end.
// Blanks at the very end yield one final empty word. *state starts as null.
TU_EXPORT char *tu_split_spaces(const char *c, const char **state);

// The target of a symbolic link in a new string, or null.
TU_EXPORT char *tu_readlink(const char *p);

#endif
