// The client of module-device-manager: device descriptions and per-role device priorities.
//
// Values after the subcommand, per request: TEST and READ none; RENAME string device, string
// description; DELETE one string per name; ROLE_DEVICE_PRIORITY_ROUTING boolean enable; REORDER
// string role, u32 count, the device names; SUBSCRIBE boolean enable. A READ reply carries entries
// up to its end, each: string name, string description, string icon, u32 index, u32 count of role
// priorities, and that many pairs of string role, u32 priority. An event carries only the
// subcommand EVENT.

#include "client/ext-internal.h"

#include <vector>

#include <tunra/ext-device-manager.h>

#include "runtime/macros.h"

namespace {

enum : uint32_t {
    SUBCOMMAND_TEST = 0,
    SUBCOMMAND_READ = 1,
    SUBCOMMAND_RENAME = 2,
    SUBCOMMAND_DELETE = 3,
    SUBCOMMAND_ROLE_DEVICE_PRIORITY_ROUTING = 4,
    SUBCOMMAND_REORDER = 5,
    SUBCOMMAND_SUBSCRIBE = 6,
    SUBCOMMAND_EVENT = 7,
};

// Counts at or above this are not a plausible number of roles.
constexpr uint32_t ROLE_COUNT_LIMIT = 0x7fffffe;

bool deliver_entry(tu_context *c, tu_tagstruct *t, tu_operation *o) {
    tu_ext_device_manager_info i{};
    if (tu_tagstruct_gets(t, &i.name) < 0 || tu_tagstruct_gets(t, &i.description) < 0 ||
        tu_tagstruct_gets(t, &i.icon) < 0 || tu_tagstruct_getu32(t, &i.index) < 0 ||
        tu_tagstruct_getu32(t, &i.n_role_priorities) < 0)
        return false;
    if (i.n_role_priorities >= ROLE_COUNT_LIMIT)
        return false;

    // The count comes from the wire: the array grows with the pairs actually read rather than
    // being sized by the count up front.
    std::vector<tu_ext_device_manager_role_priority_info> roles;
    for (uint32_t k = 0; k < i.n_role_priorities; k++) {
        tu_ext_device_manager_role_priority_info r{};
        if (tu_tagstruct_gets(t, &r.role) < 0 || tu_tagstruct_getu32(t, &r.priority) < 0)
            return false;
        roles.push_back(r);
    }
    if (!roles.empty()) {
        // The terminating entry: null role, priority 0.
        roles.push_back({});
        i.role_priorities = roles.data();
    }

    tu_ext_deliver(c, o, &i);
    return true;
}

tu_operation *simple_request(tu_context *c, uint32_t subcommand, tu_pdispatch_cb_t reply, tu_ext_cb cb,
                             void *userdata, const int *flag = nullptr) {
    return tu_ext_simple_request(c, TU_EXT_DEVICE_MANAGER_NAME, subcommand, reply, cb, userdata, flag);
}

} // namespace

tu_operation *tu_ext_device_manager_test(tu_context *c, tu_ext_device_manager_test_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_TEST, tu_ext_test_reply_callback, tu_ext_generic(cb), userdata);
}

tu_operation *tu_ext_device_manager_read(tu_context *c, tu_ext_device_manager_read_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_READ, tu_ext_read_reply_callback<tu_ext_device_manager_info, deliver_entry>,
                          tu_ext_generic(cb), userdata);
}

tu_operation *tu_ext_device_manager_set_device_description(tu_context *c, const char *device,
                                                           const char *description, tu_context_success_cb_t cb,
                                                           void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(device);
    tu_assert(description);
    tu_ext_request r;
    if (!tu_ext_begin(c, TU_EXT_DEVICE_MANAGER_NAME, SUBCOMMAND_RENAME, tu_ext_generic(cb), userdata, &r))
        return nullptr;
    tu_tagstruct_puts(r.t, device);
    tu_tagstruct_puts(r.t, description);
    return tu_ext_send(c, r, tu_context_simple_ack_callback);
}

tu_operation *tu_ext_device_manager_delete(tu_context *c, const char *const s[], tu_context_success_cb_t cb,
                                           void *userdata) {
    return tu_ext_delete(c, TU_EXT_DEVICE_MANAGER_NAME, SUBCOMMAND_DELETE, s, cb, userdata);
}

tu_operation *tu_ext_device_manager_enable_role_device_priority_routing(tu_context *c, int enable,
                                                                        tu_context_success_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_ROLE_DEVICE_PRIORITY_ROUTING, tu_context_simple_ack_callback,
                          tu_ext_generic(cb), userdata, &enable);
}

tu_operation *tu_ext_device_manager_reorder_devices_for_role(tu_context *c, const char *role, const char **devices,
                                                             tu_context_success_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    // Its arguments are asserted after the checks: on a context that cannot take the request it
    // fails with the check's error whatever its arguments.
    tu_ext_request r;
    if (!tu_ext_begin(c, TU_EXT_DEVICE_MANAGER_NAME, SUBCOMMAND_REORDER, tu_ext_generic(cb), userdata, &r))
        return nullptr;
    tu_assert(role);
    tu_assert(devices);

    tu_tagstruct_puts(r.t, role);
    uint32_t n = 0;
    while (devices[n])
        n++;
    tu_tagstruct_putu32(r.t, n);
    for (uint32_t k = 0; k < n; k++)
        tu_tagstruct_puts(r.t, devices[k]);
    return tu_ext_send(c, r, tu_context_simple_ack_callback);
}

tu_operation *tu_ext_device_manager_subscribe(tu_context *c, int enable, tu_context_success_cb_t cb,
                                              void *userdata) {
    return simple_request(c, SUBCOMMAND_SUBSCRIBE, tu_context_simple_ack_callback, tu_ext_generic(cb), userdata,
                          &enable);
}

void tu_ext_device_manager_set_subscribe_cb(tu_context *c, tu_ext_device_manager_subscribe_cb_t cb,
                                            void *userdata) {
    tu_ext_set_subscribe_cb(c, &tu_context::ext_device_manager, reinterpret_cast<void *>(cb), userdata);
}

void tu_ext_device_manager_command(tu_context *c, uint32_t tag, tu_tagstruct *t) {
    tu_ext_plain_event(c, t, SUBCOMMAND_EVENT, &tu_context::ext_device_manager);
}
