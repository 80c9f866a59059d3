// Clients: hooks in their order and their veto, subscription events, log lines, properties,
// events sent to a client and the owner's kill slot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tunra/proplist.h>
#include <tunra/xmalloc.h>

#include "../common/runtime/log_capture.h"
#include "client_card_fixture.h"
#include "core/client.h"

namespace {

using tu_test::event;
using tu_test::hook_call;

// The fixture stores the event type as the core sends it, facility and kind in one number, so the
// expected values are built by the same OR.
constexpr unsigned CLIENT_NEW = TU_SUBSCRIPTION_EVENT_CLIENT | TU_SUBSCRIPTION_EVENT_NEW;
constexpr unsigned CLIENT_CHANGE = TU_SUBSCRIPTION_EVENT_CLIENT | TU_SUBSCRIPTION_EVENT_CHANGE;
constexpr unsigned CLIENT_REMOVE = TU_SUBSCRIPTION_EVENT_CLIENT | TU_SUBSCRIPTION_EVENT_REMOVE;

// The order of this array does not matter: calls are recorded in the order in which the core fires
// them.
const tu_core_hook_t client_hooks[] = {TU_CORE_HOOK_CLIENT_NEW, TU_CORE_HOOK_CLIENT_PUT,
                                       TU_CORE_HOOK_CLIENT_UNLINK,
                                       TU_CORE_HOOK_CLIENT_PROPLIST_CHANGED,
                                       TU_CORE_HOOK_CLIENT_SEND_EVENT};

class Client : public tu_test::core_fixture {
protected:
    // A client made from a record naming app (null: no name), the record freed again.
    tu_client *make(const char *app = "player", tu_module *module = nullptr,
                    const char *driver = "src/modules/protocols/module-native-protocol.cc") {
        tu_client_new_data data;
        tu_client_new_data_init(&data);
        if (app)
            tu_proplist_sets(data.proplist, TU_PROP_APPLICATION_NAME, app);
        // Given as a path; the client keeps the file name alone, as LifeInHookOrderWithEvents
        // checks.
        data.driver = driver;
        data.module = module;
        tu_client *c = tu_client_new(core, &data);
        tu_client_new_data_done(&data);
        return c;
    }

