#!/usr/bin/ombrix -nF
#
# Start script of ombrix for a user's daemon.
#
# The daemon runs this file at start-up unless it was started with -n; a user's own
# ~/.tunra/default.tu (or the file named by $TUNRA_SCRIPT) is run instead of it when present.
# Every line is a command of the command language ("ombrix -C" and then "help" lists them).
#
# Each module is loaded only when its file is installed (".ifexists" looks along the module
# search path), so this script starts a daemon with whatever modules this installation has. The
# daemon refuses to run when the script leaves it without any module.

# From here on a module that fails to load stops the start-up.
.fail

### Restore the volumes, mutes, ports and profiles of devices and streams from earlier runs.
.ifexists module-device-restore.so
load-module module-device-restore
.endif

.ifexists module-stream-restore.so
load-module module-stream-restore
.endif

.ifexists module-card-restore.so
load-module module-card-restore
.endif

### Find the sound cards and follow them as they come and go. On a system without udev, load
### module-detect instead, which probes the cards once at start-up.
.ifexists module-udev-detect.so
load-module module-udev-detect
.endif

### The sockets through which clients reach the daemon. A failure here is not fatal: another
### daemon may still hold a socket.
.nofail
.ifexists module-native-protocol-unix.so
load-module module-native-protocol-unix
.endif

.ifexists module-dbus-protocol.so
load-module module-dbus-protocol
.endif
.fail

### Load a null sink when no real sink was found, so that clients always have somewhere to play;
### where that module is not installed, a null sink is loaded in any case.
.ifexists module-always-sink.so
load-module module-always-sink
.else
load-module module-null-sink
.endif

### Move streams to another device when theirs goes away.
.ifexists module-rescue-streams.so
load-module module-rescue-streams
.endif

### Give streams the device their role asks for, and quiet other streams during phone calls.
.ifexists module-intended-roles.so
load-module module-intended-roles
.endif

.ifexists module-role-cork.so
load-module module-role-cork
.endif

### Suspend devices that have been idle for a while.
.ifexists module-suspend-on-idle.so
load-module module-suspend-on-idle
.endif

### Place event sounds in the stereo field where their window is.
.ifexists module-position-event-sounds.so
load-module module-position-event-sounds
.endif

### The default sink and source as chosen in earlier runs.
.ifexists module-default-device-restore.so
load-module module-default-device-restore
.endif

### Examples that stay commented out:
# load-module module-null-sink sink_name=silence
# set-default-sink silence
# load-module module-cli-protocol-unix
