// Device ports: creation, the object class, reference counts through port maps, and availability
// changes announced by every card that holds the port.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "../common/runtime/log_capture.h"
#include "client_card_fixture.h"
#include "core/card.h"
#include "core/device-port.h"

namespace {

using tu_test::event;
using tu_test::hook_call;

// Tests a port first alone and then as held by cards, using the core, card maker, hook watch and
// event queue that core_fixture supplies. A change of availability shows up in two places: calls
// records the hook as soon as the setter runs, while the cards' change events come out only when
// deliver() is called. The availability tests therefore deliver once after making their cards, to
// drop earlier events, and start watching the hook after that.
constexpr unsigned CARD_CHANGE = TU_SUBSCRIPTION_EVENT_CARD | TU_SUBSCRIPTION_EVENT_CHANGE;

class DevicePort : public tu_test::core_fixture {};

TEST_F(DevicePort, NewPort) {
    struct {
        const char *description;
        size_t extra;
    } cases[] = {{"Headphones", 0}, {nullptr, 1}, {"Line Out", 100}};

    for (const auto &k : cases) {
        tu_device_port *p = tu_device_port_new(core, "analog-output-headphones", k.description, k.extra);
        ASSERT_TRUE(p);
        EXPECT_EQ(tu_object_refcnt(TU_OBJECT(p)), 1);
        EXPECT_EQ(p->core, core);
        EXPECT_STREQ(p->name, "analog-output-headphones");
        EXPECT_STREQ(p->description, k.description);
        EXPECT_EQ(p->priority, 0u);
        EXPECT_EQ(p->available, TU_PORT_AVAILABLE_UNKNOWN);
        EXPECT_FALSE(p->is_input);
        EXPECT_FALSE(p->is_output);
        EXPECT_EQ(p->profiles, nullptr);
        ASSERT_TRUE(p->proplist);
        EXPECT_TRUE(tu_proplist_isempty(p->proplist));

        // The owner's bytes sit behind the record, aligned for any type, and start zeroed.
        auto *extra = static_cast<unsigned char *>(tu_device_port_data(p));
        // p + 1 is the first byte after the struct; padding for alignment may push the data
        // further, hence not an exact match.
        EXPECT_GE(extra, reinterpret_cast<unsigned char *>(p + 1));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(extra) % alignof(max_align_t), 0u);
        for (size_t i = 0; i < k.extra; i++)
            EXPECT_EQ(extra[i], 0) << i;
        // Writing the whole area lets the sanitizer catch an allocation that is too small; with
        // extra at 0 nothing is written.
        memset(extra, 0xa5, k.extra);

        tu_device_port_unref(p);
    }
}

TEST_F(DevicePort, NameIsCopied) {
    char name[] = "speaker";
    char description[] = "Speaker";
    tu_device_port *p = tu_device_port_new(core, name, description, 0);
    // Had the port kept the caller's pointers, the name would now read "Xpeaker".
    name[0] = description[0] = 'X';
    EXPECT_STREQ(p->name, "speaker");
    EXPECT_STREQ(p->description, "Speaker");
    tu_device_port_unref(p);
}

TEST_F(DevicePort, ClassCheck) {
    // A static array of its own, not a literal that could be merged with the real identity, so the
    // text is equal but the address differs.
    static const char look_alike[] = "tu_device_port";
    struct {
        const char *type_id;
        bool accepted;
    } cases[] = {
        {tu_device_port_type_id, true},
        {tu_object_type_id, true},
        {tu_core_type_id, false},
        {look_alike, false},  // identities compare by address, not by name
    };
    for (const auto &k : cases)
        EXPECT_EQ(tu_device_port_check_type(k.type_id), k.accepted) << k.type_id;

    EXPECT_STREQ(tu_device_port_type_id, "tu_device_port");

    tu_device_port *p = tu_device_port_new(core, "x", nullptr, 0);
    EXPECT_TRUE(tu_device_port_isinstance(p));
    EXPECT_FALSE(tu_core_isinstance(p));
    tu_device_port_unref(p);
}

TEST_F(DevicePort, HashmapFreeDropsOneReferenceEach) {
    tu_device_port *held = tu_device_port_new(core, "held", nullptr, 0);
    tu_device_port *owned = tu_device_port_new(core, "owned", nullptr, 0);

    tu_hashmap *map = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    // The extra reference is the one the map will give up, so held stands at 2: ours and the
    // map's.
    tu_hashmap_put(map, held->name, tu_device_port_ref(held));
    tu_hashmap_put(map, owned->name, owned);  // the map's reference is the only one
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(held)), 2);

    tu_device_port_hashmap_free(map);

    // "owned" is gone (the sanitizer would see a leak otherwise); "held" keeps our reference.
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(held)), 1);
    tu_device_port_unref(held);
}

// Each card takes a reference of its own and drops it when freed, so the count runs 1, 3, 2, 1.
TEST_F(DevicePort, CardsHoldReferences) {
    tu_device_port *p = tu_device_port_new(core, "analog-output", nullptr, 0);
    tu_card *a = make_card("a", {p});
    tu_card *b = make_card("b", {p});
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(p)), 3);

    tu_card_free(a);
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(p)), 2);
    tu_card_free(b);
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(p)), 1);
    tu_device_port_unref(p);
}

