/*
 * Lets a client ask the server about its devices, streams, cards, modules, clients and samples,
 * and change them, through asynchronous requests on a tu_context. A query goes out with a callback
 * and a userdata pointer, and the answer comes back later as a record passed to that callback.
 * Records refer to each other by index or by name, and those values are what the control requests
 * take, so the usual path is to query, copy an index or name, then send a control request. Control
 * requests report through a success callback, except loading a module, which reports the new
 * index.
 */
#ifndef TUNRA_INTROSPECT_H
#define TUNRA_INTROSPECT_H

/* Introspection and control requests of a context. Each request returns an operation, or null on
 * an immediate failure with the error code set on the context.
 *
 * Info callbacks receive (c, record, 0, userdata) once per record, then (c, null, 1, userdata)
 * at the end of the list, or (c, null, -1, userdata) when the request failed. A record and
 * everything it points to live only during the call: copy what is kept. */

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/context.h>
#include <tunra/def.h>
#include <tunra/format.h>
#include <tunra/operation.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

TU_C_DECL_BEGIN

/* Port availability as listed: UNKNOWN 0, NO 1, YES 2. Device states: RUNNING 0, IDLE 1,
 * SUSPENDED 2, all ones when invalid. Device flags: HW_VOLUME_CTRL 0x1, LATENCY 0x2, HARDWARE 0x4,
 * NETWORK 0x8, HW_MUTE_CTRL 0x10, DECIBEL_VOLUME 0x20, and for sinks SET_FORMATS 0x100. */

typedef struct tu_sink_port_info {
    /* The key for tu_context_set_sink_port_by_name(); description is not accepted there as a
       substitute by anything declared here. */
    const char *name;
    const char *description;
    uint32_t priority;
    /* Three values, not a boolean: NO is 1 and so counts as true, while UNKNOWN is 0 and counts as
       false. Compare with the named value, for example available != 1 to keep ports that are
       usable or undetermined. */
    int available;
} tu_sink_port_info;

/* Copying this struct by assignment keeps only the embedded values such as sample_spec,
   channel_map and volume. The strings, proplist, ports and formats would still point at memory
   that ends with the callback, so each one needed later must be duplicated on its own, the
   proplist with tu_proplist_copy(). The same holds for the other records below. */
typedef struct tu_sink_info {
    const char *name;
    uint32_t index;
    const char *description;
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    /* Matches tu_module_info.index, which allows a look-up with tu_context_get_module_info(). */
    uint32_t owner_module;
    tu_cvolume volume;
    int mute;
    /* Index of a source, to be used with the source requests and not the sink ones. The link back
       is monitor_of_sink in tu_source_info. */
    uint32_t monitor_source;
    const char *monitor_source_name;
    tu_usec_t latency;
    const char *driver;
    /* A bit mask, so test single bits with &. For example 0x26 is 0x20 + 0x4 + 0x2:
       DECIBEL_VOLUME, HARDWARE and LATENCY. SET_FORMATS (0x100) does not fit in a byte, so keep
       the full width when storing it. */
    uint32_t flags;
    tu_proplist *proplist;
    tu_usec_t configured_latency;
    tu_volume_t base_volume;
    /* Unsigned, so the invalid state reads as 4294967295 and not as -1. Check for it before using
       the state as a table index. */
    uint32_t state;
    uint32_t n_volume_steps;
    uint32_t card;
    uint32_t n_ports;
    tu_sink_port_info **ports; /* n_ports entries, then null */
    /* Points to a port record, not to a position in ports. Compare names to find the active port
       in a copied list, because the addresses mean nothing after the callback. */
    tu_sink_port_info *active_port;
    /* Counts the entries of formats. Use it as the loop bound: unlike ports, formats has no
       documented null entry at its end. */
    uint8_t n_formats;
    tu_format_info **formats;
} tu_sink_info;

/* Has the same fields as tu_sink_port_info but is a separate type, so code for one does not accept
   the other without a cast. A field added to one has to be added to the other to keep them alike. */
typedef struct tu_source_port_info {
    const char *name;
    const char *description;
    uint32_t priority;
    int available;
} tu_source_port_info;

/* Mirrors tu_sink_info field by field, with the monitor link turned round: here it names the sink
   being monitored. The types stay distinct, and so do their index spaces' requests: a source index
   goes to the source functions. */
