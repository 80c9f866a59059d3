#ifndef TU_CLIENT_INTERNAL_H
#define TU_CLIENT_INTERNAL_H

// The records behind the client library's handles and the services its request functions share.
// Main-loop thread only (see tunra/context.h).

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include <tunra/context.h>
#include <tunra/operation.h>
#include <tunra/subscribe.h>

#include "audio/memblock.h"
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

    uint32_t client_index; // all ones before READY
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

TU_EXPORT void tu_command_subscribe_event(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                          void *userdata);

#endif
