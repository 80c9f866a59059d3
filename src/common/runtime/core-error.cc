// Texts of system error numbers, one buffer per thread.

#include "runtime/core-error.h"

#include <stdio.h>
#include <string.h>

#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/macros.h"
#include "runtime/thread.h"

TU_STATIC_TLS_DECLARE(cstrerror, tu_xfree);

const char *tu_cstrerror(int errnum) {
    char buf[128];

    tu_xfree(cstrerror_tls_set(nullptr));

    // Negating INT_MIN overflows; its magnitude is no error number anyway.
    unsigned magnitude = errnum < 0 ? 0u - (unsigned) errnum : (unsigned) errnum;
    int n = magnitude > 0x7fffffffu ? 0x7fffffff : (int) magnitude;

    const char *original = strerror_r(n, buf, sizeof(buf));
    if (!original || !*original) {
        snprintf(buf, sizeof(buf), "Unknown error %i", n);
        original = buf;
    }

    char *translated = tu_locale_to_utf8(original);
    if (!translated) {
        tu_log_warn("Unable to convert error string to locale, filtering.");
        translated = tu_utf8_filter(original);
    }

    cstrerror_tls_set(translated);
    return translated;
}
