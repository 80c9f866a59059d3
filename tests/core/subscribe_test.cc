// Subscription events on a real main loop: coalescing of queued events per object, facility
// masks, subscribers made and freed inside callbacks, events posted by callbacks, and the
// deferred delivery that runs them all in one pass.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>

#include "../common/runtime/log_capture.h"
#include "core/core-subscribe.h"
#include "core/core.h"

namespace {

// Tests post events to a core and compare what reaches the subscribers with what the queue should
// have kept. An event goes through post() into the core's queue, waits there until the loop
// iterates, and then reaches recorder::cb, which stores it in got and may run an action that
// posts, subscribes or frees. A recorder must be subscribed before the post, since a core without
// subscribers queues nothing. The fixture gives each of its tests a fresh loop and core, while the
// log and death tests build their own.
constexpr uint32_t ALL = UINT32_MAX;

// Facility and kind share one value, so OR joins them. The cast is needed because C++ does not
// turn an integer back into an enum by itself.
tu_subscription_event_type_t ev(unsigned facility, unsigned kind) {
    return static_cast<tu_subscription_event_type_t>(facility | kind);
}

// Held as unsigned so that SINK | NEW fits event::type without a cast or a narrowing conversion;
// only calls into the core cast back to the enum types.
constexpr unsigned SINK = TU_SUBSCRIPTION_EVENT_SINK, SOURCE = TU_SUBSCRIPTION_EVENT_SOURCE,
                   SERVER = TU_SUBSCRIPTION_EVENT_SERVER, CARD = TU_SUBSCRIPTION_EVENT_CARD;
constexpr unsigned NEW = TU_SUBSCRIPTION_EVENT_NEW, CHANGE = TU_SUBSCRIPTION_EVENT_CHANGE,
                   REMOVE = TU_SUBSCRIPTION_EVENT_REMOVE;

struct event {
    unsigned type;
    uint32_t index;
    // Lets EXPECT_EQ compare whole vectors, so the order and the number of events are checked
    // along with type and index.
    bool operator==(const event &) const = default;
};

// GoogleTest prints events through this when a comparison fails. The type is in hex to keep its
// bit groups readable, and std::dec is restored before the index: type 0x30 with index 12 gives
// {0x30, 12}.
std::ostream &operator<<(std::ostream &os, const event &e) {
    return os << "{0x" << std::hex << e.type << std::dec << ", " << e.index << "}";
}

using events = std::vector<event>;

// A subscriber that records what it receives and may run an action on each event.
struct recorder {
    std::string name;
    std::vector<std::string> *order = nullptr;  // shared log of which subscriber ran
    events got;
    std::function<void(const event &)> action;
    // Set by subscribe() and not cleared by freeing, so an action that frees it must null it
    // itself.
    tu_subscription *sub = nullptr;

    static void cb(tu_core *c, tu_subscription_event_type_t t, uint32_t index, void *userdata) {
        auto *r = static_cast<recorder *>(userdata);
        r->got.push_back({static_cast<unsigned>(t), index});
        if (r->order)
            r->order->push_back(r->name);
        // The action gets a reference into got. It stays valid because posting inside an action
        // only queues; an action that made got grow could leave it dangling.
        if (r->action)
            r->action(r->got.back());
    }
};

struct SubscribeTest : testing::Test {
    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;

    void SetUp() override {
        loop = tu_mainloop_new();
        ASSERT_NE(loop, nullptr);
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_NE(core, nullptr);
    }

    void TearDown() override {
        // The core was built on the loop's API, so it is released while the loop still exists.
        tu_core_unref(core);
        tu_mainloop_free(loop);
    }

    // The core keeps the address of r as userdata, so r must stay in place for as long as events
    // can be delivered. The default mask has to let sink, source, card and server events through,
    // because the coalescing cases use all four.
    tu_subscription *subscribe(recorder &r, unsigned mask = 0x3ff) {
        r.sub = tu_subscription_new(core, static_cast<tu_subscription_mask_t>(mask), recorder::cb, &r);
        return r.sub;
    }

    void post(unsigned type, uint32_t index) {
        tu_subscription_post(core, static_cast<tu_subscription_event_type_t>(type), index);
    }

