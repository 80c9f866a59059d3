/*
 * Turns a tagstruct's bytes into one packet queued on the stream; the two generic answers are
 * built here and leave by the same path.
 */
#include "transport/pstream-util.h"

#include "runtime/macros.h"
#include "transport/native-common.h"
#include "transport/packet.h"

void tu_pstream_send_tagstruct_with_creds(tu_pstream *p, tu_tagstruct *t, const tu_creds *creds) {
    tu_assert(p);
    tu_assert(t);

    size_t length;
    uint8_t *data = tu_tagstruct_free_data(t, &length);
    tu_assert(data);
    tu_assert(length > 0);

    tu_packet *packet = tu_packet_new_dynamic(data, length);
    tu_pstream_send_packet(p, packet, creds);
    // A queued item holds its own reference; on a dead stream nothing was queued, and this frees
    // the packet with its bytes.
    tu_packet_unref(packet);
}

void tu_pstream_send_error(tu_pstream *p, uint32_t tag, uint32_t error) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, TU_COMMAND_ERROR);
    tu_tagstruct_putu32(t, tag);
    tu_tagstruct_putu32(t, error);
    tu_pstream_send_tagstruct(p, t);
}

void tu_pstream_send_simple_ack(tu_pstream *p, uint32_t tag) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    // Command before tag: the peer's dispatcher reads them in this order to find the waiting
    // callback.
    tu_tagstruct_putu32(t, TU_COMMAND_REPLY);
    tu_tagstruct_putu32(t, tag);
    tu_pstream_send_tagstruct(p, t);
}
