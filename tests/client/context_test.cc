// The context against a scripted server: connection and server lookup, AUTH and SET_CLIENT_NAME on
// the wire, refusals and malformed answers, requests that stay pending and are cancelled, drain,
// disconnection, and subscriptions.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/context.h>
#include <tunra/introspect.h>
#include <tunra/subscribe.h>

#include "fake_server.h"

using tu_test::bytes;
using tu_test::fake_server;
using tu_test::request;

namespace {

// The expected AUTH packet spells this length out by hand: the bytes 0, 0, 1, 0 after 'x' are 1 *
// 256 = 256, so a change here needs a change there.
constexpr size_t COOKIE_LENGTH = 256;

// Client and server share one loop in one thread, so nothing travels until a helper runs it. A
// test starts a call on c, takes the request from srv, answers it with the request's own tag, and
// then runs the loop until the effect shows. Results of callbacks land in vectors or counters
// passed as userdata.
class ContextTest : public ::testing::Test {
protected:
    tu_test::loop l;
    // Built from l, so it must stay declared after it; members are destroyed in reverse order,
    // which ends the server before its loop.
    std::unique_ptr<fake_server> srv = std::make_unique<fake_server>(l);
    // Byte i is i * 7 + 3 cut to 8 bits: 3, 10, 17 and so on up to 255 at i = 36, then 262 - 256 =
    // 6. As 7 is odd, no value occurs twice in the 256 bytes, so a shifted or shortened cookie
    // cannot compare equal.
    bytes cookie;
    tu_context *c = nullptr;
    std::vector<tu_context_state_t> states;

    void SetUp() override {
        // A cookie the test knows, no configuration file and no server from the environment.
        for (size_t i = 0; i < COOKIE_LENGTH; i++)
            cookie.push_back((uint8_t) (i * 7 + 3));
        tu_test::use_cookie(*srv, cookie);
        // A failed ASSERT inside a helper returns from that helper alone, so it has to be checked
        // for here. c is still null then, which TearDown accepts.
        if (HasFatalFailure())
            return;

        c = tu_context_new(l.api, "client test");
        ASSERT_NE(c, nullptr);
        tu_context_set_state_callback(c, state_cb, this);
    }

    // Also called by hand between the rows of the table tests, and once more by the framework at
    // the end. Setting c to null makes the repeated call harmless. Disconnecting comes before the
    // unref because it needs the reference.
    void TearDown() override {
        if (c) {
            tu_context_disconnect(c);
            tu_context_unref(c);
            c = nullptr;
        }
    }

    // Static because the C interface takes a plain function pointer; the fixture comes back
    // through userdata. It records the state at each notification, so repeated or skipped states
    // show up in the vector.
    static void state_cb(tu_context *ctx, void *userdata) {
        static_cast<ContextTest *>(userdata)->states.push_back(tu_context_get_state(ctx));
    }

    tu_context_state_t state() const { return tu_context_get_state(c); }

    // Waits for exactly this state. A context that goes to FAILED while the test waits for READY
    // does not satisfy it, so tests open to either outcome use their own predicate.
    bool run_until_state(tu_context_state_t st) {
        return l.run_until([&] { return state() == st; });
    }

    // A result of 0 only means that the attempt has started. The caller must go on to take the
    // AUTH request from srv, which runs the loop and moves the connection forward.
    void connect() { ASSERT_EQ(tu_context_connect(c, srv->address().c_str(), TU_CONTEXT_NOAUTOSPAWN, nullptr), 0); }

    // Sends a reply with a single number after command and tag. The same shape serves as the
    // version for AUTH, as the client index for SET_CLIENT_NAME, and as a deliberately wrong
    // answer where an empty one is due.
    void reply_u32(uint32_t tag, uint32_t v) {
        tu_tagstruct *t = fake_server::packet(TU_COMMAND_REPLY, tag);
        tu_tagstruct_putu32(t, v);
        srv->send(t);
    }

