#include "runtime/hook-list.h"

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

struct tu_hook_slot {
    // Disconnected while its hook was firing; still linked until the outermost firing ends.
    bool dead;
    tu_hook *hook;
    tu_hook_priority_t priority;
    tu_hook_cb_t callback;
    void *data;
    tu_hook_slot *next, *prev;
};

void tu_hook_init(tu_hook *hook, void *data) {
    tu_assert(hook);

    hook->slots = nullptr;
    hook->n_firing = 0;
    hook->n_dead = 0;
    hook->data = data;
}

static void slot_unlink_and_free(tu_hook_slot *slot) {
    tu_hook *hook = slot->hook;

    if (slot->next)
        slot->next->prev = slot->prev;
    if (slot->prev)
        slot->prev->next = slot->next;
    else
        hook->slots = slot->next;

    tu_xfree(slot);
}

void tu_hook_done(tu_hook *hook) {
    tu_assert(hook);
    tu_assert(hook->n_firing == 0);

    while (hook->slots)
        slot_unlink_and_free(hook->slots);

    tu_hook_init(hook, nullptr);
}

tu_hook_slot *tu_hook_connect(tu_hook *hook, tu_hook_priority_t priority, tu_hook_cb_t callback,
                              void *slot_data) {
    tu_assert(hook);
    tu_assert(callback);

    auto *slot = tu_xnew(tu_hook_slot, 1);
    slot->dead = false;
    slot->hook = hook;
    slot->priority = priority;
    slot->callback = callback;
    slot->data = slot_data;

    // Insert before the first slot with a strictly higher priority, so that slots of equal
    // priority keep the order of connection.
    tu_hook_slot *prev = nullptr, *cur = hook->slots;
    while (cur && cur->priority <= priority) {
        prev = cur;
        cur = cur->next;
    }

    slot->prev = prev;
    slot->next = cur;
    if (cur)
        cur->prev = slot;
    if (prev)
        prev->next = slot;
    else
        hook->slots = slot;

    return slot;
}

void tu_hook_slot_free(tu_hook_slot *slot) {
    tu_assert(slot);
    tu_assert(!slot->dead);

    tu_hook *hook = slot->hook;
    if (hook->n_firing > 0) {
        // A walk may stand on this slot (or reach it through its links): free it later.
        slot->dead = true;
        hook->n_dead++;
    } else
        slot_unlink_and_free(slot);
}

tu_hook_result_t tu_hook_fire(tu_hook *hook, void *call_data) {
    tu_assert(hook);

    tu_hook_result_t result = TU_HOOK_OK;

    hook->n_firing++;

    // The successor is read after the callback returns: a slot connected behind the current one
    // during the callback runs in this firing, one connected in front of it does not.
    for (tu_hook_slot *slot = hook->slots; slot; slot = slot->next) {
        if (slot->dead)
            continue;

        result = slot->callback(hook->data, call_data, slot->data);
        if (result != TU_HOOK_OK)
            break;
    }

    hook->n_firing--;
    tu_assert(hook->n_firing >= 0);

    // Only the outermost firing frees dead slots: an outer walk may still stand on one of them.
    if (hook->n_firing == 0) {
        tu_hook_slot *next;
        for (tu_hook_slot *slot = hook->slots; slot; slot = next) {
            next = slot->next;
            if (slot->dead) {
                slot_unlink_and_free(slot);
                hook->n_dead--;
            }
        }
        tu_assert(hook->n_dead == 0);
    }

    return result;
}

bool tu_hook_is_firing(tu_hook *hook) {
    tu_assert(hook);
    return hook->n_firing > 0;
}
