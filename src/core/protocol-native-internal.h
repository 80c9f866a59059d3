#ifndef TU_CORE_PROTOCOL_NATIVE_INTERNAL_H
#define TU_CORE_PROTOCOL_NATIVE_INTERNAL_H

// What the two halves of the native protocol engine share: the connection record and the helpers
// of the request handlers. protocol-native.cc owns connections, authentication, introspection and
// control; protocol-native-stream.cc owns the audio streams of a connection (playback, record,
// upload) and the memory-block frames that feed them. Main thread only, unless a function says
// otherwise.

#include <stdint.h>

#include "core/namereg.h"
#include "core/protocol-native.h"
#include "runtime/idxset.h"
#include "transport/pdispatch.h"
#include "transport/pstream.h"
#include "transport/tagstruct.h"

namespace tu_native_internal {
struct shm_relay;
}

struct tu_native_connection {
    tu_native_protocol *protocol;
    tu_native_options *options;

    bool authorized;
    bool ip_acl_passed;  // the peer's address is in the listener's access list
    uint32_t version;    // agreed at AUTH; 0 before

    tu_client *client;  // made at AUTH
    tu_pstream *pstream;
    tu_pdispatch *pdispatch;
    tu_subscription *subscription;
    tu_time_event *auth_timeout_event;

    // Set while a packet is dispatched: an unlink requested then (a protocol error, the client
    // killed by its own request) waits until the dispatcher is done with the connection.
    bool dispatching;
    bool unlink_pending;

    // Refused: the last answer is on its way and the connection ends once it is written; nothing
    // the peer sends meanwhile is looked at.
    bool closing;

    // The streams of the connection by channel: playback and upload streams share one numbering
    // (both receive memory-block frames), record streams have their own. Both live until the
    // connection is unlinked, which unlinks every stream in them first.
    tu_idxset *output_streams;
    tu_idxset *record_streams;

    // Shared memory was agreed at AUTH: the peer runs as our own user on this machine. Only then
    // does the packet stream accept (and send) references into shared-memory segments.
    bool shm;
    // Carries the release of a borrowed block from the I/O thread that dropped it to this
    // connection's packet stream; set up with shm.
    tu_native_internal::shm_relay *relay;
};

namespace tu_native_internal {

using connection = tu_native_connection;

// The outcome of a request handler: it answered (with a reply or an error), or the request was
// malformed and the connection ends, or the peer was refused and the connection ends after the
// answer.
enum class result { ANSWERED, PROTOCOL_ERROR, REFUSED };

constexpr uint32_t INVALID_INDEX = TU_IDXSET_INVALID;

// Ends the connection (deferred while its packet is being dispatched).
void connection_unlink(connection *c);

tu_tagstruct *reply_new(uint32_t tag);
void send_error(connection *c, uint32_t tag, uint32_t error);
void send_ack(connection *c, uint32_t tag);
// An acknowledgement for TU_OK, the error otherwise.
void send_answer(connection *c, uint32_t tag, uint32_t error);
// Sends the error; the request is answered.
result error_answer(connection *c, uint32_t tag, uint32_t error);

bool get_u32(tu_tagstruct *t, uint32_t *v);
bool get_string(tu_tagstruct *t, const char **s);
bool get_bool(tu_tagstruct *t, bool *b);
bool at_end(tu_tagstruct *t);
// The rest of a request that updates a property list in mode: the list, then nothing. On false
// the request is malformed, or answered with an error for a mode that is none, as *r says.
bool get_proplist_update(connection *c, uint32_t tag, tu_tagstruct *t, uint32_t mode, tu_proplist **p, result *r);

// A device addressed by index or by name (of the type, or a wildcard): never both.
bool device_address_valid(uint32_t idx, const char *name, tu_namereg_type_t type);

tu_sink *find_sink(tu_core *core, uint32_t idx, const char *name);
tu_source *find_source(tu_core *core, uint32_t idx, const char *name);

// --- protocol-native-stream.cc ---

// Stream requests (creation, deletion, control, latency, uploads, sample playback). Returns false
// when command is not a stream request (r is then untouched).
bool stream_command(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t, result *r);

// Sets up the stream tables and the memory-block callback of a new connection.
void streams_init(connection *c);
// Unlinks every stream of the connection and frees the tables; before its packet stream goes.
void streams_done(connection *c);

// Switches shared memory on for the connection's packet stream, with the release relay.
void shm_enable(connection *c);
// Drops the connection's reference to the relay; after streams_done, before the packet stream
// goes.
void shm_done(connection *c);

// The sink and source state hooks of the protocol: suspended notifications to every stream on the
// device. Connected once per protocol object.
void streams_hooks_connect(tu_native_protocol *p, tu_core *core, tu_hook_slot **sink_slot, tu_hook_slot **source_slot);
// The protocol's live connections, and its core.
tu_idxset *protocol_connections(tu_native_protocol *p);
tu_core *protocol_core(tu_native_protocol *p);

} // namespace tu_native_internal

#endif
