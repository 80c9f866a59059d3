#ifndef TUNRA_ERROR_H
#define TUNRA_ERROR_H

#include <tunra/cdecl.h>
#include <tunra/def.h>

TU_C_DECL_BEGIN

/* The translated text of a client error code; the sign is ignored. Null for codes out of range. */
TU_EXPORT const char *tu_strerror(int error);

TU_C_DECL_END

#endif
