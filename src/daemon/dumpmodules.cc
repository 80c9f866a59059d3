// The module listing.

#include "daemon/dumpmodules.h"

#include <stdio.h>
#include <string.h>

#include <ltdl.h>

#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "core/modinfo.h"
#include "runtime/core-util.h"
#include "runtime/i18n.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

constexpr char PREFIX[] = "module-";

struct dump_state {
    tu_daemon_conf *conf;
    bool long_form;
    bool first;  // nothing printed yet in this run
};

// A module name: longer than the prefix and starting with it.
bool is_module_name(const char *name) {
    return strlen(name) > strlen(PREFIX) && tu_startswith(name, PREFIX);
}

// The module's information: opened from path when given, else found by name along the search
// path. The entry points are looked up under the module's name in either case; a path would give
// them a prefix that no module exports.
tu_modinfo *read_info(const char *name, const char *path) {
    if (!path)
        return tu_modinfo_get_by_name(name);

    lt_dlhandle dl = lt_dlopenext(path);
    if (!dl) {
        const char *error = lt_dlerror();
        tu_log_error("Failed to open module \"%s\": %s", path, error ? error : "unknown error");
        return nullptr;
    }
    tu_modinfo *i = tu_modinfo_get_by_handle(dl, name);
    lt_dlclose(dl);
    return i;
}

void show_info(dump_state *s, const char *name, const char *path) {
    tu_modinfo *i = read_info(name, path);
    if (!i)
        return;

    if (!s->long_form) {
        printf("%-40s%s\n", name, i->description ? i->description : "n/a");
        tu_modinfo_free(i);
        return;
    }

    if (!s->first)
        printf("\n");
    s->first = false;

    printf(_("Name: %s\n"), name);

    if (!i->description && !i->version && !i->author && !i->usage) {
        printf(_("No module information available\n"));
    } else {
        if (i->version)
            printf(_("Version: %s\n"), i->version);
        if (i->description)
            printf(_("Description: %s\n"), i->description);
        if (i->author)
            printf(_("Author: %s\n"), i->author);
        if (i->usage)
            printf(_("Usage: %s\n"), i->usage);
        printf(_("Load Once: %s\n"), i->load_once ? _("yes") : _("no"));
        if (i->deprecated)
            printf(_("DEPRECATION WARNING: %s\n"), i->deprecated);
    }

    if (path)
        printf(_("Path: %s\n"), path);

    tu_modinfo_free(i);
}

// The name of a preloaded module's header entry cut at its last '.', or false when the entry is
// not one.
bool preloaded_module_name(const lt_dlsymlist *l, char *buf, size_t size) {
    if (l->address || !is_module_name(l->name))
        return false;
    tu_strlcpy(buf, l->name, size);
    if (char *e = strrchr(buf, '.'))
        *e = 0;
    return true;
}

int callback(const char *path, void *userdata) {
    auto *s = static_cast<dump_state *>(userdata);

    char *name = tu_path_get_filename(path);
    if (!name || !is_module_name(name))
        return 0;

    // Modules linked into the program are listed already.
    for (const lt_dlsymlist *l = lt_preloaded_symbols; l->name; l++) {
        char buf[64];
        if (preloaded_module_name(l, buf, sizeof(buf)) && strcmp(name, buf) == 0)
            return 0;
    }

    show_info(s, name, path);
    return 0;
}

} // namespace

void tu_dump_modules(tu_daemon_conf *c, int argc, char *const argv[]) {
    tu_assert(c);

    dump_state s{c, true, true};

    if (argc > 0) {
        for (int i = 0; i < argc; i++)
            show_info(&s, argv[i], nullptr);
        return;
    }

    s.long_form = c->log_level >= TU_LOG_INFO;

    for (const lt_dlsymlist *l = lt_preloaded_symbols; l->name; l++) {
        char buf[64];
        if (preloaded_module_name(l, buf, sizeof(buf)))
            show_info(&s, buf, nullptr);
    }

    lt_dlforeachfile(nullptr, callback, &s);
}
