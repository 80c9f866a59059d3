/*
 * Keeps a single map from names to objects and works out which sink and source are the default.
 * Registering settles on a free name and stores an entry that owns the string but not the object;
 * a lookup tries the aliases, then the map, then reads the name as an index into the core's sets.
 * The explicit defaults are plain pointers in the core, used while their device is linked;
 * otherwise the sets are scanned afresh on each request. Where the effective default may have
 * moved, a server change is posted and clients have to ask again.
 */
#include "core/namereg.h"

#include <string.h>

#include <string_view>

#include <tunra/xmalloc.h>

#include "core/core-subscribe.h"
#include "core/sink.h"
#include "core/source.h"
#include "runtime/core-util.h"
#include "runtime/hashmap.h"
#include "runtime/idxset.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// '@' fails is_valid_char(), so no sink or source can be registered under an alias and hide it.
constexpr const char DEFAULT_SINK[] = "@DEFAULT_SINK@";
constexpr const char DEFAULT_SOURCE[] = "@DEFAULT_SOURCE@";
constexpr const char DEFAULT_MONITOR[] = "@DEFAULT_MONITOR@";

struct namereg_entry {
    tu_namereg_type_t type;
    char *name;  // also the map's key
    void *data;  // not owned
};

// Independent of the locale on purpose: names travel between processes and machines.
constexpr bool is_valid_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// The event concerns no single object, hence the invalid index; it does not say which default
// changed.
void post_server_change(tu_core *c) {
    tu_subscription_post(
        c,
        static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_SERVER |
                                                  TU_SUBSCRIPTION_EVENT_CHANGE),
        TU_IDXSET_INVALID);
}

// The device counts as linked also when it is assumed, the one being unregistered: by then it
// has usually left the linked states already, and we need to know whether it was the choice.
bool sink_counts(tu_sink *s, tu_sink *assumed) {
    return TU_SINK_IS_LINKED(s->state) || s == assumed;
}

bool source_counts(tu_source *s, tu_source *assumed) {
    return TU_SOURCE_IS_LINKED(s->state) || s == assumed;
}

// The linked sink of the highest priority, the lowest index winning ties.
tu_sink *best_sink(tu_core *c, tu_sink *assumed) {
    tu_sink *best = nullptr;
    void *state = nullptr;
    while (tu_sink *s = static_cast<tu_sink *>(tu_idxset_iterate(c->sinks, &state, nullptr))) {
        // With assumed null only linked sinks pass, since s is never null here.
        if (!sink_counts(s, assumed))
            continue;
        // The strict comparison keeps the earlier sink on a tie: with priorities 10, 30, 30 the
        // second one wins.
        if (!best || s->priority > best->priority)
            best = s;
    }
    return best;
}

// Sources that capture something real come first; a monitor is chosen only when there is
// nothing else, and then preferably the monitor of the better sink.
tu_source *best_source(tu_core *c, tu_source *assumed) {
    tu_source *best = nullptr;
    void *state = nullptr;
    while (tu_source *s = static_cast<tu_source *>(tu_idxset_iterate(c->sources, &state, nullptr))) {
        if (!source_counts(s, assumed) || s->monitor_of)
            continue;
        if (!best || s->priority > best->priority)
            best = s;
    }
    if (best)
        return best;

    // Restarts the iteration from the beginning. This pass is reached only when no real source
    // counted, so whatever counts now is a monitor.
    state = nullptr;
    while (tu_source *s = static_cast<tu_source *>(tu_idxset_iterate(c->sources, &state, nullptr))) {
        if (!source_counts(s, assumed))
            continue;
        // Two monitors of priority 5 whose sinks have priorities 10 and 20: the second wins,
        // although its own priority is no higher.
        if (!best || s->priority > best->priority)
            best = s;
        else if (s->priority == best->priority && s->monitor_of && best->monitor_of &&
                 s->monitor_of->priority > best->monitor_of->priority)
            best = s;
    }
    return best;
}

// The pointer may stay set after its sink has left the linked states; until it is cleared the
// computed choice stands in for it.
bool explicit_sink_in_effect(tu_core *c) {
    return c->default_sink && TU_SINK_IS_LINKED(c->default_sink->state);
}

