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

// How a seek moves the write index. These are the client library's values (they travel in the
// packet header of the native protocol). The type is a 32-bit integer, so that any value that comes
// in from a peer is a value of the type and reaches the check in tu_memblockq_seek().
typedef enum tu_seek_mode
#ifdef __cplusplus
    : int32_t
#endif
{
    TU_SEEK_RELATIVE = 0,         // from the current write index
    TU_SEEK_ABSOLUTE = 1,         // to the given index
    TU_SEEK_RELATIVE_ON_READ = 2, // from the read index
    TU_SEEK_RELATIVE_END = 3      // from the end of the queued data
} tu_seek_mode_t;

// Buffer metrics as a client asks for them: 32-bit byte counts; all ones asks the server to
// choose.
typedef struct tu_buffer_attr {
    uint32_t maxlength;
    uint32_t tlength;
    uint32_t prebuf;
    uint32_t minreq;
    uint32_t fragsize;
} tu_buffer_attr;

/* Subscription events: the facility in the low four bits, the kind in bits 4 and 5. */
typedef enum tu_subscription_event_type {
    TU_SUBSCRIPTION_EVENT_SINK = 0x0000U,
    TU_SUBSCRIPTION_EVENT_SOURCE = 0x0001U,
    TU_SUBSCRIPTION_EVENT_SINK_INPUT = 0x0002U,
    TU_SUBSCRIPTION_EVENT_SOURCE_OUTPUT = 0x0003U,
    TU_SUBSCRIPTION_EVENT_MODULE = 0x0004U,
    TU_SUBSCRIPTION_EVENT_CLIENT = 0x0005U,
    TU_SUBSCRIPTION_EVENT_SAMPLE_CACHE = 0x0006U,
    TU_SUBSCRIPTION_EVENT_SERVER = 0x0007U,
    TU_SUBSCRIPTION_EVENT_AUTOLOAD = 0x0008U,
    TU_SUBSCRIPTION_EVENT_CARD = 0x0009U,
    TU_SUBSCRIPTION_EVENT_FACILITY_MASK = 0x000FU,

    TU_SUBSCRIPTION_EVENT_NEW = 0x0000U,
    TU_SUBSCRIPTION_EVENT_CHANGE = 0x0010U,
    TU_SUBSCRIPTION_EVENT_REMOVE = 0x0020U,
    TU_SUBSCRIPTION_EVENT_TYPE_MASK = 0x0030U
} tu_subscription_event_type_t;

/* The mask bit of a facility is 1 shifted left by the facility number. */
typedef enum tu_subscription_mask {
    TU_SUBSCRIPTION_MASK_NULL = 0x0000U,
    TU_SUBSCRIPTION_MASK_SINK = 0x0001U,
    TU_SUBSCRIPTION_MASK_SOURCE = 0x0002U,
    TU_SUBSCRIPTION_MASK_SINK_INPUT = 0x0004U,
    TU_SUBSCRIPTION_MASK_SOURCE_OUTPUT = 0x0008U,
    TU_SUBSCRIPTION_MASK_MODULE = 0x0010U,
    TU_SUBSCRIPTION_MASK_CLIENT = 0x0020U,
    TU_SUBSCRIPTION_MASK_SAMPLE_CACHE = 0x0040U,
    TU_SUBSCRIPTION_MASK_SERVER = 0x0080U,
    TU_SUBSCRIPTION_MASK_AUTOLOAD = 0x0100U,
    TU_SUBSCRIPTION_MASK_CARD = 0x0200U
} tu_subscription_mask_t;

/* True when an event of type t passes mask m. */
#define tu_subscription_match_flags(m, t) \
    (!!((m) & (1U << ((t) & TU_SUBSCRIPTION_EVENT_FACILITY_MASK))))

/* Frees one pointer: the free callback of containers, queues and messages. */
typedef void (*tu_free_cb_t)(void *p);

TU_C_DECL_END

#endif
