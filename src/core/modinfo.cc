// Module information from a module file's descriptive entry points.

#include "core/modinfo.h"

#include <string.h>

#include <tunra/xmalloc.h>

#include "core/module.h"
#include "runtime/load-sym.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// Null when the module lacks the entry point. The text is copied because it may lie in the
// module's own memory, which can be gone after lt_dlclose().
char *copy_string_entry(lt_dlhandle dl, const char *name, const char *symbol) {
    auto *get = reinterpret_cast<const char *(*) (void)>(tu_load_sym(dl, name, symbol));
    return get ? tu_xstrdup(get()) : nullptr;
}

} // namespace

char *tu_module_symbol_prefix(const char *name) {
    tu_assert(name);

    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    size_t n = strlen(base);
    for (const char *ext : {".so", ".la"}) {
        size_t e = strlen(ext);
        // The strict comparison keeps a name that is nothing but an extension: "lib/module-x.so"
        // gives "module-x", but ".so" stays ".so".
        if (n > e && strcmp(base + n - e, ext) == 0) {
            n -= e;
            break;
        }
    }
    return tu_xstrndup(base, n);
}

tu_modinfo *tu_modinfo_get_by_handle(lt_dlhandle dl, const char *module_name) {
    tu_assert(dl);

    char *name = module_name ? tu_module_symbol_prefix(module_name) : nullptr;
    // The record starts zeroed, so load_once stays false when the module has no such entry point.
    auto *i = tu_xnew0(tu_modinfo, 1);
    i->author = copy_string_entry(dl, name, "tu__get_author");
    i->description = copy_string_entry(dl, name, "tu__get_description");
    i->usage = copy_string_entry(dl, name, "tu__get_usage");
    i->version = copy_string_entry(dl, name, "tu__get_version");
    i->deprecated = copy_string_entry(dl, name, "tu__get_deprecated");
    if (auto *load_once = reinterpret_cast<bool (*)(void)>(tu_load_sym(dl, name, "tu__load_once")))
        i->load_once = load_once();
    tu_xfree(name);
    return i;
}

tu_modinfo *tu_modinfo_get_by_name(const char *name) {
    tu_assert(name);

    // The loader library has to be initialised before the first open.
    tu_module_ltdl_init_once();
    lt_dlhandle dl = lt_dlopenext(name);
    if (!dl) {
        // lt_dlerror() may return null, which must not reach the %s below.
        const char *error = lt_dlerror();
        tu_log_error("Failed to open module \"%s\": %s", name, error ? error : "unknown error");
        return nullptr;
    }

    // Everything has to be read before the close, since the entry points are code inside the
    // module. The record holds copies and outlives the handle.
    tu_modinfo *i = tu_modinfo_get_by_handle(dl, name);
    lt_dlclose(dl);
    return i;
}

void tu_modinfo_free(tu_modinfo *i) {
    tu_assert(i);
    tu_xfree(i->author);
    tu_xfree(i->description);
    tu_xfree(i->usage);
    tu_xfree(i->version);
    tu_xfree(i->deprecated);
    tu_xfree(i);
}
