/*
 * Tells gettext where translations live and which encoding to return.
 */
#include "runtime/i18n.h"

#include "runtime/once.h"

static void bind_domain() {
    bindtextdomain(TU_GETTEXT_PACKAGE, TU_LOCALEDIR);
    // Otherwise dgettext() would convert to the locale's charset.
    bind_textdomain_codeset(TU_GETTEXT_PACKAGE, "UTF-8");
}

void tu_init_i18n(void) {
    static tu_once once = TU_ONCE_INIT;
    tu_run_once(&once, bind_domain);
}
