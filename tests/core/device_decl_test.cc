// Device property defaults, and suspend causes driving a device's state with its change event,
// its state hook and the module's veto.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>

#include "core/core-subscribe.h"
#include "core/core.h"
#include "core/device-util.h"
#include "core/sink.h"
#include "core/source.h"

namespace {

// Covers two parts of the device code. The DeviceInit tests turn table rows into property lists,
// run one init function on them and compare the property left behind. The DeviceSuspend tests run
// once for sinks and once for sources: device_traits supplies the constants and the suspend call,
// and the fixture points a subscription and a hook at one recorder while the tests suspend and
// resume a hand-filled device. Events reach the recorder only through the main loop, so deliver()
// has to run before they are read.
struct prop {
    const char *key;
    const char *value;
};

// Turns a null lookup into a visible string, so a row can expect a missing property by naming
// "(absent)" and std::string is never built from null.
std::string value_of(tu_proplist *p, const char *key) {
    const char *v = tu_proplist_gets(p, key);
    return v ? v : "(absent)";
}

tu_proplist *make_proplist(const std::vector<prop> &props) {
    tu_proplist *p = tu_proplist_new();
    for (const prop &e : props)
        tu_proplist_sets(p, e.key, e.value);
    return p;
}

// The rows fix which property wins: form factor internal beats the product name, so "HDA Intel"
// becomes "Built-in Audio", and class modem beats "X". A profile description is appended after a
// space, but only to a description found elsewhere.
TEST(DeviceInit, DescriptionFromDeviceProperties) {
    struct row {
        std::vector<prop> props;
        bool result;
        const char *description;
    } rows[] = {
        {{}, false, "(absent)"},
        {{{"device.product.name", "USB Speaker"}}, true, "USB Speaker"},
        {{{"device.product.name", "HDA Intel"}, {"device.form_factor", "internal"}}, true,
         "Built-in Audio"},
        {{{"device.product.name", "X"}, {"device.class", "modem"}}, true, "Modem"},
        {{{"device.form_factor", "internal"}, {"device.profile.description", "Analog Stereo"}},
         true, "Built-in Audio Analog Stereo"},
        // A profile description alone is no description of the device.
        {{{"device.profile.description", "Analog Stereo"}}, false, "(absent)"},
        // A description someone gave stays, whatever else is there.
        {{{"device.description", "Mine"}, {"device.product.name", "USB Speaker"}}, true, "Mine"},
    };

    for (const row &r : rows) {
        tu_proplist *p = make_proplist(r.props);
        EXPECT_EQ(tu_device_init_description(p), r.result) << r.description;
        EXPECT_EQ(value_of(p, "device.description"), r.description);
        tu_proplist_free(p);
    }
}

// An icon name already given stays. Otherwise the form factor or class picks the base and the bus
// is added as a suffix, so a headset on bluetooth gives "audio-headset-bluetooth". An unknown form
// factor falls back to the default, which differs between sinks and sources.
TEST(DeviceInit, IconFromFormFactorClassAndBus) {
    struct row {
        std::vector<prop> props;
        bool is_sink;
        const char *icon;
    } rows[] = {
        {{}, true, "audio-card"},
        {{}, false, "audio-input-microphone"},
        {{{"device.bus", "usb"}}, true, "audio-card-usb"},
        {{{"device.form_factor", "headset"}, {"device.bus", "bluetooth"}}, true,
         "audio-headset-bluetooth"},
        {{{"device.form_factor", "webcam"}}, false, "camera-web"},
        {{{"device.form_factor", "no-such-factor"}}, true, "audio-card"},
        {{{"device.class", "modem"}}, false, "modem"},
        {{{"device.icon_name", "given"}, {"device.bus", "usb"}}, true, "given"},
    };

    for (const row &r : rows) {
        tu_proplist *p = make_proplist(r.props);
        EXPECT_TRUE(tu_device_init_icon(p, r.is_sink)) << r.icon;
        EXPECT_EQ(value_of(p, "device.icon_name"), r.icon);
        tu_proplist_free(p);
    }
}

TEST(DeviceInit, IntendedRolesOnlyForTelephony) {
    struct row {
        std::vector<prop> props;
        bool result;
        const char *roles;
    } rows[] = {
        {{}, false, "(absent)"},
        {{{"device.form_factor", "speaker"}}, false, "(absent)"},
        {{{"device.form_factor", "headset"}}, true, "phone"},
        {{{"device.form_factor", "handset"}}, true, "phone"},
        {{{"device.form_factor", "hands-free"}}, true, "phone"},
        {{{"device.form_factor", "headset"}, {"device.intended_roles", "music"}}, true, "music"},
    };

    for (const row &r : rows) {
        tu_proplist *p = make_proplist(r.props);
        EXPECT_EQ(tu_device_init_intended_roles(p), r.result) << r.roles;
        EXPECT_EQ(value_of(p, "device.intended_roles"), r.roles);
        tu_proplist_free(p);
    }
}

// What a test records of a device: the change events posted for it and its state hook firings.
struct recorder {
    std::vector<uint32_t> events;  // the event types
    std::vector<int> hook_states;  // the device's state when STATE_CHANGED fired
};

// Only declared, so a device type without a specialization below fails to compile in the fixture.
template <typename D>
struct device_traits;

template <>
struct device_traits<tu_sink> {
    using state_t = tu_sink_state_t;
    static constexpr state_t idle = TU_SINK_IDLE, suspended = TU_SINK_SUSPENDED;
    static constexpr tu_core_hook_t hook = TU_CORE_HOOK_SINK_STATE_CHANGED;
    static constexpr tu_subscription_mask_t mask = TU_SUBSCRIPTION_MASK_SINK;
    static constexpr uint32_t facility = TU_SUBSCRIPTION_EVENT_SINK;
    static int suspend(tu_sink *s, bool b, tu_suspend_cause_t c) { return tu_sink_suspend(s, b, c); }
};

template <>
struct device_traits<tu_source> {
    using state_t = tu_source_state_t;
    static constexpr state_t idle = TU_SOURCE_IDLE, suspended = TU_SOURCE_SUSPENDED;
    static constexpr tu_core_hook_t hook = TU_CORE_HOOK_SOURCE_STATE_CHANGED;
    static constexpr tu_subscription_mask_t mask = TU_SUBSCRIPTION_MASK_SOURCE;
    static constexpr uint32_t facility = TU_SUBSCRIPTION_EVENT_SOURCE;
    static int suspend(tu_source *s, bool b, tu_suspend_cause_t c) {
        return tu_source_suspend(s, b, c);
    }
};

template <typename D>
class DeviceSuspend : public ::testing::Test {
protected:
    using T = device_traits<D>;

