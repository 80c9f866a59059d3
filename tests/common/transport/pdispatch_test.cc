// The command dispatcher on a real main loop: answers matched to pending replies by tag, time-outs,
// command handlers and their credentials, refusal of malformed packets and unknown commands, the
// drain callback, and what runs when replies are dropped or the dispatcher goes away.
//
// Nothing here measures time. Waits are bounded by a guard timer a minute away that makes the
// iteration fail; time-outs are 0 or 1 second and tests only rely on their order.

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "../runtime/log_capture.h"
#include "runtime/rtclock.h"
#include "transport/native-common.h"
#include "transport/pdispatch.h"

namespace {

using bytes = std::vector<uint8_t>;

// What a callback saw.
struct call {
    int who;
    uint32_t command;
    uint32_t tag;
    bool had_data;
    bool at_end;       // the reader was already at its end on entry
    int64_t value;     // the first 'L' value after the tag, or -1
    const tu_creds *creds;
    tu_creds creds_copy;
};

// Every callback of a test appends to one log, so that order across callbacks can be checked.
struct journal {
    std::vector<call> calls;
    std::vector<std::pair<int, int>> frees; // (who, count) in order of the free callbacks
    int drains = 0;

    std::vector<call> of(int who) const {
        std::vector<call> r;
        for (const call &c : calls)
            if (c.who == who)
                r.push_back(c);
        return r;
    }
};

// The userdata of one reply registration.
struct waiter {
    journal *j;
    int who;
    int freed = 0;
    std::function<void(tu_pdispatch *)> then; // extra action inside the callback
};

void record(journal *j, int who, tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    call c{who, command, tag, t != nullptr, false, -1, tu_pdispatch_creds(pd), {}};
    if (c.creds)
        c.creds_copy = *c.creds;
    if (t) {
        c.at_end = tu_tagstruct_eof(t);
        uint32_t v;
        if (tu_tagstruct_getu32(t, &v) == 0)
            c.value = v;
    }
    j->calls.push_back(c);
}

void reply_cb(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *w = static_cast<waiter *>(userdata);
    record(w->j, w->who, pd, command, tag, t);
    if (w->then)
        w->then(pd);
}

void waiter_free(void *userdata) {
    auto *w = static_cast<waiter *>(userdata);
    w->freed++;
    w->j->frees.emplace_back(w->who, w->freed);
}

void drain_cb(tu_pdispatch *, void *userdata) {
    static_cast<journal *>(userdata)->drains++;
}

// Command handlers find the journal in the userdata of tu_pdispatch_run(); they record as who 0.
void handler_cb(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    record(static_cast<journal *>(userdata), 0, pd, command, tag, t);
}

tu_packet *packet_of(const bytes &b) {
    tu_packet *p = tu_packet_new(b.size());
    memcpy(p->data, b.data(), b.size());
    return p;
}

// 'L' command, 'L' tag, then the given 'L' values.
tu_packet *message(uint32_t command, uint32_t tag, std::initializer_list<uint32_t> values = {}) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, command);
    tu_tagstruct_putu32(t, tag);
    for (uint32_t v : values)
        tu_tagstruct_putu32(t, v);
    size_t l;
    uint8_t *d = tu_tagstruct_free_data(t, &l);
    return tu_packet_new_dynamic(d, l);
}

int run(tu_pdispatch *pd, tu_packet *p, const tu_creds *creds = nullptr, void *userdata = nullptr) {
    int r = tu_pdispatch_run(pd, p, creds, userdata);
    tu_packet_unref(p);
    return r;
}

class Pdispatch : public ::testing::TestWithParam<bool> {
protected:
    static constexpr int GUARD_RETVAL = -4242;

    void SetUp() override {
        m = tu_mainloop_new();
        ASSERT_NE(m, nullptr);
        api = tu_mainloop_get_api(m);
        struct timeval tv;
        guard = api->time_new(api, tu_timeval_rtstore(&tv, tu_rtclock_now() + 60 * TU_USEC_PER_SEC, true),
                              [](tu_mainloop_api *a, tu_time_event *, const struct timeval *, void *) {
                                  a->quit(a, GUARD_RETVAL);
                              },
                              nullptr);
    }

    void TearDown() override {
        api->time_free(guard);
        tu_mainloop_free(m);
    }

