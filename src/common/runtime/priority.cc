// Real-time scheduling and nice levels, directly or through RealtimeKit.

#include "runtime/priority.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtkit.h"

namespace {

// Tests point the RealtimeKit calls at a private bus; null means the system bus.
char *bus_address_override = nullptr;

// Opens a connection to the bus RealtimeKit lives on. A private one is ours alone and is closed
// again; the shared system-bus connection is only released. The process must never end because
// the bus goes away, so exit-on-disconnect is turned off either way.
DBusConnection *open_bus(bool shared, DBusError *error) {
    DBusConnection *c;

    if (bus_address_override) {
        c = dbus_connection_open_private(bus_address_override, error);
        if (c && !dbus_bus_register(c, error)) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
            c = nullptr;
        }
    } else if (shared)
        c = dbus_bus_get(DBUS_BUS_SYSTEM, error);
    else
        c = dbus_bus_get_private(DBUS_BUS_SYSTEM, error);

    if (!c) {
        // Without a system bus every step of a priority search fails the same way: say it once
        // per process. It only means RealtimeKit cannot help, which the caller reports.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            tu_log_info("Failed to connect to system bus: %s\n", error->message ? error->message : "");
        return nullptr;
    }

    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

void close_bus(DBusConnection *c, bool shared) {
    if (!shared || bus_address_override)
        dbus_connection_close(c);
    dbus_connection_unref(c);
}

// Asks RealtimeKit through call(connection); 0 or -1 with errno set.
template <typename Call>
int ask_rtkit(bool shared, Call call) {
    DBusError error;
    dbus_error_init(&error);

    DBusConnection *c = open_bus(shared, &error);
    dbus_error_free(&error);
    if (!c) {
        errno = EIO;
        return -1;
    }

    int r = call(c);
    close_bus(c, shared);

    if (r < 0) {
        errno = -r;
        return -1;
    }

    tu_log_debug("RealtimeKit worked.");
    return 0;
}

// One attempt at SCHED_RR with priority rtprio for the calling thread.
int set_scheduler(int rtprio) {
    struct sched_param sp = {};
    sp.sched_priority = rtprio;

    // Children must not inherit real-time scheduling they never asked for.
    if (pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &sp) == 0) {
        tu_log_debug("SCHED_RR|SCHED_RESET_ON_FORK worked.");
        return 0;
    }

    if (pthread_setschedparam(pthread_self(), SCHED_RR, &sp) == 0) {
        tu_log_debug("SCHED_RR worked.");
        return 0;
    }

    return ask_rtkit(false, [rtprio](DBusConnection *c) { return rtkit_make_realtime(c, 0, rtprio); });
}

// One attempt at nice level nice_level.
int set_nice(int nice_level) {
    if (setpriority(PRIO_PROCESS, 0, nice_level) == 0) {
        tu_log_debug("setpriority() worked.");
        return 0;
    }

    return ask_rtkit(true, [nice_level](DBusConnection *c) { return rtkit_make_high_priority(c, 0, nice_level); });
}

} // namespace

int tu_make_realtime(int rtprio) {
    if (set_scheduler(rtprio) >= 0) {
        tu_log_info("Successfully enabled SCHED_RR scheduling for thread, with priority %i.", rtprio);
        return 0;
    }

    for (int p = rtprio - 1; p >= 1; p--)
        if (set_scheduler(p) >= 0) {
            tu_log_info("Successfully enabled SCHED_RR scheduling for thread, with priority %i, which is lower than the requested %i.", p, rtprio);
            return 0;
        }

    tu_log_info("Failed to acquire real-time scheduling: %s", tu_cstrerror(errno));
    return -1;
}

int tu_raise_priority(int nice_level) {
    if (set_nice(nice_level) >= 0) {
        tu_log_info("Successfully gained nice level %i.", nice_level);
        return 0;
    }

    for (int n = nice_level + 1; n < 0; n++)
        if (set_nice(n) >= 0) {
            tu_log_info("Successfully acquired nice level %i, which is lower than the requested %i.", n, nice_level);
            return 0;
        }

    tu_log_info("Failed to acquire high-priority scheduling: %s", tu_cstrerror(errno));
    return -1;
}

void tu_reset_priority(void) {
    (void) setpriority(PRIO_PROCESS, 0, 0);

    struct sched_param sp = {};
    sp.sched_priority = 0;
    (void) pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
}

void tu_priority_set_bus_address_for_tests(const char *address) {
    tu_xfree(bus_address_override);
    bus_address_override = address ? tu_xstrdup(address) : nullptr;
}
