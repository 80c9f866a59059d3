// The module loader: opening module files, running their entry points, immediate and deferred
// unloading.

#include "core/module.h"

#include <tunra/xmalloc.h>

#include "core/core-subscribe.h"
#include "core/modinfo.h"
#include "runtime/load-sym.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/once.h"

namespace {

const char *or_empty(const char *s) {
    return s ? s : "";
}

const char *ltdl_error() {
    const char *e = lt_dlerror();
    return e ? e : "unknown error";
}

// A module loaded by path exports its entry points under its file's module name.
template <typename F>
F load_entry(tu_module *m, const char *symbol) {
    char *prefix = tu_module_symbol_prefix(m->name);
    auto f = reinterpret_cast<F>(tu_load_sym(m->dl, prefix, symbol));
    tu_xfree(prefix);
    return f;
}

// The record of a load that did not complete: never registered, its init failed or never ran.
void module_discard(tu_module *m) {
    if (m->proplist)
        tu_proplist_free(m->proplist);
    if (m->dl)
        lt_dlclose(m->dl);
    tu_xfree(m->name);
    tu_xfree(m->argument);
    tu_xfree(m);
}

// Unloads a module that has already been taken out of the core's set.
void module_free(tu_module *m) {
    tu_assert(m);
    tu_assert(m->core);

    tu_log_info("Unloading \"%s\" (index: #%u).", m->name, m->index);

    if (m->done)
        m->done(m);

    tu_proplist_free(m->proplist);
    m->proplist = nullptr;
    lt_dlclose(m->dl);
    m->dl = nullptr;

    tu_log_info("Unloaded \"%s\" (index: #%u).", m->name, m->index);

    tu_subscription_post(m->core, static_cast<tu_subscription_event_type_t>(
                                      TU_SUBSCRIPTION_EVENT_MODULE | TU_SUBSCRIPTION_EVENT_REMOVE),
                         m->index);

    tu_xfree(m->name);
    tu_xfree(m->argument);
    tu_xfree(m);
}

bool name_loaded(tu_core *c, const char *name) {
    uint32_t idx;
    for (auto *other = static_cast<tu_module *>(tu_idxset_first(c->modules, &idx)); other;
         other = static_cast<tu_module *>(tu_idxset_next(c->modules, &idx)))
        if (tu_streq(other->name, name))
            return true;
    return false;
}

// The deferred pass: unloads every module that asked for it since the last pass. Walking by index
// lets a module's done unload other modules without breaking the walk.
void defer_unload_cb(tu_mainloop_api *api, tu_defer_event *e, void *userdata) {
    auto *c = static_cast<tu_core *>(userdata);
    tu_assert(c);
    tu_assert(c->mainloop == api);

    api->defer_enable(e, 0);

    uint32_t idx;
    for (auto *m = static_cast<tu_module *>(tu_idxset_first(c->modules, &idx)); m;
         m = static_cast<tu_module *>(tu_idxset_next(c->modules, &idx)))
        if (m->unload_requested)
            tu_module_unload(c, m, true);
}

tu_once ltdl_once = TU_ONCE_INIT;

void ltdl_init() {
    if (lt_dlinit() != 0)
        tu_log_error("lt_dlinit() failed: %s", ltdl_error());
}

} // namespace

void tu_module_ltdl_init_once(void) {
    tu_run_once(&ltdl_once, ltdl_init);
}

