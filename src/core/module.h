#ifndef TU_CORE_MODULE_H
#define TU_CORE_MODULE_H

// Loadable modules: plug-ins opened by name through libltdl along its search path, each started
// with an argument string and registered in the core's `modules` set.
//
// libltdl is set up by the loader itself: the first load (or tu_modinfo_get_by_name()) calls
// lt_dlinit() once for the process. lt_dlinit() is counted, so a program that wants to install its
// own loader back end or search path first calls lt_dlinit() itself before doing so (the first
// lt_dlinit() of a process resets the search path); the loader's call then only adds a count.
//
// Main-loop thread only. An I/O thread that needs its module gone posts
// TU_CORE_MESSAGE_UNLOAD_MODULE to the core instead.

#include <stdint.h>

#include <ltdl.h>

#include <tunra/cdecl.h>
#include <tunra/proplist.h>

#include "core/core.h"

typedef struct tu_module tu_module;

struct tu_module {
    tu_core *core;
    char *name;      // the name it was loaded by, e.g. "module-cli"
    char *argument;  // null when loaded without one

    // Its index in the core's `modules` set; TU_IDXSET_INVALID until its init succeeded.
    uint32_t index;

    lt_dlhandle dl;

    int (*init)(tu_module *m);
    void (*done)(tu_module *m);        // or null
    int (*get_n_used)(tu_module *m);   // or null

    // The module's private state: null before init; allocated by its init and freed by its done.
    void *userdata;

    bool load_once : 1;         // the module allows only one instance of itself
    bool unload_requested : 1;  // the next deferred pass unloads it

    // "module.author", "module.description", "module.version" and what the module adds.
    tu_proplist *proplist;
};

// Opens the module file `name`, runs its init with argument and registers it. Null, with the reason
// logged, when the file cannot be opened, has no init, is a load-once module already loaded, or its
// init fails; null without a message while module loading is disallowed.
TU_EXPORT tu_module *tu_module_load(tu_core *c, const char *name, const char *argument);

// Unload at once: done, then the file is closed. Nothing happens while module loading is
// disallowed and force is false, nor for a module that is not registered.
TU_EXPORT void tu_module_unload(tu_core *c, tu_module *m, bool force);
TU_EXPORT void tu_module_unload_by_index(tu_core *c, uint32_t index, bool force);

// Unload in the next pass of the core's deferred event, after the current callback has returned.
// Safe from the module's own callbacks and from its init. Several requests cost one pass.
TU_EXPORT void tu_module_unload_request(tu_module *m, bool force);
TU_EXPORT void tu_module_unload_request_by_index(tu_core *c, uint32_t index, bool force);

// Shutting down: marks the core TU_CORE_SHUTDOWN first, so that the modules still loaded stand
// still while the others go, then unloads every module, oldest first, whether loading is
// disallowed or not. Only the daemon's shutdown calls this.
TU_EXPORT void tu_module_unload_all(tu_core *c);

// The module's own usage count, or -1 when it keeps none.
TU_EXPORT int tu_module_get_n_used(tu_module *m);

// Merges p (when given) into the module's properties with mode and announces a module change.
TU_EXPORT void tu_module_update_proplist(tu_module *m, tu_update_mode_t mode, tu_proplist *p);

// Calls lt_dlinit() the first time; the loader and tu_modinfo_get_by_name() call it before opening
// a file. Internal to the core library.
void tu_module_ltdl_init_once(void);

// Entry points of a module.
//
// Modules are built with hidden visibility, and several of them live in one process, so each
// exports its entry points with C linkage and default visibility under its own prefix: the module
// name with every character that is not a letter or digit turned into '_', then "_LTX_", then the
// symbol. A module source names its prefix once and then defines the entry points:
//
//     #define TU_MODULE_PREFIX module_null_sink
//     #include "core/module.h"
//
//     TU_MODULE_AUTHOR("...");
//     TU_MODULE_DESCRIPTION("...");
//     TU_MODULE_ENTRY int TU_MODULE_SYMBOL(tu__init)(tu_module *m) { ... }
//     TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m) { ... }
//
// The entry points the loader looks for: tu__init (required; int (tu_module*), negative for
// failure), tu__done (void (tu_module*)), tu__get_n_used (int (tu_module*)), tu__load_once
// (bool (void)), and the descriptive tu__get_author, tu__get_description, tu__get_usage,
// tu__get_version and tu__get_deprecated (const char* (void); a non-null deprecation note makes
// every load warn).
#define TU_MODULE_ENTRY extern "C" TU_EXPORT
#define TU_MODULE_SYMBOL_PASTE_(prefix, symbol) prefix##_LTX_##symbol
#define TU_MODULE_SYMBOL_EXPAND_(prefix, symbol) TU_MODULE_SYMBOL_PASTE_(prefix, symbol)
#define TU_MODULE_SYMBOL(symbol) TU_MODULE_SYMBOL_EXPAND_(TU_MODULE_PREFIX, symbol)

#define TU_MODULE_STRING_ENTRY_(symbol, text) \
    TU_MODULE_ENTRY const char *TU_MODULE_SYMBOL(symbol)(void) { return (text); } \
    static_assert(true, "")
#define TU_MODULE_AUTHOR(text) TU_MODULE_STRING_ENTRY_(tu__get_author, text)
#define TU_MODULE_DESCRIPTION(text) TU_MODULE_STRING_ENTRY_(tu__get_description, text)
#define TU_MODULE_USAGE(text) TU_MODULE_STRING_ENTRY_(tu__get_usage, text)
#define TU_MODULE_VERSION(text) TU_MODULE_STRING_ENTRY_(tu__get_version, text)
#define TU_MODULE_DEPRECATED(text) TU_MODULE_STRING_ENTRY_(tu__get_deprecated, text)
#define TU_MODULE_LOAD_ONCE(value) \
    TU_MODULE_ENTRY bool TU_MODULE_SYMBOL(tu__load_once)(void) { return (value); } \
    static_assert(true, "")

#endif