    // Connects and answers AUTH and SET_CLIENT_NAME as a server of the given version would.
    void make_ready(uint32_t version = TU_PROTOCOL_VERSION) {
        connect();
        request auth = srv->next_request();
        ASSERT_EQ(auth.command, (uint32_t) TU_COMMAND_AUTH);
        reply_u32(auth.tag, version);
        request name = srv->next_request();
        ASSERT_EQ(name.command, (uint32_t) TU_COMMAND_SET_CLIENT_NAME);
        // The answer to SET_CLIENT_NAME carries a client index from version 13 on; a server of
        // version 12 sends an empty one. The wrong form would fail the context with PROTOCOL
        // instead of making it READY.
        if (version >= 13)
            reply_u32(name.tag, 7);
        else
            srv->send_ack(name.tag);
        ASSERT_TRUE(run_until_state(TU_CONTEXT_READY));
    }
};

TEST_F(ContextTest, ConnectSendsAuthWithCookieAndCredentialsThenTheClientName) {
    connect();
    // Still CONNECTING, since the loop has not run since connect(). Taking the packet below is
    // what lets the context get to AUTHORIZING.
    EXPECT_EQ(state(), TU_CONTEXT_CONNECTING);

    tu_test::received auth = srv->next_packet();
    // 'L' AUTH, 'L' tag 1, 'L' version 26 with the shared-memory offer (a UNIX socket with
    // credentials, a shared pool), 'x' length 256, the cookie.
    bytes expected = {'L', 0, 0, 0, 8, 'L', 0, 0, 0, 1, 'L', 0x80, 0, 0, 26, 'x', 0, 0, 1, 0};
    // 20 bytes of header and 256 of cookie make 276. The version is written as a literal 26 in the
    // bytes, so raising TU_PROTOCOL_VERSION means editing them too.
    expected.insert(expected.end(), cookie.begin(), cookie.end());
    EXPECT_EQ(auth.data, expected);
    ASSERT_TRUE(auth.has_creds);
    EXPECT_EQ(auth.creds.uid, getuid());
    EXPECT_EQ(auth.creds.gid, getgid());
    EXPECT_EQ(state(), TU_CONTEXT_AUTHORIZING);

    reply_u32(1, TU_PROTOCOL_VERSION);
    request name = srv->next_request();
    EXPECT_EQ(name.command, (uint32_t) TU_COMMAND_SET_CLIENT_NAME);
    // Tags count up from 1 with each request, so the second request has tag 2.
    EXPECT_EQ(name.tag, 2u);
    tu_proplist *p = tu_proplist_new();
    // The property list must be the whole payload: the end-of-data check that follows fails if
    // anything comes after it.
    ASSERT_EQ(tu_tagstruct_get_proplist(name.t, p), 0);
    EXPECT_TRUE(tu_tagstruct_eof(name.t));
    EXPECT_STREQ(tu_proplist_gets(p, TU_PROP_APPLICATION_NAME), "client test");
    // The process id travels as decimal text, hence the comparison with a string.
    EXPECT_STREQ(tu_proplist_gets(p, TU_PROP_APPLICATION_PROCESS_ID), std::to_string(getpid()).c_str());
    EXPECT_NE(tu_proplist_gets(p, TU_PROP_APPLICATION_PROCESS_USER), nullptr);
    tu_proplist_free(p);
    EXPECT_EQ(state(), TU_CONTEXT_SETTING_NAME);

    // 42 differs from the tag (2) and the version (26), so the index check below cannot pass by
    // picking up one of those numbers.
    reply_u32(name.tag, 42);
    ASSERT_TRUE(run_until_state(TU_CONTEXT_READY));
    EXPECT_EQ(tu_context_get_index(c), 42u);
    EXPECT_EQ(tu_context_get_server_protocol_version(c), (uint32_t) TU_PROTOCOL_VERSION);
    EXPECT_EQ(tu_context_is_local(c), 1);
    EXPECT_EQ(std::string(tu_context_get_server(c)), srv->address());
    // Compares the full history, so each state must have been reported once and in this order.
    EXPECT_EQ(states, (std::vector<tu_context_state_t>{TU_CONTEXT_CONNECTING, TU_CONTEXT_AUTHORIZING,
                                                       TU_CONTEXT_SETTING_NAME, TU_CONTEXT_READY}));
}

TEST_F(ContextTest, OldServerGetsTheClientNameAsAStringAndAnEmptyAnswer) {
    connect();
    request auth = srv->next_request();
    // 12 is the last version below the limit of 13 where the property list and the index come in.
    reply_u32(auth.tag, 12);
    request name = srv->next_request();
    const char *s = nullptr;
    ASSERT_EQ(tu_tagstruct_gets(name.t, &s), 0);
    EXPECT_STREQ(s, "client test");
    EXPECT_TRUE(tu_tagstruct_eof(name.t));
    srv->send_ack(name.tag);
    ASSERT_TRUE(run_until_state(TU_CONTEXT_READY));
    EXPECT_EQ(tu_context_get_server_protocol_version(c), 12u);
}

// Answers to AUTH and SET_CLIENT_NAME and the state they lead to.
struct setup_case {
    const char *what;
    bool at_name; // the answer goes to SET_CLIENT_NAME instead of AUTH
    // Kept as raw bytes so that a row can hold answers that are cut short, too long or of the
    // wrong type.
    std::vector<uint8_t> answer_rest; // after 'L' command and 'L' tag
    // Only the low byte goes into the packet, so the number must stay below 256.
    uint32_t command;
    tu_context_state_t state;
    // Compared only in rows that end in FAILED.
    int error;
    uint32_t version; // when READY
};

TEST_F(ContextTest, AnswersToTheSetUp) {
    // In the first row the bytes 0x80, 0, 0, 26 read as 0x8000001A; without bit 31 that leaves 26.
    // An error code outside the known range, such as 200, has to come out as UNKNOWN and not as
    // the raw number.
    const setup_case cases[] = {
        {"version with bit 31 set is masked", false, {'L', 0x80, 0, 0, 26}, TU_COMMAND_REPLY, TU_CONTEXT_READY, 0, 26},
        {"version 7 is refused", false, {'L', 0, 0, 0, 7}, TU_COMMAND_REPLY, TU_CONTEXT_FAILED, TU_ERR_VERSION, 0},
        {"access refused", false, {'L', 0, 0, 0, TU_ERR_ACCESS}, TU_COMMAND_ERROR, TU_CONTEXT_FAILED, TU_ERR_ACCESS, 0},
        {"error code we do not know", false, {'L', 0, 0, 0, 200}, TU_COMMAND_ERROR, TU_CONTEXT_FAILED, TU_ERR_UNKNOWN, 0},
        {"no version", false, {}, TU_COMMAND_REPLY, TU_CONTEXT_FAILED, TU_ERR_PROTOCOL, 0},
        {"data after the version", false, {'L', 0, 0, 0, 26, 'L', 0, 0, 0, 1}, TU_COMMAND_REPLY, TU_CONTEXT_FAILED,
         TU_ERR_PROTOCOL, 0},
        {"version as a string", false, {'t', '2', '6', 0}, TU_COMMAND_REPLY, TU_CONTEXT_FAILED, TU_ERR_PROTOCOL, 0},
        {"error packet without a code", false, {}, TU_COMMAND_ERROR, TU_CONTEXT_FAILED, TU_ERR_PROTOCOL, 0},
        {"name refused", true, {'L', 0, 0, 0, TU_ERR_INVALID}, TU_COMMAND_ERROR, TU_CONTEXT_FAILED, TU_ERR_INVALID, 0},
        {"name answer without index", true, {}, TU_COMMAND_REPLY, TU_CONTEXT_FAILED, TU_ERR_PROTOCOL, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // A context that has failed or become READY cannot go through the set-up again, so each
        // row starts with a new server and context. The first pass drops the pair that SetUp made.
        TearDown();
        srv = std::make_unique<fake_server>(l);
        states.clear();
        c = tu_context_new(l.api, "client test");
        tu_context_set_state_callback(c, state_cb, this);
        connect();

        request r = srv->next_request();
        // For these rows AUTH gets a good answer first. r is then replaced by the SET_CLIENT_NAME
        // request, so the answer built below carries that request's tag.
        if (k.at_name) {
            reply_u32(r.tag, TU_PROTOCOL_VERSION);
            r = srv->next_request();
        }
        // The tag is written as one byte, which is enough here: it is 1 for AUTH and 2 for
        // SET_CLIENT_NAME.
        bytes answer = {'L', 0, 0, 0, (uint8_t) k.command, 'L', 0, 0, 0, (uint8_t) r.tag};
        answer.insert(answer.end(), k.answer_rest.begin(), k.answer_rest.end());
        srv->send_bytes(answer);
        // A row that ends in READY has replaced only the AUTH answer, so the name request still
        // needs its own. In the failing rows no further request comes, and waiting for one would
        // fail the test.
        if (k.state == TU_CONTEXT_READY) {
            request name = srv->next_request();
            reply_u32(name.tag, 1);
        }

        // Stops at either outcome, so a wrong one is reported as a state mismatch instead of a
        // wait that runs out.
        ASSERT_TRUE(l.run_until([&] { return !TU_CONTEXT_IS_GOOD(state()) || state() == TU_CONTEXT_READY; }));
        EXPECT_EQ(state(), k.state);
        if (k.state == TU_CONTEXT_FAILED) {
            EXPECT_EQ(tu_context_errno(c), k.error);
            // The connection is closed on failure.
            EXPECT_TRUE(l.run_until([&] { return srv->died; }));
        } else {
            EXPECT_EQ(tu_context_get_server_protocol_version(c), k.version);
        }
    }
}

TEST_F(ContextTest, ServerListIsTriedInOrder) {
    // Addresses are separated by a space. Nothing listens at the first, so an AUTH request
    // reaching srv shows that the context moved on to the second.
    std::string list = "unix:" + srv->dir.path + "/nobody-here " + srv->address();
    ASSERT_EQ(tu_context_connect(c, list.c_str(), TU_CONTEXT_NOFLAGS, nullptr), 0);
    request auth = srv->next_request();
    EXPECT_EQ(auth.command, (uint32_t) TU_COMMAND_AUTH);
    EXPECT_EQ(std::string(tu_context_get_server(c)), srv->address());
}

TEST_F(ContextTest, ConfiguredServerAndMissingServers) {
    // TUNRA_SERVER is read when the context is made.
    setenv("TUNRA_SERVER", srv->address().c_str(), 1);
    tu_context *c2 = tu_context_new(l.api, "second");
    // Removed right after c2 is made: c2 has already read it, and later contexts in this process
    // must not see it.
    unsetenv("TUNRA_SERVER");
    // With a null server the context falls back to the one it took from the environment.
    ASSERT_EQ(tu_context_connect(c2, nullptr, TU_CONTEXT_NOFLAGS, nullptr), 0);
    request auth = srv->next_request();
    EXPECT_EQ(auth.command, (uint32_t) TU_COMMAND_AUTH);
    // TearDown looks after c only, so c2 is released here.
    tu_context_disconnect(c2);
    tu_context_unref(c2);

    // Nobody listens at the only address: the context fails with CONNECTIONREFUSED.
    std::string nobody = "unix:" + srv->dir.path + "/nobody-here";
    int r = tu_context_connect(c, nobody.c_str(), TU_CONTEXT_NOFLAGS, nullptr);
    // The refusal may be reported at once by a negative result or later through the loop. Both are
    // accepted, as the final state and error must be the same.
    if (r == 0) {
        ASSERT_TRUE(run_until_state(TU_CONTEXT_FAILED));
    }
    EXPECT_EQ(state(), TU_CONTEXT_FAILED);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_CONNECTIONREFUSED);
}

TEST_F(ContextTest, ConnectChecksItsArguments) {
    EXPECT_LT(tu_context_connect(c, "", TU_CONTEXT_NOFLAGS, nullptr), 0);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_INVALID);
    // 0x10 is a flag bit the context does not accept. Both rejected calls leave it UNCONNECTED,
    // which is why the same context can still connect below.
    EXPECT_LT(tu_context_connect(c, srv->address().c_str(), (tu_context_flags_t) 0x10, nullptr), 0);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_INVALID);
    EXPECT_EQ(state(), TU_CONTEXT_UNCONNECTED);

    connect();
    // These arguments are valid, so only the state can be the reason for the refusal: BADSTATE,
    // not INVALID.
    EXPECT_LT(tu_context_connect(c, srv->address().c_str(), TU_CONTEXT_NOFLAGS, nullptr), 0);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_BADSTATE);
}

