// Machine identity, system description, processor count and the virtual-machine test.

#include "runtime/machine.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include <memory>

#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/env.h"
#include "runtime/fdutil.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

struct xfree_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, xfree_deleter>;

// Prefix put before the path of every system file we read; null reads the real files.
char *system_root = nullptr;

// Reads the first line of a machine-id file, at most 32 characters. Null when it has none.
char *read_machine_id_file(FILE *f) {
    char ln[34] = "";
    if (!fgets(ln, 33, f))
        return nullptr;

    tu_strip_nl(ln);
    if (!ln[0])
        return nullptr;

    return tu_utf8_filter(ln);
}

bool hypervisor_signature(char signature[12]) {
#if defined(__i386__) || defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    // The hypervisor leaves lie outside the range that the maximum basic leaf describes, so they
    // are queried directly. On bare metal the answer is whatever the processor returns for an
    // unknown leaf, which matches no signature.
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    (void) eax;
    memcpy(signature, &ebx, 4);
    memcpy(signature + 4, &ecx, 4);
    memcpy(signature + 8, &edx, 4);
    return true;
#else
    (void) signature;
    return false;
#endif
}

}  // namespace

char *tu_system_file_path(const char *path) {
    tu_assert(path);
    tu_assert(path[0] == '/');

    if (!system_root)
        return tu_xstrdup(path);

    return tu_sprintf_malloc("%s%s", system_root, path);
}

void tu_set_system_root_for_tests(const char *root) {
    tu_xfree(system_root);
    system_root = root ? tu_xstrdup(root) : nullptr;
}

char *tu_machine_id(void) {
    FILE *f = nullptr;
    for (const char *fn : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        owned_str p(tu_system_file_path(fn));
        if ((f = tu_fopen_cloexec(p.get(), "r")))
            break;
    }

    if (f) {
        char *id = read_machine_id_file(f);
        fclose(f);
        if (id)
            return id;
    }

    if (char *h = tu_get_host_name_malloc())
        return h;

    // The last resort; it is 32 bits and often derived from the address, but it never fails.
    return tu_sprintf_malloc("%08lx", (unsigned long) gethostid());
}

char *tu_uname_string(void) {
    struct utsname u;
    tu_assert_se(uname(&u) >= 0);

    return tu_sprintf_malloc("%s %s %s %s", u.sysname, u.machine, u.release, u.version);
}

unsigned tu_ncpus(void) {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n <= 0 ? 1 : (unsigned) n;
}

bool tu_hypervisor_signature_is_vm(const char signature[12]) {
    tu_assert(signature);

    // KVM pads its nine letters with zero bytes.
    static constexpr char known[][12] = {
        {'X', 'e', 'n', 'V', 'M', 'M', 'X', 'e', 'n', 'V', 'M', 'M'},
        {'K', 'V', 'M', 'K', 'V', 'M', 'K', 'V', 'M', 0, 0, 0},
        {'V', 'M', 'w', 'a', 'r', 'e', 'V', 'M', 'w', 'a', 'r', 'e'},
        {'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ' ', 'H', 'v'},
    };

    for (const auto &k : known)
        if (memcmp(signature, k, sizeof(k)) == 0)
            return true;

    return false;
}

bool tu_running_in_vm(void) {
    static constexpr const char *dmi_vendors[] = {
        "/sys/class/dmi/id/sys_vendor",
        "/sys/class/dmi/id/board_vendor",
        "/sys/class/dmi/id/bios_vendor",
    };
    static constexpr const char *vm_vendors[] = {
        "QEMU", "VMware", "VMW", "Microsoft Corporation", "innotek GmbH", "Xen",
    };

    for (const char *fn : dmi_vendors) {
        owned_str p(tu_system_file_path(fn));
        owned_str s(tu_read_line_from_file(p.get()));
        if (!s)
            continue;

        for (const char *v : vm_vendors)
            if (tu_startswith(s.get(), v))
                return true;
    }

    char signature[12] = {};
    return hypervisor_signature(signature) && tu_hypervisor_signature_is_vm(signature);
}
