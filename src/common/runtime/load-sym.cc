// Symbol lookup in loaded modules.
//
// Modules export their entry points under plain names or, so that several modules can be linked
// into one program, under "<module>_LTX_<symbol>" (libtool's convention), where a module name
// such as module-alsa-card becomes module_alsa_card.

#include "runtime/load-sym.h"

#include <tunra/xmalloc.h>

#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

void *tu_load_sym(lt_dlhandle handle, const char *module, const char *symbol) {
    tu_assert(handle);
    tu_assert(symbol);

    if (void *f = lt_dlsym(handle, symbol))
        return f;

    if (!module)
        return nullptr;

    char *name = tu_sprintf_malloc("%s_LTX_%s", module, symbol);
    for (char *c = name; *c; c++)
        if (!is_ascii_alnum(*c))
            *c = '_';

    void *f = lt_dlsym(handle, name);
    tu_xfree(name);
    return f;
}