    // The watchers answer OK, so they record without changing the outcome.
    void watch_all() {
        for (auto h : client_hooks)
            watch(h);
    }
};

// Holds the name and the properties as copies, because the list a slot receives belongs to its
// caller and may be freed once the slot returns.
struct sent_event {
    tu_client *client;
    std::string name;
    std::string props;  // text form of the list the slot got
    bool operator==(const sent_event &o) const {
        return client == o.client && name == o.name && props == o.props;
    }
};
// Global because the slot that fills it is a plain function without a parameter for test data. The
// tests share it, so each clears it before use.
std::vector<sent_event> sent;

void record_send_event(tu_client *c, const char *name, tu_proplist *data) {
    char *text = tu_proplist_to_string(data);
    sent.push_back({c, name, text});
    tu_xfree(text);
}

int kills = 0;
void record_kill(tu_client *) {
    kills++;
}

TEST_F(Client, LifeInHookOrderWithEvents) {
    watch_all();
    // An address with no module behind it: this works only as long as nothing on a client's path
    // looks inside the module.
    auto *module = reinterpret_cast<tu_module *>(0x1234);

    tu_client_new_data data;
    tu_client_new_data_init(&data);
    tu_proplist_sets(data.proplist, TU_PROP_APPLICATION_NAME, "player");
    data.driver = "src/modules/protocols/module-native-protocol.cc";
    data.module = module;

    tu_client *c = tu_client_new(core, &data);
    ASSERT_TRUE(c);

    // The client keeps its own copy of the list: the record stays the caller's.
    tu_proplist_sets(data.proplist, "media.role", "music");
    EXPECT_FALSE(tu_proplist_contains(c->proplist, "media.role"));
    tu_client_new_data_done(&data);

    EXPECT_STREQ(tu_proplist_gets(c->proplist, TU_PROP_APPLICATION_NAME), "player");
    EXPECT_STREQ(c->driver, "module-native-protocol.cc");
    EXPECT_EQ(c->module, module);
    EXPECT_EQ(c->core, core);
    EXPECT_EQ(tu_idxset_get_by_index(core->clients, c->index), c);
    EXPECT_TRUE(tu_idxset_isempty(c->sink_inputs));
    EXPECT_TRUE(tu_idxset_isempty(c->source_outputs));
    EXPECT_EQ(c->userdata, nullptr);
    EXPECT_EQ(c->kill, nullptr);
    EXPECT_EQ(c->send_event, nullptr);

    // deliver also empties the record, so each comparison sees just the events since the previous
    // one.
    EXPECT_EQ(deliver(), (std::vector<event>{{CLIENT_NEW, c->index}}));

    // Even without a list to merge, the call fires the hook and posts a change event.
    tu_client_update_proplist(c, TU_UPDATE_REPLACE, nullptr);
    EXPECT_EQ(deliver(), (std::vector<event>{{CLIENT_CHANGE, c->index}}));

    // The slot must be set before sending: without it the call does nothing, and calls[3] below
    // would be missing.
    c->send_event = record_send_event;
    sent.clear();
    tu_client_send_event(c, "request-cork", nullptr);
    ASSERT_EQ(sent.size(), 1u);

    // Read now, because the client is gone after the free while its REMOVE event still carries the
    // index.
    uint32_t index = c->index;
    tu_client_free(c);
    EXPECT_EQ(deliver(), (std::vector<event>{{CLIENT_REMOVE, index}}));
    EXPECT_TRUE(tu_idxset_isempty(core->clients));

    ASSERT_EQ(calls.size(), 5u);
    // No client exists yet when this hook fires, so it gets the record. Only the address is
    // compared, which works after the record's release.
    EXPECT_EQ(calls[0], (hook_call{TU_CORE_HOOK_CLIENT_NEW, &data}));
    EXPECT_EQ(calls[1], (hook_call{TU_CORE_HOOK_CLIENT_PUT, c}));
    EXPECT_EQ(calls[2], (hook_call{TU_CORE_HOOK_CLIENT_PROPLIST_CHANGED, c}));
    EXPECT_EQ(calls[3].hook, TU_CORE_HOOK_CLIENT_SEND_EVENT);
    EXPECT_EQ(calls[4], (hook_call{TU_CORE_HOOK_CLIENT_UNLINK, c}));
}

TEST_F(Client, IndicesAreNeverReused) {
    // Freed before b is made, so a scheme that hands out the lowest free index would give b the
    // same one and fail.
    tu_client *a = make("a");
    uint32_t first = a->index;
    tu_client_free(a);
    tu_client *b = make("b");
    EXPECT_NE(b->index, first);
    tu_client_free(b);
}

TEST_F(Client, NewHookVeto) {
    // Only a negative answer refuses; STOP ends the firing but lets the client be made.
    struct {
        tu_hook_result_t answer;
        bool created;
    } cases[] = {{TU_HOOK_OK, true}, {TU_HOOK_STOP, true}, {TU_HOOK_CANCEL, false}};

    for (const auto &k : cases) {
        SCOPED_TRACE(k.answer);
        // Slots stay connected until the core is freed, so each case gets a new core; otherwise an
        // earlier case's slots would answer as well.
        tu_test::core_fixture::TearDown();
        tu_test::core_fixture::SetUp();
        calls.clear();

        watch(TU_CORE_HOOK_CLIENT_NEW, k.answer, TU_HOOK_EARLY);
        watch(TU_CORE_HOOK_CLIENT_NEW, TU_HOOK_OK, TU_HOOK_LATE);
        watch(TU_CORE_HOOK_CLIENT_PUT);

        tu_client *c = make();
        EXPECT_EQ(c != nullptr, k.created);
        // The later slot runs only when the earlier one said OK.
        size_t new_calls = 0, put_calls = 0;
        for (const auto &call : calls) {
            new_calls += call.hook == TU_CORE_HOOK_CLIENT_NEW;
            put_calls += call.hook == TU_CORE_HOOK_CLIENT_PUT;
        }
        // OK gives 2 calls, STOP and CANCEL 1 each, although after STOP the put hook still runs.
        EXPECT_EQ(new_calls, k.answer == TU_HOOK_OK ? 2u : 1u);
        EXPECT_EQ(put_calls, k.created ? 1u : 0u);

        std::vector<event> ev = deliver();
        if (c) {
            EXPECT_EQ(ev, (std::vector<event>{{CLIENT_NEW, c->index}}));
            tu_client_free(c);
        } else {
            EXPECT_TRUE(ev.empty());
            EXPECT_TRUE(tu_idxset_isempty(core->clients));
        }
    }
}

TEST_F(Client, SetNameAnnouncesAChange) {
    watch(TU_CORE_HOOK_CLIENT_PROPLIST_CHANGED);
    tu_client *c = make(nullptr);
    deliver();

    tu_client_set_name(c, "new name");
    EXPECT_STREQ(tu_proplist_gets(c->proplist, TU_PROP_APPLICATION_NAME), "new name");
    EXPECT_EQ(calls, (std::vector<hook_call>{{TU_CORE_HOOK_CLIENT_PROPLIST_CHANGED, c}}));
    EXPECT_EQ(deliver(), (std::vector<event>{{CLIENT_CHANGE, c->index}}));

    tu_client_free(c);
}

// media.role is in both lists and tells the modes apart. SET drops the old list, so y is lost;
// MERGE keeps the old value "music" and adds x; REPLACE takes the new value "video" and keeps y.
// New keys come after existing ones.
TEST_F(Client, UpdateProplistModes) {
    struct {
        tu_update_mode_t mode;
        const char *expected;  // text form after merging {media.role=video, x=1} into {media.role=music, y=2}
    } cases[] = {
        {TU_UPDATE_SET, "media.role = \"video\"\nx = \"1\"\n"},
        {TU_UPDATE_MERGE, "media.role = \"music\"\ny = \"2\"\nx = \"1\"\n"},
        {TU_UPDATE_REPLACE, "media.role = \"video\"\ny = \"2\"\nx = \"1\"\n"},
    };

    watch(TU_CORE_HOOK_CLIENT_PROPLIST_CHANGED);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.mode);
        tu_client *c = make(nullptr);
        // Written straight into the list, which fires no hook; the deliver and clear below remove
        // what the creation and the previous case left.
        tu_proplist_sets(c->proplist, "media.role", "music");
        tu_proplist_sets(c->proplist, "y", "2");
        deliver();
        calls.clear();

