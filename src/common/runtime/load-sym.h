#ifndef TU_RUNTIME_LOAD_SYM_H
#define TU_RUNTIME_LOAD_SYM_H

// Symbol lookup in a loaded module.

#include <ltdl.h>
#include <tunra/cdecl.h>

// The address of symbol in handle: first under its plain name, then, when module is given, under
// "<module>_LTX_<symbol>" with every character that is not a letter or digit turned into '_'.
// Null when neither exists.
TU_EXPORT void *tu_load_sym(lt_dlhandle handle, const char *module, const char *symbol);

#endif
