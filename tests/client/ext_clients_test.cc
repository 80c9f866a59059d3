// The protocol-extension clients on the wire: the bytes of every request, the checks that refuse a
// request before anything is sent, read and test replies parsed field by field, malformed replies
// and events that fail the context with PROTOCOL, and change events handed to the subscription
// callbacks.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/context.h>
#include <tunra/ext-device-manager.h>
#include <tunra/ext-device-restore.h>
#include <tunra/ext-stream-restore.h>

#include "../core/native_golden.h"
#include "client/ext-internal.h"
#include "fake_server.h"

using tu_test::bytes;
using tu_test::fake_server;
using tu_test::request;

namespace {

// Tagged values written out by hand, independently of the tagstruct writer.
bytes operator+(bytes a, const bytes &b) {
    // Taking a by value lets a chain such as L(1) + S("x") + N extend its own copy, so the shared
    // constants below are not changed.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Most significant byte first and without a tag: 0x00010000 gives 00 01 00 00. Volumes use it
// directly because their channel values carry no tags of their own.
bytes raw32(uint32_t v) {
    return {(uint8_t) (v >> 24), (uint8_t) (v >> 16), (uint8_t) (v >> 8), (uint8_t) v};
}
// A tagged u32 is five bytes: L(3) is 'L' 00 00 00 03.
bytes L(uint32_t v) {
    return bytes{'L'} + raw32(v);
}
// Sized first and filled in place: growing a one-byte vector by insert trips GCC 12's bounds
// analysis when optimising.
bytes S(const char *s) {
    // The length counts the terminating NUL, which travels with the string. S("") is therefore the
    // two bytes 't' 00 and differs from N, the null string.
    const size_t n = strlen(s) + 1;
    bytes r(1 + n, 't');
    std::copy(s, s + n, r.begin() + 1);
    return r;
}
// One-byte values with nothing after the tag: the null string and the two booleans. Both booleans
// are whole tags, so a flag takes one byte and has no number behind it.
const bytes N{'N'}, T{'1'}, F{'0'};
bytes U8(uint8_t v) {
    return {'B', v};
}
// front-left, front-right
const bytes STEREO{'m', 2, 1, 2};
// The tag and a one-byte channel count come first, then four bytes per channel: VOL({1, 2}) is 'v'
// 02 00 00 00 01 00 00 00 02, and VOL({}) is just 'v' 00.
bytes VOL(std::initializer_list<uint32_t> v) {
    bytes r{'v', (uint8_t) v.size()};
    for (uint32_t x : v)
        r = r + raw32(x);
    return r;
}
// A format with an encoding and no properties.
bytes FMT(uint8_t encoding) {
    // The encoding is itself a tagged u8, and the property list opened by 'P' is closed at once by
    // 'N'. Leaving off that last byte is how a later test makes a broken format.
    return bytes{'f', 'B', encoding, 'P', 'N'};
}

const char DM[] = "module-device-manager";
const char DR[] = "module-device-restore";
const char SR[] = "module-stream-restore";

// The values every extension request starts with: no module index, the module's name, the
// subcommand.
bytes EXT(const char *module, uint32_t subcommand) {
    // The module index is all ones, so the name alone says which module is meant. With subcommand
    // 0 and no more values this is a whole TEST request.
    return L(UINT32_MAX) + S(module) + L(subcommand);
}

// Makes a null pointer visible in the expected texts and keeps std::string from being built from
// null, which is undefined.
std::string str(const char *s) {
    return s ? s : "(null)";
}

// What the callbacks of one request saw.
struct outcome {
    // Kept as lists and not as last values, so a callback that runs twice fails the comparison
    // with a one-element vector.
    std::vector<int> success;
    std::vector<uint32_t> versions;
    std::vector<std::string> records;
    // Holds the value from the last call that came without an entry. It starts at 0, a value the
    // tests do not expect from a finished read: they look for 1 at the end and -1 on error.
    int eol = 0;
    // Counts only the calls without an entry; calls with one are counted by the size of records.
    // Tests wait on this to know that a read is over.
    int read_calls = 0;
};

void on_success(tu_context *, int success, void *userdata) {
    static_cast<outcome *>(userdata)->success.push_back(success);
}

void on_version(tu_context *, uint32_t version, void *userdata) {
    static_cast<outcome *>(userdata)->versions.push_back(version);
}

std::string describe(const tu_ext_device_manager_info *i) {
    // Flattens an entry into one line so that a test compares every field at once. For example
    // "sink:a Speakers audio-card 3 roles 0 none" is name, description, icon, index, then the role
    // count and what stands in the array.
    std::string r = str(i->name) + " " + str(i->description) + " " + str(i->icon) + " " + std::to_string(i->index) +
                    " roles " + std::to_string(i->n_role_priorities);
    if (i->n_role_priorities == 0) {
        // With no roles the pointer itself is reported: "none" for null and "array" for anything
        // else. The read test expects "none".
        r += i->role_priorities ? " array" : " none";
    } else {
        for (uint32_t k = 0; k < i->n_role_priorities; k++)
            r += " " + str(i->role_priorities[k].role) + ":" + std::to_string(i->role_priorities[k].priority);
        // Reads one element past the count on purpose. The array must end with an extra pair of
        // null role and priority 0, and the expected text ends in "end" only when it does.
        const auto &end = i->role_priorities[i->n_role_priorities];
        r += end.role == nullptr && end.priority == 0 ? " end" : " unterminated";
    }
    return r;
}

std::string describe(const tu_ext_device_restore_info *i) {
    std::string r = std::to_string(i->type) + " " + std::to_string(i->index) + " formats " + std::to_string(i->n_formats);
    for (unsigned k = 0; k < i->n_formats; k++) {
        // The buffer is filled again for each format and copied into r before the next round,
        // since the printed text lives in it.
        char f[256];
        r += std::string(" ") + tu_format_info_snprint(f, sizeof(f), i->formats[k]);
    }
    return r;
}

std::string describe(const tu_ext_stream_restore_info *i) {
    char cm[TU_CHANNEL_MAP_SNPRINT_MAX];
    std::string r = str(i->name) + " " + tu_channel_map_snprint(cm, sizeof(cm), &i->channel_map) + " vol";
    // With zero channels nothing follows " vol", which is how the expected texts show an entry
    // stored without a volume.
    for (unsigned k = 0; k < i->volume.channels; k++)
        r += " " + std::to_string(i->volume.values[k]);
    return r + " dev " + str(i->device) + " mute " + std::to_string(i->mute);
}

template <typename Info>
void on_read(tu_context *, const Info *i, int eol, void *userdata) {
    // One template serves the three read callbacks; the type of i selects the matching describe
    // overload.
    auto *o = static_cast<outcome *>(userdata);
    if (i) {
        EXPECT_EQ(eol, 0);
        // The entry is turned into text during the call, so the test keeps no pointer into it
        // afterwards.
        o->records.push_back(describe(i));
    } else {
        o->read_calls++;
        o->eol = eol;
    }
}

class ExtTest : public ::testing::Test {
protected:
    // Declared before srv, which is built on it, so that C++ destroys the server first and the
    // loop last.
    tu_test::loop l;
    std::unique_ptr<fake_server> srv;
    tu_context *c = nullptr;

    void SetUp() override { fresh(); }

    void TearDown() override { drop(); }

    void drop() {
        // Covers the first fresh(), when there is no context yet. Setting c back to null below
        // also makes a second drop() harmless, so a test may call fresh() at any point and
        // TearDown still works.
        if (!c)
            return;
        // The client side is closed while the server still exists; the server goes last.
        tu_context_disconnect(c);
        tu_context_unref(c);
        c = nullptr;
        srv.reset();
    }

    // A new server and an unconnected context that will authenticate with the golden cookie.
    void fresh() {
        // Ends the previous connection first, which lets a test start again with a new context in
        // the middle of its body.
        drop();
        srv = std::make_unique<fake_server>(l);
        tu_test::use_cookie(*srv, bytes(256, tu_native_golden::COOKIE_BYTE));
        // A fatal assertion returns only from the function it stands in. Without this check a
        // failure inside use_cookie would be noted and the set-up would carry on.
        if (HasFatalFailure())
            return;
        c = tu_context_new(l.api, "golden");
        ASSERT_NE(c, nullptr);
    }

    tu_context_state_t state() const { return tu_context_get_state(c); }

    // The golden set-up; the server answers with version.
    void make_ready(uint32_t version = 26) {
        // Zero means only that connecting has begun. The context becomes READY after the two
        // exchanges below, in which the test plays the server by hand.
        ASSERT_EQ(tu_context_connect(c, srv->address().c_str(), TU_CONTEXT_NOFLAGS, nullptr), 0);
        request auth = srv->next_request();
        ASSERT_EQ(auth.command, (uint32_t) TU_COMMAND_AUTH);
        bytes reply(std::begin(tu_native_golden::auth_reply), std::end(tu_native_golden::auth_reply));
        // Overwrites the lowest byte of the version, the last value in the recorded reply: 26
        // gives 0x1a and 13 gives 0x0d. Only versions that fit in one byte can be set this way.
        reply.back() = (uint8_t) version;
        srv->send_bytes(reply);
        request name = srv->next_request();
        ASSERT_EQ(name.command, (uint32_t) TU_COMMAND_SET_CLIENT_NAME);
        // The recorded replies are sent unchanged apart from the version, so they fit only if the
        // requests come in this fixed order on a new context.
        srv->send_bytes(bytes(std::begin(tu_native_golden::set_client_name_reply),
                              std::end(tu_native_golden::set_client_name_reply)));
        // Without running the loop here the test would go on before the client has read the last
        // reply, and its first request would be refused for the state.
        ASSERT_TRUE(l.run_until([&] { return state() == TU_CONTEXT_READY; }));
    }

    // The next request, which must be an EXTENSION.
    request next_extension() {
        request r = srv->next_request();
        // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. A
        // wrong command is noted and the packet is still returned to the caller.
        EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_EXTENSION);
        return r;
    }

    // A reply to tag carrying the given values.
    void reply(uint32_t tag, const bytes &values) { srv->send_bytes(L(TU_COMMAND_REPLY) + L(tag) + values); }
};

// Decides which reply the server sends and which field of outcome is then checked.
enum class answer { success, version, read };

struct request_case {
    const char *what;
    // Starts the request with the outcome as userdata and returns the operation, which the caller
    // must unref.
    std::function<tu_operation *(tu_context *, outcome *)> call;
    bytes rest; // the values after command and tag
    answer kind;
};

tu_ext_stream_restore_info sr_entry(const char *name, const char *device, int mute, std::vector<uint32_t> vol) {
    tu_ext_stream_restore_info e{};
    // The struct starts zeroed and takes the pointers as they are, so name and device must outlive
    // the entry. The calls here pass literals or null.
    e.name = name;
    e.device = device;
    e.mute = mute;
    // The map is stereo whatever the number of volumes. An empty vol gives a map without a volume,
    // which is accepted, and three values give a mismatch, which one refusal test relies on.
    tu_channel_map_init_stereo(&e.channel_map);
    // The count is stored as one byte and the loop below fills the fixed array of the volume, so
    // vol must not hold more values than that array.
    e.volume.channels = (uint8_t) vol.size();
    for (size_t k = 0; k < vol.size(); k++)
        e.volume.values[k] = vol[k];
    return e;
}

// Every request of the three extensions: its bytes on the wire, then the simplest good answer of
// its kind reaches its callback.
TEST_F(ExtTest, RequestsOnTheWire) {
    // The null marks the end of the list and is not sent: two_names puts two strings on the wire
    // and no_names puts none.
    const char *const two_names[] = {"sink:a", "source:b", nullptr};
    const char *const no_names[] = {nullptr};
    const char *devices[] = {"sink:x", "sink:y", "sink:z", nullptr};
    const char *no_devices[] = {nullptr};

    // Some lambdas capture the arrays above by reference. That holds because the table is used
    // only inside this test.
    const request_case cases[] = {
        // Device manager.
        {"dm test", [](tu_context *c, outcome *o) { return tu_ext_device_manager_test(c, on_version, o); },
         EXT(DM, 0), answer::version},
        {"dm read",
         [](tu_context *c, outcome *o) {
             return tu_ext_device_manager_read(c, on_read<tu_ext_device_manager_info>, o);
         },
         EXT(DM, 1), answer::read},
        {"dm rename",
         [](tu_context *c, outcome *o) {
             return tu_ext_device_manager_set_device_description(c, "sink:a", "Speakers", on_success, o);
         },
         EXT(DM, 2) + S("sink:a") + S("Speakers"), answer::success},
        {"dm delete",
         [&](tu_context *c, outcome *o) { return tu_ext_device_manager_delete(c, two_names, on_success, o); },
         EXT(DM, 3) + S("sink:a") + S("source:b"), answer::success},
        {"dm delete nothing",
         [&](tu_context *c, outcome *o) { return tu_ext_device_manager_delete(c, no_names, on_success, o); },
         EXT(DM, 3), answer::success},
        {"dm routing on",
         [](tu_context *c, outcome *o) {
             // Any non-zero flag must go out as the boolean '1'; the 7 would show up if the number
             // itself were sent.
             return tu_ext_device_manager_enable_role_device_priority_routing(c, 7, on_success, o);
         },
         EXT(DM, 4) + T, answer::success},
        {"dm routing off",
         [](tu_context *c, outcome *o) {
             return tu_ext_device_manager_enable_role_device_priority_routing(c, 0, on_success, o);
         },
         EXT(DM, 4) + F, answer::success},
        {"dm reorder",
         [&](tu_context *c, outcome *o) {
             // Unlike the delete requests, this one sends a count before the names. It is found by
             // walking to the null, so three devices give L(3).
             return tu_ext_device_manager_reorder_devices_for_role(c, "music", devices, on_success, o);
         },
         EXT(DM, 5) + S("music") + L(3) + S("sink:x") + S("sink:y") + S("sink:z"), answer::success},
        {"dm reorder no devices",
         [&](tu_context *c, outcome *o) {
             // An empty role is accepted here, although the delete requests refuse an empty name,
             // and a list holding only the null gives a count of 0.
             return tu_ext_device_manager_reorder_devices_for_role(c, "", no_devices, on_success, o);
         },
         EXT(DM, 5) + S("") + L(0), answer::success},
        {"dm subscribe", [](tu_context *c, outcome *o) { return tu_ext_device_manager_subscribe(c, 1, on_success, o); },
         EXT(DM, 6) + T, answer::success},

        // Device restore.
        {"dr test", [](tu_context *c, outcome *o) { return tu_ext_device_restore_test(c, on_version, o); },
         EXT(DR, 0), answer::version},
        {"dr subscribe",
         [](tu_context *c, outcome *o) { return tu_ext_device_restore_subscribe(c, 0, on_success, o); },
         EXT(DR, 1) + F, answer::success},
        {"dr read all",
         [](tu_context *c, outcome *o) {
             return tu_ext_device_restore_read_formats_all(c, on_read<tu_ext_device_restore_info>, o);
         },
         EXT(DR, 3), answer::read},
        {"dr read one",
         [](tu_context *c, outcome *o) {
             // The source type is 1 on the wire and comes before the index, hence L(1) + L(4).
             return tu_ext_device_restore_read_formats(c, TU_DEVICE_TYPE_SOURCE, 4,
                                                       on_read<tu_ext_device_restore_info>, o);
         },
         EXT(DR, 4) + L(1) + L(4), answer::read},
        {"dr save",
         [](tu_context *c, outcome *o) {
             tu_format_info *f[2] = {tu_format_info_new(), tu_format_info_new()};
             f[0]->encoding = TU_ENCODING_PCM;
             f[1]->encoding = TU_ENCODING_AC3_IEC61937;
             tu_operation *op = tu_ext_device_restore_save_formats(c, TU_DEVICE_TYPE_SINK, 2, 2, f, on_success, o);
             // The formats are freed before the server reads the packet. The bytes can match only
             // if the call took what it needed, and the caller remains the owner of the formats.
             tu_format_info_free(f[0]);
             tu_format_info_free(f[1]);
             return op;
         },
         EXT(DR, 5) + L(0) + L(2) + U8(2) + FMT(TU_ENCODING_PCM) + FMT(TU_ENCODING_AC3_IEC61937), answer::success},

        // Stream restore.
        {"sr test", [](tu_context *c, outcome *o) { return tu_ext_stream_restore_test(c, on_version, o); },
         EXT(SR, 0), answer::version},
        {"sr read",
         [](tu_context *c, outcome *o) {
             return tu_ext_stream_restore_read(c, on_read<tu_ext_stream_restore_info>, o);
         },
         EXT(SR, 1), answer::read},
        {"sr write two entries",
         [](tu_context *c, outcome *o) {
             // The second entry has a stereo map, no volume and no device. It must come out as the
             // map, VOL({}) for the volume and N for the device, not as fields left out.
             tu_ext_stream_restore_info e[2] = {sr_entry("sink-input-by-media-role:music", "sink:a", 1,
                                                         {0x10000, 0x8000}),
                                                sr_entry("sink-input-by-application-name:x", nullptr, 0, {})};
             // The mode goes first as a u32, with REPLACE being 2, then the apply flag as a
             // boolean, then the entries with no count of their own.
             return tu_ext_stream_restore_write(c, TU_UPDATE_REPLACE, e, 2, 1, on_success, o);
         },
         EXT(SR, 2) + L(2) + T + S("sink-input-by-media-role:music") + STEREO + VOL({0x10000, 0x8000}) +
             S("sink:a") + T + S("sink-input-by-application-name:x") + STEREO + VOL({}) + N + F,
         answer::success},
        {"sr write nothing",
         [](tu_context *c, outcome *o) {
             tu_ext_stream_restore_info e[1] = {};
             // A count of zero ends the request right after the flag. An array is still passed,
             // since a null one is a fatal argument error even with no entries.
             return tu_ext_stream_restore_write(c, TU_UPDATE_MERGE, e, 0, 0, on_success, o);
         },
         EXT(SR, 2) + L(1) + F, answer::success},
        {"sr delete",
         [&](tu_context *c, outcome *o) { return tu_ext_stream_restore_delete(c, two_names, on_success, o); },
         EXT(SR, 3) + S("sink:a") + S("source:b"), answer::success},
        {"sr subscribe",
         [](tu_context *c, outcome *o) { return tu_ext_stream_restore_subscribe(c, 1, on_success, o); },
         EXT(SR, 4) + T, answer::success},
    };

    // One connection serves every case in turn, so a stray or missing packet from one case shows
    // up as wrong bytes in the next.
    make_ready();
    for (const auto &rc : cases) {
        SCOPED_TRACE(rc.what);
        outcome o;
        tu_operation *op = rc.call(c, &o);
        ASSERT_NE(op, nullptr);
        request r = next_extension();
        // rest() is what follows command and tag. The tag is left out of the comparison and is
        // used only to address the reply.
        EXPECT_EQ(r.rest(), rc.rest);
        switch (rc.kind) {
        case answer::success:
            // An acknowledgement carries no values. For a plain request it means success 1, and
            // for a read further down it means a list without entries.
            srv->send_ack(r.tag);
            ASSERT_TRUE(l.run_until([&] { return !o.success.empty(); }));
            EXPECT_EQ(o.success, std::vector<int>{1});
            break;
        case answer::version:
            // The 3 is simply a number to recognise in the callback; a TEST reply holds this one
            // value.
            reply(r.tag, L(3));
            ASSERT_TRUE(l.run_until([&] { return !o.versions.empty(); }));
            EXPECT_EQ(o.versions, std::vector<uint32_t>{3});
            break;
        case answer::read:
            // No entries: one call, at the end.
            srv->send_ack(r.tag);
            ASSERT_TRUE(l.run_until([&] { return o.read_calls > 0; }));
            EXPECT_EQ(o.read_calls, 1);
            EXPECT_EQ(o.eol, 1);
            EXPECT_TRUE(o.records.empty());
            break;
        }
        // The state can be read after the callback because the test holds its own reference until
        // the next line.
        EXPECT_EQ(tu_operation_get_state(op), TU_OPERATION_DONE);
        tu_operation_unref(op);
        EXPECT_EQ(state(), TU_CONTEXT_READY);
    }
}

// Requests refused before anything is sent: the state and version checks, and the content checks
// made while the request is built. A request sent afterwards is the next one the server sees.
TEST_F(ExtTest, RefusedRequestsSendNothing) {
    // The bad name comes second, so the call has already taken a good one when it finds the fault.
    // The half-built packet must be thrown away, not sent.
    const char *const empty_name[] = {"sink:a", "", nullptr};
    struct refusal {
        const char *what;
        std::function<tu_operation *(tu_context *)> call;
        int error;
    };
    const refusal content[] = {
        {"dm delete of an empty name",
         [&](tu_context *c) { return tu_ext_device_manager_delete(c, empty_name, on_success, nullptr); },
         TU_ERR_INVALID},
        {"sr delete of an empty name",
         [&](tu_context *c) { return tu_ext_stream_restore_delete(c, empty_name, on_success, nullptr); },
         TU_ERR_INVALID},
        {"sr write of a null name",
         [](tu_context *c) {
             // Here too a valid entry precedes the refused one, which shows that the names after
             // the first are checked as well.
             tu_ext_stream_restore_info e[2] = {sr_entry("ok", nullptr, 0, {}), sr_entry(nullptr, nullptr, 0, {})};
             return tu_ext_stream_restore_write(c, TU_UPDATE_SET, e, 2, 0, on_success, nullptr);
         },
         TU_ERR_INVALID},
        {"sr write of an empty name",
         [](tu_context *c) {
             tu_ext_stream_restore_info e = sr_entry("", nullptr, 0, {});
             return tu_ext_stream_restore_write(c, TU_UPDATE_SET, &e, 1, 0, on_success, nullptr);
         },
         TU_ERR_INVALID},
        {"sr write of a volume that does not fit its map",
         [](tu_context *c) {
             // Three volume values against the two channels of the stereo map that sr_entry sets.
             tu_ext_stream_restore_info e = sr_entry("x", nullptr, 0, {0x10000, 0x10000, 0x10000});
             return tu_ext_stream_restore_write(c, TU_UPDATE_SET, &e, 1, 0, on_success, nullptr);
         },
         TU_ERR_INVALID},
    };

    // The same request against each refusal: its subcommand is what the server must see next.
    auto probe = [&](const char *what) {
        SCOPED_TRACE(what);
        outcome o;
        // This request is known to be good. If the refused one had left anything on the
        // connection, the server would read that first and the comparison of bytes below would
        // fail.
        tu_operation *op = tu_ext_stream_restore_test(c, on_version, &o);
        ASSERT_NE(op, nullptr);
        request r = next_extension();
        EXPECT_EQ(r.rest(), EXT(SR, 0));
        reply(r.tag, L(1));
        ASSERT_TRUE(l.run_until([&] { return !o.versions.empty(); }));
        tu_operation_unref(op);
    };

    make_ready();
    for (const auto &rf : content) {
        SCOPED_TRACE(rf.what);
        // A refusal leaves three marks: no operation, the error on the context, and a context that
        // stays READY and can be used for the next case.
        EXPECT_EQ(rf.call(c), nullptr);
        EXPECT_EQ(tu_context_errno(c), rf.error);
        EXPECT_EQ(state(), TU_CONTEXT_READY);
        probe(rf.what);
    }

    // A volume without channels is stored as no volume, whatever the map says.
    tu_ext_stream_restore_info e = sr_entry("x", nullptr, 0, {});
    // Breaks the map that sr_entry filled in. The entry is still taken because it has no volume
    // for the map to fit, and the map goes out as 'm' 00.
    e.channel_map.channels = 0;
    outcome o;
    tu_operation *op = tu_ext_stream_restore_write(c, TU_UPDATE_SET, &e, 1, 0, on_success, &o);
    ASSERT_NE(op, nullptr);
    request r = next_extension();
    const bytes no_map{'m', 0};
    // SET is 0, so L(0) comes first, then F for no immediate apply. After the name, map and empty
    // volume come N for the null device and F for not muted.
    EXPECT_EQ(r.rest(), EXT(SR, 2) + L(0) + F + S("x") + no_map + VOL({}) + N + F);
    tu_operation_unref(op);

    // A server below protocol version 14 knows no extensions; a context not READY takes no request.
    const std::function<tu_operation *(tu_context *)> every[] = {
        [](tu_context *c) { return tu_ext_device_manager_test(c, on_version, nullptr); },
        [](tu_context *c) { return tu_ext_device_manager_read(c, on_read<tu_ext_device_manager_info>, nullptr); },
        [](tu_context *c) { return tu_ext_device_manager_set_device_description(c, "a", "b", on_success, nullptr); },
        [](tu_context *c) {
            // The arguments in this table are all acceptable ones, so a refusal can come only from
            // the state or the version of the context.
            const char *const n[] = {"a", nullptr};
            return tu_ext_device_manager_delete(c, n, on_success, nullptr);
        },
        [](tu_context *c) {
            return tu_ext_device_manager_enable_role_device_priority_routing(c, 1, on_success, nullptr);
        },
        [](tu_context *c) {
            const char *d[] = {"a", nullptr};
            return tu_ext_device_manager_reorder_devices_for_role(c, "r", d, on_success, nullptr);
        },
        [](tu_context *c) { return tu_ext_device_manager_subscribe(c, 1, on_success, nullptr); },
        [](tu_context *c) { return tu_ext_device_restore_test(c, on_version, nullptr); },
        [](tu_context *c) { return tu_ext_device_restore_subscribe(c, 1, on_success, nullptr); },
        [](tu_context *c) {
            return tu_ext_device_restore_read_formats_all(c, on_read<tu_ext_device_restore_info>, nullptr);
        },
        [](tu_context *c) {
            return tu_ext_device_restore_read_formats(c, TU_DEVICE_TYPE_SINK, 0, on_read<tu_ext_device_restore_info>,
                                                      nullptr);
        },
        [](tu_context *c) {
            tu_format_info *f = tu_format_info_new();
            tu_operation *op = tu_ext_device_restore_save_formats(c, TU_DEVICE_TYPE_SINK, 0, 1, &f, on_success, nullptr);
            // Freed whether or not the request was accepted, since a refused call does not take
            // over the formats either.
            tu_format_info_free(f);
            return op;
        },
        [](tu_context *c) { return tu_ext_stream_restore_test(c, on_version, nullptr); },
        [](tu_context *c) { return tu_ext_stream_restore_read(c, on_read<tu_ext_stream_restore_info>, nullptr); },
        [](tu_context *c) {
            tu_ext_stream_restore_info e = sr_entry("x", nullptr, 0, {});
            return tu_ext_stream_restore_write(c, TU_UPDATE_SET, &e, 1, 0, on_success, nullptr);
        },
        [](tu_context *c) {
            const char *const n[] = {"a", nullptr};
            return tu_ext_stream_restore_delete(c, n, on_success, nullptr);
        },
        [](tu_context *c) { return tu_ext_stream_restore_subscribe(c, 1, on_success, nullptr); },
    };

    // The context is now new and not connected, so the state is what each call must complain
    // about.
    fresh();
    for (const auto &call : every) {
        EXPECT_EQ(call(c), nullptr);
        EXPECT_EQ(tu_context_errno(c), TU_ERR_BADSTATE);
    }

    // Connects the same context to a server that reports 13, one below the first version with
    // extensions. The state is now READY, and the error must change from BADSTATE to NOTSUPPORTED.
    make_ready(13);
    for (const auto &call : every) {
        EXPECT_EQ(call(c), nullptr);
        EXPECT_EQ(tu_context_errno(c), TU_ERR_NOTSUPPORTED);
    }
    // Nothing reached the server: the next packet it sees is one sent now, by a request every
    // version knows.
    outcome s;
    tu_operation_unref(tu_context_subscribe(c, (tu_subscription_mask_t) 1, on_success, &s));
    // Uses next_request() and not next_extension(), because the packet that must come first is a
    // SUBSCRIBE.
    request next = srv->next_request();
    EXPECT_EQ(next.command, (uint32_t) TU_COMMAND_SUBSCRIBE);
    EXPECT_EQ(state(), TU_CONTEXT_READY);
}

TEST_F(ExtTest, ReadRepliesDeliverEveryEntry) {
    struct read_case {
        const char *what;
        std::function<tu_operation *(tu_context *, outcome *)> call;
        // Entries follow each other with no overall count; reading goes on until the values are
        // used up, so the test only joins them together.
        bytes values;
        // One line of describe() per entry, in the order of the reply.
        std::vector<std::string> expected;
    };
    const read_case cases[] = {
        {"device manager",
         [](tu_context *c, outcome *o) {
             // The first entry has a role count of 0 and the next one begins directly after it.
             // The second has null description and icon, an index of all ones, which is accepted
             // here, and two pairs of role and priority.
             return tu_ext_device_manager_read(c, on_read<tu_ext_device_manager_info>, o);
         },
         S("sink:a") + S("Speakers") + S("audio-card") + L(3) + L(0) + S("source:b") + N + N + L(UINT32_MAX) + L(2) +
             S("music") + L(1) + S("phone") + L(0),
         {"sink:a Speakers audio-card 3 roles 0 none",
          "source:b (null) (null) 4294967295 roles 2 music:1 phone:0 end"}},
        {"device restore",
         [](tu_context *c, outcome *o) {
             // Each entry is type, index, a u8 count and that many formats. The first gives sink 2
             // with two formats, and the second gives source 0 with a count of 0 and nothing after
             // it.
             return tu_ext_device_restore_read_formats_all(c, on_read<tu_ext_device_restore_info>, o);
         },
         L(0) + L(2) + U8(2) + FMT(TU_ENCODING_PCM) + FMT(TU_ENCODING_AC3_IEC61937) + L(1) + L(0) + U8(0),
         {"0 2 formats 2 pcm ac3-iec61937", "1 0 formats 0"}},
        {"stream restore",
         [](tu_context *c, outcome *o) {
             // 0x10000 and 0x4000 print as 65536 and 16384. The second entry has neither channels
             // nor volume, and its empty map prints as "(invalid)" without making the reply
             // malformed.
             return tu_ext_stream_restore_read(c, on_read<tu_ext_stream_restore_info>, o);
         },
         S("sink-input-by-media-role:music") + STEREO + VOL({0x10000, 0x4000}) + S("sink:a") + T +
             S("source-output-by-application-name:rec") + bytes{'m', 0} + VOL({}) + N + F,
         {"sink-input-by-media-role:music front-left,front-right vol 65536 16384 dev sink:a mute 1",
          "source-output-by-application-name:rec (invalid) vol dev (null) mute 0"}},
    };

    make_ready();
    for (const auto &rc : cases) {
        SCOPED_TRACE(rc.what);
        outcome o;
        tu_operation *op = rc.call(c, &o);
        request r = next_extension();
        reply(r.tag, rc.values);
        ASSERT_TRUE(l.run_until([&] { return o.read_calls > 0; }));
        // Records are compared only after the closing call, when no more entries can follow.
        EXPECT_EQ(o.records, rc.expected);
        EXPECT_EQ(o.eol, 1);
        EXPECT_EQ(o.read_calls, 1);
        tu_operation_unref(op);

        // An error answer: one call with eol -1, the error on the context, which stays READY.
        outcome failed;
        // The same request runs again on the same connection with its own outcome, so the counts
        // of the good answer do not mix with those of the error.
        op = rc.call(c, &failed);
        r = next_extension();
        srv->send_error(r.tag, TU_ERR_NOEXTENSION);
        ASSERT_TRUE(l.run_until([&] { return failed.read_calls > 0; }));
        EXPECT_EQ(failed.eol, -1);
        EXPECT_TRUE(failed.records.empty());
        EXPECT_EQ(tu_context_errno(c), TU_ERR_NOEXTENSION);
        EXPECT_EQ(state(), TU_CONTEXT_READY);
        tu_operation_unref(op);
    }

    // A failed TEST hands the version as all ones.
    outcome v;
    // The reference is dropped at once and the callback still runs: the request in progress does
    // not depend on the one given to the caller.
    tu_operation_unref(tu_ext_device_restore_test(c, on_version, &v));
    request r = next_extension();
    srv->send_error(r.tag, TU_ERR_NOEXTENSION);
    ASSERT_TRUE(l.run_until([&] { return !v.versions.empty(); }));
    EXPECT_EQ(v.versions, std::vector<uint32_t>{UINT32_MAX});

    // A cancelled read calls nothing when its answer arrives.
    outcome cancelled;
    tu_operation *op = tu_ext_stream_restore_read(c, on_read<tu_ext_stream_restore_info>, &cancelled);
    r = next_extension();
    // Cancelled after the server has the request but before it answers, so the reply that follows
    // has no operation waiting for it.
    tu_operation_cancel(op);
    // A complete, valid entry, which would reach on_read if the cancelling had no effect.
    reply(r.tag, S("a") + STEREO + VOL({1, 2}) + N + F);
    outcome after;
    // A second request marks the end of the wait. Its reply is sent after the late one on the same
    // connection, so once it arrives the late one has been dealt with.
    tu_operation_unref(tu_ext_stream_restore_test(c, on_version, &after));
    request r2 = next_extension();
    reply(r2.tag, L(1));
    ASSERT_TRUE(l.run_until([&] { return !after.versions.empty(); }));
    EXPECT_TRUE(cancelled.records.empty());
    EXPECT_EQ(cancelled.read_calls, 0);
    tu_operation_unref(op);
}

// A malformed answer fails the context with PROTOCOL; the request's callback sees nothing more
// (entries before the bad one were delivered, the end never is).
TEST_F(ExtTest, MalformedRepliesFailTheContext) {
    struct bad_reply {
        const char *what;
        std::function<tu_operation *(tu_context *, outcome *)> call;
        bytes values;
        // How many entries reach the callback before the fault is met. This is 1 only where a
        // complete entry precedes the broken one.
        size_t delivered;
    };
    auto dm_read = [](tu_context *c, outcome *o) {
        return tu_ext_device_manager_read(c, on_read<tu_ext_device_manager_info>, o);
    };
    auto dr_read = [](tu_context *c, outcome *o) {
        return tu_ext_device_restore_read_formats_all(c, on_read<tu_ext_device_restore_info>, o);
    };
    auto sr_read = [](tu_context *c, outcome *o) {
        return tu_ext_stream_restore_read(c, on_read<tu_ext_stream_restore_info>, o);
    };
    auto sr_test = [](tu_context *c, outcome *o) { return tu_ext_stream_restore_test(c, on_version, o); };
    // An entry up to its role count: name, description, icon and index 0. The next u32 added to it
    // is read as the number of pairs.
    const bytes dm_head = S("sink:a") + S("A") + S("i") + L(0);
    // A complete entry used in front of a broken one, to show that entries are handed over as they
    // are read and not held back until the end.
    const bytes good_sr = S("a") + STEREO + VOL({1, 2}) + N + F;
    // In "dm count as a string" the 't' of the second dm_head stands where the role count belongs.
    // The broken second format lacks the 'N' that closes its properties. The format cases deliver
    // nothing because an entry is handed over only when all its counted formats have been read.
    const bad_reply cases[] = {
        {"dm role count at the limit", dm_read, dm_head + L(0x7fffffe), 0},
        {"dm role count far beyond the pairs", dm_read, dm_head + L(0x7fffffd) + S("music") + L(1), 0},
        {"dm pair cut after its role", dm_read, dm_head + L(2) + S("music") + L(1) + S("phone"), 0},
        {"dm count as a string", dm_read, S("sink:a") + S("A") + S("i") + L(0) + dm_head, 0},
        {"dr type 2", dr_read, L(2) + L(0) + U8(0), 0},
        {"dr index all ones", dr_read, L(0) + L(UINT32_MAX) + U8(0), 0},
        {"dr second format broken", dr_read, L(0) + L(1) + U8(2) + FMT(TU_ENCODING_PCM) + bytes{'f', 'B', 1, 'P'}, 0},
        {"dr fewer formats than counted", dr_read, L(0) + L(1) + U8(3) + FMT(TU_ENCODING_PCM), 0},
        {"sr second entry without mute", sr_read, good_sr + S("b") + STEREO + VOL({1, 2}) + N, 1},
        {"sr mute as u32", sr_read, S("a") + STEREO + VOL({1, 2}) + N + L(1), 0},
        {"test without version", sr_test, bytes{}, 0},
        {"test with a trailing value", sr_test, L(1) + L(2), 0},
        {"test version as a string", sr_test, S("1"), 0},
    };

    for (const auto &bc : cases) {
        SCOPED_TRACE(bc.what);
        // A failed context cannot be used again, so each case gets its own server and connection.
        fresh();
        make_ready();
        outcome o;
        tu_operation *op = bc.call(c, &o);
        request r = next_extension();
        reply(r.tag, bc.values);
        // The failure is waited for, since the reply must first pass through the loop before the
        // client can find the fault.
        ASSERT_TRUE(l.run_until([&] { return state() == TU_CONTEXT_FAILED; }));
        EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
        EXPECT_EQ(o.records.size(), bc.delivered);
        // Neither the end (1) nor the error (-1) is reported to the read callback; the caller
        // learns of the fault from the context.
        EXPECT_EQ(o.read_calls, 0);
        EXPECT_TRUE(o.versions.empty());
        // Any finished state will do here; what matters is that the operation is not left waiting
        // on a context that has failed.
        EXPECT_NE(tu_operation_get_state(op), TU_OPERATION_RUNNING);
        tu_operation_unref(op);
    }
}

// What the subscription callbacks saw.
struct events {
    // The three callbacks append to one list, so the tests can check the order across extensions
    // as well as the contents.
    std::vector<std::string> seen;
};

void on_dm_event(tu_context *, void *userdata) {
    static_cast<events *>(userdata)->seen.push_back("dm");
}
void on_dr_event(tu_context *, tu_device_type_t type, uint32_t idx, void *userdata) {
    // Type and index are part of the text: a change of source 9 is recorded as "dr 1 9".
    static_cast<events *>(userdata)->seen.push_back("dr " + std::to_string(type) + " " + std::to_string(idx));
}
void on_sr_event(tu_context *, void *userdata) {
    static_cast<events *>(userdata)->seen.push_back("sr");
}

using handler = void (*)(tu_context *, uint32_t, tu_tagstruct *);

// Hands the values of an event (after module index and name) to a handler as the context does.
void deliver_event(tu_context *c, handler h, const bytes &values) {
    tu_tagstruct *t = tu_tagstruct_new(values.data(), values.size());
    // The handler runs directly, without server or loop, so its effect can be checked as soon as
    // this returns. The module index 0 is only a filler.
    h(c, 0, t);
    // The tagstruct belongs to this function: the handler reads from it and must not free it.
    tu_tagstruct_free(t);
}

TEST_F(ExtTest, EventsReachTheSubscriptionCallbacks) {
    make_ready();
    events ev;

    // No callback set yet: the events are read and dropped.
    deliver_event(c, tu_ext_device_manager_command, L(7));
    deliver_event(c, tu_ext_device_restore_command, L(2) + L(0) + L(1));
    deliver_event(c, tu_ext_stream_restore_command, L(5));
    EXPECT_EQ(state(), TU_CONTEXT_READY);

    tu_ext_device_manager_set_subscribe_cb(c, on_dm_event, &ev);
    tu_ext_device_restore_set_subscribe_cb(c, on_dr_event, &ev);
    tu_ext_stream_restore_set_subscribe_cb(c, on_sr_event, &ev);
    deliver_event(c, tu_ext_device_manager_command, L(7));
    // After the subcommand come type 1 and index 9. The next event uses index 0, so that a zero
    // index is seen to be a valid one.
    deliver_event(c, tu_ext_device_restore_command, L(2) + L(1) + L(9));
    deliver_event(c, tu_ext_device_restore_command, L(2) + L(0) + L(0));
    deliver_event(c, tu_ext_stream_restore_command, L(5));
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"dm", "dr 1 9", "dr 0 0", "sr"}));
    EXPECT_EQ(state(), TU_CONTEXT_READY);

    // A callback removed is not called.
    tu_ext_stream_restore_set_subscribe_cb(c, nullptr, nullptr);
    deliver_event(c, tu_ext_stream_restore_command, L(5));
    // Still the four from before: the event was read without a callback, as in the first part of
    // the test.
    EXPECT_EQ(ev.seen.size(), 4u);

    struct bad_event {
        const char *what;
        handler h;
        bytes values;
    };
    // Each case differs from a good event in one point. The wrong subcommands 6, 1 and 4 are the
    // subscribe requests of the three extensions, valid from the client but not as events.
    const bad_event cases[] = {
        {"dm other subcommand", tu_ext_device_manager_command, L(6)},
        {"dm trailing value", tu_ext_device_manager_command, L(7) + L(0)},
        {"dm empty", tu_ext_device_manager_command, bytes{}},
        {"dr type 2", tu_ext_device_restore_command, L(2) + L(2) + L(0)},
        {"dr index all ones", tu_ext_device_restore_command, L(2) + L(0) + L(UINT32_MAX)},
        {"dr other subcommand", tu_ext_device_restore_command, L(1) + L(0) + L(0)},
        {"dr without index", tu_ext_device_restore_command, L(2) + L(0)},
        {"sr other subcommand", tu_ext_stream_restore_command, L(4)},
        {"sr subcommand as a string", tu_ext_stream_restore_command, S("5")},
    };
    for (const auto &be : cases) {
        SCOPED_TRACE(be.what);
        fresh();
        make_ready();
        events none;
        // All three callbacks are set, so an empty list at the end shows that the event was
        // refused and not merely that nobody was listening.
        tu_ext_device_manager_set_subscribe_cb(c, on_dm_event, &none);
        tu_ext_device_restore_set_subscribe_cb(c, on_dr_event, &none);
        tu_ext_stream_restore_set_subscribe_cb(c, on_sr_event, &none);
        deliver_event(c, be.h, be.values);
        // No loop runs in between: the handler itself must fail the context before it returns.
        EXPECT_EQ(state(), TU_CONTEXT_FAILED);
        EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
        EXPECT_TRUE(none.seen.empty());
    }
}

