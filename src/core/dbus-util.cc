#include "core/dbus-util.h"

#include <stdarg.h>
#include <string.h>

#include <tunra/timeval.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/text.h"

struct tu_dbus_wrap_connection {
    tu_mainloop_api *mainloop;
    DBusConnection *connection;  // one reference
    tu_defer_event *dispatch_event;
    bool use_rtclock;
};

namespace {

// The time event of a libdbus timeout carries one of these; the event's destroy callback frees it.
struct timeout_data {
    tu_dbus_wrap_connection *connection;
    DBusTimeout *timeout;
};

// The due time for the main loop of the monotonic time usec.
const struct timeval *due_time(struct timeval *tv, tu_usec_t usec, bool use_rtclock) {
    return tu_timeval_rtstore(tv, usec, use_rtclock);
}

tu_usec_t interval_usec(DBusTimeout *t) {
    return (tu_usec_t) dbus_timeout_get_interval(t) * TU_USEC_PER_MSEC;
}

// What the main loop should wait for on behalf of a watch. Hang-up and error are always asked for
// (poll reports them anyway); a disabled watch waits for nothing.
tu_io_event_flags_t watch_to_io_flags(DBusWatch *watch) {
    if (!dbus_watch_get_enabled(watch))
        return TU_IO_EVENT_NULL;

    unsigned flags = dbus_watch_get_flags(watch);
    unsigned events = TU_IO_EVENT_HANGUP | TU_IO_EVENT_ERROR;
    if (flags & DBUS_WATCH_READABLE)
        events |= TU_IO_EVENT_INPUT;
    if (flags & DBUS_WATCH_WRITABLE)
        events |= TU_IO_EVENT_OUTPUT;
    return (tu_io_event_flags_t) events;
}

void handle_io_event(tu_mainloop_api *, tu_io_event *, int fd, tu_io_event_flags_t events, void *userdata) {
    DBusWatch *watch = static_cast<DBusWatch *>(userdata);

    tu_assert(fd == dbus_watch_get_unix_fd(watch));

    if (!dbus_watch_get_enabled(watch)) {
        tu_log_warn("Asked to handle disabled watch: %p %i", (void *) watch, fd);
        return;
    }

    unsigned flags = 0;
    if (events & TU_IO_EVENT_INPUT)
        flags |= DBUS_WATCH_READABLE;
    if (events & TU_IO_EVENT_OUTPUT)
        flags |= DBUS_WATCH_WRITABLE;
    if (events & TU_IO_EVENT_HANGUP)
        flags |= DBUS_WATCH_HANGUP;
    if (events & TU_IO_EVENT_ERROR)
        flags |= DBUS_WATCH_ERROR;

    dbus_watch_handle(watch, flags);
}

dbus_bool_t add_watch(DBusWatch *watch, void *data) {
    tu_dbus_wrap_connection *w = static_cast<tu_dbus_wrap_connection *>(data);

    tu_io_event *ev = w->mainloop->io_new(w->mainloop, dbus_watch_get_unix_fd(watch), watch_to_io_flags(watch),
                                          handle_io_event, watch);
    dbus_watch_set_data(watch, ev, nullptr);
    return TRUE;
}

void remove_watch(DBusWatch *watch, void *data) {
    tu_dbus_wrap_connection *w = static_cast<tu_dbus_wrap_connection *>(data);

    if (tu_io_event *ev = static_cast<tu_io_event *>(dbus_watch_get_data(watch))) {
        w->mainloop->io_free(ev);
        dbus_watch_set_data(watch, nullptr, nullptr);
    }
}

void toggle_watch(DBusWatch *watch, void *data) {
    tu_dbus_wrap_connection *w = static_cast<tu_dbus_wrap_connection *>(data);
    tu_io_event *ev = static_cast<tu_io_event *>(dbus_watch_get_data(watch));

    tu_assert(ev);
    w->mainloop->io_enable(ev, watch_to_io_flags(watch));
}

void handle_time_event(tu_mainloop_api *, tu_time_event *e, const struct timeval *tv, void *userdata) {
    timeout_data *d = static_cast<timeout_data *>(userdata);

    if (!dbus_timeout_get_enabled(d->timeout))
        return;

    // Re-arm relative to when the event was due, not to now, so that a periodic timeout keeps its
    // phase however late the loop got round to it. tv is in the clock the event was set in.
    struct timeval next;
    tu_usec_t due = tu_timeval_load(tv) + interval_usec(d->timeout);
    if (d->connection->use_rtclock)
        tu_timeval_rtstore(&next, due, true);
    else
        tu_timeval_store(&next, due);
    d->connection->mainloop->time_restart(e, &next);

    // libdbus may remove the timeout (and so free d) in here.
    dbus_timeout_handle(d->timeout);
}

void free_timeout_data(tu_mainloop_api *, tu_time_event *, void *userdata) {
    tu_xfree(userdata);
}

dbus_bool_t add_timeout(DBusTimeout *timeout, void *data) {
    tu_dbus_wrap_connection *w = static_cast<tu_dbus_wrap_connection *>(data);

    if (!dbus_timeout_get_enabled(timeout))
        return FALSE;

    timeout_data *d = tu_xnew(timeout_data, 1);
    d->connection = w;
    d->timeout = timeout;

    struct timeval tv;
    tu_time_event *ev = w->mainloop->time_new(
        w->mainloop, due_time(&tv, tu_rtclock_now() + interval_usec(timeout), w->use_rtclock), handle_time_event,
        d);
    w->mainloop->time_set_destroy(ev, free_timeout_data);
    dbus_timeout_set_data(timeout, ev, nullptr);
    return TRUE;
}

void remove_timeout(DBusTimeout *timeout, void *data) {
    tu_dbus_wrap_connection *w = static_cast<tu_dbus_wrap_connection *>(data);

    if (tu_time_event *ev = static_cast<tu_time_event *>(dbus_timeout_get_data(timeout))) {
        w->mainloop->time_free(ev);
        dbus_timeout_set_data(timeout, nullptr, nullptr);
    }
}

void toggle_timeout(DBusTimeout *timeout, void *data) {
    tu_dbus_wrap_connection *w = static_cast<tu_dbus_wrap_connection *>(data);
    tu_time_event *ev = static_cast<tu_time_event *>(dbus_timeout_get_data(timeout));

    tu_assert(ev);

    if (dbus_timeout_get_enabled(timeout)) {
        struct timeval tv;
        w->mainloop->time_restart(ev, due_time(&tv, tu_rtclock_now() + interval_usec(timeout), w->use_rtclock));
    } else
        w->mainloop->time_restart(ev, nullptr);
}

void dispatch_cb(tu_mainloop_api *ea, tu_defer_event *e, void *userdata) {
    DBusConnection *conn = static_cast<DBusConnection *>(userdata);

    if (dbus_connection_dispatch(conn) == DBUS_DISPATCH_COMPLETE)
        ea->defer_enable(e, 0);
}

void dispatch_status(DBusConnection *, DBusDispatchStatus status, void *userdata) {
    tu_dbus_wrap_connection *w = static_cast<tu_dbus_wrap_connection *>(userdata);

    // DATA_REMAINS and NEED_MEMORY both mean: try again on the next pass.
    w->mainloop->defer_enable(w->dispatch_event, status != DBUS_DISPATCH_COMPLETE);
}

void wakeup_main(void *userdata) {
    tu_dbus_wrap_connection *w = static_cast<tu_dbus_wrap_connection *>(userdata);

    // libdbus has something for us: dispatch on the next pass.
    w->mainloop->defer_enable(w->dispatch_event, 1);
}

const char *bus_type_name(DBusBusType type) {
    switch (type) {
        case DBUS_BUS_SESSION:
            return "session";
        case DBUS_BUS_SYSTEM:
            return "system";
        case DBUS_BUS_STARTER:
            return "starter";
    }
    tu_assert_not_reached();
}

tu_dbus_wrap_connection *wrap(tu_mainloop_api *api, bool use_rtclock, DBusConnection *conn) {
    tu_dbus_wrap_connection *w = tu_xnew0(tu_dbus_wrap_connection, 1);
    w->mainloop = api;
    w->connection = conn;
    w->use_rtclock = use_rtclock;

    // The dispatch event must exist before libdbus can call any of the functions below.
    w->dispatch_event = api->defer_new(api, dispatch_cb, conn);

    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    dbus_connection_set_dispatch_status_function(conn, dispatch_status, w, nullptr);
    tu_assert_se(dbus_connection_set_watch_functions(conn, add_watch, remove_watch, toggle_watch, w, nullptr));
    tu_assert_se(
        dbus_connection_set_timeout_functions(conn, add_timeout, remove_timeout, toggle_timeout, w, nullptr));
    dbus_connection_set_wakeup_main_function(conn, wakeup_main, w, nullptr);

    return w;
}

// Element size of a basic type in a caller's array; aborts for anything that is not one of the
// twelve basic types (the unix descriptor type included).
size_t basic_type_size(int type) {
    switch (type) {
        case DBUS_TYPE_BYTE:
            return 1;
        case DBUS_TYPE_BOOLEAN:
            return sizeof(dbus_bool_t);
        case DBUS_TYPE_INT16:
        case DBUS_TYPE_UINT16:
            return 2;
        case DBUS_TYPE_INT32:
        case DBUS_TYPE_UINT32:
            return 4;
        case DBUS_TYPE_INT64:
        case DBUS_TYPE_UINT64:
        case DBUS_TYPE_DOUBLE:
            return 8;
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        case DBUS_TYPE_SIGNATURE:
            return sizeof(const char *);
        default:
            tu_assert_not_reached();
    }
}

struct signature {
    char text[3];
};

signature basic_signature(int type) {
    (void) basic_type_size(type);
    return {{(char) type, 0, 0}};
}

signature array_signature(int item_type) {
    (void) basic_type_size(item_type);
    return {{DBUS_TYPE_ARRAY, (char) item_type, 0}};
}

#define PROPLIST_SIGNATURE "a{say}"

void send_and_unref(DBusConnection *c, DBusMessage *m) {
    tu_assert_se(dbus_connection_send(c, m, nullptr));
    dbus_message_unref(m);
}

DBusMessage *new_reply(DBusMessage *in_reply_to) {
    DBusMessage *reply = dbus_message_new_method_return(in_reply_to);
    tu_assert_se(reply);
    return reply;
}

} // namespace

