// module-native-protocol-fd: hands one already open descriptor, named by its `fd` argument, to the
// native protocol engine as an anonymous connection. The daemon's autospawn helper uses it to serve
// the client that started it over the socket that client created.

#define TU_MODULE_PREFIX module_native_protocol_fd

#include "core/module.h"

#include <stdint.h>

#include "core/core.h"
#include "core/modargs.h"
#include "core/protocol-native.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "transport/iochannel.h"

TU_MODULE_AUTHOR("The ombrix developers");
TU_MODULE_DESCRIPTION("Native protocol autospawn helper");
TU_MODULE_VERSION("1.98.0");
TU_MODULE_LOAD_ONCE(true);

namespace {

const char *const valid_modargs[] = {"fd", nullptr};

} // namespace

TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m);

TU_MODULE_ENTRY int TU_MODULE_SYMBOL(tu__init)(tu_module *m) {
    tu_assert(m);

    tu_modargs *ma = tu_modargs_new(m->argument, valid_modargs);
    if (!ma) {
        tu_log_error("Failed to parse module arguments.");
        return -1;
    }

    int32_t fd = -1;
    if (tu_modargs_get_value_s32(ma, "fd", &fd) < 0 || fd < 0) {
        tu_log_error("Invalid file descriptor.");
        tu_modargs_free(ma);
        return -1;
    }
    tu_modargs_free(ma);

    auto *protocol = tu_native_protocol_get(m->core);
    m->userdata = protocol;

    tu_iochannel *io = tu_iochannel_new(m->core->mainloop, fd, fd);
    tu_native_options *options = tu_native_options_new();
    options->module = m;
    options->auth_anonymous = true;
    tu_native_protocol_connect(protocol, io, options);
    tu_native_options_unref(options);
    return 0;
}

TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m) {
    tu_assert(m);
    auto *protocol = static_cast<tu_native_protocol *>(m->userdata);
    if (!protocol)
        return;
    tu_native_protocol_disconnect(protocol, m);
    tu_native_protocol_unref(protocol);
    m->userdata = nullptr;
}