    // Runs the loop until done() holds; false when the guard fired or the loop failed first.
    bool iterate_until(const std::function<bool()> &done) {
        while (!done())
            if (tu_mainloop_iterate(m, 1, nullptr) < 0)
                return false;
        return true;
    }

    tu_pdispatch *make(const tu_pdispatch_cb_t *table = nullptr, unsigned entries = 0) {
        return tu_pdispatch_new(api, GetParam(), table, entries);
    }

    void wait_for(tu_pdispatch *pd, waiter *w, uint32_t tag, int timeout, bool with_free = true) {
        tu_pdispatch_register_reply(pd, tag, timeout, reply_cb, w, with_free ? waiter_free : nullptr);
    }

    tu_mainloop *m = nullptr;
    tu_mainloop_api *api = nullptr;
    tu_time_event *guard = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Clocks, Pdispatch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "rtclock" : "wallclock"; });

TEST_P(Pdispatch, AnswersGoToTheReplyWithTheirTag) {
    journal j;
    waiter w10{&j, 10}, w11{&j, 11}, w12{&j, 12};
    tu_pdispatch *pd = make();
    wait_for(pd, &w10, 10, 30);
    wait_for(pd, &w11, 11, 30);
    wait_for(pd, &w12, 12, 30);
    EXPECT_TRUE(tu_pdispatch_is_pending(pd));

    // A reply with data: the reader starts after the tag.
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 11, {42})), 0);
    ASSERT_EQ(j.calls.size(), 1u);
    EXPECT_EQ(j.calls[0].who, 11);
    EXPECT_EQ(j.calls[0].command, (uint32_t) TU_COMMAND_REPLY);
    EXPECT_EQ(j.calls[0].tag, 11u);
    EXPECT_EQ(j.calls[0].value, 42);

    // A duplicate answer finds nobody waiting and is dropped without complaint.
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 11, {43})), 0);
    EXPECT_EQ(j.calls.size(), 1u);

    // An error answer reaches the callback as command 0 with the code to read.
    EXPECT_EQ(run(pd, message(TU_COMMAND_ERROR, 10, {TU_ERR_NOENTITY})), 0);
    ASSERT_EQ(j.of(10).size(), 1u);
    EXPECT_EQ(j.of(10)[0].command, (uint32_t) TU_COMMAND_ERROR);
    EXPECT_EQ(j.of(10)[0].value, TU_ERR_NOENTITY);

    // The smallest answer, exactly 10 bytes: a reader already at its end.
    EXPECT_EQ(run(pd, packet_of({0x4C, 0, 0, 0, 2, 0x4C, 0, 0, 0, 12})), 0);
    ASSERT_EQ(j.of(12).size(), 1u);
    EXPECT_TRUE(j.of(12)[0].had_data);
    EXPECT_TRUE(j.of(12)[0].at_end);

    EXPECT_FALSE(tu_pdispatch_is_pending(pd));
    tu_pdispatch_unref(pd);
    // Replies that ran never see their free callback.
    EXPECT_TRUE(j.frees.empty());
}

TEST_P(Pdispatch, NewerRegistrationOfATagAnswersFirst) {
    journal j;
    waiter older{&j, 1}, newer{&j, 2};
    tu_pdispatch *pd = make();
    wait_for(pd, &older, 5, 30);
    wait_for(pd, &newer, 5, 30);

    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 5, {1})), 0);
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 5, {2})), 0);
    ASSERT_EQ(j.calls.size(), 2u);
    EXPECT_EQ(j.calls[0].who, 2);
    EXPECT_EQ(j.calls[0].value, 1);
    EXPECT_EQ(j.calls[1].who, 1);
    EXPECT_EQ(j.calls[1].value, 2);
    tu_pdispatch_unref(pd);
}

