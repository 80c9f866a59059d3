#ifndef TU_TRANSPORT_PDISPATCH_H
#define TU_TRANSPORT_PDISPATCH_H

// The command dispatcher of a native-protocol connection. Every received packet starts with 'L'
// command and 'L' tag. An answer (TU_COMMAND_REPLY or TU_COMMAND_ERROR) goes to the one-shot
// callback registered under its tag when the request was sent; any other command goes to the
// handler that the owner's table holds for its number. A registered reply that gets no answer in
// time is run with TU_COMMAND_TIMEOUT and no data.
//
// Main-loop thread only. The reference count is atomic; the pending-reply records are recycled
// through one lock-free free list shared by every dispatcher of the process.

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>

#include "transport/iochannel.h"
#include "transport/native-common.h"
#include "transport/packet.h"
#include "transport/tagstruct.h"

typedef struct tu_pdispatch tu_pdispatch;

// Command handlers and reply callbacks alike. t is positioned after the tag (null on a time-out)
// and is freed when the callback returns: take what is needed before.
typedef void (*tu_pdispatch_cb_t)(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                  void *userdata);
typedef void (*tu_pdispatch_drain_cb_t)(tu_pdispatch *pd, void *userdata);

// mainloop carries the time-out timers; with use_rtclock they are measured on the monotonic clock.
// table (indexed by command number, a null entry meaning "not handled") is borrowed and must
// outlive the dispatcher; table and entries are both given or both absent.
TU_EXPORT tu_pdispatch *tu_pdispatch_new(tu_mainloop_api *mainloop, tu_bool_t use_rtclock,
                                         const tu_pdispatch_cb_t *table, unsigned entries);
TU_EXPORT tu_pdispatch *tu_pdispatch_ref(tu_pdispatch *pd);
// The last reference calls free_cb(userdata) of every reply still pending (no reply callback).
TU_EXPORT void tu_pdispatch_unref(tu_pdispatch *pd);

// Dispatches one received packet; userdata goes to command handlers. 0 when dispatched or when it
// was an answer nobody waits for; -1 for a malformed packet or a command without handler, which the
// caller treats as the end of the connection.
TU_EXPORT int tu_pdispatch_run(tu_pdispatch *pd, tu_packet *packet, const tu_creds *creds, void *userdata);

// Waits for the answer with this tag for timeout whole seconds (0 or more). cb is required; free_cb
// (may be null) only runs when the dispatcher goes away with the reply still pending.
TU_EXPORT void tu_pdispatch_register_reply(tu_pdispatch *pd, uint32_t tag, int timeout, tu_pdispatch_cb_t cb,
                                           void *userdata, tu_free_cb_t free_cb);
// Drops every pending reply whose userdata is this one, calling nothing.
TU_EXPORT void tu_pdispatch_unregister_reply(tu_pdispatch *pd, void *userdata);
TU_EXPORT int tu_pdispatch_is_pending(tu_pdispatch *pd);

// Called after a reply has run when none is left pending; stays set until cleared with null.
// Setting one while nothing is pending is a fatal assertion.
TU_EXPORT void tu_pdispatch_set_drain_callback(tu_pdispatch *pd, tu_pdispatch_drain_cb_t cb, void *userdata);

// The credentials of the packet being dispatched; null outside tu_pdispatch_run() and for packets
// that came without credentials.
TU_EXPORT const tu_creds *tu_pdispatch_creds(tu_pdispatch *pd);

#endif