typedef struct tu_source_info {
    const char *name;
    uint32_t index;
    const char *description;
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    uint32_t owner_module;
    tu_cvolume volume;
    int mute;
    uint32_t monitor_of_sink;
    const char *monitor_of_sink_name;
    tu_usec_t latency;
    const char *driver;
    uint32_t flags;
    tu_proplist *proplist;
    tu_usec_t configured_latency;
    tu_volume_t base_volume;
    uint32_t state;
    uint32_t n_volume_steps;
    uint32_t card;
    uint32_t n_ports;
    /* Bound the loop by n_ports, as with the sink's list. */
    tu_source_port_info **ports;
    tu_source_port_info *active_port;
    uint8_t n_formats;
    tu_format_info **formats;
} tu_source_info;

typedef struct tu_server_info {
    const char *user_name;
    const char *host_name;
    const char *server_version;
    const char *server_name;
    tu_sample_spec sample_spec;
    /* The defaults are given by name and not by index. To get the full record, pass the name to
       tu_context_get_sink_info_by_name(), or pass null there and skip this query. */
    const char *default_sink_name;
    const char *default_source_name;
    uint32_t cookie;
    tu_channel_map channel_map;
} tu_server_info;

typedef struct tu_stat_info {
    uint32_t memblock_total;
    /* Sizes are 32 bits wide, so add several of them in a wider type: two values of 3000000000
       already pass 4294967295. */
    uint32_t memblock_total_size;
    uint32_t memblock_allocated;
    uint32_t memblock_allocated_size;
    uint32_t scache_size;
} tu_stat_info;

typedef struct tu_module_info {
    uint32_t index;
    const char *name;
    const char *argument;
    /* Test for the unknown value before printing or adding, or it shows up as 4294967295 users. */
    uint32_t n_used; /* all ones: unknown */
    int auto_unload;
    tu_proplist *proplist;
} tu_module_info;

typedef struct tu_client_info {
    /* The value that the client field of sink inputs and source outputs refers to. */
    uint32_t index;
    const char *name;
    uint32_t owner_module;
    const char *driver;
    tu_proplist *proplist;
} tu_client_info;

typedef struct tu_card_profile_info {
    const char *name;
    const char *description;
    uint32_t n_sinks;
    uint32_t n_sources;
    uint32_t priority;
} tu_card_profile_info;

typedef struct tu_card_port_info {
    const char *name;
    const char *description;
    uint32_t priority;
    int available;
    /* A port may have both bits set, giving 0x3, so test with & and not with ==. Comparing 0x3 to
       0x1 would miss a port that also does output. */
    int direction; /* bit mask: 0x1 output, 0x2 input */
    uint32_t n_profiles;
    /* An array of pointers, unlike profiles in tu_card_info, which is an array of structs. Here an
       entry is read as profiles[i]->name and the loop ends at a null pointer. */
    tu_card_profile_info **profiles; /* n_profiles entries, then null */
    tu_proplist *proplist;
} tu_card_port_info;

typedef struct tu_card_info {
    uint32_t index;
    const char *name;
    uint32_t owner_module;
    const char *driver;
    uint32_t n_profiles;
    /* The records lie one after another, so an entry is read as profiles[i].name. With n_profiles
       2, entries 0 and 1 are real and profiles[2].name is null. The end test must look at the
       name, since the address of an entry is not null. */
    tu_card_profile_info *profiles; /* n_profiles entries, then one with a null name */
    tu_card_profile_info *active_profile;
    tu_proplist *proplist;
    uint32_t n_ports;
    tu_card_port_info **ports; /* n_ports entries, then null */
} tu_card_info;

/* A playback stream, tied to its client and its sink by their indexes. The requests on a stream
   take its index; name is not a key for them. */
typedef struct tu_sink_input_info {
    uint32_t index;
    const char *name;
    uint32_t owner_module;
    uint32_t client;
    /* An index, while tu_context_move_sink_input_by_name() wants a sink name. Resolve it with
       tu_context_get_sink_info_by_index() when moving a stream to where another one plays. */
    uint32_t sink;
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_cvolume volume;
    tu_usec_t buffer_usec;
    tu_usec_t sink_usec;
    const char *resample_method;
    const char *driver;
    int mute;
    tu_proplist *proplist;
    int corked;
    /* Kept apart from volume_writable: look at this one before reading volume, and at the other
       before sending a volume change. */
    int has_volume;
    int volume_writable;
    tu_format_info *format;
} tu_sink_input_info;

/* The recording counterpart of tu_sink_input_info, but with volume and mute placed after corked.
   The layouts therefore differ, and a pointer to one must not be cast to the other. */
