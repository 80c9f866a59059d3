// Hook lists: priority order, veto and stop, and slots connected or disconnected during a firing,
// nested firings included.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/hook-list.h"

namespace {

// Each slot runs a std::function given at connection; the fixture keeps them alive and records the
// order of calls.
struct HookTest : testing::Test {
    tu_hook hook;
    // Cleared by fire() but not by tu_hook_fire(), so a nested firing that calls the latter adds
    // to the record of the outer one.
    std::vector<std::string> calls;
    // The hook holds raw pointers to these functions. The unique_ptr keeps each address fixed when
    // the vector grows, which also happens while one of them is running and connects more slots.
    // Entries are never dropped during a test, so a callback can disconnect its own slot and still
    // finish.
    std::vector<std::unique_ptr<std::function<tu_hook_result_t()>>> actions;
    int hook_data = 0, call_data = 0;

    void SetUp() override { tu_hook_init(&hook, &hook_data); }
    void TearDown() override { tu_hook_done(&hook); }

    // The one C callback behind connect(): the slot data is the std::function to call, and its
    // result becomes the slot's result. The other two pointers are ignored here.
    static tu_hook_result_t run(void *hook_data, void *call_data, void *slot_data) {
        return (*static_cast<std::function<tu_hook_result_t()> *>(slot_data))();
    }

    tu_hook_slot *connect(tu_hook_priority_t prio, std::function<tu_hook_result_t()> f) {
        actions.push_back(std::make_unique<std::function<tu_hook_result_t()>>(std::move(f)));
        return tu_hook_connect(&hook, prio, run, actions.back().get());
    }

    // A slot that records its name and returns result.
    tu_hook_slot *connect_named(tu_hook_priority_t prio, std::string name,
                                tu_hook_result_t result = TU_HOOK_OK) {
        // The name and result are captured by value, since the slot runs long after this call has
        // returned.
        return connect(prio, [this, name, result] {
            calls.push_back(name);
            return result;
        });
    }

