#ifndef TU_RUNTIME_CORE_ERROR_H
#define TU_RUNTIME_CORE_ERROR_H

#include <tunra/cdecl.h>

// The message of a system error number in UTF-8 (the sign is ignored). The text belongs to the
// calling thread and stays valid until its next call.
TU_EXPORT const char *tu_cstrerror(int errnum);

#endif
