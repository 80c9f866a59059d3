// Cards and profiles: the choice of the active profile, profile switches, name registration,
// hooks, events, log lines and suspending a card.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <tunra/def.h>
#include <tunra/proplist.h>

#include "../common/runtime/log_capture.h"
#include "client_card_fixture.h"
#include "core/card.h"
#include "core/namereg.h"
#include "core/sink.h"
#include "core/source.h"

namespace {

using tu_test::event;
using tu_test::hook_call;

// Builds cards on the fixture's core, acts on them and compares three things: the card's fields,
// the events that deliver() returns and the hook calls gathered in calls. Cards come either from
// make_card and make_with_wish or from a tu_card_new_data record that the test fills by hand,
// passes to tu_card_new and closes with tu_card_new_data_done. Hook callbacks and device slots are
// plain functions, so they report through globals at file level, and a test that reuses such a
// global resets it first. Each test frees the cards it got, because a live card keeps its name
// registered.
constexpr unsigned CARD_NEW = TU_SUBSCRIPTION_EVENT_CARD | TU_SUBSCRIPTION_EVENT_NEW;
// An event value joins the facility (card) and the kind of change with a bitwise or, so one
// comparison with such a constant checks both.
constexpr unsigned CARD_CHANGE = TU_SUBSCRIPTION_EVENT_CARD | TU_SUBSCRIPTION_EVENT_CHANGE;
constexpr unsigned CARD_REMOVE = TU_SUBSCRIPTION_EVENT_CARD | TU_SUBSCRIPTION_EVENT_REMOVE;

using profile_list = std::vector<std::pair<const char *, uint32_t>>;

// Adds a way to create a card with a wanted profile and a save flag. The tests compare the outcome
// with the wish, so the record is filled here step by step.
class Card : public tu_test::core_fixture {
protected:
    // A record with the given profiles (none: no map), wanted profile and save flag.
    tu_card *make_with_wish(const char *name, const profile_list &profiles, const char *wanted,
                            bool save) {
        tu_card_new_data data;
        tu_card_new_data_init(&data);
        tu_card_new_data_set_name(&data, name);
        // An empty list leaves data.profiles as init set it, which is null, and not an empty map.
        // The cases without a profile map depend on this difference.
        if (!profiles.empty()) {
            // The string hash and compare functions make lookups go by the text of a name, so a
            // literal such as "output:hdmi" finds the profile whose own name string is the key.
            data.profiles = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
            for (const auto &[pname, priority] : profiles) {
                tu_card_profile *p = tu_card_profile_new(pname, nullptr, 0);
                // The priority is set separately because tu_card_profile_new takes only name,
                // description and extra size, and a new profile starts with priority 0.
                p->priority = priority;
                tu_hashmap_put(data.profiles, p->name, p);
            }
        }
        // A null wanted name stands for no wish, and the choice is then left to the priorities.
        tu_card_new_data_set_profile(&data, wanted);
        data.save_profile = save;
        tu_card *c = tu_card_new(core, &data);
        // The record is closed after success and failure alike. On success the card has already
        // taken the maps out of it, so this does not free what the card uses.
        tu_card_new_data_done(&data);
        return c;
    }
};

// Returns null for a card without an active profile. EXPECT_STREQ accepts null on both sides, so
// the case tables can use nullptr for "none".
const char *active_name(const tu_card *c) {
    return c->active_profile ? c->active_profile->name : nullptr;
}

// Runs through the rule for the first active profile: a wish that names an existing profile wins,
// otherwise the highest priority, and without a map there is none. The save flag survives only
// together with a wish that was met.
TEST_F(Card, ProfileChoice) {
    const profile_list three = {{"off", 0}, {"output:analog-stereo", 6000}, {"output:hdmi", 5900}};
    // Two profiles share the top priority 9, and "low" comes first in the map. The expected
    // "first-high" therefore shows that priority decides first and insertion order only breaks the
    // tie.
    const profile_list tie = {{"low", 1}, {"first-high", 9}, {"second-high", 9}};

    struct {
        const char *what;
        profile_list profiles;
        const char *wanted;
        bool save;
        const char *active;
        bool save_profile;
    } cases[] = {
        {"no profile map", {}, nullptr, false, nullptr, false},
        {"no profile map, a wish", {}, "output:hdmi", true, nullptr, false},
        {"highest priority", three, nullptr, false, "output:analog-stereo", false},
        {"highest priority, save without a wish", three, nullptr, true, "output:analog-stereo", false},
        {"first inserted among equals", tie, nullptr, false, "first-high", false},
        {"a wish to save", three, "output:hdmi", true, "output:hdmi", true},
        {"a wish not to save", three, "off", false, "off", false},
        {"an unknown wish", three, "output:spdif", true, "output:analog-stereo", false},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        tu_card *c = make_with_wish("pci-0", k.profiles, k.wanted, k.save);
        ASSERT_TRUE(c);
        EXPECT_STREQ(active_name(c), k.active);
        // For "an unknown wish" the record asks to save, but "output:spdif" is not in the map. The
        // card falls back to priority 6000, "output:analog-stereo", and the flag must come out
        // false, since that fallback was nobody's choice.
        EXPECT_EQ(c->save_profile, k.save_profile);
        if (k.profiles.empty()) {
            EXPECT_EQ(c->profiles, nullptr);
        } else {
            // The active profile is the map's own element.
            EXPECT_EQ(c->active_profile, tu_hashmap_get(c->profiles, k.active));
        }
        // Gives "pci-0" back before the next case registers the same name.
        tu_card_free(c);
    }
}

// Acts as a hook that sets a wish and the save flag in the record while the card is being created.
// It returns TU_HOOK_OK so that creation goes on.
tu_hook_result_t wish_hdmi(void *, void *call_data, void *) {
    auto *data = static_cast<tu_card_new_data *>(call_data);
    tu_card_new_data_set_profile(data, "output:hdmi");
    data->save_profile = true;
    return TU_HOOK_OK;
}

// Filled by remember_name. It holds a copy of the text, so it can be compared after the record is
// gone.
std::string name_seen_by_hook;
tu_hook_result_t remember_name(void *, void *call_data, void *) {
    name_seen_by_hook = static_cast<tu_card_new_data *>(call_data)->name;
    return TU_HOOK_OK;
}

// Fixes the order inside tu_card_new: the name is registered first, then the hook runs, and the
// profile is chosen last. If the profile were chosen before the hook, the wish from wish_hdmi
// would come too late.
TEST_F(Card, NewHookSeesTheRegisteredNameAndMayChooseTheProfile) {
    tu_card *taken = make_card("pci-0");
    tu_hook_connect(&core->hooks[TU_CORE_HOOK_CARD_NEW], TU_HOOK_NORMAL, remember_name, nullptr);
    tu_hook_connect(&core->hooks[TU_CORE_HOOK_CARD_NEW], TU_HOOK_NORMAL, wish_hdmi, nullptr);

    // The wanted profile has the lower priority, 1 against 10, so "output:hdmi" can become active
    // only through the hook's wish.
    tu_card *c = make_with_wish("pci-0", {{"output:analog-stereo", 10}, {"output:hdmi", 1}}, nullptr,
                                false);
    ASSERT_TRUE(c);
    // The record asked for "pci-0", which is taken. The hook must already see the registered form
    // "pci-0.2" and not the name that was asked for.
    EXPECT_EQ(name_seen_by_hook, "pci-0.2");
    EXPECT_STREQ(c->name, "pci-0.2");
    EXPECT_STREQ(active_name(c), "output:hdmi");
    EXPECT_TRUE(c->save_profile);

    tu_card_free(c);
    tu_card_free(taken);
}

// Follows one card through its whole life: the record is consumed, the card appears in the core's
// set and in the name registry, and after the free it is gone from both. Events and hooks are
// checked for each end.
TEST_F(Card, CreationAndFree) {
    watch(TU_CORE_HOOK_CARD_NEW);
    watch(TU_CORE_HOOK_CARD_PUT);
    watch(TU_CORE_HOOK_CARD_UNLINK);
    // Serves as an identity only. The test compares this pointer with c->module and does not read
    // through it.
    auto *module = reinterpret_cast<tu_module *>(0x1234);

    tu_device_port *port = tu_device_port_new(core, "analog-output", nullptr, 0);

    tu_card_new_data data;
    tu_card_new_data_init(&data);
    tu_card_new_data_set_name(&data, "usb-headset");
    data.driver = "src/modules/alsa/module-alsa-card.cc";
    data.module = module;
    tu_proplist_sets(data.proplist, TU_PROP_DEVICE_PRODUCT_NAME, "Headset X");
    tu_proplist_sets(data.proplist, TU_PROP_DEVICE_FORM_FACTOR, "headset");
    tu_proplist_sets(data.proplist, TU_PROP_DEVICE_ICON_NAME, "my-icon");
    // Port and profile are keyed by their own name strings, so a key lasts as long as its element.
    tu_hashmap_put(data.ports, port->name, port);
    data.profiles = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    tu_card_profile *profile = tu_card_profile_new("output:analog-stereo", "Analog Stereo Output", 0);
    tu_hashmap_put(data.profiles, profile->name, profile);
    // The map pointers are kept aside because tu_card_new sets the record's fields to null.
    // Comparing them with the card's fields then shows that the very same maps moved over and were
    // not copied.
    tu_hashmap *profiles = data.profiles, *ports = data.ports;

    tu_card *c = tu_card_new(core, &data);
    ASSERT_TRUE(c);

    // The card takes the maps over; the record no longer frees them.
    EXPECT_EQ(c->profiles, profiles);
    EXPECT_EQ(c->ports, ports);
    EXPECT_EQ(data.profiles, nullptr);
    EXPECT_EQ(data.ports, nullptr);

    EXPECT_EQ(c->core, core);
    EXPECT_STREQ(c->name, "usb-headset");
    // The driver was given as a source path, and the card keeps just the last part of it.
    EXPECT_STREQ(c->driver, "module-alsa-card.cc");
    EXPECT_EQ(c->module, module);
    EXPECT_EQ(c->active_profile, profile);
    EXPECT_EQ(c->userdata, nullptr);
    EXPECT_EQ(c->set_profile, nullptr);
    EXPECT_TRUE(tu_idxset_isempty(c->sinks));
    EXPECT_TRUE(tu_idxset_isempty(c->sources));
    EXPECT_EQ(tu_idxset_get_by_index(core->cards, c->index), c);
    EXPECT_EQ(tu_namereg_get(core, "usb-headset", TU_NAMEREG_CARD), c);

    // The device keys are completed where absent, in the card's own copy only.
    EXPECT_STREQ(tu_proplist_gets(c->proplist, TU_PROP_DEVICE_DESCRIPTION), "Headset X");
    // A value that was set explicitly wins: the icon stays "my-icon" and is not derived again.
    EXPECT_STREQ(tu_proplist_gets(c->proplist, TU_PROP_DEVICE_ICON_NAME), "my-icon");
    // This key was not set by the test. It is filled in during creation for a card whose form
    // factor is "headset".
    EXPECT_STREQ(tu_proplist_gets(c->proplist, TU_PROP_DEVICE_INTENDED_ROLES), "phone");
    EXPECT_FALSE(tu_proplist_contains(data.proplist, TU_PROP_DEVICE_DESCRIPTION));

    // deliver() hands over the events since the last call, so this both checks the creation event
    // and empties the queue before the removal is looked at.
    EXPECT_EQ(deliver(), (std::vector<event>{{CARD_NEW, c->index}}));

    tu_card_new_data_done(&data);

    // The index is read before the free, because the removal event carries it and c may not be
    // read afterwards.
    uint32_t index = c->index;
    tu_card_free(c);
    EXPECT_EQ(deliver(), (std::vector<event>{{CARD_REMOVE, index}}));
    EXPECT_TRUE(tu_idxset_isempty(core->cards));
    EXPECT_EQ(tu_namereg_get(core, "usb-headset", TU_NAMEREG_CARD), nullptr);

    // The order matters: NEW fires with the record, since the card does not exist yet, while PUT
    // and UNLINK fire with the card. Both pointers serve here as addresses to compare and are not
    // followed.
    EXPECT_EQ(calls, (std::vector<hook_call>{{TU_CORE_HOOK_CARD_NEW, &data},
                                             {TU_CORE_HOOK_CARD_PUT, c},
                                             {TU_CORE_HOOK_CARD_UNLINK, c}}));
}

// Without the last argument a name clash is solved by a suffix and a bad character by replacement.
// With it set to true, both cases are refused and no card comes back.
TEST_F(Card, NameRegistration) {
    tu_card *first = make_card("pci-0");
    tu_card *second = make_card("pci-0");
    tu_card *refused = make_card("pci-0", {}, {}, true);
    tu_card *spaced = make_card("my card");
    // The blank and the slash would have to be replaced, as in "my card" becoming "my_card". In
    // strict mode the name is refused instead.
    tu_card *invalid_refused = make_card("my card/2", {}, {}, true);

    ASSERT_TRUE(first && second && spaced);
    EXPECT_STREQ(first->name, "pci-0");
    EXPECT_STREQ(second->name, "pci-0.2");
    EXPECT_EQ(refused, nullptr);
    EXPECT_STREQ(spaced->name, "my_card");
    EXPECT_EQ(invalid_refused, nullptr);

    // Refusals announce nothing.
    EXPECT_EQ(deliver(), (std::vector<event>{{CARD_NEW, first->index},
                                             {CARD_NEW, second->index},
                                             {CARD_NEW, spaced->index}}));

    // A freed card's name is free again.
    tu_card_free(first);
    // Strict mode makes this a sharp check: had "pci-0" still been registered, the result would be
    // null and not "pci-0.3" or the like. The card "pci-0.2" still exists and does not stand in
    // the way.
    tu_card *again = make_card("pci-0", {}, {}, true);
    ASSERT_TRUE(again);
    EXPECT_STREQ(again->name, "pci-0");

    tu_card_free(again);
    tu_card_free(second);
    tu_card_free(spaced);
}

// A hook that cancels must undo the registration that happened before it ran. Otherwise each veto
// would use up a name.
TEST_F(Card, NewHookVetoGivesTheNameBack) {
    watch(TU_CORE_HOOK_CARD_NEW, TU_HOOK_CANCEL);
    watch(TU_CORE_HOOK_CARD_PUT);
    // The first attempt is vetoed as well. If its name had leaked, the second attempt below would
    // end with a suffixed name in its record.
    tu_card *taken = make_card("pci-0", {}, {}, false);
    EXPECT_EQ(taken, nullptr);
    // The first NEW call carries a record that belongs to make_card. It is dropped so that the
    // list below holds just the call with this test's own record.
    calls.clear();

    tu_card_new_data data;
    tu_card_new_data_init(&data);
    tu_card_new_data_set_name(&data, "pci-0");
    EXPECT_EQ(tu_card_new(core, &data), nullptr);
    // The record shows the name the card would have had, and that name is free again.
    EXPECT_STREQ(data.name, "pci-0");
    EXPECT_EQ(tu_namereg_get(core, "pci-0", TU_NAMEREG_CARD), nullptr);
    EXPECT_TRUE(tu_idxset_isempty(core->cards));
    // PUT is watched too, so a list with the NEW call alone shows that a vetoed card is never
    // announced as ready.
    EXPECT_EQ(calls, (std::vector<hook_call>{{TU_CORE_HOOK_CARD_NEW, &data}}));
    EXPECT_TRUE(deliver().empty());
    tu_card_new_data_done(&data);
}

// A set_profile slot that records what the card looked like while it ran.
struct switch_log {
    int result = 0;
    int calls = 0;
    std::string active_during_call;
    std::string asked;
} switches;

// Runs as the card's set_profile slot and returns the result that the test has put into switches.
// It copies the names, so they can be compared after the call.
int record_set_profile(tu_card *c, tu_card_profile *p) {
    switches.calls++;
    // A std::string cannot be built from a null pointer, so a card without an active profile is
    // recorded as an empty string.
    switches.active_during_call = active_name(c) ? active_name(c) : "";
    switches.asked = p->name;
    return switches.result;
}

// Covers the order of the checks in tu_card_set_profile: missing slot, unknown profile, profile
// already active, then the slot itself. The case "no slot, no profiles" shows that the missing
// slot is reported before the missing profile.
TEST_F(Card, SetProfile) {
    const profile_list profiles = {{"off", 0}, {"output:analog-stereo", 10}, {"output:hdmi", 5}};

    struct {
        const char *what;
        bool with_profiles;
        bool with_slot;
        const char *name;
        bool save;
        bool save_before;
        int slot_result;
        int expected;
        const char *active_after;
        bool save_after;
        bool switched;  // slot called, event posted and hook fired
    } cases[] = {
        {"no slot", true, false, "output:hdmi", true, false, 0, -TU_ERR_NOTIMPLEMENTED,
         "output:analog-stereo", false, false},
        {"no slot, no profiles", false, false, "output:hdmi", true, false, 0,
         -TU_ERR_NOTIMPLEMENTED, nullptr, false, false},
        {"no profiles", false, true, "output:hdmi", true, false, 0, -TU_ERR_NOENTITY, nullptr,
         false, false},
        {"unknown profile", true, true, "output:spdif", true, false, 0, -TU_ERR_NOENTITY,
         "output:analog-stereo", false, false},
        {"the slot fails", true, true, "output:hdmi", true, true, -7, -7, "output:analog-stereo",
         true, false},
        {"switch and save", true, true, "output:hdmi", true, false, 0, 0, "output:hdmi", true, true},
        {"switch without saving", true, true, "off", false, true, 0, 0, "off", false, true},
        {"already active, save", true, true, "output:analog-stereo", true, false, 0, 0,
         "output:analog-stereo", true, false},
        {"already active, no save keeps it", true, true, "output:analog-stereo", false, true, 0, 0,
         "output:analog-stereo", true, false},
        {"already active, no save", true, true, "output:analog-stereo", false, false, 0, 0,
         "output:analog-stereo", false, false},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        tu_card *c = k.with_profiles ? make_card("pci-0", {}, profiles) : make_card("pci-0");
        ASSERT_TRUE(c);
        if (k.with_slot)
            c->set_profile = record_set_profile;
        // Starting from either value shows which calls touch the flag. "switch without saving"
        // turns true into false, while "already active, no save" leaves a true flag alone.
        c->save_profile = k.save_before;
        // Creation has queued its own event. It is drained here so that the list taken after the
        // switch holds nothing but what the switch posted.
        deliver();
        calls.clear();
        watch(TU_CORE_HOOK_CARD_PROFILE_CHANGED);
        switches = {};
        switches.result = k.slot_result;
        // Taken before the call, since the switch changes the active profile. It is null for a
        // card without profiles, and it is used just in the branch where a switch took place,
        // where a profile exists.
        const char *before = active_name(c);

        EXPECT_EQ(tu_card_set_profile(c, k.name, k.save), k.expected);

        EXPECT_STREQ(active_name(c), k.active_after);
        EXPECT_EQ(c->save_profile, k.save_after);
        std::vector<event> ev = deliver();
        if (k.switched) {
            EXPECT_EQ(switches.calls, 1);
            // While the slot runs, the old profile must still be active. For "switch and save" the
            // slot sees "output:analog-stereo", and "output:hdmi" becomes active after it has
            // returned 0.
            EXPECT_EQ(switches.active_during_call, before);
            EXPECT_EQ(switches.asked, k.name);
            EXPECT_EQ(ev, (std::vector<event>{{CARD_CHANGE, c->index}}));
            EXPECT_EQ(calls, (std::vector<hook_call>{{TU_CORE_HOOK_CARD_PROFILE_CHANGED, c}}));
        } else {
            // Without a switch the slot ran just where it was told to fail: -7 gives one call. The
            // other cases end before it, among them the profile that is already active.
            EXPECT_EQ(switches.calls, k.slot_result ? 1 : 0);
            EXPECT_TRUE(ev.empty());
            EXPECT_TRUE(calls.empty());
        }
        tu_card_free(c);
        // Rebuilds the fixture between cases, so that the hook watched in one case is not still
        // connected in the next. The card is freed first because it belongs to the old core. The
        // last SetUp is matched by the TearDown that gtest runs.
        tu_test::core_fixture::TearDown();
        tu_test::core_fixture::SetUp();
    }
}

// Compares the log text of a creation, a refused switch, a successful switch and a free. The
// actions run inside run_logged, which returns the exit status and the error output.
TEST_F(Card, LogLines) {
    auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}, {"TUNRA_LOG_LEVEL", "1"}}, [&] {
        tu_card *c = make_card("pci-0", {}, {{"off", 0}, {"output:hdmi", 5}});
        // No slot is set yet, so this call leaves just the "not implemented" line. The card stays
        // on "output:hdmi", and the second call is therefore a real change.
        tu_card_set_profile(c, "off", false);
        // The slot answers with switches.result, which is 0 at the start and also after the last
        // case of SetProfile, so the switch succeeds.
        c->set_profile = record_set_profile;
        tu_card_set_profile(c, "off", false);
        tu_card_free(c);
        return 0;
    });
    ASSERT_EQ(r.exit_status, 0) << r.err;

    std::string ours;
    // Splits the output at the newlines. A last line without one ends at the size of the text, and
    // pos then moves past the end and stops the loop.
    for (size_t pos = 0, end; pos < r.err.size(); pos = end + 1) {
        end = r.err.find('\n', pos);
        if (end == std::string::npos)
            end = r.err.size();
        std::string line = r.err.substr(pos, end - pos);
        // Two conditions are needed because "Created 0" and "Freed 0" do not contain the word
        // "card" and are found by the quoted name.
        if (line.find("card") != std::string::npos || line.find("\"pci-0\"") != std::string::npos)
            ours += line + "\n";
    }
    EXPECT_EQ(ours, "I: Created 0 \"pci-0\"\n"
                    "D: set_profile() operation not implemented for card 0 \"pci-0\"\n"
                    "I: Changed profile of card 0 \"pci-0\" to off\n"
                    "I: Freed 0 \"pci-0\"\n");
}