tu_dbus_wrap_connection *tu_dbus_wrap_connection_new(tu_mainloop_api *api, bool use_rtclock, DBusBusType type,
                                                     DBusError *error) {
    tu_assert(api);
    const char *type_name = bus_type_name(type);

    DBusConnection *conn = dbus_bus_get_private(type, error);
    if (!conn)
        return nullptr;

    tu_dbus_wrap_connection *w = wrap(api, use_rtclock, conn);

    char *id = dbus_connection_get_server_id(conn);
    const char *unique = dbus_bus_get_unique_name(conn);
    tu_log_debug("Successfully connected to D-Bus %s bus %s as %s", type_name, id ? id : "(null)",
                 unique ? unique : "(null)");
    dbus_free(id);

    return w;
}

tu_dbus_wrap_connection *tu_dbus_wrap_connection_new_from_existing(tu_mainloop_api *api, bool use_rtclock,
                                                                   DBusConnection *conn) {
    tu_assert(api);
    tu_assert(conn);

    return wrap(api, use_rtclock, dbus_connection_ref(conn));
}

void tu_dbus_wrap_connection_free(tu_dbus_wrap_connection *w) {
    tu_assert(w);

    if (dbus_connection_get_is_connected(w->connection)) {
        // Closing drops whatever libdbus has not written yet, so write it out first.
        dbus_connection_flush(w->connection);
        dbus_connection_close(w->connection);
        // Lets the handlers of pending calls and filters see the end of the connection.
        while (dbus_connection_read_write_dispatch(w->connection, -1))
            ;
    }

    // Someone else may still hold the connection: libdbus must never call back into this wrapper.
    // Clearing the functions also removes the remaining watches and timeouts from the main loop.
    dbus_connection_set_dispatch_status_function(w->connection, nullptr, nullptr, nullptr);
    tu_assert_se(dbus_connection_set_watch_functions(w->connection, nullptr, nullptr, nullptr, nullptr, nullptr));
    tu_assert_se(
        dbus_connection_set_timeout_functions(w->connection, nullptr, nullptr, nullptr, nullptr, nullptr));
    dbus_connection_set_wakeup_main_function(w->connection, nullptr, nullptr, nullptr);

    w->mainloop->defer_free(w->dispatch_event);
    dbus_connection_unref(w->connection);
    tu_xfree(w);
}

