// The immediate-binding loader back end for libltdl.

#include "daemon/ltdl-bind-now.h"

#include <dlfcn.h>

#include <ltdl.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

namespace {

// The copy of the standard loader's record that we registered, or null. Allocated with malloc()
// because libltdl takes it over: its final lt_dlexit() frees every loader record with free().
lt_dlvtable *bindnow_loader = nullptr;

lt_module bind_now_open(lt_user_data, const char *filename, lt_dladvise) {
    void *d = dlopen(filename, RTLD_NOW);
    if (!d) {
        lt_dlseterror(LT_ERROR_CANNOT_OPEN);
        return nullptr;
    }
    return d;
}

int bind_now_close(lt_user_data, lt_module handle) {
    if (dlclose(handle) != 0) {
        lt_dlseterror(LT_ERROR_CANNOT_CLOSE);
        return 1;
    }
    return 0;
}

void *bind_now_find_sym(lt_user_data, lt_module handle, const char *symbol) {
    void *p = dlsym(handle, symbol);
    if (!p)
        lt_dlseterror(LT_ERROR_SYMBOL_NOT_FOUND);
    return p;
}

} // namespace

void tu_ltdl_init(void) {
    tu_assert_se(lt_dlinit() == 0);

    if (bindnow_loader)
        return;

    const lt_dlvtable *dlopen_loader = lt_dlloader_find("lt_dlopen");
    if (!dlopen_loader) {
        tu_log_warn("Failed to find original lt_dlopen loader.");
        return;
    }

    bindnow_loader = static_cast<lt_dlvtable *>(malloc(sizeof(lt_dlvtable)));
    if (!bindnow_loader) {
        tu_log_error("Failed to allocate new dl loader.");
        return;
    }

    *bindnow_loader = *dlopen_loader;
    bindnow_loader->name = "bind-now-loader";
    bindnow_loader->module_open = bind_now_open;
    bindnow_loader->module_close = bind_now_close;
    bindnow_loader->find_sym = bind_now_find_sym;
    bindnow_loader->priority = LT_DLLOADER_PREPEND;

    if (lt_dlloader_add(bindnow_loader) != 0) {
        tu_log_warn("Failed to add bind-now-loader.");
        free(bindnow_loader);
        bindnow_loader = nullptr;
    }
}

void tu_ltdl_done(void) {
    tu_assert_se(lt_dlexit() == 0);
    // The record belongs to libltdl now: the last lt_dlexit() of the process frees it, and an
    // earlier one (the module loader holds a count of its own) leaves it registered.
    bindnow_loader = nullptr;
}