// The server's EXTENSION packets reach the extension named in them; one for a module nobody
// handles is read and dropped.
TEST_F(ExtTest, EventsFromTheServerReachTheirExtension) {
    make_ready();
    events ev;
    tu_ext_device_manager_set_subscribe_cb(c, on_dm_event, &ev);
    tu_ext_device_restore_set_subscribe_cb(c, on_dr_event, &ev);
    tu_ext_stream_restore_set_subscribe_cb(c, on_sr_event, &ev);
    auto send = [&](uint32_t module, const char *name, const bytes &values) {
        // An event answers no request, so its tag is all ones. The module index and name come
        // next, and the values after them are what deliver_event passes in the test above.
        srv->send_bytes(L(TU_COMMAND_EXTENSION) + L(UINT32_MAX) + L(module) + S(name) + values);
    };
    send(3, "module-stream-restore", L(5));
    // Placed between handled events on purpose: the ones after it must still arrive, so the
    // unknown module's values may not upset the connection.
    send(4, "module-something-else", L(5));
    send(5, "module-device-restore", L(2) + L(0) + L(4));
    send(6, "module-device-manager", L(7));
    // Three and not four, as the unknown module adds nothing to the list.
    ASSERT_TRUE(l.run_until([&] { return ev.seen.size() == 3; }));
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"sr", "dr 0 4", "dm"}));
    EXPECT_EQ(state(), TU_CONTEXT_READY);
}