    // Only for use outside a firing. Called from a slot it would wipe the outer record, and its
    // check that the hook is idle afterwards would fail.
    std::vector<std::string> fire(tu_hook_result_t expected = TU_HOOK_OK) {
        calls.clear();
        EXPECT_EQ(tu_hook_fire(&hook, &call_data), expected);
        EXPECT_FALSE(tu_hook_is_firing(&hook));
        return calls;
    }
};

using names = std::vector<std::string>;

TEST_F(HookTest, PriorityOrderAndConnectionOrderWithinAPriority) {
    connect_named(TU_HOOK_NORMAL, "normal-1");
    connect_named(TU_HOOK_EARLY, "early-1");
    connect_named(TU_HOOK_NORMAL, "normal-2");
    connect_named(TU_HOOK_LATE, "late");
    connect_named(TU_HOOK_EARLY, "early-2");
    // Values between and beyond the named ones, negative ones compared as signed.
    connect_named(TU_HOOK_EARLY + 5, "early+5");
    connect_named(TU_HOOK_LATE + 20, "late+20");
    connect_named(TU_HOOK_LATE + 10, "late+10");
    // Connected last but expected first, so priority wins over connection order.
    connect_named(-1000, "very-early");

    EXPECT_EQ(fire(), (names{"very-early", "early-1", "early-2", "early+5", "normal-1", "normal-2",
                             "late", "late+10", "late+20"}));
}

TEST_F(HookTest, CallbacksGetTheHookCallAndSlotData) {
    // Three different numbers are written through the three pointers, so swapped arguments would
    // be noticed.
    int slot_data;
    tu_hook_connect(
        &hook, TU_HOOK_NORMAL,
        [](void *h, void *c, void *s) {
            EXPECT_TRUE(h && c && s);
            *static_cast<int *>(h) = 1;
            *static_cast<int *>(c) = 2;
            *static_cast<int *>(s) = 3;
            return TU_HOOK_OK;
        },
        &slot_data);
    EXPECT_EQ(tu_hook_fire(&hook, &call_data), TU_HOOK_OK);
    EXPECT_EQ(hook_data, 1);
    EXPECT_EQ(call_data, 2);
    EXPECT_EQ(slot_data, 3);
}

TEST_F(HookTest, AResultOtherThanOkEndsTheFiring) {
    struct {
        tu_hook_result_t result;
        names expected;
    } cases[] = {
        {TU_HOOK_OK, {"a", "b", "c"}},
        {TU_HOOK_STOP, {"a", "b"}},
        {TU_HOOK_CANCEL, {"a", "b"}},
    };
    for (auto &c : cases) {
        // Starts each round with an empty hook; otherwise the slots of the round before would fire
        // again and "a" would appear twice.
        tu_hook_done(&hook);
        tu_hook_init(&hook, &hook_data);
        connect_named(TU_HOOK_EARLY, "a");
        connect_named(TU_HOOK_NORMAL, "b", c.result);
        connect_named(TU_HOOK_LATE, "c");
        EXPECT_EQ(fire(c.result), c.expected) << c.result;
    }
    EXPECT_EQ(TU_HOOK_CANCEL, -1);

    // An empty hook fires OK.
    tu_hook_done(&hook);
    tu_hook_init(&hook, &hook_data);
    EXPECT_EQ(fire(), names{});
}

TEST_F(HookTest, DisconnectingOwnSlotDuringTheFiring) {
    // The callback captures this variable by reference, because the slot pointer is only known
    // once connect() has returned. It is read when the hook fires.
    tu_hook_slot *self = nullptr;
    connect_named(TU_HOOK_EARLY, "a");
    self = connect(TU_HOOK_NORMAL, [&] {
        calls.push_back("self");
        tu_hook_slot_free(self);
        // Marked dead, not freed: the walk still stands on it.
        EXPECT_EQ(hook.n_dead, 1);
        return TU_HOOK_OK;
    });
    connect_named(TU_HOOK_LATE, "c");

    EXPECT_EQ(fire(), (names{"a", "self", "c"}));
    // The dead slot is released when the firing ends, which brings the count back to 0.
    EXPECT_EQ(hook.n_dead, 0);
    EXPECT_EQ(fire(), (names{"a", "c"}));
}

TEST_F(HookTest, DisconnectingALaterSlotDuringTheFiring) {
    tu_hook_slot *later = nullptr;
    connect(TU_HOOK_EARLY, [&] {
        calls.push_back("a");
        // Cleared after the first firing, so the second one does not free the same slot again.
        if (later) {
            tu_hook_slot_free(later);
            later = nullptr;
        }
        return TU_HOOK_OK;
    });
    later = connect_named(TU_HOOK_NORMAL, "later");
    connect_named(TU_HOOK_LATE, "c");

    // The slot is freed before the walk gets to it, and must be skipped in this same firing, not
    // just from the next one on.
    EXPECT_EQ(fire(), (names{"a", "c"}));
    EXPECT_EQ(fire(), (names{"a", "c"}));
}

TEST_F(HookTest, ConnectingDuringTheFiring) {
    // Limits the connecting to the first firing; without it every firing would add three more
    // slots.
    bool connected = false;
    connect(TU_HOOK_NORMAL, [&] {
        calls.push_back("n");
        if (!connected) {
            connected = true;
            connect_named(TU_HOOK_EARLY, "in-front");  // not reached in this firing
            connect_named(TU_HOOK_NORMAL, "behind-equal");
            connect_named(TU_HOOK_LATE, "behind");
        }
        return TU_HOOK_OK;
    });

    // The walk goes on from the current slot, so it meets what was inserted behind it, an equal
    // priority included, and misses what went in front. The second firing sees all four.
    EXPECT_EQ(fire(), (names{"n", "behind-equal", "behind"}));
    EXPECT_EQ(fire(), (names{"in-front", "n", "behind-equal", "behind"}));
}

// The slot freed inside the nested firing must survive until the outer walk is done with it;
// AddressSanitizer reports it if it does not.
TEST_F(HookTest, NestedFiringAfterDisconnectingOwnSlot) {
    tu_hook_slot *self = nullptr;
    // Is 1 while the nested firing runs and 0 otherwise, which lets the late slot record which of
    // the two firings reached it.
    int depth = 0;
    self = connect(TU_HOOK_NORMAL, [&] {
        calls.push_back("self");
        tu_hook_slot_free(self);
        depth++;
        // Calls the hook directly, as fire() would clear the "self" already recorded.
        EXPECT_EQ(tu_hook_fire(&hook, &call_data), TU_HOOK_OK);
        depth--;
        // The nested firing skipped the dead slot and freed nothing.
        EXPECT_EQ(hook.n_dead, 1);
        EXPECT_TRUE(tu_hook_is_firing(&hook));
        return TU_HOOK_OK;
    });
    connect(TU_HOOK_LATE, [&] {
        calls.push_back(depth ? "late-nested" : "late");
        return TU_HOOK_OK;
    });

    // The outer walk runs "self", whose nested walk skips the dead slot and reaches the late one;
    // then the outer walk goes on from the dead slot to the late one.
    EXPECT_EQ(fire(), (names{"self", "late-nested", "late"}));
    EXPECT_EQ(hook.n_dead, 0);
    EXPECT_EQ(fire(), (names{"late"}));
}

TEST_F(HookTest, IsFiringOnlyDuringTheFiring) {
    connect(TU_HOOK_NORMAL, [&] {
        calls.push_back(tu_hook_is_firing(&hook) ? "firing" : "idle");
        return TU_HOOK_OK;
    });
    EXPECT_FALSE(tu_hook_is_firing(&hook));
    EXPECT_EQ(fire(), (names{"firing"}));
}

TEST_F(HookTest, DoneFreesEverySlotAndResets) {
    for (int i = 0; i < 5; i++)
        connect_named(i * 10, "x");
    tu_hook_done(&hook);
    EXPECT_EQ(hook.slots, nullptr);
    EXPECT_EQ(hook.data, nullptr);
    EXPECT_EQ(hook.n_firing, 0);
    EXPECT_EQ(hook.n_dead, 0);
    // TearDown() calls tu_hook_done() once more, so the hook is initialised again for it.
    tu_hook_init(&hook, &hook_data);
}

using HookDeathTest = HookTest;

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(HookDeathTest, Misuse) {
    // In this style the child process runs the test again from its beginning up to the death
    // statement, so the setup before each check must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    EXPECT_DEATH(tu_hook_connect(&hook, 0, nullptr, nullptr), "Assertion 'callback' failed");
    EXPECT_DEATH(tu_hook_slot_free(nullptr), "Assertion 'slot' failed");

    tu_hook_slot *self = nullptr;
    // The first call only marks the slot dead, as the hook is firing; the second one finds the
    // mark and aborts.
    self = connect(TU_HOOK_NORMAL, [&] {
        tu_hook_slot_free(self);
        tu_hook_slot_free(self);
        return TU_HOOK_OK;
    });
    EXPECT_DEATH(tu_hook_fire(&hook, nullptr), "Assertion '!slot->dead' failed");
    // The abort happened in the child, so the slot is still connected here. Left in place, it
    // would run before the next slot, which has the same priority, and abort with the wrong
    // message.
    tu_hook_slot_free(self);

    // Freeing all slots while a walk stands on one of them is refused. The parent's hook never
    // fired, so TearDown() can still finish it normally.
    connect(TU_HOOK_NORMAL, [&] {
        tu_hook_done(&hook);
        return TU_HOOK_OK;
    });
    EXPECT_DEATH(tu_hook_fire(&hook, nullptr), "Assertion 'hook->n_firing == 0' failed");
}

}  // namespace
