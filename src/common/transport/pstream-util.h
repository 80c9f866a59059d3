#ifndef TU_TRANSPORT_PSTREAM_UTIL_H
#define TU_TRANSPORT_PSTREAM_UTIL_H

// Sending tagged structures and the two generic answers of the native protocol on a packet
// stream.

#include <stdint.h>

#include <tunra/cdecl.h>

#include "transport/iochannel.h"
#include "transport/pstream.h"
#include "transport/tagstruct.h"

// Sends the writer's bytes as one packet and frees t. With creds, they go with the packet. An
// empty writer (nothing put) is a fatal assertion.
TU_EXPORT void tu_pstream_send_tagstruct_with_creds(tu_pstream *p, tu_tagstruct *t,
                                                    const tu_creds *creds);

// The same without credentials.
static inline void tu_pstream_send_tagstruct(tu_pstream *p, tu_tagstruct *t) {
    tu_pstream_send_tagstruct_with_creds(p, t, nullptr);
}

// 'L' TU_COMMAND_ERROR, 'L' tag, 'L' error: 15 bytes.
TU_EXPORT void tu_pstream_send_error(tu_pstream *p, uint32_t tag, uint32_t error);
// 'L' TU_COMMAND_REPLY, 'L' tag: 10 bytes.
TU_EXPORT void tu_pstream_send_simple_ack(tu_pstream *p, uint32_t tag);

#endif
