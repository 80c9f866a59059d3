#include "core/auth-cookie.h"

#include <string.h>

#include <tunra/xmalloc.h>

#include "core/shared.h"
#include "runtime/atomic.h"
#include "runtime/macros.h"
#include "runtime/text.h"
#include "transport/authkey.h"

// The cookie bytes follow the record in the same allocation.
struct tu_auth_cookie {
    tu_atomic_t _ref;
    tu_core *core;
    char *name;  // the shared name it is registered under
    size_t size;
};

namespace {

uint8_t *cookie_bytes(tu_auth_cookie *c) {
    return reinterpret_cast<uint8_t *>(c) + TU_ALIGN(sizeof(tu_auth_cookie));
}

} // namespace

tu_auth_cookie *tu_auth_cookie_get(tu_core *core, const char *file_name, size_t size) {
    tu_assert(core);
    tu_assert(file_name);
    tu_assert(size > 0);

    char *name = tu_sprintf_malloc("auth-cookie%s%s", "@", file_name);

    if (auto *c = static_cast<tu_auth_cookie *>(tu_shared_get(core, name))) {
        tu_xfree(name);
        // One file is only ever held at one size per core.
        return c->size == size ? tu_auth_cookie_ref(c) : nullptr;
    }

    auto *c = static_cast<tu_auth_cookie *>(tu_xmalloc0(TU_ALIGN(sizeof(tu_auth_cookie)) + size));
    tu_atomic_store(&c->_ref, 1);
    c->core = core;
    c->name = name;
    c->size = size;
    tu_assert_se(tu_shared_set(core, c->name, c) >= 0);

    if (tu_authkey_load_auto(file_name, cookie_bytes(c), size) < 0) {
        tu_auth_cookie_unref(c);
        return nullptr;
    }
    return c;
}

tu_auth_cookie *tu_auth_cookie_ref(tu_auth_cookie *c) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) >= 1);
    tu_atomic_inc(&c->_ref);
    return c;
}

void tu_auth_cookie_unref(tu_auth_cookie *c) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) >= 1);
    if (tu_atomic_dec(&c->_ref) > 1)
        return;

    tu_assert_se(tu_shared_remove(c->core, c->name) >= 0);
    tu_xfree(c->name);
    // The bytes were a secret; do not leave them in freed memory.
    explicit_bzero(cookie_bytes(c), c->size);
    tu_xfree(c);
}

const uint8_t *tu_auth_cookie_read(tu_auth_cookie *c, size_t size) {
    tu_assert(c);
    tu_assert(c->size == size);
    return cookie_bytes(c);
}
