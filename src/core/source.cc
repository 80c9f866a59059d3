#include "core/source.h"

#include "core/core-subscribe.h"
#include "core/core.h"
#include "runtime/log.h"
#include "runtime/macros.h"

TU_CLASS_DEFINE(tu_source, tu_msgobject);

namespace {

const char *state_to_string(tu_source_state_t state) {
    switch (state) {
        case TU_SOURCE_INIT: return "INIT";
        case TU_SOURCE_IDLE: return "IDLE";
        case TU_SOURCE_RUNNING: return "RUNNING";
        case TU_SOURCE_SUSPENDED: return "SUSPENDED";
        case TU_SOURCE_UNLINKED: return "UNLINKED";
        case TU_SOURCE_INVALID_STATE: return "INVALID";
    }
    tu_assert_not_reached();
}

// The state a linked source takes when no cause keeps it suspended.
tu_source_state_t opened_state(tu_source *s) {
    if (s->outputs && tu_idxset_size(s->outputs) > s->n_corked)
        return TU_SOURCE_RUNNING;
    return TU_SOURCE_IDLE;
}

// Moves s to state: the module may refuse in its set_state slot, in which case nothing changes.
int set_state(tu_source *s, tu_source_state_t state) {
    if (s->state == state)
        return 0;

    if (s->set_state) {
        int r = s->set_state(s, state);
        if (r < 0)
            return r;
    }

    tu_log_debug("%s: state: %s -> %s", s->name, state_to_string(s->state), state_to_string(state));
    s->state = state;

    tu_subscription_post(s->core, static_cast<tu_subscription_event_type_t>(
                                      TU_SUBSCRIPTION_EVENT_SOURCE | TU_SUBSCRIPTION_EVENT_CHANGE),
                         s->index);
    tu_hook_fire(&s->core->hooks[TU_CORE_HOOK_SOURCE_STATE_CHANGED], s);
    return 0;
}

} // namespace

int tu_source_suspend(tu_source *s, bool suspend, tu_suspend_cause_t cause) {
    tu_assert(s);
    tu_assert(TU_SOURCE_IS_LINKED(s->state));
    tu_assert(cause != 0);

    const tu_suspend_cause_t old_cause = s->suspend_cause;
    s->suspend_cause = static_cast<tu_suspend_cause_t>(suspend ? (old_cause | cause)
                                                               : (old_cause & ~cause));

    const tu_source_state_t want = s->suspend_cause ? TU_SOURCE_SUSPENDED : opened_state(s);
    if (want == s->state || (want != TU_SOURCE_SUSPENDED && s->state != TU_SOURCE_SUSPENDED))
        return 0;

    int r = set_state(s, want);
    if (r < 0)
        s->suspend_cause = old_cause;
    return r;
}
