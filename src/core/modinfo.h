#ifndef TU_CORE_MODINFO_H
#define TU_CORE_MODINFO_H

// What a module file says about itself through its descriptive entry points, read without running
// its init.

#include <ltdl.h>

#include <tunra/cdecl.h>

typedef struct tu_modinfo {
    char *author;       // owned copies, null where the module has no such entry point
    char *description;
    char *usage;
    char *version;
    char *deprecated;   // non-null: the module is deprecated, with this note
    bool load_once;
} tu_modinfo;

// The module name that a module's entry points are prefixed with, for a module loaded by name or by
// path: the file name without its directory and without a ".so" or ".la" extension. Owned by the
// caller.
TU_EXPORT char *tu_module_symbol_prefix(const char *name);

// The information of an open module file loaded by name (or path). Never null.
TU_EXPORT tu_modinfo *tu_modinfo_get_by_handle(lt_dlhandle dl, const char *name);

// Opens the module file name along the loader's search path, reads its information and closes it
// again. Null, with the reason logged, when the file cannot be opened.
TU_EXPORT tu_modinfo *tu_modinfo_get_by_name(const char *name);

TU_EXPORT void tu_modinfo_free(tu_modinfo *i);

#endif