typedef struct tu_source_output_info {
    uint32_t index;
    const char *name;
    uint32_t owner_module;
    uint32_t client;
    uint32_t source;
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_usec_t buffer_usec;
    tu_usec_t source_usec;
    const char *resample_method;
    const char *driver;
    tu_proplist *proplist;
    int corked;
    tu_cvolume volume;
    int mute;
    int has_volume;
    int volume_writable;
    tu_format_info *format;
} tu_source_output_info;

typedef struct tu_sample_info {
    uint32_t index;
    const char *name;
    tu_cvolume volume;
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_usec_t duration;
    uint32_t bytes;
    int lazy;
    const char *filename;
    tu_proplist *proplist;
} tu_sample_info;

/* No eol argument: there is one record, so a null i is the sole sign of failure and must be
   checked before any field is read. */
typedef void (*tu_server_info_cb_t)(tu_context *c, const tu_server_info *i, void *userdata);
typedef void (*tu_stat_info_cb_t)(tu_context *c, const tu_stat_info *i, void *userdata);
/* Check eol before touching i, which is null whenever eol is not 0. Three sinks give four calls,
   with eol 0, 0, 0 and 1; an empty list gives just the last. Both endings are non-zero, so test
   eol < 0 to tell a failure from a normal end. Release userdata at the ending call, not at a
   record. */
typedef void (*tu_sink_info_cb_t)(tu_context *c, const tu_sink_info *i, int eol, void *userdata);
typedef void (*tu_source_info_cb_t)(tu_context *c, const tu_source_info *i, int eol, void *userdata);
typedef void (*tu_module_info_cb_t)(tu_context *c, const tu_module_info *i, int eol, void *userdata);
typedef void (*tu_client_info_cb_t)(tu_context *c, const tu_client_info *i, int eol, void *userdata);
typedef void (*tu_card_info_cb_t)(tu_context *c, const tu_card_info *i, int eol, void *userdata);
typedef void (*tu_sink_input_info_cb_t)(tu_context *c, const tu_sink_input_info *i, int eol, void *userdata);
typedef void (*tu_source_output_info_cb_t)(tu_context *c, const tu_source_output_info *i, int eol,
                                           void *userdata);
typedef void (*tu_sample_info_cb_t)(tu_context *c, const tu_sample_info *i, int eol, void *userdata);
/* The new index, or all ones on failure. */
typedef void (*tu_context_index_cb_t)(tu_context *c, uint32_t idx, void *userdata);