    void SetUp() override {
        m = tu_mainloop_new();
        c = tu_core_new(tu_mainloop_get_api(m), false, 0);
        ASSERT_NE(c, nullptr);
        sub = tu_subscription_new(c, T::mask, on_event, &rec);
        slot = tu_hook_connect(&c->hooks[T::hook], 0, on_state, &rec);

        // A linked device as the registry sees it; nothing plays on it.
        dev.index = 7;
        dev.core = c;
        dev.name = const_cast<char *>("dev");
        dev.state = T::idle;
    }

    // Undoes SetUp in reverse: the slot and subscription go before the core they hang on, and the
    // core before the loop whose API it uses. Both listeners hold the address of rec, so they must
    // be gone before the fixture is.
    void TearDown() override {
        tu_hook_slot_free(slot);
        tu_subscription_free(sub);
        tu_object_unref(&c->parent.parent);
        tu_mainloop_free(m);
    }

    // Delivers the queued events.
    void deliver() {
        // A fixed number of passes, not a loop until idle: an event needing more than three would
        // be missed.
        for (int k = 0; k < 3; k++)
            tu_mainloop_iterate(m, 0, nullptr);
    }

    static void on_event(tu_core *, tu_subscription_event_type_t t, uint32_t index, void *userdata) {
        EXPECT_EQ(index, 7u);
        static_cast<recorder *>(userdata)->events.push_back(t);
    }

    static tu_hook_result_t on_state(void *, void *call_data, void *userdata) {
        // Reads the state while the hook is firing, which lets the tests check that the new state
        // is already in place by then.
        static_cast<recorder *>(userdata)->hook_states.push_back(static_cast<D *>(call_data)->state);
        return TU_HOOK_OK;
    }

