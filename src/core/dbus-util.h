#ifndef TU_CORE_DBUS_UTIL_H
#define TU_CORE_DBUS_UTIL_H

// libdbus on our main loop, and the message shapes that every D-Bus object of the server sends.
//
// A wrap connection drives one libdbus connection from a tu_mainloop_api: libdbus's watches become
// I/O events, its timeouts become time events, and received messages are dispatched from a
// deferred event that is enabled whenever libdbus has something waiting. There is no D-Bus
// thread; everything here runs in the main-loop thread.
//
// The message helpers build replies and arguments with libdbus. libdbus fails them only when
// memory runs out, which is treated as a broken precondition (the assertion aborts). Bad input
// from a peer is never a precondition: it is answered with an error reply.

#include <dbus/dbus.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>
#include <tunra/proplist.h>

typedef struct tu_dbus_wrap_connection tu_dbus_wrap_connection;

// Opens a private connection to the bus of type (DBUS_BUS_SESSION, DBUS_BUS_SYSTEM or
// DBUS_BUS_STARTER; anything else aborts) and drives it from api. With use_rtclock the timers are
// set on the monotonic clock, else on the wall clock. Null with error set when the bus cannot be
// reached.
TU_EXPORT tu_dbus_wrap_connection *tu_dbus_wrap_connection_new(tu_mainloop_api *api, bool use_rtclock,
                                                               DBusBusType type, DBusError *error);
// Drives an already open private connection (for example one accepted by a D-Bus server); takes a
// reference of its own. Freeing the wrapper closes the connection, so it must not be a shared one.
TU_EXPORT tu_dbus_wrap_connection *tu_dbus_wrap_connection_new_from_existing(tu_mainloop_api *api,
                                                                             bool use_rtclock,
                                                                             DBusConnection *conn);
// Closes a connection that is still open, after writing out what is queued for it, then lets
// libdbus dispatch what is left (pending-call handlers run with their errors) until it reports
// the end. This blocks the main loop for as long as the flush takes.
TU_EXPORT void tu_dbus_wrap_connection_free(tu_dbus_wrap_connection *w);
TU_EXPORT DBusConnection *tu_dbus_wrap_connection_get(tu_dbus_wrap_connection *w);

// Adds the match rules given after error, ended by a null, one after another (each a blocking
// call to the bus). 0 when all were added; at the first failure the rules added before it are
// removed again and -1 is returned with error set.
TU_EXPORT int tu_dbus_add_matches(DBusConnection *c, DBusError *error, ...) TU_GCC_SENTINEL;
// Removes the rules given, ended by a null; errors are ignored.
TU_EXPORT void tu_dbus_remove_matches(DBusConnection *c, ...) TU_GCC_SENTINEL;

// One outstanding method call of a caller. The caller keeps these in its own doubly linked list
// (head pointer, next and prev) and unlinks an element in the reply handler of its call.
typedef struct tu_dbus_pending tu_dbus_pending;
struct tu_dbus_pending {
    DBusConnection *connection;  // not referenced
    DBusMessage *message;        // the request (one reference), or null
    DBusPendingCall *pending;    // one reference
    void *context_data;
    void *call_data;
    tu_dbus_pending *next, *prev;
};

// pending must be non-null; the element starts unlinked and takes over the references of message
// and pending.
TU_EXPORT tu_dbus_pending *tu_dbus_pending_new(DBusConnection *c, DBusMessage *m, DBusPendingCall *pending,
                                               void *context_data, void *call_data);
// Cancels the call, drops the references and frees the element, which must be unlinked already.
TU_EXPORT void tu_dbus_pending_free(tu_dbus_pending *p);
// Reads, writes and dispatches on the connection of the first element, blocking, until the list is
// empty (the reply handlers unlink their elements) or the connection has ended.
TU_EXPORT void tu_dbus_sync_pending_list(tu_dbus_pending **p);
// Unlinks and frees every element.
TU_EXPORT void tu_dbus_free_pending_list(tu_dbus_pending **p);

// Replies to the method call in_reply_to on c. Each sends without waiting.
//
// The type codes are the twelve basic D-Bus types: DBUS_TYPE_BYTE, BOOLEAN (a dbus_bool_t, 4 bytes),
// INT16, UINT16, INT32, UINT32, INT64, UINT64, DOUBLE, STRING, OBJECT_PATH and SIGNATURE (the
// last three as const char * pointers). Any other code aborts. Arrays are read from the caller's
// memory at those element sizes; array may be null when n is 0.
TU_EXPORT void tu_dbus_send_error(DBusConnection *c, DBusMessage *in_reply_to, const char *name,
                                  const char *format, ...) TU_GCC_PRINTF_ATTR(4, 5);
TU_EXPORT void tu_dbus_send_empty_reply(DBusConnection *c, DBusMessage *in_reply_to);
TU_EXPORT void tu_dbus_send_basic_value_reply(DBusConnection *c, DBusMessage *in_reply_to, int type,
                                              const void *data);
TU_EXPORT void tu_dbus_send_basic_variant_reply(DBusConnection *c, DBusMessage *in_reply_to, int type,
                                                const void *data);
TU_EXPORT void tu_dbus_send_basic_array_variant_reply(DBusConnection *c, DBusMessage *in_reply_to,
                                                      int item_type, const void *array, unsigned n);
TU_EXPORT void tu_dbus_send_proplist_variant_reply(DBusConnection *c, DBusMessage *in_reply_to,
                                                   const tu_proplist *p);

// Appenders at the position of iter. A property list goes on the wire as "a{say}": one entry per
// property in the list's order, the value's bytes exactly as stored (a text keeps its NUL).
TU_EXPORT void tu_dbus_append_basic_array(DBusMessageIter *iter, int item_type, const void *array,
                                          unsigned n);
TU_EXPORT void tu_dbus_append_basic_variant(DBusMessageIter *iter, int type, const void *data);
TU_EXPORT void tu_dbus_append_basic_array_variant(DBusMessageIter *iter, int item_type, const void *array,
                                                  unsigned n);
// The dictionary-entry forms go inside an "a{sv}" array.
TU_EXPORT void tu_dbus_append_basic_variant_dict_entry(DBusMessageIter *dict_iter, const char *key, int type,
                                                       const void *data);
TU_EXPORT void tu_dbus_append_basic_array_variant_dict_entry(DBusMessageIter *dict_iter, const char *key,
                                                             int item_type, const void *array, unsigned n);
TU_EXPORT void tu_dbus_append_proplist(DBusMessageIter *iter, const tu_proplist *p);
TU_EXPORT void tu_dbus_append_proplist_variant(DBusMessageIter *iter, const tu_proplist *p);
TU_EXPORT void tu_dbus_append_proplist_variant_dict_entry(DBusMessageIter *dict_iter, const char *key,
                                                          const tu_proplist *p);

// The explanation of an error message (which it must be): its first argument when that is a
// string (owned by the message), else "<no explanation>".
TU_EXPORT const char *tu_dbus_get_error_message(DBusMessage *m);

// Reads the "a{say}" argument at iter (the caller has checked the signature; anything else aborts)
// into a new property list and moves iter past it. A key that is empty or not 7-bit ASCII is
// answered on c with an InvalidArgs error and gives null. A later duplicate key replaces an
// earlier one.
TU_EXPORT tu_proplist *tu_dbus_get_proplist_arg(DBusConnection *c, DBusMessage *msg, DBusMessageIter *iter);

#endif
