#ifndef TUNRA_SCACHE_H
#define TUNRA_SCACHE_H

/* The server's sample cache seen from a client: samples are uploaded through an upload stream
 * (tu_stream_connect_upload(), tu_stream_finish_upload() in tunra/stream.h), played by name and
 * removed by name. */

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/context.h>
#include <tunra/def.h>
#include <tunra/introspect.h>
#include <tunra/operation.h>
#include <tunra/proplist.h>
#include <tunra/stream.h>
#include <tunra/volume.h>

TU_C_DECL_BEGIN

/* Plays the cached sample name on dev (null: the configured default sink) at volume (an invalid
 * volume lets the server choose). cb gets 1 when it plays, 0 when not. */
TU_EXPORT tu_operation *tu_context_play_sample(tu_context *c, const char *name, const char *dev,
                                               tu_volume_t volume, tu_context_success_cb_t cb, void *userdata);
/* The same with properties for the new stream (p may be null); cb gets the index of the stream
 * that plays it, or all ones on failure. Needs a server of protocol version 13 or later. */
TU_EXPORT tu_operation *tu_context_play_sample_with_proplist(tu_context *c, const char *name, const char *dev,
                                                             tu_volume_t volume, const tu_proplist *p,
                                                             tu_context_index_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_remove_sample(tu_context *c, const char *name, tu_context_success_cb_t cb,
                                                 void *userdata);

TU_C_DECL_END

#endif
