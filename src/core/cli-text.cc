#include "core/cli-text.h"

#include <tunra/proplist.h>
#include <tunra/xmalloc.h>

#include "core/card.h"
#include "core/client.h"
#include "core/device-port.h"
#include "core/module.h"
#include "core/sink.h"
#include "core/source.h"
#include "runtime/idxset.h"
#include "runtime/macros.h"
#include "runtime/strbuf.h"

namespace {

// Missing values are written "n/a".
const char *or_na(const char *t) {
    return t ? t : "n/a";
}

const char *yes_no(bool b) {
    return b ? "yes" : "no";
}

// Object properties sit one level below the object's fields, port properties two levels below the
// port line.
void append_proplist(tu_strbuf *s, const tu_proplist *p, bool port) {
    char *t = tu_proplist_to_string_sep(p, port ? "\n\t\t\t\t" : "\n\t\t");
    tu_strbuf_printf(s, port ? "\t\t\tproperties:\n\t\t\t\t%s\n" : "\tproperties:\n\t\t%s\n", t);
    tu_xfree(t);
}

const char *port_available_word(tu_port_available_t a) {
    switch (a) {
    case TU_PORT_AVAILABLE_UNKNOWN:
        return "unknown";
    case TU_PORT_AVAILABLE_NO:
        return "no";
    case TU_PORT_AVAILABLE_YES:
        return "yes";
    }
    return "invalid";
}

void append_ports(tu_strbuf *s, tu_hashmap *ports) {
    if (!ports)
        return;

    tu_strbuf_puts(s, "\tports:\n");
    void *state = nullptr;
    while (auto *p = static_cast<tu_device_port *>(tu_hashmap_iterate(ports, &state, nullptr))) {
        tu_strbuf_printf(s, "\t\t%s: %s (priority %u, available: %s)\n", p->name, or_na(p->description),
                         p->priority, port_available_word(p->available));
        append_proplist(s, p->proplist, true);
    }
}

const char *description_of(tu_proplist *p) {
    return or_na(tu_proplist_gets(p, TU_PROP_DEVICE_DESCRIPTION));
}

} // namespace

char *tu_module_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u module(s) loaded.\n", tu_idxset_size(c->modules));

    uint32_t idx;
    void *state = nullptr;
    while (auto *m = static_cast<tu_module *>(tu_idxset_iterate(c->modules, &state, &idx))) {
        tu_strbuf_printf(s, "    index: %u\n\tname: <%s>\n\targument: <%s>\n\tused: %i\n\tload once: %s\n",
                         m->index, m->name, m->argument ? m->argument : "", tu_module_get_n_used(m),
                         yes_no(m->load_once));
        append_proplist(s, m->proplist, false);
    }

    return tu_strbuf_tostring_free(s);
}

char *tu_client_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u client(s) logged in.\n", tu_idxset_size(c->clients));

    uint32_t idx;
    void *state = nullptr;
    while (auto *cl = static_cast<tu_client *>(tu_idxset_iterate(c->clients, &state, &idx))) {
        tu_strbuf_printf(s, "    index: %u\n\tdriver: <%s>\n", cl->index, or_na(cl->driver));
        if (cl->module)
            tu_strbuf_printf(s, "\towner module: %u\n", cl->module->index);
        append_proplist(s, cl->proplist, false);
    }

    return tu_strbuf_tostring_free(s);
}

char *tu_card_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u card(s) available.\n", tu_idxset_size(c->cards));

    uint32_t idx;
    void *state = nullptr;
    while (auto *card = static_cast<tu_card *>(tu_idxset_iterate(c->cards, &state, &idx))) {
        tu_strbuf_printf(s, "    index: %u\n\tname: <%s>\n\tdriver: <%s>\n", card->index, card->name,
                         or_na(card->driver));
        if (card->module)
            tu_strbuf_printf(s, "\towner module: %u\n", card->module->index);
        append_proplist(s, card->proplist, false);

        if (card->profiles) {
            tu_strbuf_puts(s, "\tprofiles:\n");
            void *pstate = nullptr;
            while (auto *p = static_cast<tu_card_profile *>(tu_hashmap_iterate(card->profiles, &pstate, nullptr)))
                tu_strbuf_printf(s, "\t\t%s: %s (priority %u)\n", p->name, or_na(p->description), p->priority);
        }

        if (card->active_profile)
            tu_strbuf_printf(s, "\tactive profile: <%s>\n", card->active_profile->name);

        if (!tu_idxset_isempty(card->sinks)) {
            tu_strbuf_puts(s, "\tsinks:\n");
            uint32_t sidx;
            void *sstate = nullptr;
            while (auto *sink = static_cast<tu_sink *>(tu_idxset_iterate(card->sinks, &sstate, &sidx)))
                tu_strbuf_printf(s, "\t\t%s/#%u: %s\n", sink->name, sink->index, description_of(sink->proplist));
        }

        if (!tu_idxset_isempty(card->sources)) {
            tu_strbuf_puts(s, "\tsources:\n");
            uint32_t sidx;
            void *sstate = nullptr;
            while (auto *source = static_cast<tu_source *>(tu_idxset_iterate(card->sources, &sstate, &sidx)))
                tu_strbuf_printf(s, "\t\t%s/#%u: %s\n", source->name, source->index,
                                 description_of(source->proplist));
        }

        append_ports(s, card->ports);
    }

    return tu_strbuf_tostring_free(s);
}
