// Helpers on top of the abstract main-loop interface.

#include <tunra/mainloop-api.h>

#include <tunra/xmalloc.h>

#include "runtime/i18n.h"
#include "runtime/macros.h"

namespace {

// Bundles the caller's callback and pointer, because a deferred event carries only one userdata
// pointer.
struct once_info {
    void (*callback)(tu_mainloop_api *m, void *userdata);
    void *userdata;
};

void once_callback(tu_mainloop_api *m, tu_defer_event *e, void *userdata) {
    auto *i = static_cast<once_info *>(userdata);

    tu_assert(m);
    tu_assert(i);
    tu_assert(i->callback);

    i->callback(m, i->userdata);

    // Freeing the event runs once_free(), which releases i: touch neither afterwards.
    tu_assert(m->defer_free);
    m->defer_free(e);
}

// Also runs when the loop is freed before the event fired, so the record is released although the
// callback never ran.
void once_free(tu_mainloop_api *m, tu_defer_event *e, void *userdata) {
    tu_xfree(userdata);
}

} // namespace

// With the loop in mainloop.cc, a call made from a deferred callback runs in the next iteration,
// not the current pass.
void tu_mainloop_api_once(tu_mainloop_api *m, void (*callback)(tu_mainloop_api *m, void *userdata), void *userdata) {
    tu_assert(m);
    tu_assert(callback);

    tu_init_i18n();

    once_info *i = tu_xnew(once_info, 1);
    i->callback = callback;
    i->userdata = userdata;

    tu_assert(m->defer_new);
    tu_defer_event *e = m->defer_new(m, once_callback, i);
    tu_assert_se(e);
    // From here on the event owns the record.
    m->defer_set_destroy(e, once_free);
}
