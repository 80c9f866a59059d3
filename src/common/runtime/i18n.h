#ifndef TU_RUNTIME_I18N_H
#define TU_RUNTIME_I18N_H

#include <libintl.h>
#include <tunra/cdecl.h>

#define TU_GETTEXT_PACKAGE "ombrix"
#define TU_LOCALEDIR "/usr/share/locale"

// Binds the text domain once per process; call before the first lookup of a translated text.
TU_EXPORT void tu_init_i18n(void);

#define _(String) dgettext(TU_GETTEXT_PACKAGE, String)
#define N_(String) (String)

#endif