TEST_P(Pdispatch, MalformedPacketsAreRefused) {
    journal j;
    waiter w{&j, 1};
    tu_pdispatch_cb_t table[TU_COMMAND_MAX];
    for (auto &e : table)
        e = handler_cb;
    tu_pdispatch *pd = make(table, TU_COMMAND_MAX);
    wait_for(pd, &w, 1, 30);

    const bytes good_reply = {0x4C, 0, 0, 0, 2, 0x4C, 0, 0, 0, 1};
    const bytes good_request = {0x4C, 0, 0, 0, 3, 0x4C, 0, 0, 0, 1};
    std::vector<std::pair<std::string, bytes>> cases;
    // Everything up to 9 bytes is too short for two 'L' values.
    for (size_t n = 1; n < good_reply.size(); n++) {
        cases.emplace_back("reply cut to " + std::to_string(n), bytes(good_reply.begin(), good_reply.begin() + (long) n));
        cases.emplace_back("request cut to " + std::to_string(n),
                           bytes(good_request.begin(), good_request.begin() + (long) n));
    }
    cases.push_back({"command as u8", {0x42, 3, 0x4C, 0, 0, 0, 1, 0x4C, 0, 0, 0, 1}});
    cases.push_back({"tag as u8", {0x4C, 0, 0, 0, 2, 0x42, 1, 0x4C, 0, 0, 0, 1}});
    cases.push_back({"tag as u64", {0x4C, 0, 0, 0, 2, 0x52, 0, 0, 0, 0, 0, 0, 0, 1}});
    cases.push_back({"command missing its last byte", {0x4C, 0, 0, 2, 0x4C, 0, 0, 0, 1, 0}});
    cases.push_back({"ten zero bytes", bytes(10, 0)});

    for (const auto &[name, b] : cases) {
        SCOPED_TRACE(name);
        tu_creds creds = {1, 2};
        EXPECT_EQ(run(pd, packet_of(b), &creds, &j), -1);
        // Credentials are only set for a packet that got as far as dispatching, and cleared after.
        EXPECT_EQ(tu_pdispatch_creds(pd), nullptr);
    }
    EXPECT_TRUE(j.calls.empty());
    EXPECT_TRUE(tu_pdispatch_is_pending(pd));

    tu_pdispatch_unref(pd);
    EXPECT_EQ(w.freed, 1);
}

TEST_P(Pdispatch, CommandsGoToTheirHandlers) {
    journal j;
    tu_pdispatch_cb_t table[TU_COMMAND_MAX] = {};
    table[TU_COMMAND_CREATE_PLAYBACK_STREAM] = handler_cb;
    table[TU_COMMAND_TIMEOUT] = handler_cb;
    table[TU_COMMAND_SET_SOURCE_OUTPUT_MUTE] = handler_cb;
    tu_pdispatch *pd = make(table, TU_COMMAND_MAX);

    EXPECT_EQ(run(pd, message(TU_COMMAND_CREATE_PLAYBACK_STREAM, 77, {5}), nullptr, &j), 0);
    // The time-out number coming from the wire is an ordinary command to the table.
    EXPECT_EQ(run(pd, message(TU_COMMAND_TIMEOUT, 78), nullptr, &j), 0);
    EXPECT_EQ(run(pd, message(TU_COMMAND_SET_SOURCE_OUTPUT_MUTE, 79), nullptr, &j), 0);
    ASSERT_EQ(j.calls.size(), 3u);
    EXPECT_EQ(j.calls[0].command, (uint32_t) TU_COMMAND_CREATE_PLAYBACK_STREAM);
    EXPECT_EQ(j.calls[0].tag, 77u);
    EXPECT_EQ(j.calls[0].value, 5);
    EXPECT_EQ(j.calls[1].command, (uint32_t) TU_COMMAND_TIMEOUT);
    EXPECT_TRUE(j.calls[1].at_end);
    EXPECT_EQ(j.calls[2].command, 99u);

    // An answer with nobody waiting does not reach the handler table.
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 1), nullptr, &j), 0);
    EXPECT_EQ(run(pd, message(TU_COMMAND_ERROR, 1, {1}), nullptr, &j), 0);
    EXPECT_EQ(j.calls.size(), 3u);
    tu_pdispatch_unref(pd);
}