// With nothing to suspend the result is 0 in both directions. The causes are bit flags and may be
// joined, but at least one must be given.
TEST_F(Card, SuspendWithoutDevices) {
    tu_card *c = make_card("pci-0");
    EXPECT_EQ(tu_card_suspend(c, true, TU_SUSPEND_USER), 0);
    EXPECT_EQ(tu_card_suspend(c, false, TU_SUSPEND_USER | TU_SUSPEND_IDLE), 0);
    // EXPECT_DEATH runs the call in a child process, so the failed assertion ends that child and
    // the card here can still be freed.
    EXPECT_DEATH(tu_card_suspend(c, true, 0), "Assertion 'cause != 0' failed");
    tu_card_free(c);
}

// Devices as the card sees them: linked, idle, with a set_state slot that answers from a table
// and records the order in which the devices were asked.
std::vector<std::string> asked_devices;
// Pairs of device name and result. A device that is not listed answers 0, which means success.
std::vector<std::pair<std::string, int>> device_answers;

// Notes the name before it looks for an answer, so a device that fails is recorded as well. The
// first matching pair decides.
int answer(const char *name) {
    asked_devices.push_back(name);
    for (const auto &[n, r] : device_answers)
        if (n == name)
            return r;
    return 0;
}
int sink_set_state(tu_sink *s, tu_sink_state_t) {
    return answer(s->name);
}
int source_set_state(tu_source *s, tu_source_state_t) {
    return answer(s->name);
}

