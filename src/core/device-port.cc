// Device ports: reference-counted outputs and inputs of a card, and their availability.

#include "core/device-port.h"

#include <string.h>

#include <tunra/xmalloc.h>

#include "core/card.h"
#include "core/core-subscribe.h"
#include "core/core.h"
#include "runtime/log.h"
#include "runtime/macros.h"

TU_CLASS_DEFINE(tu_device_port, tu_object);

namespace {

const char *available_to_string(tu_port_available_t status) {
    switch (status) {
    case TU_PORT_AVAILABLE_YES:
        return "yes";
    case TU_PORT_AVAILABLE_NO:
        return "no";
    case TU_PORT_AVAILABLE_UNKNOWN:
        return "unknown";
    }
    return "invalid";
}

void device_port_free(tu_object *o) {
    tu_device_port *p = TU_DEVICE_PORT(o);

    tu_assert(tu_object_refcnt(o) == 0);

    if (p->proplist)
        tu_proplist_free(p->proplist);
    // The profiles belong to the card; only our index of them goes.
    if (p->profiles)
        tu_hashmap_free(p->profiles, nullptr, nullptr);

    tu_xfree(p->name);
    tu_xfree(p->description);
    tu_xfree(p);
}

} // namespace

tu_device_port *tu_device_port_new(tu_core *c, const char *name, const char *description,
                                   size_t extra) {
    tu_assert(name);

    size_t size = tu_device_port_data_offset() + extra;
    tu_device_port *p = reinterpret_cast<tu_device_port *>(
        tu_object_new_internal(size, tu_device_port_type_id, tu_device_port_check_type));
    // Only the object header is set up; the record and the private bytes start zeroed.
    memset(reinterpret_cast<char *>(p) + sizeof(tu_object), 0, size - sizeof(tu_object));
    p->parent.free = device_port_free;

    p->core = c;
    p->name = tu_xstrdup(name);
    p->description = description ? tu_xstrdup(description) : nullptr;
    p->priority = 0;
    p->available = TU_PORT_AVAILABLE_UNKNOWN;
    p->profiles = nullptr;
    p->is_input = false;
    p->is_output = false;
    p->proplist = tu_proplist_new();

    return p;
}

void tu_device_port_set_available(tu_device_port *p, tu_port_available_t status) {
    tu_assert(p);

    if (p->available == status)
        return;

    p->available = status;
    tu_log_debug("Setting port %s to status %s", p->name, available_to_string(status));

    tu_assert(p->core);

    // A port may be shared by several cards; each that holds this very object under the port's
    // name shows the change in its own listing.
    uint32_t idx;
    void *state = nullptr;
    while (tu_card *card = static_cast<tu_card *>(tu_idxset_iterate(p->core->cards, &state, &idx))) {
        if (card->ports && tu_hashmap_get(card->ports, p->name) == p)
            tu_subscription_post(p->core,
                                 static_cast<tu_subscription_event_type_t>(
                                     TU_SUBSCRIPTION_EVENT_CARD | TU_SUBSCRIPTION_EVENT_CHANGE),
                                 card->index);
    }

    tu_hook_fire(&p->core->hooks[TU_CORE_HOOK_PORT_AVAILABLE_CHANGED], p);
}

void tu_device_port_hashmap_free(tu_hashmap *map) {
    tu_assert(map);

    while (tu_device_port *p = static_cast<tu_device_port *>(tu_hashmap_steal_first(map)))
        tu_device_port_unref(p);

    tu_hashmap_free(map, nullptr, nullptr);
}