TEST_P(Pdispatch, UnsupportedCommandsAreRefusedWithAnError) {
    const bool rtclock = GetParam();
    auto r = tu_test::run_logged({}, [rtclock] {
        tu_log_set_level(TU_LOG_ERROR);
        tu_mainloop *loop = tu_mainloop_new();
        journal j;
        tu_pdispatch_cb_t table[TU_COMMAND_MAX] = {};
        table[TU_COMMAND_EXIT] = handler_cb;
        tu_pdispatch *pd = tu_pdispatch_new(tu_mainloop_get_api(loop), rtclock, table, TU_COMMAND_MAX);
        tu_pdispatch *bare = tu_pdispatch_new(tu_mainloop_get_api(loop), rtclock, nullptr, 0);
        int results[] = {
            run(pd, message(TU_COMMAND_MAX, 1), nullptr, &j),     // beyond the table
            run(pd, message(UINT32_MAX, 2), nullptr, &j),         // far beyond
            run(pd, message(TU_COMMAND_AUTH, 3), nullptr, &j),    // empty entry
            run(bare, message(TU_COMMAND_EXIT, 4), nullptr, &j),  // no table at all
            run(pd, message(TU_COMMAND_EXIT, 5), nullptr, &j),    // handled
        };
        fprintf(stderr, "results %d %d %d %d %d calls %zu\n", results[0], results[1], results[2], results[3],
                results[4], j.calls.size());
        tu_pdispatch_unref(pd);
        tu_pdispatch_unref(bare);
        tu_mainloop_free(loop);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Received unsupported command 100\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Received unsupported command 4294967295\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Received unsupported command 8\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Received unsupported command 7\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("results -1 -1 -1 -1 0 calls 1\n"), std::string::npos) << r.err;
}

TEST_P(Pdispatch, CredentialsAreVisibleOnlyWhileDispatching) {
    journal j;
    tu_pdispatch_cb_t table[TU_COMMAND_MAX] = {};
    table[TU_COMMAND_AUTH] = handler_cb;
    tu_pdispatch *pd = make(table, TU_COMMAND_MAX);
    waiter w{&j, 1};
    wait_for(pd, &w, 9, 30);

    tu_creds creds = {1234, 5678};
    EXPECT_EQ(run(pd, message(TU_COMMAND_AUTH, 1), &creds, &j), 0);
    EXPECT_EQ(tu_pdispatch_creds(pd), nullptr);
    EXPECT_EQ(run(pd, message(TU_COMMAND_AUTH, 2), nullptr, &j), 0);
    tu_creds other = {1, 2};
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 9), &other, &j), 0);
    EXPECT_EQ(tu_pdispatch_creds(pd), nullptr);

    ASSERT_EQ(j.calls.size(), 3u);
    EXPECT_EQ(j.calls[0].creds, &creds);
    EXPECT_EQ(j.calls[0].creds_copy.gid, 1234u);
    EXPECT_EQ(j.calls[0].creds_copy.uid, 5678u);
    EXPECT_EQ(j.calls[1].creds, nullptr);
    EXPECT_EQ(j.calls[2].creds, &other);
    tu_pdispatch_unref(pd);
}

TEST_P(Pdispatch, TimeOutsFireInOrderAndLateAnswersAreDropped) {
    journal j;
    waiter soon{&j, 1}, later{&j, 2};
    tu_pdispatch *pd = make();
    wait_for(pd, &later, 2, 1);
    wait_for(pd, &soon, 1, 0);

    ASSERT_TRUE(iterate_until([&] { return j.calls.size() == 2; }));
    EXPECT_EQ(j.calls[0].who, 1);
    EXPECT_EQ(j.calls[1].who, 2);
    for (const call &c : j.calls) {
        EXPECT_EQ(c.command, (uint32_t) TU_COMMAND_TIMEOUT);
        EXPECT_FALSE(c.had_data);
        EXPECT_EQ(c.creds, nullptr);
    }
    EXPECT_FALSE(tu_pdispatch_is_pending(pd));

    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 1)), 0);
    EXPECT_EQ(run(pd, message(TU_COMMAND_ERROR, 2, {1})), 0);
    EXPECT_EQ(j.calls.size(), 2u);
    tu_pdispatch_unref(pd);
    EXPECT_TRUE(j.frees.empty());
}