    // One iteration that does not wait: deferred events run once.
    int iterate() {
        // The tests read the result as the number of callbacks run: 1 for a delivery pass, 0 when
        // nothing is pending. retval is required by the call but not looked at.
        int retval;
        return tu_mainloop_iterate(loop, 0, &retval);
    }
};

struct coalesce_case {
    const char *what;
    events posted;
    events delivered;
};

// One subscriber and one core serve all cases, so each pass must leave the queue empty for the
// next. In the reused index case REMOVE and NEW for card 4 both stay, and only the CHANGE goes,
// because a NEW for that object is still queued. In the middle case the REMOVE takes out the
// sink's CHANGE but leaves the source's NEW, which has the same index 1 in another facility.
TEST_F(SubscribeTest, QueuedEventsAreCoalescedPerObject) {
    const coalesce_case cases[] = {
        {"changes after a new are dropped", {{SINK | NEW, 1}, {SINK | CHANGE, 1}, {SINK | CHANGE, 1}},
         {{SINK | NEW, 1}}},
        {"one change of several", {{SINK | CHANGE, 1}, {SINK | CHANGE, 1}}, {{SINK | CHANGE, 1}}},
        {"a remove swallows the object's new and change",
         {{SINK | NEW, 1}, {SINK | CHANGE, 1}, {SINK | REMOVE, 1}},
         {{SINK | REMOVE, 1}}},
        {"a remove swallows an earlier remove", {{SINK | REMOVE, 1}, {SINK | REMOVE, 1}},
         {{SINK | REMOVE, 1}}},
        {"new events are never merged", {{SINK | NEW, 1}, {SINK | NEW, 1}},
         {{SINK | NEW, 1}, {SINK | NEW, 1}}},
        {"a change after remove and new of a reused index",
         {{CARD | REMOVE, 4}, {CARD | NEW, 4}, {CARD | CHANGE, 4}},
         {{CARD | REMOVE, 4}, {CARD | NEW, 4}}},
        {"facilities differ", {{SINK | CHANGE, 5}, {SOURCE | CHANGE, 5}},
         {{SINK | CHANGE, 5}, {SOURCE | CHANGE, 5}}},
        {"indexes differ", {{SINK | CHANGE, 5}, {SINK | CHANGE, 6}, {SINK | REMOVE, 6}},
         {{SINK | CHANGE, 5}, {SINK | REMOVE, 6}}},
        {"a remove takes its object's events out of the middle",
         {{SINK | CHANGE, 1}, {SINK | NEW, 2}, {SOURCE | NEW, 1}, {SINK | REMOVE, 1}},
         {{SINK | NEW, 2}, {SOURCE | NEW, 1}, {SINK | REMOVE, 1}}},
        {"server changes, which name no object", {{SERVER | CHANGE, ALL}, {SERVER | CHANGE, ALL}},
         {{SERVER | CHANGE, ALL}}},
        // The kind bits 0x30 name no kind: such an event is queued as it is.
        {"the unnamed kind is queued, a change after it dropped",
         {{SINK | CHANGE, 1}, {SINK | 0x30, 1}, {SINK | 0x30, 1}, {SINK | CHANGE, 1}},
         {{SINK | CHANGE, 1}, {SINK | 0x30, 1}, {SINK | 0x30, 1}}},
    };

    recorder r;
    subscribe(r);
    for (const coalesce_case &cc : cases) {
        SCOPED_TRACE(cc.what);
        r.got.clear();
        for (const event &e : cc.posted)
            post(e.type, e.index);
        EXPECT_TRUE(r.got.empty());  // posting never delivers
        EXPECT_GT(iterate(), 0);
        EXPECT_EQ(r.got, cc.delivered);
        EXPECT_EQ(core->subscription_event_queue, nullptr);
        // Head and tail must be reset together; a tail left behind would point at an event already
        // delivered.
        EXPECT_EQ(core->subscription_event_last, nullptr);
    }
}

// An event already delivered no longer counts. The first CHANGE arrives although it follows a NEW,
// because that NEW left the queue in the pass before; the second CHANGE is still queued when
// REMOVE comes and is swallowed. Four posts thus give three deliveries.
TEST_F(SubscribeTest, OnlyQueuedEventsAreCoalesced) {
    recorder r;
    subscribe(r);

    post(SINK | NEW, 1);
    iterate();
    post(SINK | CHANGE, 1);
    iterate();
    post(SINK | CHANGE, 1);
    post(SINK | REMOVE, 1);
    iterate();
    EXPECT_EQ(r.got, (events{{SINK | NEW, 1}, {SINK | CHANGE, 1}, {SINK | REMOVE, 1}}));
}

TEST(SubscribeLog, CoalescingLogsWhatItDrops) {
    auto res = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_DEBUG);
        tu_mainloop *m = tu_mainloop_new();
        tu_core *c = tu_core_new(tu_mainloop_get_api(m), false, 0);
        // Without a subscriber the posts would be discarded before any coalescing. The loop is
        // never iterated here, so the callback can be empty.
        tu_subscription_new(
            c, TU_SUBSCRIPTION_MASK_SINK,
            [](tu_core *, tu_subscription_event_type_t, uint32_t, void *) {}, nullptr);
        fprintf(stderr, "--\n");
        tu_subscription_post(c, ev(SINK, NEW), 1);
        tu_subscription_post(c, ev(SINK, CHANGE), 1);
        fprintf(stderr, "--\n");
        tu_subscription_post(c, ev(SINK, REMOVE), 1);
        fprintf(stderr, "--\n");
        tu_core_unref(c);
        tu_mainloop_free(m);
        return 0;
    });
    ASSERT_EQ(res.exit_status, 0) << res.err;
    // The markers cut the log in two: a to b covers the NEW and CHANGE posts, b to z the REMOVE
    // post.
    size_t a = res.err.find("--\n"), b = res.err.find("--\n", a + 1),
           z = res.err.find("--\n", b + 1);
    ASSERT_NE(z, std::string::npos) << res.err;
    const std::string change_part = res.err.substr(a, b - a), remove_part = res.err.substr(b, z - b);
    EXPECT_NE(change_part.find("Dropped redundant event due to change event."), std::string::npos)
        << res.err;
    EXPECT_EQ(change_part.find("due to remove"), std::string::npos) << res.err;
    // The CHANGE was dropped earlier, so what the REMOVE drops here is the queued NEW.
    EXPECT_NE(remove_part.find("Dropped redundant event due to remove event."), std::string::npos)
        << res.err;
}

