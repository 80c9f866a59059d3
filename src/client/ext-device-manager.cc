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

#include "runtime/fork-detect.h"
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

using generic_cb = void (*)(void);

template <typename F>
generic_cb as_generic(F f) {
    return reinterpret_cast<generic_cb>(f);
}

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

// A request with only its subcommand (and optionally a boolean).
tu_operation *simple_request(tu_context *c, uint32_t subcommand, tu_pdispatch_cb_t reply, generic_cb cb,
                             void *userdata, const int *flag) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (!tu_ext_check_request(c))
        return nullptr;

    tu_operation *o = tu_operation_new(c, nullptr, cb, userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_ext_command(c, TU_EXT_DEVICE_MANAGER_NAME, subcommand, &tag);
    if (flag)
        tu_tagstruct_put_boolean(t, *flag != 0);
    tu_context_send_request(c, t, tag, reply, o);
    return o;
}

} // namespace

tu_operation *tu_ext_device_manager_test(tu_context *c, tu_ext_device_manager_test_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_TEST, tu_ext_test_reply_callback, as_generic(cb), userdata, nullptr);
}

tu_operation *tu_ext_device_manager_read(tu_context *c, tu_ext_device_manager_read_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_READ, tu_ext_read_reply_callback<tu_ext_device_manager_info, deliver_entry>,
                          as_generic(cb), userdata, nullptr);
}

tu_operation *tu_ext_device_manager_set_device_description(tu_context *c, const char *device,
                                                           const char *description, tu_context_success_cb_t cb,
                                                           void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(device);
    tu_assert(description);
    if (!tu_ext_check_request(c))
        return nullptr;

    tu_operation *o = tu_operation_new(c, nullptr, as_generic(cb), userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_ext_command(c, TU_EXT_DEVICE_MANAGER_NAME, SUBCOMMAND_RENAME, &tag);
    tu_tagstruct_puts(t, device);
    tu_tagstruct_puts(t, description);
    tu_context_send_request(c, t, tag, tu_context_simple_ack_callback, o);
    return o;
}

tu_operation *tu_ext_device_manager_delete(tu_context *c, const char *const s[], tu_context_success_cb_t cb,
                                           void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(s);
    if (!tu_ext_check_request(c))
        return nullptr;

    tu_operation *o = tu_operation_new(c, nullptr, as_generic(cb), userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_ext_command(c, TU_EXT_DEVICE_MANAGER_NAME, SUBCOMMAND_DELETE, &tag);
    if (!tu_ext_put_names(t, s))
        return tu_ext_refuse(c, o, t);
    tu_context_send_request(c, t, tag, tu_context_simple_ack_callback, o);
    return o;
}

tu_operation *tu_ext_device_manager_enable_role_device_priority_routing(tu_context *c, int enable,
                                                                        tu_context_success_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_ROLE_DEVICE_PRIORITY_ROUTING, tu_context_simple_ack_callback,
                          as_generic(cb), userdata, &enable);
}

tu_operation *tu_ext_device_manager_reorder_devices_for_role(tu_context *c, const char *role, const char **devices,
                                                             tu_context_success_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (!tu_ext_check_request(c))
        return nullptr;
    tu_assert(role);
    tu_assert(devices);

    tu_operation *o = tu_operation_new(c, nullptr, as_generic(cb), userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_ext_command(c, TU_EXT_DEVICE_MANAGER_NAME, SUBCOMMAND_REORDER, &tag);
    tu_tagstruct_puts(t, role);
    uint32_t n = 0;
    while (devices[n])
        n++;
    tu_tagstruct_putu32(t, n);
    for (uint32_t k = 0; k < n; k++)
        tu_tagstruct_puts(t, devices[k]);
    tu_context_send_request(c, t, tag, tu_context_simple_ack_callback, o);
    return o;
}

tu_operation *tu_ext_device_manager_subscribe(tu_context *c, int enable, tu_context_success_cb_t cb,
                                              void *userdata) {
    return simple_request(c, SUBCOMMAND_SUBSCRIBE, tu_context_simple_ack_callback, as_generic(cb), userdata,
                          &enable);
}

void tu_ext_device_manager_set_subscribe_cb(tu_context *c, tu_ext_device_manager_subscribe_cb_t cb,
                                            void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (tu_detect_fork())
        return;
    c->ext_device_manager.callback = reinterpret_cast<void *>(cb);
    c->ext_device_manager.userdata = userdata;
}

void tu_ext_device_manager_command(tu_context *c, uint32_t tag, tu_tagstruct *t) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(t);

    uint32_t subcommand;
    if (tu_tagstruct_getu32(t, &subcommand) < 0 || !tu_tagstruct_eof(t) || subcommand != SUBCOMMAND_EVENT) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return;
    }
    if (c->ext_device_manager.callback)
        reinterpret_cast<tu_ext_device_manager_subscribe_cb_t>(c->ext_device_manager.callback)(
            c, c->ext_device_manager.userdata);
}
