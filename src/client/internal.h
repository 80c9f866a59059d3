#ifndef TU_CLIENT_INTERNAL_H
#define TU_CLIENT_INTERNAL_H

// The records behind the client library's handles and the services its request functions share.
// Main-loop thread only (see tunra/context.h).

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <tunra/context.h>
#include <tunra/operation.h>
#include <tunra/stream.h>
#include <tunra/subscribe.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "audio/smoother.h"
#include "transport/client-conf.h"
#include "transport/pdispatch.h"
#include "transport/pstream.h"
#include "transport/socket-client.h"
#include "transport/tagstruct.h"

// Every reply that is waited for gives up after this many seconds.
#define TU_CLIENT_REPLY_TIMEOUT 30

// The oldest server protocol version the library talks to.
#define TU_CLIENT_PROTOCOL_VERSION_MIN 8

typedef struct tu_client_ext_callback {
    void *callback;
    void *userdata;
} tu_client_ext_callback;

struct tu_stream;

struct tu_context {
    std::atomic<int> _ref;

    // The fields the request functions read and write directly come first.
    tu_operation *operations; // running operations, newest first; each holds a list reference
    uint32_t version;         // the server's protocol version; 0 before authentication
    uint32_t ctag;            // the tag of the next request
    tu_context_state_t state;
    tu_context_subscribe_cb_t subscribe_callback;
    void *subscribe_userdata;
    tu_client_conf *conf;
    tu_client_ext_callback ext_device_manager;
    tu_client_ext_callback ext_device_restore;
    tu_client_ext_callback ext_stream_restore;

    tu_mainloop_api *mainloop;
    tu_proplist *proplist;
    tu_mempool *mempool;

    // Connection: the pending connector, then the packet stream and its dispatcher.
    tu_socket_client *client;
    tu_pstream *pstream;
    tu_pdispatch *pdispatch;

    int error;
    tu_context_notify_cb_t state_callback;
    void *state_userdata;

    // Servers still to try, in order, and the one being tried or connected to.
    std::vector<std::string> server_list;
    size_t server_next;
    char *server;
    bool is_local;
    bool no_fail;
    // A daemon may be started once if the local default socket does not answer.
    bool do_autospawn;
    // With NOFAIL, the list is tried again from the start while this timer runs; or null.
    tu_time_event *retry_event;

    uint32_t client_index; // all ones before READY

    // Every stream between connect and its end (CREATING or READY); each holds a stream reference.
    std::vector<tu_stream *> streams;
    // The streams the server has given a channel, by channel: playback and upload streams share
    // the server's numbering, record streams have their own.
    std::map<uint32_t, tu_stream *> playback_streams;
    std::map<uint32_t, tu_stream *> record_streams;
    // Audio may go by shared-memory reference on this connection (a local peer with credentials
    // and our pool shared), and does: the server offered it in its answer to AUTH.
    bool shm_possible;
    bool do_shm;
};

struct tu_stream {
    std::atomic<int> _ref;

    // The fields the request functions read directly come first.
    tu_context *context; // holds a context reference
    tu_stream_direction_t direction;
    tu_stream_state_t state;
    tu_stream_flags_t flags;
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_proplist *proplist;
    bool channel_valid; // the server has assigned channel
    uint32_t channel;

    uint32_t stream_index; // the sink input or source output on the server; all ones before READY
    uint32_t device_index; // all ones before READY
    char *device_name;
    bool suspended;
    bool corked;
    tu_buffer_attr buffer_attr;

    // Playback and upload: bytes the server asked for and has not got yet. Writing more than that
    // makes it negative; the server keeps the rest in its queue up to maxlength.
    int64_t requested_bytes;
    // Playback and upload: every byte written so far.
    int64_t written_bytes;
    // begin_write(): the block handed out and its acquired data, until write or cancel.
    tu_memblock *write_memblock;
    void *write_data;

    // Record: what arrived and is not read yet; the fragment handed out by peek, until drop.
    tu_memblockq *record_memblockq;
    tu_memchunk peek_memchunk;
    void *peek_data;

    // Timing: the last answer to a latency request, and the clock fitted through the answers when
    // the caller asked for interpolation.
    tu_timing_info timing_info;
    bool timing_info_valid;
    tu_usec_t previous_time; // get_time() of a playback stream never goes back
    tu_smoother *smoother;
    tu_time_event *auto_timing_update_event;
    tu_usec_t auto_timing_interval;
    bool auto_timing_update_requested; // a latency request of the timer is on its way