DBusConnection *tu_dbus_wrap_connection_get(tu_dbus_wrap_connection *w) {
    tu_assert(w);
    tu_assert(w->connection);
    return w->connection;
}

int tu_dbus_add_matches(DBusConnection *c, DBusError *error, ...) {
    tu_assert(c);
    tu_assert(error);

    va_list ap;
    unsigned added = 0;
    const char *t;

    va_start(ap, error);
    while ((t = va_arg(ap, const char *))) {
        dbus_bus_add_match(c, t, error);
        if (dbus_error_is_set(error))
            break;
        added++;
    }
    va_end(ap);

    if (!t)
        return 0;

    // Take back the rules that made it, in the order they were added, ignoring errors: the
    // caller's error stays the one of the failed rule.
    va_start(ap, error);
    for (unsigned i = 0; i < added; i++)
        dbus_bus_remove_match(c, va_arg(ap, const char *), nullptr);
    va_end(ap);

    return -1;
}

void tu_dbus_remove_matches(DBusConnection *c, ...) {
    tu_assert(c);

    va_list ap;
    const char *t;

    va_start(ap, c);
    while ((t = va_arg(ap, const char *)))
        dbus_bus_remove_match(c, t, nullptr);
    va_end(ap);
}

tu_dbus_pending *tu_dbus_pending_new(DBusConnection *c, DBusMessage *m, DBusPendingCall *pending,
                                     void *context_data, void *call_data) {
    tu_assert(pending);

    tu_dbus_pending *p = tu_xnew0(tu_dbus_pending, 1);
    p->connection = c;
    p->message = m;
    p->pending = pending;
    p->context_data = context_data;
    p->call_data = call_data;
    return p;
}