        tu_proplist *p = tu_proplist_new();
        tu_proplist_sets(p, "media.role", "video");
        tu_proplist_sets(p, "x", "1");
        tu_client_update_proplist(c, k.mode, p);
        tu_proplist_free(p);

        // Read after p was freed, so the client must hold copies of the values.
        char *text = tu_proplist_to_string(c->proplist);
        EXPECT_STREQ(text, k.expected);
        tu_xfree(text);
        EXPECT_EQ(calls, (std::vector<hook_call>{{TU_CORE_HOOK_CLIENT_PROPLIST_CHANGED, c}}));
        EXPECT_EQ(deliver(), (std::vector<event>{{CLIENT_CHANGE, c->index}}));
        tu_client_free(c);
    }
}

tu_client_send_event_hook_data seen_hook_data;
tu_hook_result_t send_event_answer;
tu_hook_result_t inspect_send_event(void *, void *call_data, void *) {
    // Copied because call_data need not outlive the call. The copy is shallow: event and data
    // still point at what the sender used.
    seen_hook_data = *static_cast<tu_client_send_event_hook_data *>(call_data);
    return send_event_answer;
}

TEST_F(Client, SendEvent) {
    tu_hook_connect(&core->hooks[TU_CORE_HOOK_CLIENT_SEND_EVENT], TU_HOOK_NORMAL, inspect_send_event,
                    nullptr);

    tu_client *c = make();

    // Without the slot nothing happens, not even the hook.
    seen_hook_data = {};
    tu_client_send_event(c, "request-cork", nullptr);
    // Still null because the hook, the only writer of this struct besides the reset, did not run.
    EXPECT_EQ(seen_hook_data.client, nullptr);

    c->send_event = record_send_event;

    tu_proplist *props = tu_proplist_new();
    tu_proplist_sets(props, "x", "1");

    struct {
        tu_hook_result_t answer;
        tu_proplist *data;
        bool delivered;
        const char *props;
    } cases[] = {
        {TU_HOOK_OK, props, true, "x = \"1\"\n"},
        {TU_HOOK_OK, nullptr, true, "\n"},  // an empty list stands in for none
        {TU_HOOK_STOP, props, true, "x = \"1\"\n"},
        {TU_HOOK_CANCEL, props, false, ""},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(k.answer);
        sent.clear();
        seen_hook_data = {};
        send_event_answer = k.answer;

        tu_client_send_event(c, "request-uncork", k.data);

        // The hook runs in each case, CANCEL included; its answer decides only whether the slot is
        // called.
        EXPECT_EQ(seen_hook_data.client, c);
        EXPECT_STREQ(seen_hook_data.event, "request-uncork");
        // Even with null data the hook sees a list. For that case only the pointer is checked, as
        // the list may be gone by now.
        ASSERT_TRUE(seen_hook_data.data);
        if (k.data) {
            EXPECT_EQ(seen_hook_data.data, k.data);
        }
        if (k.delivered)
            EXPECT_EQ(sent, (std::vector<sent_event>{{c, "request-uncork", k.props}}));
        else
            EXPECT_TRUE(sent.empty());
    }

    tu_proplist_free(props);
    tu_client_free(c);
}

