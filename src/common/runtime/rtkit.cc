// RealtimeKit client: two blocking method calls on a bus connection.

#include "runtime/rtkit.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "runtime/macros.h"

namespace {

// Asks the RealtimeKit service to raise a thread's scheduling. Both public functions only fix the
// method name and the width of the last argument; call() builds the message, blocks for the reply
// and turns D-Bus error names into negative errno values. Messages and the error are held by
// scope-bound owners, so each early return releases them.
constexpr const char *RTKIT_SERVICE_NAME = "org.freedesktop.RealtimeKit1";
constexpr const char *RTKIT_OBJECT_PATH = "/org/freedesktop/RealtimeKit1";
constexpr const char *RTKIT_INTERFACE = "org.freedesktop.RealtimeKit1";

struct message_unref {
    void operator()(DBusMessage *m) const { dbus_message_unref(m); }
};
using message_ptr = std::unique_ptr<DBusMessage, message_unref>;

struct error_guard {
    DBusError error;
    error_guard() { dbus_error_init(&error); }
    ~error_guard() { dbus_error_free(&error); }
    error_guard(const error_guard &) = delete;
    error_guard &operator=(const error_guard &) = delete;
};

int translate_error(const char *name) {
    if (strcmp(name, DBUS_ERROR_NO_MEMORY) == 0)
        return -ENOMEM;
    if (strcmp(name, DBUS_ERROR_SERVICE_UNKNOWN) == 0 || strcmp(name, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0)
        return -ENOENT;
    if (strcmp(name, DBUS_ERROR_ACCESS_DENIED) == 0 || strcmp(name, DBUS_ERROR_AUTH_FAILED) == 0)
        return -EACCES;
    // Unlisted names end here, including the empty string call() passes when the error has no
    // name.
    return -EIO;
}

// RealtimeKit names threads by their kernel thread id.
uint64_t thread_id(pid_t thread) {
    // Zero is resolved here because the caller's own thread must make the system call.
    return thread == 0 ? (uint64_t) syscall(SYS_gettid) : (uint64_t) thread;
}

// Calls method with the thread id and one more argument of the given D-Bus type.
int call(DBusConnection *connection, const char *method, pid_t thread, int arg_type, const void *arg) {
    tu_assert(connection);

    message_ptr m(dbus_message_new_method_call(RTKIT_SERVICE_NAME, RTKIT_OBJECT_PATH, RTKIT_INTERFACE, method));
    if (!m)
        return -ENOMEM;

    uint64_t u64 = thread_id(thread);
    // libdbus reads basic values through pointers, so arg must point to a variable of exactly the
    // width arg_type names. DBUS_TYPE_INVALID ends the argument list.
    if (!dbus_message_append_args(m.get(), DBUS_TYPE_UINT64, &u64, arg_type, arg, DBUS_TYPE_INVALID))
        return -ENOMEM;

    error_guard e;
    message_ptr r(dbus_connection_send_with_reply_and_block(connection, m.get(), -1, &e.error));
    if (!r)
        return translate_error(e.error.name ? e.error.name : "");

    if (dbus_set_error_from_message(&e.error, r.get()))
        return translate_error(e.error.name);

    return 0;
}

} // namespace

int rtkit_make_realtime(DBusConnection *connection, pid_t thread, int priority) {
    uint32_t u32 = (uint32_t) priority;
    return call(connection, "MakeThreadRealtime", thread, DBUS_TYPE_UINT32, &u32);
}

int rtkit_make_high_priority(DBusConnection *connection, pid_t thread, int nice_level) {
    // Signed, unlike the priority above, because raised nice levels are negative: -11 must arrive
    // as -11.
    int32_t s32 = (int32_t) nice_level;
    return call(connection, "MakeThreadHighPriority", thread, DBUS_TYPE_INT32, &s32);
}