void tu_dbus_pending_free(tu_dbus_pending *p) {
    tu_assert(p);

    if (p->pending) {
        dbus_pending_call_cancel(p->pending);
        dbus_pending_call_unref(p->pending);
    }
    if (p->message)
        dbus_message_unref(p->message);
    tu_xfree(p);
}

void tu_dbus_sync_pending_list(tu_dbus_pending **p) {
    tu_assert(p);

    while (*p && dbus_connection_read_write_dispatch((*p)->connection, -1))
        ;
}

void tu_dbus_free_pending_list(tu_dbus_pending **p) {
    tu_assert(p);

    while (tu_dbus_pending *i = *p) {
        *p = i->next;
        if (i->next)
            i->next->prev = nullptr;
        i->next = i->prev = nullptr;
        tu_dbus_pending_free(i);
    }
}

void tu_dbus_send_error(DBusConnection *c, DBusMessage *in_reply_to, const char *name, const char *format, ...) {
    tu_assert(c);
    tu_assert(in_reply_to);
    tu_assert(name);
    tu_assert(format);

    va_list ap;
    va_start(ap, format);
    char *text = tu_vsprintf_malloc(format, ap);
    va_end(ap);

    DBusMessage *reply = dbus_message_new_error(in_reply_to, name, text);
    tu_assert_se(reply);
    send_and_unref(c, reply);
    tu_xfree(text);
}

void tu_dbus_send_empty_reply(DBusConnection *c, DBusMessage *in_reply_to) {
    tu_assert(c);
    tu_assert(in_reply_to);

    send_and_unref(c, new_reply(in_reply_to));
}

void tu_dbus_send_basic_value_reply(DBusConnection *c, DBusMessage *in_reply_to, int type, const void *data) {
    tu_assert(c);
    tu_assert(in_reply_to);
    tu_assert(data);
    (void) basic_type_size(type);

    DBusMessage *reply = new_reply(in_reply_to);
    tu_assert_se(dbus_message_append_args(reply, type, data, DBUS_TYPE_INVALID));
    send_and_unref(c, reply);
}