// Adds one entry per call, so the size of the vector counts the calls and the value tells success
// (1) from failure (0). An empty vector means the callback never ran.
void count_success(tu_context *, int success, void *userdata) {
    static_cast<std::vector<int> *>(userdata)->push_back(success);
}

TEST_F(ContextTest, RequestsBeforeReadyFailWithBadState) {
    std::vector<int> results;
    EXPECT_EQ(tu_context_get_server_info(c, nullptr, nullptr), nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_BADSTATE);
    EXPECT_EQ(tu_context_subscribe(c, TU_SUBSCRIPTION_MASK_SINK, count_success, &results), nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_BADSTATE);
    // Starting the connection is not enough. The loop has not run, so the context is still short
    // of READY and the next request is refused as well.
    connect();
    EXPECT_EQ(tu_context_exit_daemon(c, count_success, &results), nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_BADSTATE);
    // A refused request is reported by the null operation and the context's error alone, not
    // through its callback.
    EXPECT_TRUE(results.empty());
}

TEST_F(ContextTest, PendingRequestIsCancelledAndItsLateAnswerCallsNothing) {
    make_ready();
    std::vector<int> results;
    tu_operation *o = tu_context_exit_daemon(c, count_success, &results);
    ASSERT_NE(o, nullptr);
    // Taking the request first makes sure it is on the wire, so the cancellation below concerns an
    // answer still to come and not an unsent packet.
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_EXIT);
    EXPECT_TRUE(tu_tagstruct_eof(r.t));

    // Nothing answers: the request stays pending (its time-out is long) until it is cancelled.
    l.run_until_idle();
    EXPECT_EQ(tu_operation_get_state(o), TU_OPERATION_RUNNING);
    tu_operation_cancel(o);
    EXPECT_EQ(tu_operation_get_state(o), TU_OPERATION_CANCELLED);
    tu_operation_cancel(o);
    EXPECT_EQ(tu_operation_get_state(o), TU_OPERATION_CANCELLED);

    // The tag no longer belongs to a waiting request. The context has to drop such an answer
    // quietly: no callback, and no PROTOCOL failure either, so it stays READY.
    srv->send_ack(r.tag);
    l.run_until_idle();
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(state(), TU_CONTEXT_READY);
    tu_operation_unref(o);
}