TEST_F(ExtTest, BrokenArgumentsAreFatal) {
    // In this style the child process starts the test program anew and runs this test up to the
    // statement that dies, instead of going on from a plain fork. Each child therefore makes its
    // own connection.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make_ready();
    tu_format_info *f = tu_format_info_new();
    // A list of length one whose only format is null, to reach the check on the single elements
    // and not the one on the count.
    tu_format_info *none[1] = {nullptr};
    tu_ext_stream_restore_info e = sr_entry("x", nullptr, 0, {});
    // The call runs in the child, so c and f in this process stay usable for the checks that
    // follow.
    EXPECT_DEATH(tu_ext_device_manager_set_device_description(c, nullptr, "d", nullptr, nullptr),
                 "Assertion 'device' failed");
    EXPECT_DEATH(tu_ext_device_manager_delete(c, nullptr, nullptr, nullptr), "Assertion 's' failed");
    EXPECT_DEATH(tu_ext_device_manager_reorder_devices_for_role(c, "r", nullptr, nullptr, nullptr),
                 "Assertion 'devices' failed");
    // All ones is refused as an argument here, just as a reply or an event with that index is
    // refused as malformed.
    EXPECT_DEATH(tu_ext_device_restore_read_formats(c, TU_DEVICE_TYPE_SINK, UINT32_MAX, nullptr, nullptr),
                 "Assertion 'idx != UINT32_MAX' failed");
    // The pointer is valid and only the count is wrong, so the message must name the count.
    EXPECT_DEATH(tu_ext_device_restore_save_formats(c, TU_DEVICE_TYPE_SINK, 0, 0, &f, nullptr, nullptr),
                 "Assertion 'n_formats > 0' failed");
    EXPECT_DEATH(tu_ext_device_restore_save_formats(c, TU_DEVICE_TYPE_SINK, 0, 1, none, nullptr, nullptr),
                 "Assertion 'formats\\[0\\]' failed");
    // The modes are 0 to 2, as the write requests above show, so 3 is the first value outside
    // them. The pattern gives only the start of the message, since a match on part of it is
    // enough.
    EXPECT_DEATH(tu_ext_stream_restore_write(c, (tu_update_mode_t) 3, &e, 1, 0, nullptr, nullptr),
                 "Assertion 'mode == TU_UPDATE_SET");
    // The array is required even when the count is 0.
    EXPECT_DEATH(tu_ext_stream_restore_write(c, TU_UPDATE_SET, nullptr, 0, 0, nullptr, nullptr),
                 "Assertion 'data' failed");
    EXPECT_DEATH(tu_ext_stream_restore_delete(c, nullptr, nullptr, nullptr), "Assertion 's' failed");
    // Still owned here, because the calls given f ran in the child processes.
    tu_format_info_free(f);
}

} // namespace