void tu_dbus_send_basic_variant_reply(DBusConnection *c, DBusMessage *in_reply_to, int type, const void *data) {
    tu_assert(c);
    tu_assert(in_reply_to);
    tu_assert(data);

    DBusMessage *reply = new_reply(in_reply_to);
    DBusMessageIter iter;
    dbus_message_iter_init_append(reply, &iter);
    tu_dbus_append_basic_variant(&iter, type, data);
    send_and_unref(c, reply);
}

void tu_dbus_send_basic_array_variant_reply(DBusConnection *c, DBusMessage *in_reply_to, int item_type,
                                            const void *array, unsigned n) {
    tu_assert(c);
    tu_assert(in_reply_to);
    tu_assert(array || n == 0);

    DBusMessage *reply = new_reply(in_reply_to);
    DBusMessageIter iter;
    dbus_message_iter_init_append(reply, &iter);
    tu_dbus_append_basic_array_variant(&iter, item_type, array, n);
    send_and_unref(c, reply);
}

void tu_dbus_send_proplist_variant_reply(DBusConnection *c, DBusMessage *in_reply_to, const tu_proplist *p) {
    tu_assert(c);
    tu_assert(in_reply_to);
    tu_assert(p);

    DBusMessage *reply = new_reply(in_reply_to);
    DBusMessageIter iter;
    dbus_message_iter_init_append(reply, &iter);
    tu_dbus_append_proplist_variant(&iter, p);
    send_and_unref(c, reply);
}

void tu_dbus_append_basic_array(DBusMessageIter *iter, int item_type, const void *array, unsigned n) {
    tu_assert(iter);
    tu_assert(array || n == 0);

    size_t size = basic_type_size(item_type);
    signature sig = basic_signature(item_type);
    const uint8_t *bytes = static_cast<const uint8_t *>(array);

    DBusMessageIter array_iter;
    tu_assert_se(dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, sig.text, &array_iter));
    for (unsigned i = 0; i < n; i++)
        tu_assert_se(dbus_message_iter_append_basic(&array_iter, item_type, bytes + (size_t) i * size));
    tu_assert_se(dbus_message_iter_close_container(iter, &array_iter));
}

void tu_dbus_append_basic_variant(DBusMessageIter *iter, int type, const void *data) {
    tu_assert(iter);
    tu_assert(data);

    signature sig = basic_signature(type);

    DBusMessageIter variant_iter;
    tu_assert_se(dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, sig.text, &variant_iter));
    tu_assert_se(dbus_message_iter_append_basic(&variant_iter, type, data));
    tu_assert_se(dbus_message_iter_close_container(iter, &variant_iter));
}

void tu_dbus_append_basic_array_variant(DBusMessageIter *iter, int item_type, const void *array, unsigned n) {
    tu_assert(iter);
    tu_assert(array || n == 0);

    signature sig = array_signature(item_type);

    DBusMessageIter variant_iter;
    tu_assert_se(dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, sig.text, &variant_iter));
    tu_dbus_append_basic_array(&variant_iter, item_type, array, n);
    tu_assert_se(dbus_message_iter_close_container(iter, &variant_iter));
}

