// The client of module-device-restore: the stream formats stored for sinks and sources.
//
// Values after the subcommand, per request: TEST, READ_FORMATS_ALL none; SUBSCRIBE boolean enable;
// READ_FORMATS u32 device type, u32 device index; SAVE_FORMATS u32 type, u32 index, u8 count and
// that many format infos. A read reply carries entries up to its end, each: u32 type, u32 index,
// u8 count and that many format infos. An event carries the subcommand EVENT, u32 type and u32
// index of the device whose formats changed.

#include "client/ext-internal.h"

#include <memory>
#include <vector>

#include <tunra/ext-device-restore.h>

#include "runtime/macros.h"

namespace {

// Asks for and stores the formats of sinks and sources, and turns the replies and events into
// callbacks. Requests go out through the shared extension helpers, with the values appended
// between begin and send where a device is named. Both kinds of read share one reply handler,
// which hands each entry to deliver_entry. Incoming devices, in entries and events alike, must
// pass valid_device before a callback sees them. The subscription callback is kept in the
// context's ext_device_restore slot.
enum : uint32_t {
    SUBCOMMAND_TEST = 0,
    SUBCOMMAND_SUBSCRIBE = 1,
    SUBCOMMAND_EVENT = 2,
    SUBCOMMAND_READ_FORMATS_ALL = 3,
    SUBCOMMAND_READ_FORMATS = 4,
    SUBCOMMAND_SAVE_FORMATS = 5,
};

// Makes unique_ptr release a format with tu_format_info_free, the counterpart of
// tu_format_info_new, instead of delete.
struct format_deleter {
    void operator()(tu_format_info *f) const { tu_format_info_free(f); }
};
using format_ptr = std::unique_ptr<tu_format_info, format_deleter>;

// UINT32_MAX is refused as an index here, matching the asserts on the index in the read and save
// requests.
bool valid_device(uint32_t type, uint32_t idx) {
    return (type == TU_DEVICE_TYPE_SINK || type == TU_DEVICE_TYPE_SOURCE) && idx != UINT32_MAX;
}

// Returns false on a malformed entry before the user's callback is reached, so a half-read entry
// is never delivered.
bool deliver_entry(tu_context *c, tu_tagstruct *t, tu_operation *o) {
    uint32_t type, idx;
    uint8_t n;
    if (tu_tagstruct_getu32(t, &type) < 0 || tu_tagstruct_getu32(t, &idx) < 0 || tu_tagstruct_getu8(t, &n) < 0)
        return false;
    if (!valid_device(type, idx))
        return false;

    // Every format read so far is owned here and freed on every way out.
    std::vector<format_ptr> formats;
    // The info struct needs a plain array of pointers, which a vector of unique_ptr cannot supply.
    // These only borrow from formats, and both vectors die when this function returns.
    std::vector<tu_format_info *> pointers;
    for (unsigned k = 0; k < n; k++) {
        // The format is owned before it is parsed. If the third of three fails to parse, the early
        // return frees that one and the two before it.
        formats.emplace_back(tu_format_info_new());
        if (tu_tagstruct_get_format_info(t, formats.back().get()) < 0)
            return false;
        pointers.push_back(formats.back().get());
    }

    tu_ext_device_restore_info i{};
    i.type = static_cast<tu_device_type_t>(type);
    i.index = idx;
    i.n_formats = n;
    // A device with a count of 0 is still delivered, with n_formats 0 and a null array.
    i.formats = pointers.empty() ? nullptr : pointers.data();
    tu_ext_deliver(c, o, &i);
    return true;
}

using read_reply = void (*)(tu_pdispatch *, uint32_t, uint32_t, tu_tagstruct *, void *);
// Naming the instantiation once lets the read of all devices and the read of one use the same
// handler; a single device simply arrives as an entry like any other.
constexpr read_reply read_reply_callback = tu_ext_read_reply_callback<tu_ext_device_restore_info, deliver_entry>;

tu_operation *simple_request(tu_context *c, uint32_t subcommand, tu_pdispatch_cb_t reply, tu_ext_cb cb,
                             void *userdata, const int *flag = nullptr) {
    return tu_ext_simple_request(c, TU_EXT_DEVICE_RESTORE_NAME, subcommand, reply, cb, userdata, flag);
}

} // namespace