TEST_F(DevicePort, AvailabilityIsAnnouncedByEveryCardHoldingThePort) {
    tu_device_port *shared = tu_device_port_new(core, "analog-output-headphones", nullptr, 0);
    // Another object under the same name: its card does not hold the shared port.
    tu_device_port *namesake = tu_device_port_new(core, "analog-output-headphones", nullptr, 0);
    tu_device_port *other = tu_device_port_new(core, "analog-input-mic", nullptr, 0);

    tu_card *first = make_card("first", {shared, other});
    tu_card *unrelated = make_card("unrelated", {namesake});
    // The shared port is listed first in one card and last in the other, so finding it cannot
    // depend on its place.
    tu_card *second = make_card("second", {other, shared});
    deliver();

    watch(TU_CORE_HOOK_PORT_AVAILABLE_CHANGED);

    // A new port starts at UNKNOWN, so beginning with YES and ending with UNKNOWN makes each step
    // a real change.
    struct {
        tu_port_available_t status;
        const char *word;
    } steps[] = {
        {TU_PORT_AVAILABLE_YES, "yes"},
        {TU_PORT_AVAILABLE_NO, "no"},
        {TU_PORT_AVAILABLE_UNKNOWN, "unknown"},
    };

    for (const auto &s : steps) {
        SCOPED_TRACE(s.word);
        calls.clear();
        tu_device_port_set_available(shared, s.status);
        EXPECT_EQ(shared->available, s.status);
        EXPECT_EQ(calls, (std::vector<hook_call>{{TU_CORE_HOOK_PORT_AVAILABLE_CHANGED, shared}}));
        // One event for each card holding shared, in order of creation; unrelated is missing
        // because ports are matched as objects, not by name. The hook above fires once for the
        // port, not once per card.
        EXPECT_EQ(deliver(),
                  (std::vector<event>{{CARD_CHANGE, first->index}, {CARD_CHANGE, second->index}}));
    }

    EXPECT_EQ(namesake->available, TU_PORT_AVAILABLE_UNKNOWN);

    tu_card_free(first);
    tu_card_free(unrelated);
    tu_card_free(second);
    tu_device_port_unref(shared);
    tu_device_port_unref(namesake);
    tu_device_port_unref(other);
}

TEST_F(DevicePort, LogLinesAndNoOpOnTheSameValue) {
    tu_device_port *p = tu_device_port_new(core, "hdmi-output-0", nullptr, 0);
    tu_card *card = make_card("hdmi", {p});
    deliver();
    watch(TU_CORE_HOOK_PORT_AVAILABLE_CHANGED);

    // The lambda runs in a child process, so its log can be read from r.err and its changes to p
    // stay there: in the parent the port is still UNKNOWN with nothing queued.
    auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}, {"TUNRA_LOG_LEVEL", "1"}}, [&] {
        tu_device_port_set_available(p, TU_PORT_AVAILABLE_UNKNOWN);  // as created: nothing
        tu_device_port_set_available(p, TU_PORT_AVAILABLE_YES);
        tu_device_port_set_available(p, TU_PORT_AVAILABLE_YES);  // again: nothing
        tu_device_port_set_available(p, TU_PORT_AVAILABLE_NO);
        tu_device_port_set_available(p, TU_PORT_AVAILABLE_UNKNOWN);
        return 0;
    });
    ASSERT_EQ(r.exit_status, 0);
    // Only our lines: the event queue logs its coalescing at debug level too.
    std::string ours;
    // The body sets end before the loop header uses it. A last line without a newline runs to the
    // end of the text, and pos = end + 1 then passes size() and stops the loop.
    for (size_t pos = 0, end; pos < r.err.size(); pos = end + 1) {
        end = r.err.find('\n', pos);
        if (end == std::string::npos)
            end = r.err.size();
        std::string line = r.err.substr(pos, end - pos);
        if (line.find("port") != std::string::npos)
            ours += line + "\n";
    }
    // Five calls give three lines, since the first and third set the value already there.
    EXPECT_EQ(ours, "D: Setting port hdmi-output-0 to status yes\n"
                    "D: Setting port hdmi-output-0 to status no\n"
                    "D: Setting port hdmi-output-0 to status unknown\n");

    // Here in the parent: setting the present value posts nothing and fires no hook.
    tu_device_port_set_available(p, TU_PORT_AVAILABLE_UNKNOWN);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(deliver().empty());

    tu_device_port_set_available(p, TU_PORT_AVAILABLE_YES);
    tu_device_port_set_available(p, TU_PORT_AVAILABLE_YES);
    EXPECT_EQ(calls, (std::vector<hook_call>{{TU_CORE_HOOK_PORT_AVAILABLE_CHANGED, p}}));
    EXPECT_EQ(deliver(), (std::vector<event>{{CARD_CHANGE, card->index}}));

    tu_card_free(card);
    tu_device_port_unref(p);
}

TEST_F(DevicePort, ChangingAPortWithoutCoreAborts) {
    tu_device_port *p = tu_device_port_new(nullptr, "x", nullptr, 0);
    // EXPECT_DEATH runs the call in a child process, so p is intact here and its reference still
    // has to be dropped.
    EXPECT_DEATH(tu_device_port_set_available(p, TU_PORT_AVAILABLE_YES), "Assertion 'p->core' failed");
    tu_device_port_unref(p);
}

} // namespace