void tu_dbus_append_basic_variant_dict_entry(DBusMessageIter *dict_iter, const char *key, int type,
                                             const void *data) {
    tu_assert(dict_iter);
    tu_assert(key);
    tu_assert(data);

    DBusMessageIter entry;
    tu_assert_se(dbus_message_iter_open_container(dict_iter, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
    tu_assert_se(dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key));
    tu_dbus_append_basic_variant(&entry, type, data);
    tu_assert_se(dbus_message_iter_close_container(dict_iter, &entry));
}

void tu_dbus_append_basic_array_variant_dict_entry(DBusMessageIter *dict_iter, const char *key, int item_type,
                                                   const void *array, unsigned n) {
    tu_assert(dict_iter);
    tu_assert(key);
    tu_assert(array || n == 0);

    DBusMessageIter entry;
    tu_assert_se(dbus_message_iter_open_container(dict_iter, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
    tu_assert_se(dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key));
    tu_dbus_append_basic_array_variant(&entry, item_type, array, n);
    tu_assert_se(dbus_message_iter_close_container(dict_iter, &entry));
}

void tu_dbus_append_proplist(DBusMessageIter *iter, const tu_proplist *p) {
    tu_assert(iter);
    tu_assert(p);

    DBusMessageIter dict;
    tu_assert_se(dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{say}", &dict));

    void *state = nullptr;
    while (const char *key = tu_proplist_iterate(p, &state)) {
        const void *value = nullptr;
        size_t nbytes = 0;
        tu_assert_se(tu_proplist_get(p, key, &value, &nbytes) >= 0);

        DBusMessageIter entry, bytes;
        tu_assert_se(dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
        tu_assert_se(dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key));
        tu_assert_se(dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &bytes));
        tu_assert_se(dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &value, (int) nbytes));
        tu_assert_se(dbus_message_iter_close_container(&entry, &bytes));
        tu_assert_se(dbus_message_iter_close_container(&dict, &entry));
    }

    tu_assert_se(dbus_message_iter_close_container(iter, &dict));
}

void tu_dbus_append_proplist_variant(DBusMessageIter *iter, const tu_proplist *p) {
    tu_assert(iter);
    tu_assert(p);

    DBusMessageIter variant_iter;
    tu_assert_se(dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, PROPLIST_SIGNATURE, &variant_iter));
    tu_dbus_append_proplist(&variant_iter, p);
    tu_assert_se(dbus_message_iter_close_container(iter, &variant_iter));
}

void tu_dbus_append_proplist_variant_dict_entry(DBusMessageIter *dict_iter, const char *key,
                                                const tu_proplist *p) {
    tu_assert(dict_iter);
    tu_assert(key);
    tu_assert(p);

    DBusMessageIter entry;
    tu_assert_se(dbus_message_iter_open_container(dict_iter, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
    tu_assert_se(dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key));
    tu_dbus_append_proplist_variant(&entry, p);
    tu_assert_se(dbus_message_iter_close_container(dict_iter, &entry));
}

const char *tu_dbus_get_error_message(DBusMessage *m) {
    tu_assert(m);
    tu_assert(dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR);

    const char *sig = dbus_message_get_signature(m);
    if (!sig || sig[0] != DBUS_TYPE_STRING)
        return "<no explanation>";

    const char *text = nullptr;
    tu_assert_se(dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
    return text;
}

tu_proplist *tu_dbus_get_proplist_arg(DBusConnection *c, DBusMessage *msg, DBusMessageIter *iter) {
    tu_assert(c);
    tu_assert(msg);
    tu_assert(iter);

    char *sig = dbus_message_iter_get_signature(iter);
    tu_assert_se(sig);
    tu_assert(strcmp(sig, PROPLIST_SIGNATURE) == 0);
    dbus_free(sig);

    tu_proplist *p = tu_proplist_new();

    DBusMessageIter dict;
    dbus_message_iter_recurse(iter, &dict);

    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, bytes;
        const char *key = nullptr;
        const uint8_t *value = nullptr;
        int nbytes = 0;

        dbus_message_iter_recurse(&dict, &entry);
        dbus_message_iter_get_basic(&entry, &key);
        tu_assert(key);

        if (!*key || !tu_ascii_valid(key)) {
            tu_dbus_send_error(c, msg, DBUS_ERROR_INVALID_ARGS, "Invalid property list key: '%s'.", key);
            tu_proplist_free(p);
            return nullptr;
        }

        tu_assert_se(dbus_message_iter_next(&entry));
        dbus_message_iter_recurse(&entry, &bytes);
        dbus_message_iter_get_fixed_array(&bytes, &value, &nbytes);

        tu_assert_se(tu_proplist_set(p, key, value, (size_t) nbytes) >= 0);

        dbus_message_iter_next(&dict);
    }

    dbus_message_iter_next(iter);
    return p;
}