tu_module *tu_module_load(tu_core *c, const char *name, const char *argument) {
    tu_assert(c);
    tu_assert(name);

    if (c->disallow_module_loading)
        return nullptr;

    auto *m = tu_xnew0(tu_module, 1);
    m->name = tu_xstrdup(name);
    m->argument = tu_xstrdup(argument);
    m->index = TU_IDXSET_INVALID;
    m->load_once = false;
    m->proplist = tu_proplist_new();

    tu_module_ltdl_init_once();
    if (!(m->dl = lt_dlopenext(name))) {
        tu_log_error("Failed to open module \"%s\": %s", name, ltdl_error());
        module_discard(m);
        return nullptr;
    }

    if (auto load_once = load_entry<bool (*)(void)>(m, "tu__load_once"); load_once && load_once()) {
        m->load_once = true;
        if (name_loaded(c, name)) {
            tu_log_error("Module \"%s\" should be loaded once at most. Refusing to load.", name);
            module_discard(m);
            return nullptr;
        }
    }

    if (auto deprecated = load_entry<const char *(*) (void)>(m, "tu__get_deprecated"))
        if (const char *note = deprecated())
            tu_log_warn("%s is deprecated: %s", name, note);

    if (!(m->init = load_entry<int (*)(tu_module *)>(m, "tu__init"))) {
        tu_log_error("Failed to load module \"%s\": symbol \"tu__init\" not found.", name);
        module_discard(m);
        return nullptr;
    }

    m->done = load_entry<void (*)(tu_module *)>(m, "tu__done");
    m->get_n_used = load_entry<int (*)(tu_module *)>(m, "tu__get_n_used");
    m->unload_requested = false;
    m->userdata = nullptr;
    m->core = c;

    // On failure the module has undone its own work; done is not run for a failed init.
    if (m->init(m) < 0) {
        tu_log_error("Failed to load module \"%s\" (argument: \"%s\"): initialization failed.",
                     name, or_empty(argument));
        module_discard(m);
        return nullptr;
    }

    tu_assert_se(tu_idxset_put(c->modules, m, &m->index) >= 0);

    tu_log_info("Loaded \"%s\" (index: #%u; argument: \"%s\").", m->name, m->index,
                or_empty(m->argument));

    tu_subscription_post(c, static_cast<tu_subscription_event_type_t>(
                                TU_SUBSCRIPTION_EVENT_MODULE | TU_SUBSCRIPTION_EVENT_NEW),
                         m->index);

    // What the module set in its init wins over what its entry points say.
    tu_modinfo *info = tu_modinfo_get_by_handle(m->dl, m->name);
    const struct {
        const char *key;
        const char *value;
    } props[] = {
        {TU_PROP_MODULE_AUTHOR, info->author},
        {TU_PROP_MODULE_DESCRIPTION, info->description},
        {TU_PROP_MODULE_VERSION, info->version},
    };
    for (const auto &p : props)
        if (p.value && !tu_proplist_contains(m->proplist, p.key))
            tu_proplist_sets(m->proplist, p.key, p.value);
    tu_modinfo_free(info);

    return m;
}

void tu_module_unload(tu_core *c, tu_module *m, bool force) {
    tu_assert(c);
    tu_assert(m);

    if (c->disallow_module_loading && !force)
        return;

    if (!tu_idxset_remove_by_data(c->modules, m, nullptr))
        return;

    module_free(m);
}

void tu_module_unload_by_index(tu_core *c, uint32_t index, bool force) {
    tu_assert(c);
    tu_assert(index != TU_IDXSET_INVALID);

    if (c->disallow_module_loading && !force)
        return;

    auto *m = static_cast<tu_module *>(tu_idxset_remove_by_index(c->modules, index));
    if (!m)
        return;

    module_free(m);
}

void tu_module_unload_request(tu_module *m, bool force) {
    tu_assert(m);
    tu_assert(m->core);
    tu_core *c = m->core;

    if (c->disallow_module_loading && !force)
        return;

    m->unload_requested = true;

    if (!c->module_defer_unload_event)
        c->module_defer_unload_event = c->mainloop->defer_new(c->mainloop, defer_unload_cb, c);
    c->mainloop->defer_enable(c->module_defer_unload_event, 1);
}

void tu_module_unload_request_by_index(tu_core *c, uint32_t index, bool force) {
    tu_assert(c);

    if (auto *m = static_cast<tu_module *>(tu_idxset_get_by_index(c->modules, index)))
        tu_module_unload_request(m, force);
}

void tu_module_unload_all(tu_core *c) {
    tu_assert(c);

    // Before the first done runs: the policy modules that are still loaded must see the shutdown
    // while the others go, instead of reacting to each removal (reloading a fallback sink, moving
    // streams) as they would while running.
    c->state = TU_CORE_SHUTDOWN;

    while (auto *m = static_cast<tu_module *>(tu_idxset_steal_first(c->modules, nullptr)))
        module_free(m);

    if (c->module_defer_unload_event) {
        c->mainloop->defer_free(c->module_defer_unload_event);
        c->module_defer_unload_event = nullptr;
    }
}

int tu_module_get_n_used(tu_module *m) {
    tu_assert(m);
    return m->get_n_used ? m->get_n_used(m) : -1;
}

void tu_module_update_proplist(tu_module *m, tu_update_mode_t mode, tu_proplist *p) {
    tu_assert(m);

    if (p)
        tu_proplist_update(m->proplist, mode, p);

    tu_subscription_post(m->core, static_cast<tu_subscription_event_type_t>(
                                      TU_SUBSCRIPTION_EVENT_MODULE | TU_SUBSCRIPTION_EVENT_CHANGE),
                         m->index);
}