TEST_F(Client, KillGoesToTheSlot) {
    tu_client *c = make();
    c->kill = record_kill;
    kills = 0;
    // Killing calls the slot and no more; record_kill leaves the client alive, so the test still
    // has to free it.
    tu_client_kill(c);
    EXPECT_EQ(kills, 1);
    tu_client_free(c);
}

TEST_F(Client, LogLines) {
    // At info level: the event queue's own debug lines stay out.
    auto r = tu_test::run_logged({{"TUNRA_LOG", "3"}, {"TUNRA_LOG_LEVEL", "1"}}, [&] {
        tu_client *named = make("player");
        tu_client *anonymous = make(nullptr);
        tu_client_set_name(anonymous, "first");
        tu_client_set_name(anonymous, "second");
        // named has no kill slot, so this logs a warning and the client lives on until the free
        // below.
        tu_client_kill(named);
        tu_client_free(named);
        tu_client_free(anonymous);
        return 0;
    });
    ASSERT_EQ(r.exit_status, 0) << r.err;

    EXPECT_EQ(r.err, "I: Created 0 \"player\"\n"
                     "I: Created 1 \"(null)\"\n"
                     "I: Client 1 changed name from \"(null)\" to \"first\"\n"
                     "I: Client 1 changed name from \"first\" to \"second\"\n"
                     "W: kill() operation not implemented for client 0\n"
                     "I: Freed 0 \"player\"\n"
                     "I: Freed 1 \"second\"\n");
}

TEST_F(Client, ComingAndGoingChecksIdleness) {
    // With an idle time set, the exit timer runs only while no client is connected.
    core->exit_idle_time = 1000;
    // Setting the field starts nothing by itself, so this check arms the timer; later, making and
    // freeing a client does so. The main loop is not run here, so the timer cannot fire.
    tu_core_check_idle(core);
    EXPECT_TRUE(core->exit_event);

    tu_client *c = make();
    EXPECT_FALSE(core->exit_event);
    tu_client_free(c);
    EXPECT_TRUE(core->exit_event);
}

TEST_F(Client, FreeingWithStreamsLeftAborts) {
    tu_client *c = make();
    int stream;
    // The free checks only whether the set is empty, so the address of an int serves as a member.
    tu_idxset_put(c->sink_inputs, &stream, nullptr);
    // The statement runs in a child process, so c is still alive here and can be freed once the
    // set is empty again. The message is matched as a regular expression, hence the escaped
    // parentheses.
    EXPECT_DEATH(tu_client_free(c), "Assertion 'tu_idxset_isempty\\(c->sink_inputs\\)' failed");
    tu_idxset_remove_by_data(c->sink_inputs, &stream, nullptr);
    tu_client_free(c);
}

} // namespace