bool explicit_source_in_effect(tu_core *c) {
    return c->default_source && TU_SOURCE_IS_LINKED(c->default_source->state);
}

}  // namespace

bool tu_namereg_is_valid_name(const char *name) {
    tu_assert(name);

    std::string_view n(name);
    if (n.empty() || n.size() > TU_NAME_MAX)
        return false;
    for (char ch : n)
        if (!is_valid_char(ch))
            return false;
    return true;
}

bool tu_namereg_is_valid_name_or_wildcard(const char *name, tu_namereg_type_t type) {
    tu_assert(name);

    if (tu_namereg_is_valid_name(name))
        return true;
    if (type == TU_NAMEREG_SINK && tu_streq(name, DEFAULT_SINK))
        return true;
    if (type == TU_NAMEREG_SOURCE && (tu_streq(name, DEFAULT_SOURCE) || tu_streq(name, DEFAULT_MONITOR)))
        return true;
    return false;
}

// Works byte by byte, so "a b" becomes "a_b" and a two-byte UTF-8 letter becomes "__". Different
// names can thus end up the same; tu_namereg_register() sorts that out with a suffix. The caller
// frees the result.
char *tu_namereg_make_valid_name(const char *name) {
    tu_assert(name);

    if (*name == 0)
        return nullptr;

    size_t n = strnlen(name, TU_NAME_MAX);
    char *r = tu_xnew(char, n + 1);
    for (size_t i = 0; i < n; i++)
        r[i] = is_valid_char(name[i]) ? name[i] : '_';
    r[n] = 0;
    return r;
}

const char *tu_namereg_register(tu_core *c, const char *name, tu_namereg_type_t type, void *data,
                                bool fail) {
    tu_assert(c);
    tu_assert(name);
    tu_assert(data);

    if (*name == 0)
        return nullptr;

    char *fixed = nullptr;  // a made-valid copy of name, when one was needed
    if ((type == TU_NAMEREG_SINK || type == TU_NAMEREG_SOURCE || type == TU_NAMEREG_CARD) &&
        !tu_namereg_is_valid_name(name)) {
        if (fail)
            return nullptr;
        // Never null here, as the empty name was turned away above. From now on name points into
        // fixed, so fixed must outlive the last use of name.
        name = fixed = tu_namereg_make_valid_name(name);
    }

    char *final_name;
    if (!tu_hashmap_get(c->namereg, name)) {
        final_name = fixed ? fixed : tu_xstrdup(name);
    } else {
        // A suffix needs up to four more bytes (".99" and the room we keep for it); a name that
        // long cannot get one and still be valid.
        if (fail || strlen(name) + 4 > TU_NAME_MAX) {
            tu_xfree(fixed);
            return nullptr;
        }

        final_name = nullptr;
        char candidate[TU_NAME_MAX + 1];
        // A second "out" becomes "out.2", a third "out.3". A suffix given up by an earlier object
        // is found free and used again.
        for (unsigned i = 2; i <= 99; i++) {
            tu_snprintf(candidate, sizeof(candidate), "%s.%u", name, i);
            if (!tu_hashmap_get(c->namereg, candidate)) {
                final_name = tu_xstrdup(candidate);
                break;
            }
        }
        tu_xfree(fixed);
        if (!final_name)
            return nullptr;
    }

    namereg_entry *e = tu_xnew(namereg_entry, 1);
    e->type = type;
    e->name = final_name;
    e->data = data;
    tu_assert_se(tu_hashmap_put(c->namereg, e->name, e) >= 0);

    // Without an explicit choice the new device may be the better one: let clients look again.
    if ((type == TU_NAMEREG_SINK && !c->default_sink) ||
        (type == TU_NAMEREG_SOURCE && !c->default_source))
        post_server_change(c);

    return e->name;
}

