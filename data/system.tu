#!/usr/bin/ombrix -nF
#
# Start script of ombrix for the system-wide daemon ("ombrix --system").
#
# The daemon runs this file at start-up in system mode, unless it was started with -n. Running
# one daemon for the whole system is rarely what you want: a daemon per user session is the
# normal setup (see default.tu). Every line is a command of the command language.
#
# Each module is loaded only when its file is installed (".ifexists" looks along the module
# search path). The daemon refuses to run when the script leaves it without any module.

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

### The socket through which the clients of every user reach the daemon.
.ifexists module-native-protocol-unix.so
load-module module-native-protocol-unix
.endif

### Load a null sink when no real sink was found; where that module is not installed, a null sink
### is loaded in any case.
.ifexists module-always-sink.so
load-module module-always-sink
.else
load-module module-null-sink
.endif

### Suspend devices that have been idle for a while.
.ifexists module-suspend-on-idle.so
load-module module-suspend-on-idle
.endif

### Move streams to another device when theirs goes away.
.ifexists module-rescue-streams.so
load-module module-rescue-streams
.endif

### The default sink and source as chosen in earlier runs.
.ifexists module-default-device-restore.so
load-module module-default-device-restore
.endif
