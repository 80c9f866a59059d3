#ifndef TUNRA_DEF_H
#define TUNRA_DEF_H

#include <stdint.h>
#include <tunra/cdecl.h>

TU_C_DECL_BEGIN

/* The boolean of every interface. */
typedef int tu_bool_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Microseconds. All ones is the invalid value. */
typedef uint64_t tu_usec_t;
#define TU_USEC_INVALID ((tu_usec_t) -1)
#define TU_USEC_MAX ((tu_usec_t) -2)

/* Error codes of the client library and of the native protocol. */
typedef enum tu_error_code {
    TU_OK = 0,
    TU_ERR_ACCESS,
    TU_ERR_COMMAND,
    TU_ERR_INVALID,
    TU_ERR_EXIST,
    TU_ERR_NOENTITY,
    TU_ERR_CONNECTIONREFUSED,
    TU_ERR_PROTOCOL,
    TU_ERR_TIMEOUT,
    TU_ERR_AUTHKEY,
    TU_ERR_INTERNAL,
    TU_ERR_CONNECTIONTERMINATED,
    TU_ERR_KILLED,
    TU_ERR_INVALIDSERVER,
    TU_ERR_MODINITFAILED,
    TU_ERR_BADSTATE,
    TU_ERR_NODATA,
    TU_ERR_VERSION,
    TU_ERR_TOOLARGE,
    TU_ERR_NOTSUPPORTED,
    TU_ERR_UNKNOWN,
    TU_ERR_NOEXTENSION,
    TU_ERR_OBSOLETE,
    TU_ERR_NOTIMPLEMENTED,
    TU_ERR_FORKED,
    TU_ERR_IO,
    TU_ERR_BUSY,
    TU_ERR_MAX
} tu_error_code_t;

/* Frees one pointer: the free callback of containers, queues and messages. */
typedef void (*tu_free_cb_t)(void *p);

TU_C_DECL_END

#endif