// A device that fails must not keep the others from being asked, and the result is the last
// failure and not the last answer.
TEST_F(Card, SuspendTriesEveryDevice) {
    struct {
        const char *what;
        std::vector<std::pair<std::string, int>> answers;
        int expected;
    } cases[] = {
        {"all succeed", {}, 0},
        {"one sink fails", {{"sink-a", -2}}, -2},
        {"the last failure counts", {{"sink-a", -2}, {"source-a", -3}}, -3},
        {"a failure before successes", {{"sink-a", -4}, {"sink-b", 0}}, -4},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        tu_card *c = make_card("pci-0");
        // The devices are zeroed structs on the stack with just the fields filled that this test
        // sets. The card's sets hold pointers to them, so they must be taken out again before they
        // go out of scope.
        tu_sink sinks[2]{};
        tu_source sources[2]{};
        const char *sink_names[] = {"sink-a", "sink-b"};
        const char *source_names[] = {"source-a", "source-b"};
        for (int i = 0; i < 2; i++) {
            sinks[i].core = sources[i].core = core;
            sinks[i].name = const_cast<char *>(sink_names[i]);
            sources[i].name = const_cast<char *>(source_names[i]);
            sinks[i].state = TU_SINK_IDLE;
            sources[i].state = TU_SOURCE_IDLE;
            sinks[i].set_state = sink_set_state;
            sources[i].set_state = source_set_state;
            // The set writes the index it gave into the device itself.
            tu_idxset_put(c->sinks, &sinks[i], &sinks[i].index);
            tu_idxset_put(c->sources, &sources[i], &sources[i].index);
        }
        asked_devices.clear();
        device_answers = k.answers;

        EXPECT_EQ(tu_card_suspend(c, true, TU_SUSPEND_USER), k.expected);
        // The order is the same for each case, failures included: first the sinks and then the
        // sources, each in the order of insertion.
        EXPECT_EQ(asked_devices,
                  (std::vector<std::string>{"sink-a", "sink-b", "source-a", "source-b"}));
        for (int i = 0; i < 2; i++) {
            bool sink_failed = false, source_failed = false;
            for (const auto &[n, r] : k.answers) {
                // Works out from the table which devices must still be idle. With sink-a at -2 and
                // source-a at -3, those two stay idle and the other two are suspended. A listed 0,
                // as for sink-b, is no failure.
                sink_failed |= n == sink_names[i] && r < 0;
                source_failed |= n == source_names[i] && r < 0;
            }
            EXPECT_EQ(sinks[i].state, sink_failed ? TU_SINK_IDLE : TU_SINK_SUSPENDED);
            EXPECT_EQ(sources[i].state, source_failed ? TU_SOURCE_IDLE : TU_SOURCE_SUSPENDED);
        }

        // Resuming asks the suspended ones again.
        device_answers.clear();
        // A device that refused to suspend is still idle, so after this call all four must be
        // idle, whichever of them failed before.
        EXPECT_EQ(tu_card_suspend(c, false, TU_SUSPEND_USER), 0);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(sinks[i].state, TU_SINK_IDLE);
            EXPECT_EQ(sources[i].state, TU_SOURCE_IDLE);
            // The card must not be freed while its sets still point to these stack objects.
            tu_idxset_remove_by_data(c->sinks, &sinks[i], nullptr);
            tu_idxset_remove_by_data(c->sources, &sources[i], nullptr);
        }
        tu_card_free(c);
        deliver();
    }
}

