// Device reservation over the session bus: the lock, the watch and the shared wrappers (see
// alsa-reserve.h).

#include "modules/alsa/alsa-reserve.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <tunra/xmalloc.h>

#include "core/dbus-shared.h"
#include "core/shared.h"
#include "runtime/atomic.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// Both names end in the device name: "Audio0" gives the bus name
// org.freedesktop.ReserveDevice1.Audio0 and the object path
// /org/freedesktop/ReserveDevice1/Audio0. The device name must therefore be valid as one element
// of a D-Bus object path, which allows letters, digits and underscores.
constexpr const char *SERVICE_PREFIX = "org.freedesktop.ReserveDevice1.";
constexpr const char *OBJECT_PREFIX = "/org/freedesktop/ReserveDevice1/";
constexpr const char *INTERFACE = "org.freedesktop.ReserveDevice1";
// ask_holder blocks the calling thread for up to this long, five seconds, while it waits for the
// holder's answer.
constexpr int RELEASE_TIMEOUT_MSEC = 5000;

// Describes the calls that object_handler answers, so the two have to change together.
constexpr const char *INTROSPECTION =
    DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE
    "<node>\n"
    " <interface name=\"org.freedesktop.ReserveDevice1\">\n"
    "  <method name=\"RequestRelease\">\n"
    "   <arg name=\"priority\" type=\"i\" direction=\"in\"/>\n"
    "   <arg name=\"result\" type=\"b\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <property name=\"Priority\" type=\"i\" access=\"read\"/>\n"
    "  <property name=\"ApplicationName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"ApplicationDeviceName\" type=\"s\" access=\"read\"/>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\">\n"
    "   <arg name=\"interface\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"property\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n"
    "   <arg name=\"data\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    "</node>\n";

} // namespace

// --- The lock ------------------------------------------------------------------------------------

struct rd_device {
    // One reference belongs to whoever acquired the lock, and one more is held around a callback,
    // so that the callback may release the lock without freeing it under the handler that called
    // it.
    int ref;
    char *device_name;
    char *application_name;
    // Allocated with strdup so that lack of memory can be reported, hence freed with plain free.
    // Null until a name is set.
    char *application_device_name;
    char *service_name;
    char *object_path;
    int32_t priority;
    DBusConnection *connection;
    // This flag and the next two each record a finished step of rd_acquire. rd_release undoes just
    // the steps whose flag is set, which lets it clean up a half-built lock too.
    bool owning : 1;
    bool registered : 1;
    bool filtering : 1;
    // Set once the user has been told and the device is given up. It keeps lock_filter from
    // telling the user a second time and rd_release from giving the name back.
    bool gave_up : 1;
    rd_request_cb_t request_cb;
    void *userdata;
};

namespace {

// Appends a variant holding one value of type to reply; false for lack of memory.
bool append_variant(DBusMessage *reply, int type, const void *value) {
    DBusMessageIter iter, sub;
    // The code of a basic type is also its signature: DBUS_TYPE_STRING becomes "s" and
    // DBUS_TYPE_INT32 becomes "i".
    const char signature[2] = {(char) type, 0};
    dbus_message_iter_init_append(reply, &iter);
    if (!dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, signature, &sub))
        return false;
    if (!dbus_message_iter_append_basic(&sub, type, value)) {
        // After this the message is incomplete, so the caller has to drop reply instead of sending
        // it.
        dbus_message_iter_abandon_container(&iter, &sub);
        return false;
    }
    return dbus_message_iter_close_container(&iter, &sub);
}

// Queues reply (which may be null for lack of memory) and drops it.
DBusHandlerResult send_reply(DBusConnection *c, DBusMessage *reply) {
    // NEED_MEMORY makes libdbus keep the incoming message and dispatch it again later, so the
    // caller still gets an answer.
    if (!reply)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    const bool sent = dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
    return sent ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NEED_MEMORY;
}

DBusHandlerResult invalid_args(DBusConnection *c, DBusMessage *m) {
    return send_reply(c, dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "Invalid arguments"));
}