TEST_P(Pdispatch, AnsweredOrUnregisteredRepliesDoNotTimeOut) {
    journal j;
    waiter answered{&j, 1}, dropped{&j, 2}, dropped_too{&j, 2}, kept{&j, 3}, sentinel{&j, 4};
    tu_pdispatch *pd = make();
    wait_for(pd, &answered, 1, 0);
    wait_for(pd, &dropped, 2, 0);
    wait_for(pd, &kept, 3, 0);
    wait_for(pd, &dropped_too, 4, 0);

    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 1)), 0);
    // Removes every reply with this userdata and calls nothing, neither callback nor free_cb.
    tu_pdispatch_unregister_reply(pd, &dropped);
    tu_pdispatch_unregister_reply(pd, &dropped_too);
    EXPECT_TRUE(tu_pdispatch_is_pending(pd));

    // The sentinel's deadline lies a second after every other one.
    wait_for(pd, &sentinel, 5, 1);
    ASSERT_TRUE(iterate_until([&] { return !j.of(4).empty(); }));

    ASSERT_EQ(j.of(1).size(), 1u);
    EXPECT_EQ(j.of(1)[0].command, (uint32_t) TU_COMMAND_REPLY);
    EXPECT_TRUE(j.of(2).empty());
    ASSERT_EQ(j.of(3).size(), 1u);
    EXPECT_EQ(j.of(3)[0].command, (uint32_t) TU_COMMAND_TIMEOUT);
    EXPECT_EQ(dropped.freed + dropped_too.freed, 0);

    // A dropped tag answered later finds nobody.
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 2)), 0);
    EXPECT_TRUE(j.of(2).empty());
    tu_pdispatch_unref(pd);
    EXPECT_TRUE(j.frees.empty());
}

TEST_P(Pdispatch, DrainFiresWhenTheLastReplyHasRun) {
    journal j;
    waiter a{&j, 1}, b{&j, 2}, c{&j, 3};
    tu_pdispatch *pd = make();
    wait_for(pd, &a, 1, 30);
    wait_for(pd, &b, 2, 30);
    tu_pdispatch_set_drain_callback(pd, drain_cb, &j);

    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 1)), 0);
    EXPECT_EQ(j.drains, 0);
    // The drain callback runs after the reply callback, which sees one call so far.
    b.then = [&](tu_pdispatch *) { EXPECT_EQ(j.drains, 0); };
    EXPECT_EQ(run(pd, message(TU_COMMAND_ERROR, 2, {1})), 0);
    EXPECT_EQ(j.drains, 1);

    // An answer nobody waits for is no reason to drain.
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 2)), 0);
    EXPECT_EQ(j.drains, 1);

    // It stays set: a time-out that empties the list drains again.
    wait_for(pd, &c, 3, 0);
    ASSERT_TRUE(iterate_until([&] { return j.drains == 2; }));
    EXPECT_EQ(j.of(3).size(), 1u);

    // Cleared, it no longer runs.
    wait_for(pd, &a, 4, 30);
    tu_pdispatch_set_drain_callback(pd, nullptr, nullptr);
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 4)), 0);
    EXPECT_EQ(j.drains, 2);
    tu_pdispatch_unref(pd);
}

TEST_P(Pdispatch, LastUnrefCallsTheFreeCallbacksOfPendingRepliesOnly) {
    journal j;
    waiter a{&j, 1}, b{&j, 2}, c{&j, 3}, d{&j, 4};
    tu_pdispatch *pd = make();
    wait_for(pd, &a, 1, 30);
    wait_for(pd, &b, 2, 30);
    wait_for(pd, &c, 3, 0);
    wait_for(pd, &d, 4, 30, false); // no free callback
    EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, 1)), 0);

    tu_pdispatch_ref(pd);
    tu_pdispatch_unref(pd);
    EXPECT_TRUE(j.frees.empty());

    tu_pdispatch_unref(pd);
    EXPECT_EQ(a.freed, 0);
    EXPECT_EQ(b.freed, 1);
    EXPECT_EQ(c.freed, 1);
    EXPECT_EQ(j.frees.size(), 2u);
    // Only the answered reply ever ran its callback.
    ASSERT_EQ(j.calls.size(), 1u);
    EXPECT_EQ(j.calls[0].who, 1);

    // The time-out of the freed reply is gone with it.
    ASSERT_TRUE(tu_mainloop_iterate(m, 0, nullptr) >= 0);
    EXPECT_EQ(j.calls.size(), 1u);
}

