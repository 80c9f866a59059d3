#ifndef TU_TESTS_CORE_CLIENT_CARD_FIXTURE_H
#define TU_TESTS_CORE_CLIENT_CARD_FIXTURE_H

// A real core on a real main loop for the tests of clients, cards and ports: it records every
// subscription event the core delivers and every firing of the hooks a test watches.

#include <gtest/gtest.h>

#include <stdint.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <tunra/def.h>
#include <tunra/mainloop.h>

#include "core/card.h"
#include "core/core-subscribe.h"
#include "core/core.h"
#include "runtime/hook-list.h"

namespace tu_test {

struct event {
    unsigned type;  // facility | kind
    uint32_t index;
    bool operator==(const event &o) const { return type == o.type && index == o.index; }
};

inline void PrintTo(const event &e, std::ostream *os) {
    *os << "{0x" << std::hex << e.type << std::dec << ", " << e.index << "}";
}

struct hook_call {
    tu_core_hook_t hook;
    void *data;
    bool operator==(const hook_call &o) const { return hook == o.hook && data == o.data; }
};

inline void PrintTo(const hook_call &c, std::ostream *os) {
    *os << "{hook " << (int) c.hook << ", " << c.data << "}";
}

class core_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_TRUE(core);
        tu_subscription_new(core, static_cast<tu_subscription_mask_t>(0x3ff), on_event, this);
    }

    // Every client and card must be freed by the test; the core insists.
    void TearDown() override {
        tu_object_unref(TU_OBJECT(core));
        tu_mainloop_free(loop);
    }

    // Runs the main loop until the queued events are delivered; returns and forgets them.
    std::vector<event> deliver() {
        for (int i = 0; i < 3; i++)
            tu_mainloop_iterate(loop, 0, nullptr);
        std::vector<event> out;
        out.swap(events);
        return out;
    }

    // Records every firing of hook; the slot answers result. Slots are freed with the core.
    void watch(tu_core_hook_t hook, tu_hook_result_t result = TU_HOOK_OK,
               tu_hook_priority_t priority = TU_HOOK_NORMAL) {
        watchers.push_back({this, hook, result});
        tu_hook_connect(&core->hooks[hook], priority, on_hook, &watchers.back());
    }

    // A card named name holding one reference on each of ports under the port's name, with
    // profiles of the given priorities (none: no profile map). Null when tu_card_new refuses.
    tu_card *make_card(const char *name, std::vector<tu_device_port *> ports = {},
                       std::vector<std::pair<const char *, uint32_t>> profiles = {},
                       bool namereg_fail = false) {
        tu_card_new_data data;
        tu_card_new_data_init(&data);
        tu_card_new_data_set_name(&data, name);
        data.driver = "src/modules/alsa/module-alsa-card.cc";
        data.namereg_fail = namereg_fail;
        for (tu_device_port *p : ports) {
            tu_device_port_ref(p);
            tu_hashmap_put(data.ports, p->name, p);
        }
        if (!profiles.empty()) {
            data.profiles = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
            for (const auto &[pname, priority] : profiles) {
                tu_card_profile *pr = tu_card_profile_new(pname, nullptr, 0);
                pr->priority = priority;
                tu_hashmap_put(data.profiles, pr->name, pr);
            }
        }
        tu_card *c = tu_card_new(core, &data);
        tu_card_new_data_done(&data);
        return c;
    }

    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    std::vector<event> events;
    std::vector<hook_call> calls;

private:
    struct watcher {
        core_fixture *fixture;
        tu_core_hook_t hook;
        tu_hook_result_t result;
    };
    std::deque<watcher> watchers;

    static void on_event(tu_core *, tu_subscription_event_type_t t, uint32_t index, void *userdata) {
        static_cast<core_fixture *>(userdata)->events.push_back({(unsigned) t, index});
    }

    static tu_hook_result_t on_hook(void *, void *call_data, void *slot_data) {
        auto *w = static_cast<watcher *>(slot_data);
        w->fixture->calls.push_back({w->hook, call_data});
        return w->result;
    }
};

} // namespace tu_test

#endif