TEST_F(ContextTest, AnswersToASimpleRequest) {
    make_ready();
    std::vector<int> results;

    tu_operation *o = tu_context_exit_daemon(c, count_success, &results);
    request r = srv->next_request();
    srv->send_ack(r.tag);
    ASSERT_TRUE(l.run_until([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(tu_operation_get_state(o), TU_OPERATION_DONE);
    // Cancelling a finished operation changes nothing.
    tu_operation_cancel(o);
    EXPECT_EQ(tu_operation_get_state(o), TU_OPERATION_DONE);
    tu_operation_unref(o);

    // An error answer fails the request, not the context.
    tu_operation_unref(tu_context_exit_daemon(c, count_success, &results));
    r = srv->next_request();
    srv->send_error(r.tag, TU_ERR_NOENTITY);
    ASSERT_TRUE(l.run_until([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_NOENTITY);
    EXPECT_EQ(state(), TU_CONTEXT_READY);

    // An empty answer with data in it is malformed.
    tu_operation_unref(tu_context_exit_daemon(c, count_success, &results));
    r = srv->next_request();
    // EXIT expects nothing after command and tag, so the extra number breaks the protocol. Unlike
    // the error answer above, this fails the whole context, and the pending request's callback is
    // not called: the count stays at 2.
    reply_u32(r.tag, 1);
    ASSERT_TRUE(run_until_state(TU_CONTEXT_FAILED));
    EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(ContextTest, FailureCancelsRunningOperations) {
    make_ready();
    std::vector<int> results;
    tu_operation *o = tu_context_exit_daemon(c, count_success, &results);
    // The request itself is not needed; waiting for it ensures that the operation is running when
    // the server hangs up.
    srv->next_request();
    srv->hang_up();
    ASSERT_TRUE(run_until_state(TU_CONTEXT_FAILED));
    EXPECT_EQ(tu_context_errno(c), TU_ERR_CONNECTIONTERMINATED);
    EXPECT_EQ(tu_operation_get_state(o), TU_OPERATION_CANCELLED);
    EXPECT_TRUE(results.empty());
    tu_operation_unref(o);
}

void drained(tu_context *, void *userdata) {
    ++*static_cast<int *>(userdata);
}

TEST_F(ContextTest, DrainWaitsForEveryAnswerAndDisconnectTerminates) {
    make_ready();
    int n_drained = 0;
    // Lets everything left from the set-up finish. With nothing outstanding, drain has nothing to
    // wait for and returns null without calling its callback.
    l.run_until_idle();
    EXPECT_EQ(tu_context_drain(c, drained, &n_drained), nullptr);

    std::vector<int> results;
    tu_operation_unref(tu_context_exit_daemon(c, count_success, &results));
    tu_operation_unref(tu_context_exit_daemon(c, count_success, &results));
    tu_operation *d = tu_context_drain(c, drained, &n_drained);
    ASSERT_NE(d, nullptr);
    request a = srv->next_request();
    request b = srv->next_request();
    srv->send_ack(a.tag);
    ASSERT_TRUE(l.run_until([&] { return results.size() == 1; }));
    // Gives a drain that ends too early the chance to show itself. One of the two requests is
    // still unanswered here, so the counter must stay at 0.
    l.run_until_idle();
    EXPECT_EQ(n_drained, 0);
    srv->send_ack(b.tag);
    ASSERT_TRUE(l.run_until([&] { return n_drained == 1; }));
    EXPECT_EQ(tu_operation_get_state(d), TU_OPERATION_DONE);
    tu_operation_unref(d);

    tu_context_disconnect(c);
    // The context is TERMINATED as soon as disconnect returns, while the server notices the closed
    // connection only once the loop runs.
    EXPECT_EQ(state(), TU_CONTEXT_TERMINATED);
    EXPECT_TRUE(l.run_until([&] { return srv->died; }));
    // A request after the end is refused.
    EXPECT_EQ(tu_context_exit_daemon(c, count_success, &results), nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_BADSTATE);
}

struct event {
    uint32_t type, index;
    // Needed to compare whole vectors of events, which checks number, order and content in one
    // step.
    bool operator==(const event &) const = default;
};

void on_event(tu_context *, tu_subscription_event_type_t t, uint32_t idx, void *userdata) {
    static_cast<std::vector<event> *>(userdata)->push_back({(uint32_t) t, idx});
}

TEST_F(ContextTest, SubscriptionSendsTheMaskAndDeliversEvents) {
    make_ready();
    std::vector<event> events;
    std::vector<int> results;
    tu_context_set_subscribe_callback(c, on_event, &events);
    tu_operation_unref(tu_context_subscribe(c, (tu_subscription_mask_t) TU_SUBSCRIPTION_MASK_ALL, count_success,
                                            &results));
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_SUBSCRIBE);
    // The mask is sent as one number with the high byte first: 0x02ff is 2 * 256 + 255 = 767.
    EXPECT_EQ(r.rest(), (bytes{'L', 0, 0, 0x02, 0xff}));
    srv->send_ack(r.tag);
    ASSERT_TRUE(l.run_until([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], 1);

    for (event e : {event{0x19, 3}, event{0x20, 12}}) {
        // Events answer no request, so they carry UINT32_MAX where a reply would have a request's
        // tag.
        tu_tagstruct *t = fake_server::packet(TU_COMMAND_SUBSCRIBE_EVENT, UINT32_MAX);
        tu_tagstruct_putu32(t, e.type);
        tu_tagstruct_putu32(t, e.index);
        srv->send(t);
    }
    ASSERT_TRUE(l.run_until([&] { return events.size() == 2; }));
    // The type must reach the callback as sent, for example 0x19 whole and not split into parts,
    // and the events in the order of sending.
    EXPECT_EQ(events, (std::vector<event>{{0x19, 3}, {0x20, 12}}));
}

// Packets the server sends on its own that the context cannot accept: it fails with PROTOCOL.
TEST_F(ContextTest, MalformedServerPacketsFailTheContext) {
    const std::vector<bytes> cases = {
        {'L', 0, 0, 0, 66, 'L', 0xff, 0xff, 0xff, 0xff, 'L', 0, 0, 0, 0x10},                              // event without index
        {'L', 0, 0, 0, 66, 'L', 0xff, 0xff, 0xff, 0xff, 'L', 0, 0, 0, 0x10, 'L', 0, 0, 0, 1, '1'},       // data after it
        {'L', 0, 0, 0, 66, 'L', 0xff, 0xff, 0xff, 0xff, 'L', 0x7e, 0, 0, 0x10, 'L', 0, 0, 0, 1},         // no event type
        {'L', 0, 0, 0, 21, 'L', 0xff, 0xff, 0xff, 0xff},                                                  // a request
        {'L', 0, 0, 0, 99, 'L', 0xff, 0xff, 0xff, 0xff},                                                  // no handler
        {'L', 0, 0, 0, 87, 'L', 0xff, 0xff, 0xff, 0xff, 'L', 0, 0, 0, 1},                                 // extension without name
    };
    for (const auto &packet : cases) {
        // Byte 4 is the low byte of the command number; the first three rows share 66.
        SCOPED_TRACE(packet[4]);
        TearDown();
        // Each packet ends its context in FAILED, so the next row needs a new pair that has been
        // brought to READY again.
        srv = std::make_unique<fake_server>(l);
        c = tu_context_new(l.api, "client test");
        make_ready();
        std::vector<event> events;
        tu_context_set_subscribe_callback(c, on_event, &events);
        srv->send_bytes(packet);
        ASSERT_TRUE(run_until_state(TU_CONTEXT_FAILED));
        EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
        // A packet must be checked to its end before anything is delivered. In the second row type
        // 0x10 and index 1 are readable, yet the stray byte after them has to keep the event from
        // the callback.
        EXPECT_TRUE(events.empty());
    }
}

} // namespace