TEST_P(Pdispatch, CallbacksMayRegisterAndDropTheDispatcher) {
    journal j;
    waiter follow_up{&j, 9};
    waiter first{&j, 1};
    waiter by_timeout{&j, 2};
    tu_pdispatch_cb_t table[TU_COMMAND_MAX] = {};

    // A reply callback registers the next request's reply, then its owner lets go of the
    // dispatcher: the dispatcher lives until the dispatch returns, then frees the new reply.
    tu_pdispatch *pd = make();
    first.then = [&](tu_pdispatch *d) {
        wait_for(d, &follow_up, 2, 30);
        tu_pdispatch_unref(d);
    };
    wait_for(pd, &first, 1, 30);
    tu_packet *p = message(TU_COMMAND_REPLY, 1);
    EXPECT_EQ(tu_pdispatch_run(pd, p, nullptr, nullptr), 0);
    tu_packet_unref(p);
    EXPECT_EQ(follow_up.freed, 1);
    EXPECT_TRUE(j.of(9).empty());

    // The same from a time-out.
    pd = make();
    by_timeout.then = [&](tu_pdispatch *d) { tu_pdispatch_unref(d); };
    wait_for(pd, &by_timeout, 1, 0);
    ASSERT_TRUE(iterate_until([&] { return !j.of(2).empty(); }));

    // And from a command handler, which drops the dispatcher it runs in.
    static tu_pdispatch *victim;
    table[TU_COMMAND_EXIT] = [](tu_pdispatch *d, uint32_t, uint32_t, tu_tagstruct *t, void *) {
        EXPECT_EQ(d, victim);
        tu_pdispatch_unref(d);
        uint32_t v;
        EXPECT_EQ(tu_tagstruct_getu32(t, &v), 0); // the reader outlives the dispatcher's last reference
    };
    victim = pd = make(table, TU_COMMAND_MAX);
    p = message(TU_COMMAND_EXIT, 1, {3});
    EXPECT_EQ(tu_pdispatch_run(pd, p, nullptr, nullptr), 0);
    tu_packet_unref(p);
}

TEST_P(Pdispatch, AnswerRunsTheNewestOfManyPending) {
    // Many pending replies, answered in an order unlike registration: each goes to its own.
    journal j;
    std::vector<waiter> ws;
    ws.reserve(200);
    tu_pdispatch *pd = make();
    for (int i = 0; i < 200; i++) {
        ws.push_back(waiter{&j, i});
        wait_for(pd, &ws.back(), (uint32_t) i, 30);
    }
    for (int i = 0; i < 200; i++) {
        uint32_t tag = (uint32_t) ((i * 7) % 200);
        EXPECT_EQ(run(pd, message(TU_COMMAND_REPLY, tag, {tag})), 0);
    }
    ASSERT_EQ(j.calls.size(), 200u);
    for (const call &c : j.calls) {
        EXPECT_EQ((uint32_t) c.who, c.tag);
        EXPECT_EQ(c.value, (int64_t) c.tag);
    }
    EXPECT_FALSE(tu_pdispatch_is_pending(pd));
    tu_pdispatch_unref(pd);
}

using PdispatchDeathTest = Pdispatch;
INSTANTIATE_TEST_SUITE_P(Clocks, PdispatchDeathTest, ::testing::Values(false));

TEST_P(PdispatchDeathTest, ProgrammingErrorsAbort) {
    static const tu_pdispatch_cb_t table[1] = {handler_cb};
    EXPECT_DEATH(tu_pdispatch_new(api, false, nullptr, 5),
                 "Assertion '\\(entries && table\\) \\|\\| \\(!entries && !table\\)' failed");
    EXPECT_DEATH(tu_pdispatch_new(api, false, table, 0),
                 "Assertion '\\(entries && table\\) \\|\\| \\(!entries && !table\\)' failed");
    EXPECT_DEATH(
        {
            tu_pdispatch *pd = make();
            tu_pdispatch_set_drain_callback(pd, drain_cb, nullptr);
        },
        "Assertion '!cb \\|\\| tu_pdispatch_is_pending\\(pd\\)' failed");
    EXPECT_DEATH(
        {
            tu_pdispatch *pd = make();
            tu_pdispatch_register_reply(pd, 1, 30, nullptr, nullptr, nullptr);
        },
        "Assertion 'cb' failed");
}

} // namespace