tu_operation *tu_ext_device_restore_test(tu_context *c, tu_ext_device_restore_test_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_TEST, tu_ext_test_reply_callback, tu_ext_generic(cb), userdata);
}

tu_operation *tu_ext_device_restore_subscribe(tu_context *c, int enable, tu_context_success_cb_t cb,
                                              void *userdata) {
    return simple_request(c, SUBCOMMAND_SUBSCRIBE, tu_context_simple_ack_callback, tu_ext_generic(cb), userdata,
                          &enable);
}

void tu_ext_device_restore_set_subscribe_cb(tu_context *c, tu_ext_device_restore_subscribe_cb_t cb,
                                            void *userdata) {
    // The cast drops the callback's signature. tu_ext_device_restore_command has to cast back to
    // the same type before calling it, since this callback also takes a type and an index.
    tu_ext_set_subscribe_cb(c, &tu_context::ext_device_restore, reinterpret_cast<void *>(cb), userdata);
}

tu_operation *tu_ext_device_restore_read_formats_all(tu_context *c, tu_ext_device_restore_read_device_formats_cb_t cb,
                                                     void *userdata) {
    return simple_request(c, SUBCOMMAND_READ_FORMATS_ALL, read_reply_callback, tu_ext_generic(cb), userdata);
}

tu_operation *tu_ext_device_restore_read_formats(tu_context *c, tu_device_type_t type, uint32_t idx,
                                                 tu_ext_device_restore_read_device_formats_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    // Asserted before tu_ext_begin, so a bad index aborts even on a context that would have
    // refused the request.
    tu_assert(idx != UINT32_MAX);
    tu_ext_request r;
    if (!tu_ext_begin(c, TU_EXT_DEVICE_RESTORE_NAME, SUBCOMMAND_READ_FORMATS, tu_ext_generic(cb), userdata, &r))
        return nullptr;
    tu_tagstruct_putu32(r.t, type);
    tu_tagstruct_putu32(r.t, idx);
    return tu_ext_send(c, r, read_reply_callback);
}

tu_operation *tu_ext_device_restore_save_formats(tu_context *c, tu_device_type_t type, uint32_t idx,
                                                 uint8_t n_formats, tu_format_info **formats,
                                                 tu_context_success_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(idx != UINT32_MAX);
    tu_assert(n_formats > 0);
    tu_assert(formats);
    tu_assert(formats[0]);
    tu_ext_request r;
    if (!tu_ext_begin(c, TU_EXT_DEVICE_RESTORE_NAME, SUBCOMMAND_SAVE_FORMATS, tu_ext_generic(cb), userdata, &r))
        return nullptr;
    tu_tagstruct_putu32(r.t, type);
    tu_tagstruct_putu32(r.t, idx);
    // The count goes ahead of the formats in a single byte, the same layout deliver_entry reads
    // back, which limits a request to 255 formats.
    tu_tagstruct_putu8(r.t, n_formats);
    for (unsigned k = 0; k < n_formats; k++)
        tu_tagstruct_put_format_info(r.t, formats[k]);
    return tu_ext_send(c, r, tu_context_simple_ack_callback);
}

void tu_ext_device_restore_command(tu_context *c, uint32_t tag, tu_tagstruct *t) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(t);

    uint32_t subcommand, type, idx;
    // The fields are read in wire order, and the short circuit ensures that type and idx are
    // judged only once all three reads have succeeded. An event with subcommand 2, a sink type and
    // index 7 passes; the same event with index UINT32_MAX, or with a further value behind it,
    // fails the context.
    if (tu_tagstruct_getu32(t, &subcommand) < 0 || tu_tagstruct_getu32(t, &type) < 0 ||
        tu_tagstruct_getu32(t, &idx) < 0 || !tu_tagstruct_eof(t) || subcommand != SUBCOMMAND_EVENT ||
        !valid_device(type, idx)) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return;
    }
    // tu_ext_plain_event cannot serve here: it expects the data to end after the subcommand and
    // passes no device on. With no callback set, a valid event is dropped silently.
    if (c->ext_device_restore.callback)
        reinterpret_cast<tu_ext_device_restore_subscribe_cb_t>(c->ext_device_restore.callback)(
            c, static_cast<tu_device_type_t>(type), idx, c->ext_device_restore.userdata);
}