    tu_mainloop *m = nullptr;
    tu_core *c = nullptr;
    tu_subscription *sub = nullptr;
    tu_hook_slot *slot = nullptr;
    recorder rec;
    // Value initialization zeroes what SetUp does not set, and the tests rely on it: suspend_cause
    // starts without a cause and set_state is null, so nothing refuses a change.
    D dev{};
};

using device_types = ::testing::Types<tu_sink, tu_source>;
TYPED_TEST_SUITE(DeviceSuspend, device_types);

// suspend_cause is a bit mask. USER sets 1 and IDLE adds 4, giving 5; dropping USER leaves 4,
// still suspended, and only dropping IDLE reaches 0 and resumes. The state therefore changes only
// when the mask goes from zero to nonzero or back.
TYPED_TEST(DeviceSuspend, CausesAccumulateAndOnlyTheLastResumes) {
    using T = typename TestFixture::T;
    auto &d = this->dev;
    const uint32_t change = T::facility | TU_SUBSCRIPTION_EVENT_CHANGE;

    struct step {
        bool suspend;
        tu_suspend_cause_t cause;
        unsigned want_cause;
        int want_state;
        size_t want_changes;  // state changes so far
    } steps[] = {
        {true, TU_SUSPEND_USER, 1, T::suspended, 1},
        {true, TU_SUSPEND_IDLE, 5, T::suspended, 1},
        {true, TU_SUSPEND_USER, 5, T::suspended, 1},   // a cause set twice is one cause
        {false, TU_SUSPEND_USER, 4, T::suspended, 1},  // IDLE still holds it
        {false, TU_SUSPEND_SESSION, 4, T::suspended, 1},
        {false, TU_SUSPEND_IDLE, 0, T::idle, 2},
        {false, TU_SUSPEND_ALL, 0, T::idle, 2},        // resuming a running device changes nothing
        {true, TU_SUSPEND_ALL, 0xffff, T::suspended, 3},
        {false, TU_SUSPEND_ALL, 0, T::idle, 4},
    };

    for (size_t k = 0; k < TU_ELEMENTSOF(steps); k++) {
        const step &s = steps[k];
        EXPECT_EQ(T::suspend(&d, s.suspend, s.cause), 0) << "step " << k;
        EXPECT_EQ((unsigned) d.suspend_cause, s.want_cause) << "step " << k;
        EXPECT_EQ((int) d.state, s.want_state) << "step " << k;
        // Delivering at every step keeps changes of different steps from waiting in the queue
        // together, where they could be merged into one event.
        this->deliver();
        EXPECT_EQ(this->rec.hook_states.size(), s.want_changes) << "step " << k;
        EXPECT_EQ(this->rec.events, std::vector<uint32_t>(s.want_changes, change)) << "step " << k;
        if (!this->rec.hook_states.empty()) {
            EXPECT_EQ(this->rec.hook_states.back(), (int) d.state) << "step " << k;
        }
        // Resets the record to what was expected, so one wrong step does not make the later
        // comparisons fail too. Step 5, for example, starts with one entry, gains one and is
        // compared with two.
        this->rec.events.clear();
        this->rec.events.resize(s.want_changes, change);
    }
}

// A refused change must be all or nothing: the value set_state returns goes back to the caller,
// and neither the mask nor the state moves.
TYPED_TEST(DeviceSuspend, RefusedChangeLeavesCauseAndStateAlone) {
    using T = typename TestFixture::T;
    using D = TypeParam;
    auto &d = this->dev;

    d.set_state = [](D *, typename T::state_t) { return -5; };
    EXPECT_EQ(T::suspend(&d, true, TU_SUSPEND_USER), -5);
    EXPECT_EQ((unsigned) d.suspend_cause, 0u);
    EXPECT_EQ(d.state, T::idle);

    // Once suspended, the module refusing to reopen keeps the device suspended for that cause.
    d.set_state = nullptr;
    ASSERT_EQ(T::suspend(&d, true, TU_SUSPEND_USER), 0);
    d.set_state = [](D *, typename T::state_t) { return -1; };
    EXPECT_EQ(T::suspend(&d, false, TU_SUSPEND_USER), -1);
    EXPECT_EQ((unsigned) d.suspend_cause, (unsigned) TU_SUSPEND_USER);
    EXPECT_EQ(d.state, T::suspended);

    this->deliver();
    // Of the three suspend calls only the middle one took effect, hence one hook firing and one
    // event.
    EXPECT_EQ(this->rec.hook_states.size(), 1u);
    EXPECT_EQ(this->rec.events.size(), 1u);
}

} // namespace