// Answers other programs on the lock's object path.
DBusHandlerResult object_handler(DBusConnection *c, DBusMessage *m, void *userdata) {
    auto *d = static_cast<rd_device *>(userdata);
    tu_assert(d->ref >= 1);

    DBusError error;
    dbus_error_init(&error);

    if (dbus_message_is_method_call(m, INTERFACE, "RequestRelease")) {
        int32_t priority;
        if (!dbus_message_get_args(m, &error, DBUS_TYPE_INT32, &priority, DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            return invalid_args(c, m);
        }
        dbus_bool_t granted = FALSE;
        // Only a stronger requester is asked about; an equal or weaker one is refused outright.
        if (priority > d->priority && d->request_cb) {
            // The callback may drop the user's reference. With this one the count goes from 1 to
            // 2, back to 1 in the callback and to 0 in rd_release below. The teardown thus happens
            // after gave_up is set, and the name stays for the requester to replace.
            d->ref++;
            if (d->request_cb(d, 0) > 0) {
                d->gave_up = true;
                granted = TRUE;
            }
            rd_release(d);
        }
        DBusMessage *reply = dbus_message_new_method_return(m);
        if (reply && !dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &granted, DBUS_TYPE_INVALID)) {
            dbus_message_unref(reply);
            reply = nullptr;
        }
        return send_reply(c, reply);
    }

    if (dbus_message_is_method_call(m, DBUS_INTERFACE_PROPERTIES, "Get")) {
        const char *interface, *property;
        if (!dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                   DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            return invalid_args(c, m);
        }
        // Properties of another interface are not ours to answer. If no other handler takes the
        // call either, libdbus replies with an error of its own.
        if (strcmp(interface, INTERFACE) != 0)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

        DBusMessage *reply = nullptr;
        // Stays true for an unknown property, because the error message built there is itself the
        // reply to send.
        bool ok = true;
        if (strcmp(property, "ApplicationName") == 0) {
            reply = dbus_message_new_method_return(m);
            ok = reply && append_variant(reply, DBUS_TYPE_STRING, &d->application_name);
        } else if (strcmp(property, "ApplicationDeviceName") == 0) {
            // A D-Bus string cannot be null, so a name that was never set is published as an empty
            // one.
            const char *name = d->application_device_name ? d->application_device_name : "";
            reply = dbus_message_new_method_return(m);
            ok = reply && append_variant(reply, DBUS_TYPE_STRING, &name);
        } else if (strcmp(property, "Priority") == 0) {
            reply = dbus_message_new_method_return(m);
            ok = reply && append_variant(reply, DBUS_TYPE_INT32, &d->priority);
        } else {
            char *text = tu_sprintf_malloc("Unknown property %s", property);
            reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, text);
            tu_xfree(text);
        }
        // A reply whose variant could not be appended is dropped here, and send_reply then reports
        // the null as lack of memory.
        if (!ok && reply) {
            dbus_message_unref(reply);
            reply = nullptr;
        }
        return send_reply(c, reply);
    }

    if (dbus_message_is_method_call(m, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
        const char *xml = INTROSPECTION;
        DBusMessage *reply = dbus_message_new_method_return(m);
        if (reply && !dbus_message_append_args(reply, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID)) {
            dbus_message_unref(reply);
            reply = nullptr;
        }
        return send_reply(c, reply);
    }

    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Notices the bus name being taken away. Never consumes a message.
DBusHandlerResult lock_filter(DBusConnection *c, DBusMessage *m, void *userdata) {
    (void) c;
    auto *d = static_cast<rd_device *>(userdata);
    tu_assert(d->ref >= 1);

    if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameLost")) {
        DBusError error;
        dbus_error_init(&error);
        const char *name;
        if (!dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // The filter sees the signals for other names of this connection too, hence the
        // comparison. owning is cleared before the callback runs, so that a release from inside it
        // does not try to give back a name that is already lost.
        if (strcmp(name, d->service_name) == 0 && d->owning) {
            d->owning = false;
            // A lock given away on request has told its user already.
            if (!d->gave_up) {
                // Keeps d alive through the callback and the write to gave_up after it. The
                // rd_release below may free d, so nothing may read it after that.
                d->ref++;
                if (d->request_cb)
                    d->request_cb(d, 1);
                d->gave_up = true;
                rd_release(d);
            }
        }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// A bus-daemon error of a call as the errno the lock reports.
int release_call_error(const DBusError *error) {
    // These errors mean that a holder exists but does not cooperate, so the device counts as
    // taken. The distinction matters to tu_reserve_wrapper_get, which refuses the device on -EBUSY
    // alone and goes on without a lock on -EIO.
    if (dbus_error_has_name(error, DBUS_ERROR_TIMED_OUT) || dbus_error_has_name(error, DBUS_ERROR_UNKNOWN_METHOD) ||
        dbus_error_has_name(error, DBUS_ERROR_NO_REPLY))
        return -EBUSY;
    return -EIO;
}

// Asks the holder of the device's name to give it up: 0 when it did, else -EBUSY or -EIO.
int ask_holder(rd_device *d, DBusError *error) {
    DBusMessage *m = dbus_message_new_method_call(d->service_name, d->object_path, INTERFACE, "RequestRelease");
    if (!m)
        return -ENOMEM;
    // The holder weighs this number against its own. Between two locks of this kind with priority
    // 0, object_handler refuses, because 0 is not greater than 0.
    if (!dbus_message_append_args(m, DBUS_TYPE_INT32, &d->priority, DBUS_TYPE_INVALID)) {
        dbus_message_unref(m);
        return -ENOMEM;
    }
    // error must not be null here, since release_call_error reads it when no reply comes.
    // rd_acquire sees to that.
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(d->connection, m, RELEASE_TIMEOUT_MSEC, error);
    dbus_message_unref(m);
    if (!reply)
        return release_call_error(error);

    dbus_bool_t good;
    const bool parsed = dbus_message_get_args(reply, error, DBUS_TYPE_BOOLEAN, &good, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!parsed)
        return -EIO;
    return good ? 0 : -EBUSY;
}

} // namespace

int rd_acquire(rd_device **_d, DBusConnection *connection, const char *device_name, const char *application_name,
               int32_t priority, rd_request_cb_t request_cb, DBusError *error) {
    if (!_d || !connection || !device_name || !application_name)
        return -EINVAL;
    // A holder that may be asked to give the device up must be able to answer.
    if (priority != INT32_MAX && !request_cb)
        return -EINVAL;

    // The steps below need a real error object, so a local one stands in when the caller passes
    // null. It is freed on both ways out, while a caller's own error is left filled for the caller
    // to read and free.
    DBusError own_error;
    if (!error) {
        dbus_error_init(&own_error);
        error = &own_error;
    }

    auto *d = tu_xnew0(rd_device, 1);
    d->ref = 1;
    d->device_name = tu_xstrdup(device_name);
    d->application_name = tu_xstrdup(application_name);
    d->priority = priority;
    d->connection = dbus_connection_ref(connection);
    d->request_cb = request_cb;
    d->service_name = tu_sprintf_malloc("%s%s", SERVICE_PREFIX, device_name);
    d->object_path = tu_sprintf_malloc("%s%s", OBJECT_PREFIX, device_name);

    // Without queueing, a taken name is reported at once as EXISTS. Replacement is allowed for
    // every priority below INT32_MAX, so that a requester that was granted the device can take the
    // name over directly. At INT32_MAX the bus itself refuses replacement.
    const unsigned flags = DBUS_NAME_FLAG_DO_NOT_QUEUE | (priority < INT32_MAX ? DBUS_NAME_FLAG_ALLOW_REPLACEMENT : 0);
    int r;
    int k = dbus_bus_request_name(d->connection, d->service_name, flags, error);
    if (k < 0) {
        r = -EIO;
        goto fail;
    }
    // ALREADY_OWNER means that this very connection holds the name, for instance through another
    // lock on the same device. owning is still false, so the cleanup leaves the name with that
    // other owner.
    if (k == DBUS_REQUEST_NAME_REPLY_IN_QUEUE || k == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
        r = -EIO;
        goto fail;
    }
    if (k == DBUS_REQUEST_NAME_REPLY_EXISTS) {
        // Such a caller never asks.
        if (priority == INT32_MIN) {
            r = -EBUSY;
            goto fail;
        }
        if ((r = ask_holder(d, error)) < 0)
            goto fail;
        // The holder has agreed but may still own the name, so this second attempt asks to replace
        // it. Anything but primary ownership means that the name could not be taken after all.
        k = dbus_bus_request_name(d->connection, d->service_name, flags | DBUS_NAME_FLAG_REPLACE_EXISTING, error);
        if (k != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            r = -EIO;
            goto fail;
        }
    }
    d->owning = true;

    {
        const DBusObjectPathVTable vtable = {nullptr, object_handler, nullptr, nullptr, nullptr, nullptr};
        // From here on, libdbus hands the bare pointer d to object_handler. It has to stay valid
        // until rd_release unregisters the path, and the same holds for the filter below.
        if (!dbus_connection_register_object_path(d->connection, d->object_path, &vtable, d)) {
            r = -ENOMEM;
            goto fail;
        }
    }
    d->registered = true;

    if (!dbus_connection_add_filter(d->connection, lock_filter, d, nullptr)) {
        r = -ENOMEM;
        goto fail;
    }
    d->filtering = true;

    *_d = d;
    if (error == &own_error)
        dbus_error_free(&own_error);
    return 0;

fail:
    if (error == &own_error)
        dbus_error_free(&own_error);
    // The single reference goes, which undoes the steps done so far and frees d. The caller's
    // pointer is written on success only.
    rd_release(d);
    return r;
}

void rd_release(rd_device *d) {
    if (!d)
        return;
    tu_assert(d->ref >= 1);
    if (--d->ref > 0)
        return;

    // Both handlers carry d without a reference of their own, so they have to be detached before
    // anything in d is freed.
    if (d->filtering)
        dbus_connection_remove_filter(d->connection, lock_filter, d);
    if (d->registered)
        dbus_connection_unregister_object_path(d->connection, d->object_path);
    // A lock that gave the device away on request leaves the name to the requester, which takes
    // it over (replacement is allowed). Released here, the name was free for a moment before the
    // requester's answer arrived, and a watch of the device (the daemon's own) took that for the
    // device being free and took it back.
    if (d->owning && !d->gave_up)
        dbus_bus_release_name(d->connection, d->service_name, nullptr);

    tu_xfree(d->device_name);
    tu_xfree(d->application_name);
    free(d->application_device_name);
    tu_xfree(d->service_name);
    tu_xfree(d->object_path);
    dbus_connection_unref(d->connection);
    tu_xfree(d);
}

int rd_set_application_device_name(rd_device *d, const char *name) {
    if (!d)
        return -EINVAL;
    // The copy is made before the old name is freed, so a failure leaves the published name as it
    // was. A null name clears it.
    char *copy = name ? strdup(name) : nullptr;
    if (name && !copy)
        return -ENOMEM;
    free(d->application_device_name);
    d->application_device_name = copy;
    return 0;
}

void rd_set_userdata(rd_device *d, void *userdata) {
    if (d)
        d->userdata = userdata;
}

void *rd_get_userdata(rd_device *d) { return d ? d->userdata : nullptr; }

// --- The watch -----------------------------------------------------------------------------------

struct rm_monitor {
    int ref;
    char *device_name;
    char *service_name;
    // The rule's text is kept because removing it from the bus takes the same string that added
    // it.
    char *match;
    DBusConnection *connection;
    // True while another connection owns the name. Set once by rm_watch and afterwards by
    // watch_filter.
    bool busy : 1;
    bool filtering : 1;
    bool matching : 1;
    rm_change_cb_t change_cb;
    void *userdata;
};

namespace {

DBusHandlerResult watch_filter(DBusConnection *c, DBusMessage *m, void *userdata) {
    auto *w = static_cast<rm_monitor *>(userdata);
    tu_assert(w->ref >= 1);

    if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        DBusError error;
        dbus_error_init(&error);
        const char *name, *old_owner, *new_owner;
        if (!dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                   DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // The connection is shared, so match rules added for other devices bring their signals to
        // this filter as well.
        if (strcmp(name, w->service_name) == 0) {
            const char *own = dbus_bus_get_unique_name(c);
            // An empty new owner means that the name is free. If our unique name is ":1.5", a new
            // owner ":1.5" gives false, ":1.9" gives true and "" gives false, so a device locked
            // through this connection is not seen as busy.
            w->busy = *new_owner && !(own && strcmp(new_owner, own) == 0);
            // Lets the callback release the watch safely. busy is updated first, because the
            // callback reads it through rm_busy.
            w->ref++;
            if (w->change_cb)
                w->change_cb(w);
            rm_release(w);
        }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

} // namespace

int rm_watch(rm_monitor **_w, DBusConnection *connection, const char *device_name, rm_change_cb_t change_cb,
             DBusError *error) {
    if (!_w || !connection || !device_name)
        return -EINVAL;

    DBusError own_error;
    if (!error) {
        dbus_error_init(&own_error);
        error = &own_error;
    }

    auto *w = tu_xnew0(rm_monitor, 1);
    w->ref = 1;
    w->device_name = tu_xstrdup(device_name);
    w->connection = dbus_connection_ref(connection);
    w->change_cb = change_cb;
    w->service_name = tu_sprintf_malloc("%s%s", SERVICE_PREFIX, device_name);

    int r;
    // The order of the steps matters: filter and match rule are in place before the owner is
    // queried, so a change of owner that happens during the setup still arrives as a signal and
    // corrects busy.
    if (!dbus_connection_add_filter(w->connection, watch_filter, w, nullptr)) {
        r = -ENOMEM;
        goto fail;
    }
    w->filtering = true;

    w->match = tu_sprintf_malloc("type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                                 "',member='NameOwnerChanged',arg0='%s'",
                                 w->service_name);
    // With a non-null error this call waits for the bus to accept the rule, which is how a failure
    // shows up here. That is one reason why a null error was replaced above.
    dbus_bus_add_match(w->connection, w->match, error);
    if (dbus_error_is_set(error)) {
        r = -EIO;
        goto fail;
    }
    w->matching = true;

    // The daemon's own ownership counts as busy here; the next owner change corrects it.
    w->busy = dbus_bus_name_has_owner(w->connection, w->service_name, error);
    if (dbus_error_is_set(error)) {
        r = -EIO;
        goto fail;
    }

    *_w = w;
    if (error == &own_error)
        dbus_error_free(&own_error);
    return 0;

fail:
    if (error == &own_error)
        dbus_error_free(&own_error);
    rm_release(w);
    return r;
}

void rm_release(rm_monitor *w) {
    if (!w)
        return;
    tu_assert(w->ref >= 1);
    if (--w->ref > 0)
        return;

    // With a null error the removal does not wait for an answer from the bus.
    if (w->matching)
        dbus_bus_remove_match(w->connection, w->match, nullptr);
    if (w->filtering)
        dbus_connection_remove_filter(w->connection, watch_filter, w);
    tu_xfree(w->device_name);
    tu_xfree(w->service_name);
    tu_xfree(w->match);
    dbus_connection_unref(w->connection);
    tu_xfree(w);
}

int rm_busy(rm_monitor *w) {
    if (!w)
        return -EINVAL;
    return w->busy ? 1 : 0;
}

void rm_set_userdata(rm_monitor *w, void *userdata) {
    if (w)
        w->userdata = userdata;
}

void *rm_get_userdata(rm_monitor *w) { return w ? w->userdata : nullptr; }

// --- The shared wrappers -------------------------------------------------------------------------

namespace {

// What the lock wrapper and the watch wrapper have alike.
struct shared_wrapper {
    // Counts the users of the wrapper, plus one held while its hook is being fired.
    tu_atomic_t _ref;
    tu_core *core;
    tu_hook hook;
    // Owned by the wrapper.
    char *shared_name;              // the key in the core's shared objects
    tu_dbus_connection *connection; // none while the session bus could not be reached
};

} // namespace

struct tu_reserve_wrapper : shared_wrapper {
    // Null when the device is used without a reservation.
    rd_device *device;
};

struct tu_reserve_monitor_wrapper : shared_wrapper {
    // Null when the session bus could not be reached, and the device then reads as not busy.
    rm_monitor *monitor;
};

namespace {

// The wrapper of type W registered as "<kind>@<device_name>", with a new reference; else a new
// one, registered, without a bus connection yet (*created is set).
template <typename W> W *get_shared(tu_core *c, const char *kind, const char *device_name, bool *created) {
    tu_assert(c);
    tu_assert(device_name);

    char *name = tu_sprintf_malloc("%s@%s", kind, device_name);
    // The lookup knows nothing of types. The cast holds because each kind string goes with one W,
    // which also keeps the lock and the watch of the same device under separate keys, such as
    // "reserve-wrapper@Audio0" and "reserve-monitor-wrapper@Audio0".
    if (auto *w = static_cast<W *>(tu_shared_get(c, name))) {
        tu_xfree(name);
        tu_assert(tu_atomic_load(&w->_ref) >= 1);
        tu_atomic_inc(&w->_ref);
        *created = false;
        return w;
    }

    // Zeroed memory leaves connection and the device or monitor pointer null, which the rest of
    // the code reads as not set up. The wrapper also takes over name as its shared_name.
    auto *w = tu_xnew0(W, 1);
    tu_atomic_store(&w->_ref, 1);
    w->core = c;
    tu_hook_init(&w->hook, w);
    w->shared_name = name;
    tu_assert_se(tu_shared_set(c, w->shared_name, w) >= 0);
    *created = true;
    return w;
}

// Connects w to the session bus: false (the reason logged) when it cannot be reached.
bool connect_bus(shared_wrapper *w) {
    if (w->connection)
        return true;
    DBusError error;
    dbus_error_init(&error);
    w->connection = tu_dbus_bus_get(w->core, DBUS_BUS_SESSION, &error);
    if (!w->connection)
        tu_log_debug("Unable to contact D-Bus session bus: %s: %s", error.name, error.message);
    dbus_error_free(&error);
    return w->connection != nullptr;
}

// Frees what the wrappers have alike and the wrapper itself, once its own parts are gone.
template <typename W> void free_shared(W *w) {
    // The caller must have released its lock or watch by now. The key is freed only after the
    // entry has been removed from the shared objects, since the removal needs it.
    if (w->connection)
        tu_dbus_connection_unref(w->connection);
    tu_hook_done(&w->hook);
    tu_assert_se(tu_shared_remove(w->core, w->shared_name) >= 0);
    tu_xfree(w->shared_name);
    tu_xfree(w);
}

// Drops a reference: true when it was the last.
bool unref_shared(shared_wrapper *w) {
    tu_assert(w);
    tu_assert(tu_atomic_load(&w->_ref) >= 1);
    // tu_atomic_dec yields the count from before the decrement, so 1 means that nobody is left.
    return tu_atomic_dec(&w->_ref) == 1;
}

void reserve_wrapper_free(tu_reserve_wrapper *r) {
    if (r->device)
        rd_release(r->device);
    free_shared(r);
}

// Passes a release request from the lock on to the users of the wrapper. A negative hook result
// means that one of them refused, which object_handler turns into a refusal for the requester;
// otherwise the device counts as given up.
int request_cb(rd_device *d, int forced) {
    auto *r = static_cast<tu_reserve_wrapper *>(rd_get_userdata(d));
    tu_assert(r);
    tu_assert(tu_atomic_load(&r->_ref) >= 1);

    // A hook user typically drops the wrapper when it gives the device up. This reference keeps
    // the hook and shared_name valid until the log line is written, and the unref below may then
    // free r and release d.
    tu_atomic_inc(&r->_ref);
    const tu_hook_result_t k = tu_hook_fire(&r->hook, TU_INT_TO_PTR(forced));
    tu_log_debug("Device unlock of %s has been requested and %s.", r->shared_name, k < 0 ? "failed" : "succeeded");
    tu_reserve_wrapper_unref(r);
    return k < 0 ? -1 : 1;
}

void monitor_wrapper_free(tu_reserve_monitor_wrapper *w) {
    if (w->monitor)
        rm_release(w->monitor);
    free_shared(w);
}

// Passes an owner change on to the hook, with the same extra reference around the firing as in
// request_cb. busy is read beforehand, so the log line needs nothing from m after the hook has
// run.
void change_cb(rm_monitor *m) {
    auto *w = static_cast<tu_reserve_monitor_wrapper *>(rm_get_userdata(m));
    tu_assert(w);
    tu_assert(tu_atomic_load(&w->_ref) >= 1);

    tu_atomic_inc(&w->_ref);
    const bool busy = rm_busy(m) > 0;
    tu_hook_fire(&w->hook, TU_INT_TO_PTR(busy ? 1 : 0));
    tu_log_debug("Device lock status of %s changed: %s", w->shared_name, busy ? "busy" : "not busy");
    tu_reserve_monitor_wrapper_unref(w);
}

// Takes the device's lock for r, which has none. -EBUSY when another program holds the device and
// keeps it; any other failure leaves r without a lock, and the device is used unreserved.
int lock_device(tu_reserve_wrapper *r, const char *device_name) {
    if (!connect_bus(r))
        return -EIO;

    // Priority 0 lies between the two extremes: the lock asks a present holder to yield, and any
    // requester of priority 1 or more is put to the hook.
    const int k = rd_acquire(&r->device, tu_dbus_connection_get(r->connection), device_name,
                             _("Ombrix Sound Server"), 0, request_cb, nullptr);
    if (k >= 0) {
        tu_log_debug("Successfully acquired reservation lock on device '%s'", device_name);
        // request_cb asserts that this is set. Setting it after the lock is taken is early enough,
        // because callbacks run from the connection's dispatch, which does not happen before this
        // function returns.
        rd_set_userdata(r->device, r);
        return 0;
    }
    r->device = nullptr;
    if (k == -EBUSY)
        tu_log_debug("Device '%s' already locked.", device_name);
    else
        tu_log_debug("Failed to acquire reservation lock on device '%s': %s", device_name, strerror(-k));
    return k;
}

} // namespace

tu_reserve_wrapper *tu_reserve_wrapper_get(tu_core *c, const char *device_name) {
    bool created;
    auto *r = get_shared<tu_reserve_wrapper>(c, "reserve-wrapper", device_name, &created);
    if (!created) {
        // A wrapper made while the session bus could not be reached tries it again: a bus that
        // came later would otherwise never see the device reserved while the wrapper lives.
        if (!r->connection && lock_device(r, device_name) == -EBUSY) {
            // Drops just the reference that get_shared added; the earlier users keep the wrapper.
            tu_reserve_wrapper_unref(r);
            return nullptr;
        }
        return r;
    }

    if (lock_device(r, device_name) == -EBUSY) {
        // The wrapper is new and has no other user, so it is freed directly. That also removes it
        // from the shared objects, and the next call for this device starts afresh and asks the
        // holder again.
        reserve_wrapper_free(r);
        return nullptr;
    }
    return r;
}

void tu_reserve_wrapper_unref(tu_reserve_wrapper *r) {
    if (unref_shared(r))
        reserve_wrapper_free(r);
}

tu_hook *tu_reserve_wrapper_hook(tu_reserve_wrapper *r) {
    tu_assert(r);
    return &r->hook;
}

void tu_reserve_wrapper_set_application_device_name(tu_reserve_wrapper *r, const char *name) {
    tu_assert(r);
    // Without a lock there is no object on the bus that could publish the name.
    if (r->device)
        rd_set_application_device_name(r->device, name);
}

tu_reserve_monitor_wrapper *tu_reserve_monitor_wrapper_get(tu_core *c, const char *device_name) {
    bool created;
    auto *w = get_shared<tu_reserve_monitor_wrapper>(c, "reserve-monitor-wrapper", device_name, &created);
    // An existing wrapper is returned as it is. A new one without a bus is returned too, so
    // callers get a hook to connect to even though it will not fire.
    if (!created || !connect_bus(w))
        return w;

    const int k = rm_watch(&w->monitor, tu_dbus_connection_get(w->connection), device_name, change_cb, nullptr);
    if (k < 0) {
        w->monitor = nullptr;
        tu_log_debug("Failed to create watch on device '%s': %s", device_name, strerror(-k));
        // Takes the wrapper out of the shared objects again, so a later call tries to set up the
        // watch anew instead of finding a dead one.
        monitor_wrapper_free(w);
        return nullptr;
    }
    tu_log_debug("Successfully create reservation lock monitor for device '%s'", device_name);
    rm_set_userdata(w->monitor, w);
    return w;
}

void tu_reserve_monitor_wrapper_unref(tu_reserve_monitor_wrapper *w) {
    if (unref_shared(w))
        monitor_wrapper_free(w);
}

tu_hook *tu_reserve_monitor_wrapper_hook(tu_reserve_monitor_wrapper *w) {
    tu_assert(w);
    return &w->hook;
}

bool tu_reserve_monitor_wrapper_busy(tu_reserve_monitor_wrapper *w) {
    tu_assert(w);
    // The comparison with 0 also turns a negative error from rm_busy into false.
    return w->monitor && rm_busy(w->monitor) > 0;
}
