#ifndef TU_MODULES_ALSA_RESERVE_H
#define TU_MODULES_ALSA_RESERVE_H

// Sharing sound devices with the other audio programs of the login session through the D-Bus
// device reservation protocol (org.freedesktop.ReserveDevice1): whoever uses a device owns the bus
// name "org.freedesktop.ReserveDevice1.<device>" on the session bus, and a program that wants the
// device asks the owner, with its priority, to give it up.
//
// Three layers:
// - the lock (rd_): takes the bus name, asks the current owner to release it, answers the release
//   requests of others and notices when the name is taken away;
// - the watch (rm_): follows who owns a device's name without taking it;
// - the wrappers (tu_reserve_wrapper, tu_reserve_monitor_wrapper): one lock and one watch per
//   device and core, shared by every module of the daemon through the core's shared objects, with
//   a hook that tells their users of release requests and owner changes.
//
// The lock and the watch use libdbus alone; their errors are negative errno values. Everything runs
// in the main thread; callbacks run from inside the bus connection's dispatch.

#include <stdint.h>

#include <dbus/dbus.h>

#include "core/core.h"
#include "runtime/hook-list.h"

// --- The lock ------------------------------------------------------------------------------------

typedef struct rd_device rd_device;

// Asked to give the device up; forced is 1 when the bus name has already been taken away (the
// answer is then ignored). Greater than 0: given up.
typedef int (*rd_request_cb_t)(rd_device *d, int forced);

// 0 with *d a new lock owning the device's bus name, or -EINVAL, -ENOMEM, -EIO, or -EBUSY when
// another program holds the device and does not give it up. A priority of INT32_MAX never gives
// the device away (no request_cb needed); one of INT32_MIN never asks another holder. error may be
// null.
int rd_acquire(rd_device **d, DBusConnection *connection, const char *device_name, const char *application_name,
               int32_t priority, rd_request_cb_t request_cb, DBusError *error);
// Drops one reference (null is accepted); the last gives the name back.
void rd_release(rd_device *d);
// Publishes name as ApplicationDeviceName: 0, -EINVAL without a lock, -ENOMEM.
int rd_set_application_device_name(rd_device *d, const char *name);
void rd_set_userdata(rd_device *d, void *userdata);
void *rd_get_userdata(rd_device *d);

// --- The watch -----------------------------------------------------------------------------------

typedef struct rm_monitor rm_monitor;

// Called on every owner change of the device's name.
typedef void (*rm_change_cb_t)(rm_monitor *m);

// 0 with *m a new watch, or -EINVAL, -ENOMEM, -EIO.
int rm_watch(rm_monitor **m, DBusConnection *connection, const char *device_name, rm_change_cb_t change_cb,
             DBusError *error);
void rm_release(rm_monitor *m);
// 1 when another process owns the device's name, 0 when not, -EINVAL without a watch.
int rm_busy(rm_monitor *m);
void rm_set_userdata(rm_monitor *m, void *userdata);
void *rm_get_userdata(rm_monitor *m);

// --- The shared wrappers (main thread) -----------------------------------------------------------

typedef struct tu_reserve_wrapper tu_reserve_wrapper;
typedef struct tu_reserve_monitor_wrapper tu_reserve_monitor_wrapper;

// A new reference on the device's shared lock, or null when another program holds the device and
// refused to give it up (then the device must not be opened). Without a session bus, or when the
// lock fails for another reason, the wrapper holds no lock and the device is used unreserved.
tu_reserve_wrapper *tu_reserve_wrapper_get(tu_core *c, const char *device_name);
void tu_reserve_wrapper_unref(tu_reserve_wrapper *r);
// Fired when another program asks for the device, with the forced flag as a pointer-sized integer
// (0: a polite request that a user may refuse with TU_HOOK_CANCEL; 1: the name is already gone).
tu_hook *tu_reserve_wrapper_hook(tu_reserve_wrapper *r);
// Publishes the device's description; nothing happens without a lock.
void tu_reserve_wrapper_set_application_device_name(tu_reserve_wrapper *r, const char *name);

// A new reference on the device's shared watch, or null when it could not be set up on a
// reachable bus.
tu_reserve_monitor_wrapper *tu_reserve_monitor_wrapper_get(tu_core *c, const char *device_name);
void tu_reserve_monitor_wrapper_unref(tu_reserve_monitor_wrapper *w);
// Fired with the busy flag (1 or 0) as call data on every owner change; results are ignored.
tu_hook *tu_reserve_monitor_wrapper_hook(tu_reserve_monitor_wrapper *w);
// True when another process holds the device's name (false without a watch).
bool tu_reserve_monitor_wrapper_busy(tu_reserve_monitor_wrapper *w);

#endif