/* The server and its statistics: the record, or null on failure. */
TU_EXPORT tu_operation *tu_context_get_server_info(tu_context *c, tu_server_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_stat(tu_context *c, tu_stat_info_cb_t cb, void *userdata);

/* Lists and single records. A null name asks for the default device. */
TU_EXPORT tu_operation *tu_context_get_sink_info_by_name(tu_context *c, const char *name, tu_sink_info_cb_t cb,
                                                         void *userdata);
/* Uses the list callback, so a found sink gives two calls: the record with eol 0, then null with
   eol 1. Code that treats the first call as the last would free its userdata too early. */
TU_EXPORT tu_operation *tu_context_get_sink_info_by_index(tu_context *c, uint32_t idx, tu_sink_info_cb_t cb,
                                                          void *userdata);
TU_EXPORT tu_operation *tu_context_get_sink_info_list(tu_context *c, tu_sink_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_source_info_by_name(tu_context *c, const char *name,
                                                           tu_source_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_source_info_by_index(tu_context *c, uint32_t idx,
                                                            tu_source_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_source_info_list(tu_context *c, tu_source_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_module_info(tu_context *c, uint32_t idx, tu_module_info_cb_t cb,
                                                   void *userdata);
TU_EXPORT tu_operation *tu_context_get_module_info_list(tu_context *c, tu_module_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_client_info(tu_context *c, uint32_t idx, tu_client_info_cb_t cb,
                                                   void *userdata);
TU_EXPORT tu_operation *tu_context_get_client_info_list(tu_context *c, tu_client_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_card_info_by_index(tu_context *c, uint32_t idx, tu_card_info_cb_t cb,
                                                          void *userdata);
/* The default-device rule does not carry over to cards: tu_server_info names a default sink and
   source, but no default card. */
TU_EXPORT tu_operation *tu_context_get_card_info_by_name(tu_context *c, const char *name, tu_card_info_cb_t cb,
                                                         void *userdata);
TU_EXPORT tu_operation *tu_context_get_card_info_list(tu_context *c, tu_card_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_sink_input_info(tu_context *c, uint32_t idx, tu_sink_input_info_cb_t cb,
                                                       void *userdata);
/* No request here lists the streams of a single sink; take the full list and compare the sink
   field of each record. */
TU_EXPORT tu_operation *tu_context_get_sink_input_info_list(tu_context *c, tu_sink_input_info_cb_t cb,
                                                            void *userdata);
TU_EXPORT tu_operation *tu_context_get_source_output_info(tu_context *c, uint32_t idx,
                                                          tu_source_output_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_source_output_info_list(tu_context *c, tu_source_output_info_cb_t cb,
                                                               void *userdata);
TU_EXPORT tu_operation *tu_context_get_sample_info_by_name(tu_context *c, const char *name,
                                                           tu_sample_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_sample_info_by_index(tu_context *c, uint32_t idx,
                                                            tu_sample_info_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_get_sample_info_list(tu_context *c, tu_sample_info_cb_t cb, void *userdata);

/* Control. A volume of one channel sets every channel of the target to that value. */
TU_EXPORT tu_operation *tu_context_set_sink_volume_by_index(tu_context *c, uint32_t idx, const tu_cvolume *volume,
                                                            tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_sink_volume_by_name(tu_context *c, const char *name,
                                                           const tu_cvolume *volume,
                                                           tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_source_volume_by_index(tu_context *c, uint32_t idx,
                                                              const tu_cvolume *volume,
                                                              tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_source_volume_by_name(tu_context *c, const char *name,
                                                             const tu_cvolume *volume,
                                                             tu_context_success_cb_t cb, void *userdata);
/* Streams are addressed by index alone, so there is no by-name variant as there is for sinks and
   sources. */
TU_EXPORT tu_operation *tu_context_set_sink_input_volume(tu_context *c, uint32_t idx, const tu_cvolume *volume,
                                                         tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_source_output_volume(tu_context *c, uint32_t idx,
                                                            const tu_cvolume *volume,
                                                            tu_context_success_cb_t cb, void *userdata);
/* Sets an absolute state. To toggle, read mute from the sink's record first and send the opposite. */
TU_EXPORT tu_operation *tu_context_set_sink_mute_by_index(tu_context *c, uint32_t idx, int mute,
                                                          tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_sink_mute_by_name(tu_context *c, const char *name, int mute,
                                                         tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_source_mute_by_index(tu_context *c, uint32_t idx, int mute,
                                                            tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_source_mute_by_name(tu_context *c, const char *name, int mute,
                                                           tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_sink_input_mute(tu_context *c, uint32_t idx, int mute,
                                                       tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_source_output_mute(tu_context *c, uint32_t idx, int mute,
                                                          tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_sink_port_by_name(tu_context *c, const char *name, const char *port,
                                                         tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_set_source_port_by_name(tu_context *c, const char *name, const char *port,
                                                           tu_context_success_cb_t cb, void *userdata);
/* Both arguments are names, taken from tu_card_info.name and tu_card_profile_info.name; there is
   no variant by index. */
TU_EXPORT tu_operation *tu_context_set_card_profile_by_name(tu_context *c, const char *card,
                                                            const char *profile,
                                                            tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_move_sink_input_by_name(tu_context *c, uint32_t idx, const char *sink_name,
                                                           tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_move_source_output_by_name(tu_context *c, uint32_t idx,
                                                              const char *source_name,
                                                              tu_context_success_cb_t cb, void *userdata);
/* Index all ones: every device. */
TU_EXPORT tu_operation *tu_context_suspend_sink_by_name(tu_context *c, const char *name, int suspend,
                                                        tu_context_success_cb_t cb, void *userdata);
/* Make sure idx is a real index before calling. All ones is also what a failed
   tu_context_index_cb_t reports, and here that value would reach every sink and not fail. */
TU_EXPORT tu_operation *tu_context_suspend_sink_by_index(tu_context *c, uint32_t idx, int suspend,
                                                         tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_suspend_source_by_name(tu_context *c, const char *name, int suspend,
                                                          tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_suspend_source_by_index(tu_context *c, uint32_t idx, int suspend,
                                                           tu_context_success_cb_t cb, void *userdata);
/* The index given to cb is the one to keep for tu_context_unload_module(), and it is also what
   owner_module holds in other records. Compare it with all ones first, as a failed load still
   calls cb. */
TU_EXPORT tu_operation *tu_context_load_module(tu_context *c, const char *name, const char *argument,
                                               tu_context_index_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_context_unload_module(tu_context *c, uint32_t idx, tu_context_success_cb_t cb,
                                                 void *userdata);

TU_C_DECL_END

#endif