    tu_stream_notify_cb_t state_callback;
    void *state_userdata;
    tu_stream_request_cb_t read_callback;
    void *read_userdata;
    tu_stream_request_cb_t write_callback;
    void *write_userdata;
    tu_stream_notify_cb_t overflow_callback;
    void *overflow_userdata;
    tu_stream_notify_cb_t underflow_callback;
    void *underflow_userdata;
    tu_stream_notify_cb_t latency_update_callback;
    void *latency_update_userdata;
    tu_stream_notify_cb_t moved_callback;
    void *moved_userdata;
    tu_stream_notify_cb_t suspended_callback;
    void *suspended_userdata;
    tu_stream_notify_cb_t started_callback;
    void *started_userdata;
    tu_stream_event_cb_t event_callback;
    void *event_userdata;
    tu_stream_notify_cb_t buffer_attr_callback;
    void *buffer_attr_userdata;
};

struct tu_operation {
    std::atomic<int> _ref;
    tu_context *context;     // null once finished
    struct tu_stream *stream; // null once finished
    tu_operation *next, *prev;
    tu_operation_state_t state;
    void *userdata;
    void (*callback)(void);  // signature depends on the request; cast before calling
    void *private_data;      // the request's own; null when created
};

// Operations.
TU_EXPORT tu_operation *tu_operation_new(tu_context *c, struct tu_stream *s, void (*cb)(void), void *userdata);
TU_EXPORT void tu_operation_done(tu_operation *o);

// Context services for the request functions.
TU_EXPORT tu_tagstruct *tu_tagstruct_command(tu_context *c, uint32_t command, uint32_t *tag);
TU_EXPORT int tu_context_set_error(const tu_context *c, int error);
TU_EXPORT void tu_context_fail(tu_context *c, int error);
// Interprets an ERROR or TIMEOUT answer: sets the error, 0 or more when only the request failed,
// negative when the context has failed (a malformed error packet, or fail was true).
TU_EXPORT int tu_context_handle_error(tu_context *c, uint32_t command, tu_tagstruct *t, bool fail);
// The reply handler of requests answered by an empty REPLY; userdata is the operation.
TU_EXPORT void tu_context_simple_ack_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag,
                                              tu_tagstruct *t, void *userdata);
// Sends t and registers cb for its answer with the operation as userdata; the dispatcher holds one
// operation reference until cb has run or the dispatcher is freed.
TU_EXPORT void tu_context_send_request(tu_context *c, tu_tagstruct *t, uint32_t tag, tu_pdispatch_cb_t cb,
                                       tu_operation *o);

// The common checks of every request, in this order: use after fork (FORKED), a READY context
// (BADSTATE). false after setting the error.
TU_EXPORT bool tu_context_check_request(tu_context *c);

// Streams.
TU_EXPORT void tu_stream_set_state(tu_stream *s, tu_stream_state_t st);
// Reply handler of a stream creation; userdata is the stream (the dispatcher holds a reference).
TU_EXPORT void tu_create_stream_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                         void *userdata);
// Reply handler of a request that ends a stream (delete, finish upload); userdata is the stream.
TU_EXPORT void tu_stream_disconnect_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                             void *userdata);
// Ends every stream of a context whose connection ends: FAILED when the context failed,
// TERMINATED when it was disconnected.
TU_EXPORT void tu_context_end_streams(tu_context *c, tu_stream_state_t st);
// The packet stream's audio callback: routes received audio to the record stream of its channel.
TU_EXPORT void tu_context_memblock_callback(tu_pstream *p, uint32_t channel, int64_t offset, tu_seek_mode_t seek,
                                            const tu_memchunk *chunk, void *userdata);

// Handlers of the stream notifications the server sends on its own.
TU_EXPORT void tu_command_request(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                  void *userdata);
TU_EXPORT void tu_command_overflow_or_underflow(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                                void *userdata);
TU_EXPORT void tu_command_stream_killed(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                        void *userdata);
TU_EXPORT void tu_command_stream_suspended(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                           void *userdata);
TU_EXPORT void tu_command_stream_moved(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                       void *userdata);
TU_EXPORT void tu_command_stream_started(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                         void *userdata);
TU_EXPORT void tu_command_stream_event(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                       void *userdata);
TU_EXPORT void tu_command_stream_buffer_attr(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                             void *userdata);

TU_EXPORT void tu_command_subscribe_event(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                          void *userdata);

#endif