// Checks the helpers of the creation record without creating a card: init on dirty memory, setters
// called repeatedly, and done on a record that still owns its maps.
TEST_F(Card, RecordFunctions) {
    tu_card_new_data data;
    // Fills the record with a nonzero pattern, so a field that init forgot to set would fail the
    // null and false checks below.
    memset(&data, 0x5a, sizeof(data));
    EXPECT_EQ(tu_card_new_data_init(&data), &data);
    EXPECT_EQ(data.name, nullptr);
    EXPECT_EQ(data.driver, nullptr);
    EXPECT_EQ(data.module, nullptr);
    EXPECT_EQ(data.profiles, nullptr);
    EXPECT_EQ(data.active_profile, nullptr);
    EXPECT_FALSE(data.namereg_fail);
    EXPECT_FALSE(data.save_profile);
    ASSERT_TRUE(data.proplist);
    EXPECT_TRUE(tu_proplist_isempty(data.proplist));
    ASSERT_TRUE(data.ports);
    EXPECT_TRUE(tu_hashmap_isempty(data.ports));

    tu_card_new_data_set_name(&data, "a");
    tu_card_new_data_set_name(&data, "b");
    EXPECT_STREQ(data.name, "b");
    // Null takes the name away again, and done can then run on a record without a name.
    tu_card_new_data_set_name(&data, nullptr);
    EXPECT_EQ(data.name, nullptr);
    tu_card_new_data_set_profile(&data, "x");
    // The second wish replaces the first, so the last caller decides. A hook can use this to
    // override the wish of the card's creator.
    tu_card_new_data_set_profile(&data, "y");
    EXPECT_STREQ(data.active_profile, "y");

    // done frees profiles and ports still in the record (the sanitizer checks that nothing leaks)
    // and leaves nothing behind that a second done could free again.
    data.profiles = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    tu_card_profile *p = tu_card_profile_new("off", "Off", 64);
    tu_hashmap_put(data.profiles, p->name, p);
    tu_device_port *port = tu_device_port_new(core, "speaker", nullptr, 0);
    tu_hashmap_put(data.ports, port->name, port);
    tu_card_new_data_done(&data);
    EXPECT_EQ(data.profiles, nullptr);
    EXPECT_EQ(data.ports, nullptr);
    EXPECT_EQ(data.proplist, nullptr);
    EXPECT_EQ(data.active_profile, nullptr);
}

