#ifndef TU_RUNTIME_MACHINE_H
#define TU_RUNTIME_MACHINE_H

// What machine this is: an identifier that survives reboots, the system's description, the number
// of processors and whether it is a virtual machine. Safe from any thread.
//
// The system files behind these answers ("/var/lib/dbus/machine-id", "/etc/machine-id", the DMI
// vendor files under "/sys/class/dmi/id", "/proc/<pid>/stat") are opened through
// tu_system_file_path(), so that tests can put a tree of their own in place of the root.

#include <tunra/cdecl.h>

// The machine id of D-Bus and systemd (at most 32 characters), else the host name, else the host
// identifier in hexadecimal. A new string.
TU_EXPORT char *tu_machine_id(void);
// "<system name> <machine> <release> <version>" of uname() in a new string.
TU_EXPORT char *tu_uname_string(void);
// The configured processors; at least 1.
TU_EXPORT unsigned tu_ncpus(void);
// True when the DMI vendors or the hypervisor signature of the processor name a known virtual
// machine (QEMU/KVM, VMware, Hyper-V, VirtualBox, Xen).
TU_EXPORT bool tu_running_in_vm(void);
// True when the 12-byte hypervisor vendor signature (EBX, ECX, EDX of CPUID leaf 0x40000000) is
// one of a known virtual machine.
TU_EXPORT bool tu_hypervisor_signature_is_vm(const char signature[12]);

// The path under which the system file path (absolute) is read, in a new string.
TU_EXPORT char *tu_system_file_path(const char *path);
// For tests only: read system files below root instead of "/" (null restores "/"). Not safe while
// another thread reads system files.
TU_EXPORT void tu_set_system_root_for_tests(const char *root);

#endif