TEST_F(SubscribeTest, WithoutSubscribersNothingIsQueued) {
    post(SINK | NEW, 1);
    post(SERVER | CHANGE, ALL);
    EXPECT_EQ(core->subscription_event_queue, nullptr);
    // The deferred event is not created either, so these posts give the loop nothing to run.
    EXPECT_EQ(core->subscription_defer_event, nullptr);

    // Nothing was kept for a subscriber that comes later.
    recorder r;
    subscribe(r);
    iterate();
    EXPECT_TRUE(r.got.empty());
}

TEST_F(SubscribeTest, MasksSelectFacilitiesAndNewestSubscribersRunFirst) {
    std::vector<std::string> order;
    recorder sinks{"sinks", &order}, sources{"sources", &order}, both{"both", &order},
        server{"server", &order};
    subscribe(sinks, TU_SUBSCRIPTION_MASK_SINK);
    subscribe(sources, TU_SUBSCRIPTION_MASK_SOURCE);
    subscribe(both, TU_SUBSCRIPTION_MASK_SINK | TU_SUBSCRIPTION_MASK_SOURCE);
    subscribe(server, TU_SUBSCRIPTION_MASK_SERVER);

    post(SINK | NEW, 0);
    post(SOURCE | NEW, 3);
    post(SERVER | CHANGE, ALL);
    // No subscriber's mask selects cards, so this event must leave no entry in got or in order.
    post(CARD | NEW, 0);
    iterate();

    EXPECT_EQ(sinks.got, (events{{SINK | NEW, 0}}));
    EXPECT_EQ(sources.got, (events{{SOURCE | NEW, 3}}));
    EXPECT_EQ(both.got, (events{{SINK | NEW, 0}, {SOURCE | NEW, 3}}));
    EXPECT_EQ(server.got, (events{{SERVER | CHANGE, ALL}}));
    // Delivery finishes one event for all subscribers before taking the next. The sink event goes
    // to both, subscribed later, and then to sinks; the source event to both and then sources; the
    // server event to server alone.
    EXPECT_EQ(order,
              (std::vector<std::string>{"both", "sinks", "both", "sources", "server"}));
}