// The entry leaves the map before its name, which is the key, is freed. name may be the very
// string tu_namereg_register() returned, so it must not be read after that. The branches exclude
// each other, so at most one server change is posted.
void tu_namereg_unregister(tu_core *c, const char *name) {
    tu_assert(c);
    tu_assert(name);

    namereg_entry *e = static_cast<namereg_entry *>(tu_hashmap_remove(c->namereg, name));
    tu_assert(e);

    if (c->default_sink && e->data == c->default_sink) {
        tu_namereg_set_default_sink(c, nullptr);
    } else if (c->default_source && e->data == c->default_source) {
        tu_namereg_set_default_source(c, nullptr);
    } else if (e->type == TU_NAMEREG_SINK && !explicit_sink_in_effect(c)) {
        // It served as the default without being chosen: its successor is a new default, and
        // clients learn of that only from a server change.
        tu_sink *s = static_cast<tu_sink *>(e->data);
        // Asks whether the sink would win if it still counted as linked, which requires it to be
        // in c->sinks still. Removing a priority 30 sink beside one of 20 posts a change; removing
        // the 20 does not. A sink still in its initial state was never a candidate.
        if (s->state != TU_SINK_INIT && best_sink(c, s) == s)
            post_server_change(c);
    } else if (e->type == TU_NAMEREG_SOURCE && !explicit_source_in_effect(c)) {
        tu_source *s = static_cast<tu_source *>(e->data);
        if (s->state != TU_SOURCE_INIT && best_source(c, s) == s)
            post_server_change(c);
    }

    tu_xfree(e->name);
    tu_xfree(e);
}

// The aliases come first because the validity check below would reject their '@'.
void *tu_namereg_get(tu_core *c, const char *name, tu_namereg_type_t type) {
    tu_assert(c);

    if (type == TU_NAMEREG_SINK && (!name || tu_streq(name, DEFAULT_SINK)))
        return tu_namereg_get_default_sink(c);

    if (type == TU_NAMEREG_SOURCE) {
        if (!name || tu_streq(name, DEFAULT_SOURCE))
            return tu_namereg_get_default_source(c);
        if (tu_streq(name, DEFAULT_MONITOR)) {
            tu_sink *s = tu_namereg_get_default_sink(c);
            return s ? s->monitor_source : nullptr;
        }
    }

    if (!name)
        return nullptr;

    if ((type == TU_NAMEREG_SINK || type == TU_NAMEREG_SOURCE || type == TU_NAMEREG_CARD) &&
        !tu_namereg_is_valid_name(name))
        return nullptr;

    // A registered name wins over an index, even one made of digits. An entry of another type does
    // not end the search: with a card named "3", asking for sink "3" goes on to the sink of index
    // 3.
    if (namereg_entry *e = static_cast<namereg_entry *>(tu_hashmap_get(c->namereg, name)))
        if (e->type == type)
            return e->data;

    uint32_t idx;
    if (tu_atou(name, &idx) < 0)
        return nullptr;

    switch (type) {
    case TU_NAMEREG_SINK:
        return tu_idxset_get_by_index(c->sinks, idx);
    case TU_NAMEREG_SOURCE:
        return tu_idxset_get_by_index(c->sources, idx);
    case TU_NAMEREG_SAMPLE:
        return tu_idxset_get_by_index(c->scache, idx);
    case TU_NAMEREG_CARD:
        return tu_idxset_get_by_index(c->cards, idx);
    }
    return nullptr;
}

// Setting the value already held posts nothing. Null is returned both for a refusal and for a
// successful clear, so only a caller that passed a sink can read it as a refusal.
tu_sink *tu_namereg_set_default_sink(tu_core *c, tu_sink *s) {
    tu_assert(c);

    if (s && !TU_SINK_IS_LINKED(s->state))
        return nullptr;

    if (c->default_sink != s) {
        c->default_sink = s;
        post_server_change(c);
    }
    return s;
}

tu_source *tu_namereg_set_default_source(tu_core *c, tu_source *s) {
    tu_assert(c);

    if (s && !TU_SOURCE_IS_LINKED(s->state))
        return nullptr;

    if (c->default_source != s) {
        c->default_source = s;
        post_server_change(c);
    }
    return s;
}

tu_sink *tu_namereg_get_default_sink(tu_core *c) {
    tu_assert(c);

    if (explicit_sink_in_effect(c))
        return c->default_sink;
    return best_sink(c, nullptr);
}

tu_source *tu_namereg_get_default_source(tu_core *c) {
    tu_assert(c);

    if (explicit_source_in_effect(c))
        return c->default_source;
    return best_source(c, nullptr);
}