// Checks a profile outside any card, above all the extra memory requested with the third argument
// and reached through tu_card_profile_data.
TEST_F(Card, ProfileRecord) {
    tu_card_profile *p = tu_card_profile_new("output:analog-stereo", "Analog Stereo Output", 24);
    EXPECT_STREQ(p->name, "output:analog-stereo");
    EXPECT_STREQ(p->description, "Analog Stereo Output");
    EXPECT_EQ(p->priority, 0u);
    EXPECT_EQ(p->n_sinks, 0u);
    EXPECT_EQ(p->n_sources, 0u);
    EXPECT_EQ(p->max_sink_channels, 0u);
    EXPECT_EQ(p->max_source_channels, 0u);

    auto *extra = static_cast<unsigned char *>(tu_card_profile_data(p));
    // The extra bytes must begin behind the struct. A pointer into the struct would let a writer
    // overwrite the profile's own fields.
    EXPECT_GE(extra, reinterpret_cast<unsigned char *>(p + 1));
    // Aligned for max_align_t, so a caller may place a struct of any ordinary type there.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(extra) % alignof(max_align_t), 0u);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(extra[i], 0);
    // Writes all 24 bytes that were asked for, which lets a memory checker notice a block that is
    // too small.
    memset(extra, 0xff, 24);
    tu_card_profile_free(p);

    // A profile may lack a description and extra data, and it must be freed in the same way.
    tu_card_profile *bare = tu_card_profile_new("off", nullptr, 0);
    EXPECT_EQ(bare->description, nullptr);
    tu_card_profile_free(bare);
}

} // namespace
