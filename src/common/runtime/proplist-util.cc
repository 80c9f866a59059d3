// What a process announces about itself, and the stream-group key of remembered stream settings.

#include "runtime/proplist-util.h"

#include <dlfcn.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/dirs.h"
#include "runtime/env.h"
#include "runtime/machine.h"
#include "runtime/macros.h"
#include "runtime/text.h"

extern char **environ;

namespace {

struct xfree_deleter {
    void operator()(void *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, xfree_deleter>;

struct proplist_deleter {
    void operator()(tu_proplist *p) const { tu_proplist_free(p); }
};

constexpr std::string_view prop_prefix = "TUNRA_PROP_";
constexpr std::string_view override_prefix = "TUNRA_PROP_OVERRIDE_";

bool absent(const tu_proplist *p, const char *key) {
    return tu_proplist_contains(p, key) == 0;
}

// Sets key to a string we own, when it is absent and the string exists.
void set_owned_if_absent(tu_proplist *p, const char *key, owned_str value) {
    if (value && absent(p, key))
        tu_proplist_sets(p, key, value.get());
}

// One TUNRA_PROP_* variable of the environment, given as "NAME=VALUE".
void apply_environment_entry(tu_proplist *p, std::string_view entry) {
    if (!entry.starts_with(prop_prefix))
        return;

    bool override = entry.starts_with(override_prefix);
    std::string_view rest = entry.substr(override ? override_prefix.size() : prop_prefix.size());
    if (rest.empty())
        return;

    size_t eq = rest.find('=');
    if (eq == std::string_view::npos)
        return;

    std::string key(rest.substr(0, eq));
    // TUNRA_PROP_OVERRIDE is a whole list, read on its own below; it names no key.
    if (!override && key == "OVERRIDE")
        return;

    std::string value(rest.substr(eq + 1));
    if (override || absent(p, key.c_str()))
        tu_proplist_sets(p, key.c_str(), value.c_str());
}

void merge_list_variable(tu_proplist *p, const char *name, tu_update_mode_t mode) {
    const char *text = getenv(name);
    if (!text)
        return;
    std::unique_ptr<tu_proplist, proplist_deleter> parsed(tu_proplist_from_string(text));
    if (parsed)
        tu_proplist_update(p, mode, parsed.get());
}

// GLib, GTK and GDK are used only when the process has loaded them already: looking the symbols
// up in the global scope keeps them out of our link and never loads them ourselves.
template <typename T>
T lookup_symbol(const char *name) {
    return reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
}

void add_glib_application_name(tu_proplist *p) {
    if (!absent(p, TU_PROP_APPLICATION_NAME))
        return;
    auto get_name = lookup_symbol<const char *(*)(void)>("g_get_application_name");
    if (!get_name)
        return;
    if (const char *name = get_name())
        tu_proplist_sets(p, TU_PROP_APPLICATION_NAME, name);
}

void add_gtk_icon_name(tu_proplist *p) {
    if (!absent(p, TU_PROP_APPLICATION_ICON_NAME))
        return;
    auto get_icon = lookup_symbol<const char *(*)(void)>("gtk_window_get_default_icon_name");
    if (!get_icon)
        return;
    if (const char *icon = get_icon())
        tu_proplist_sets(p, TU_PROP_APPLICATION_ICON_NAME, icon);
}

// GDK keeps its X display in the global variable gdk_display. The name of an open display is what
// Xlib's DisplayString gives, which Xlib also exports as the function XDisplayString.
void add_gdk_display(tu_proplist *p) {
    if (!absent(p, TU_PROP_WINDOW_X11_DISPLAY))
        return;
    auto display = lookup_symbol<void **>("gdk_display");
    if (!display || !*display)
        return;
    auto display_string = lookup_symbol<char *(*)(void *)>("XDisplayString");
    if (!display_string)
        return;
    if (const char *name = display_string(*display))
        tu_proplist_sets(p, TU_PROP_WINDOW_X11_DISPLAY, name);
}

} // namespace

void tu_init_proplist(tu_proplist *p) {
    tu_assert(p);

    if (environ)
        for (char **e = environ; *e; e++)
            apply_environment_entry(p, *e);

    merge_list_variable(p, "TUNRA_PROP", TU_UPDATE_MERGE);
    merge_list_variable(p, "TUNRA_PROP_OVERRIDE", TU_UPDATE_REPLACE);

    if (absent(p, TU_PROP_APPLICATION_PROCESS_ID))
        tu_proplist_setf(p, TU_PROP_APPLICATION_PROCESS_ID, "%lu", (unsigned long) getpid());

    set_owned_if_absent(p, TU_PROP_APPLICATION_PROCESS_USER, owned_str(tu_get_user_name_malloc()));
    set_owned_if_absent(p, TU_PROP_APPLICATION_PROCESS_HOST, owned_str(tu_get_host_name_malloc()));

    if (absent(p, TU_PROP_APPLICATION_PROCESS_BINARY)) {
        owned_str binary(tu_get_binary_name_malloc());
        if (binary)
            set_owned_if_absent(p, TU_PROP_APPLICATION_PROCESS_BINARY,
                                owned_str(tu_utf8_filter(binary.get())));
    }

    add_glib_application_name(p);
    add_gtk_icon_name(p);
    add_gdk_display(p);

    if (absent(p, TU_PROP_APPLICATION_NAME)) {
        if (const char *binary = tu_proplist_gets(p, TU_PROP_APPLICATION_PROCESS_BINARY))
            tu_proplist_sets(p, TU_PROP_APPLICATION_NAME, binary);
    }

    if (absent(p, TU_PROP_APPLICATION_LANGUAGE)) {
        if (const char *locale = setlocale(LC_MESSAGES, nullptr))
            tu_proplist_sets(p, TU_PROP_APPLICATION_LANGUAGE, locale);
    }

    if (absent(p, TU_PROP_WINDOW_X11_DISPLAY)) {
        if (const char *display = getenv("DISPLAY"))
            set_owned_if_absent(p, TU_PROP_WINDOW_X11_DISPLAY, owned_str(tu_utf8_filter(display)));
    }

    set_owned_if_absent(p, TU_PROP_APPLICATION_PROCESS_MACHINE_ID, owned_str(tu_machine_id()));
    set_owned_if_absent(p, TU_PROP_APPLICATION_PROCESS_SESSION_ID, owned_str(tu_session_id()));
}

char *tu_proplist_get_stream_group(tu_proplist *p, const char *prefix, const char *cache) {
    if (!p)
        return nullptr;

    if (cache) {
        if (const char *cached = tu_proplist_gets(p, cache))
            return tu_xstrdup(cached);
    }

    if (!prefix)
        prefix = "stream";

    static constexpr struct {
        const char *key;
        const char *format;
    } groups[] = {
        {TU_PROP_MEDIA_ROLE, "%s-by-media-role:%s"},
        {TU_PROP_APPLICATION_ID, "%s-by-application-id:%s"},
        {TU_PROP_APPLICATION_NAME, "%s-by-application-name:%s"},
        {TU_PROP_MEDIA_NAME, "%s-by-media-name:%s"},
    };

    char *group = nullptr;
    for (const auto &g : groups) {
        if (const char *value = tu_proplist_gets(p, g.key)) {
            group = tu_sprintf_malloc(g.format, prefix, value);
            break;
        }
    }
    // A stream that tells nothing about itself shares one group with every other such stream.
    if (!group)
        group = tu_sprintf_malloc("%s-fallback:%s", prefix, "unknown");

    if (cache)
        tu_proplist_sets(p, cache, group);

    return group;
}