TEST_F(SubscribeTest, FreedInsideACallbackHearsNothingMore) {
    recorder older{"older"}, self{"self"}, newer{"newer"};
    subscribe(older);
    subscribe(self);
    subscribe(newer);

    // newest first: newer, self, older. On the first event newer frees older, which therefore
    // does not receive even that event; self frees itself after its first event.
    newer.action = [&](const event &) {
        // newer hears two events, and freeing the same subscription twice is fatal, so the action
        // must act only once.
        if (older.sub) {
            tu_subscription_free(older.sub);
            older.sub = nullptr;
        }
    };
    // Freeing from its own callback works because the record is only marked dead and stays listed
    // until the pass ends, so the walk can still go on to the next subscriber.
    self.action = [&](const event &) {
        if (self.sub) {
            tu_subscription_free(self.sub);
            self.sub = nullptr;
        }
    };

    post(SINK | NEW, 1);
    post(SINK | NEW, 2);
    iterate();

    EXPECT_EQ(newer.got, (events{{SINK | NEW, 1}, {SINK | NEW, 2}}));
    EXPECT_EQ(self.got, (events{{SINK | NEW, 1}}));
    EXPECT_TRUE(older.got.empty());

    // The dead records are gone after the pass: only newer is still listed.
    ASSERT_NE(core->subscriptions, nullptr);
    EXPECT_EQ(core->subscriptions, newer.sub);
    EXPECT_EQ(core->subscriptions->next, nullptr);
    EXPECT_EQ(core->subscriptions->prev, nullptr);

    // Freeing outside a pass also stops deliveries at once.
    post(SINK | NEW, 3);
    // Event 3 was queued while newer was still alive, so this shows that delivery looks at the
    // subscriber's state at that moment, not at the time of posting.
    tu_subscription_free(newer.sub);
    newer.sub = nullptr;
    iterate();
    EXPECT_EQ(newer.got.size(), 2u);
    EXPECT_EQ(core->subscriptions, nullptr);
}

TEST_F(SubscribeTest, EventsPostedByCallbacksAreDeliveredInTheSamePass) {
    recorder r, late{"late"};
    subscribe(r);
    r.action = [&](const event &e) {
        if (e.type == (SINK | NEW)) {
            // A callback reacting to a new object changes it at once: the change is not
            // swallowed by the event being delivered.
            post(SINK | CHANGE, e.index);
            post(SOURCE | NEW, e.index);
            if (!late.sub)
                subscribe(late);  // heard from the next event on
        } else if (e.type == (SOURCE | NEW)) {
            // The NEW being delivered has already left the queue, so this REMOVE cannot swallow it
            // and both arrive.
            post(SOURCE | REMOVE, e.index);
        }
    };

    post(SINK | NEW, 7);
    EXPECT_EQ(iterate(), 1);  // one deferred callback ran all of it

    EXPECT_EQ(r.got, (events{{SINK | NEW, 7}, {SINK | CHANGE, 7}, {SOURCE | NEW, 7},
                             {SOURCE | REMOVE, 7}}));
    // late joins while the first event is being delivered, so it misses SINK | NEW but gets the
    // three events that follow in the same pass.
    EXPECT_EQ(late.got, (events{{SINK | CHANGE, 7}, {SOURCE | NEW, 7}, {SOURCE | REMOVE, 7}}));
    EXPECT_EQ(core->subscription_event_queue, nullptr);
    iterate();
    EXPECT_EQ(r.got.size(), 4u);  // nothing was left over for a later pass
}

TEST_F(SubscribeTest, FreeAllDropsSubscribersQueueAndDeliveryEvent) {
    recorder a, b;
    subscribe(a);
    subscribe(b);
    post(SINK | NEW, 1);
    post(SOURCE | NEW, 1);
    // Leaves free_all with a subscriber that is already freed, next to a live one.
    tu_subscription_free(b.sub);
    // Without this the null check after free_all would prove nothing.
    ASSERT_NE(core->subscription_defer_event, nullptr);

    tu_subscription_free_all(core);
    EXPECT_EQ(core->subscriptions, nullptr);
    EXPECT_EQ(core->subscription_event_queue, nullptr);
    EXPECT_EQ(core->subscription_event_last, nullptr);
    EXPECT_EQ(core->subscription_defer_event, nullptr);
    EXPECT_EQ(iterate(), 0);
    EXPECT_TRUE(a.got.empty());

    // The core starts over on the next subscriber.
    recorder c;
    // Subscribing and posting must build the queue and the deferred event anew after free_all
    // removed them.
    subscribe(c);
    post(SINK | REMOVE, 1);
    iterate();
    EXPECT_EQ(c.got, (events{{SINK | REMOVE, 1}}));
}

TEST(SubscribeDeath, FreeingTwiceIsFatal) {
    // This style runs the statement in a newly executed process instead of continuing straight
    // after a fork, which keeps it independent of threads in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No pass runs between the two frees, so the record still exists and the second call can find
    // it marked dead.
    EXPECT_DEATH(
        {
            tu_mainloop *m = tu_mainloop_new();
            tu_core *c = tu_core_new(tu_mainloop_get_api(m), false, 0);
            tu_subscription *s = tu_subscription_new(
                c, TU_SUBSCRIPTION_MASK_SINK,
                [](tu_core *, tu_subscription_event_type_t, uint32_t, void *) {}, nullptr);
            tu_subscription_free(s);
            tu_subscription_free(s);
        },
        "Assertion '!s->dead' failed");
}

}  // namespace
