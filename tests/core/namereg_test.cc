// The name registry: valid names and their repair, registration with suffixes, resolution of
// names, aliases and indexes, the choice of the default sink and source, and the server-change
// events that tell clients the default may have moved.
//
// The devices are zeroed records of the declared types holding only what the registry reads
// (state, priority, monitor_of, monitor_source), put into the core's sets and registered by the
// test, which also takes them out again.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "core/core-subscribe.h"
#include "core/core.h"
#include "core/namereg.h"
#include "core/sink.h"
#include "core/source.h"

namespace {

struct NameregTest : testing::Test {
    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    tu_subscription *sub = nullptr;
    int server_changes = 0;

    std::vector<std::unique_ptr<tu_sink>> sinks;
    std::vector<std::unique_ptr<tu_source>> sources;
    std::vector<std::string> names;  // registered by the test and not yet unregistered

    void SetUp() override {
        loop = tu_mainloop_new();
        ASSERT_NE(loop, nullptr);
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_NE(core, nullptr);
        sub = tu_subscription_new(
            core, TU_SUBSCRIPTION_MASK_SERVER,
            [](tu_core *, tu_subscription_event_type_t t, uint32_t index, void *userdata) {
                EXPECT_EQ(t, TU_SUBSCRIPTION_EVENT_SERVER | TU_SUBSCRIPTION_EVENT_CHANGE);
                EXPECT_EQ(index, UINT32_MAX);
                static_cast<NameregTest *>(userdata)->server_changes++;
            },
            this);
    }

    void TearDown() override {
        for (const std::string &n : names)
            tu_namereg_unregister(core, n.c_str());
        EXPECT_EQ(core->default_sink, nullptr);
        EXPECT_EQ(core->default_source, nullptr);
        while (tu_idxset_steal_first(core->sinks, nullptr))
            ;
        while (tu_idxset_steal_first(core->sources, nullptr))
            ;
        tu_subscription_free(sub);
        tu_core_unref(core);
        tu_mainloop_free(loop);
    }

    // Delivers what is queued and returns the number of server changes seen since the last call.
    int changes() {
        int retval;
        while (tu_mainloop_iterate(loop, 0, &retval) > 0)
            ;
        int n = server_changes;
        server_changes = 0;
        return n;
    }

    const char *reg(const char *name, tu_namereg_type_t type, void *data, bool fail = false) {
        const char *r = tu_namereg_register(core, name, type, data, fail);
        if (r)
            names.emplace_back(r);
        return r;
    }

    void unreg(const char *name) {
        std::string n(name);  // name may be the registry's own copy
        tu_namereg_unregister(core, n.c_str());
        std::erase(names, n);
    }

    tu_sink *sink(const char *name, tu_sink_state_t state, uint32_t priority) {
        sinks.push_back(std::make_unique<tu_sink>());
        tu_sink *s = sinks.back().get();
        s->state = state;
        s->priority = priority;
        EXPECT_EQ(tu_idxset_put(core->sinks, s, &s->index), 0);
        EXPECT_NE(reg(name, TU_NAMEREG_SINK, s, true), nullptr);
        return s;
    }

    tu_source *source(const char *name, tu_source_state_t state, uint32_t priority,
                      tu_sink *monitor_of = nullptr) {
        sources.push_back(std::make_unique<tu_source>());
        tu_source *s = sources.back().get();
        s->state = state;
        s->priority = priority;
        s->monitor_of = monitor_of;
        if (monitor_of)
            monitor_of->monitor_source = s;
        EXPECT_EQ(tu_idxset_put(core->sources, s, &s->index), 0);
        EXPECT_NE(reg(name, TU_NAMEREG_SOURCE, s, true), nullptr);
        return s;
    }

    void *get(const char *name, tu_namereg_type_t type) { return tu_namereg_get(core, name, type); }
};

// --- names -------------------------------------------------------------------------------------

TEST(NameregNames, Validity) {
    const std::string n128(128, 'a'), n129(129, 'a');
    struct name_case {
        std::string name;
        bool valid;
    } cases[] = {
        {"alsa_output.pci-0000_00_1b.0.analog-stereo", true},
        {"AZaz09._-", true},
        {n128, true},
        {n129, false},
        {"", false},
        {"with blank", false},
        {"with/slash", false},
        {"@DEFAULT_SINK@", false},
        {"caf\xc3\xa9", false},  // letters beyond ASCII are not name characters in any locale
        {"tab\there", false},
    };
    for (const name_case &nc : cases) {
        SCOPED_TRACE(nc.name);
        EXPECT_EQ(tu_namereg_is_valid_name(nc.name.c_str()), nc.valid);
    }
}

TEST(NameregNames, WildcardsBelongToTheirType) {
    struct wildcard_case {
        const char *name;
        bool sink, source, sample, card;
    } cases[] = {
        {"plain", true, true, true, true},
        {"@DEFAULT_SINK@", true, false, false, false},
        {"@DEFAULT_SOURCE@", false, true, false, false},
        {"@DEFAULT_MONITOR@", false, true, false, false},
        {"@DEFAULT_CARD@", false, false, false, false},
        {"@default_sink@", false, false, false, false},
        {"@DEFAULT_SINK@x", false, false, false, false},
    };
    for (const wildcard_case &wc : cases) {
        SCOPED_TRACE(wc.name);
        EXPECT_EQ(tu_namereg_is_valid_name_or_wildcard(wc.name, TU_NAMEREG_SINK), wc.sink);
        EXPECT_EQ(tu_namereg_is_valid_name_or_wildcard(wc.name, TU_NAMEREG_SOURCE), wc.source);
        EXPECT_EQ(tu_namereg_is_valid_name_or_wildcard(wc.name, TU_NAMEREG_SAMPLE), wc.sample);
        EXPECT_EQ(tu_namereg_is_valid_name_or_wildcard(wc.name, TU_NAMEREG_CARD), wc.card);
    }
}

TEST(NameregNames, MakeValidReplacesEachBadByteAndCutsAt128) {
    struct make_case {
        std::string in;
        const char *out;  // null: no name
    } cases[] = {
        {"", nullptr},
        {"fine.name-1_x", "fine.name-1_x"},
        {"a b/c", "a_b_c"},
        {"caf\xc3\xa9", "caf__"},
        {"@DEFAULT_SINK@", "_DEFAULT_SINK_"},
    };
    for (const make_case &mc : cases) {
        SCOPED_TRACE(mc.in);
        char *r = tu_namereg_make_valid_name(mc.in.c_str());
        if (!mc.out) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, mc.out);
        EXPECT_TRUE(tu_namereg_is_valid_name(r));
        tu_xfree(r);
    }

    std::string long_name(130, 'x');
    long_name[127] = ' ';
    long_name[128] = 'y';
    char *r = tu_namereg_make_valid_name(long_name.c_str());
    EXPECT_EQ(std::string(r), std::string(127, 'x') + "_");
    tu_xfree(r);
}

// --- registration ------------------------------------------------------------------------------

TEST_F(NameregTest, TakenNamesGetSuffixesUnlessTheyMustFail) {
    int a, b, c, d, e;
    EXPECT_STREQ(reg("foo", TU_NAMEREG_CARD, &a), "foo");
    EXPECT_STREQ(reg("foo", TU_NAMEREG_CARD, &b), "foo.2");
    EXPECT_STREQ(reg("foo", TU_NAMEREG_CARD, &c), "foo.3");
    EXPECT_EQ(reg("foo", TU_NAMEREG_CARD, &d, true), nullptr);

    // One name space for every type.
    EXPECT_EQ(reg("foo", TU_NAMEREG_SAMPLE, &d, true), nullptr);
    EXPECT_STREQ(reg("foo", TU_NAMEREG_SAMPLE, &d), "foo.4");

    // A freed suffix is handed out again, the lowest first.
    unreg("foo.2");
    EXPECT_STREQ(reg("foo", TU_NAMEREG_CARD, &e), "foo.2");
    EXPECT_EQ(get("foo.2", TU_NAMEREG_CARD), &e);
    EXPECT_EQ(get("foo", TU_NAMEREG_CARD), &a);
}

TEST_F(NameregTest, SuffixesRunOutAt99) {
    int data[100];
    EXPECT_STREQ(reg("x", TU_NAMEREG_CARD, &data[0]), "x");
    for (unsigned i = 2; i <= 99; i++)
        EXPECT_STREQ(reg("x", TU_NAMEREG_CARD, &data[i]), ("x." + std::to_string(i)).c_str());
    EXPECT_EQ(reg("x", TU_NAMEREG_CARD, &data[1]), nullptr);
}

TEST_F(NameregTest, NamesTooLongForASuffix) {
    int a, b;
    const std::string n124(124, 'n'), n125(125, 'm');
    ASSERT_NE(reg(n124.c_str(), TU_NAMEREG_CARD, &a), nullptr);
    EXPECT_EQ(std::string(reg(n124.c_str(), TU_NAMEREG_CARD, &b)), n124 + ".2");

    ASSERT_NE(reg(n125.c_str(), TU_NAMEREG_CARD, &a), nullptr);
    EXPECT_EQ(reg(n125.c_str(), TU_NAMEREG_CARD, &b), nullptr);

    // 129 bytes made valid are cut to 128, which are then too long for a suffix once taken.
    const std::string n129(129, 'z');
    EXPECT_EQ(std::string(reg(n129.c_str(), TU_NAMEREG_CARD, &a)), std::string(128, 'z'));
    EXPECT_EQ(reg(n129.c_str(), TU_NAMEREG_CARD, &b), nullptr);
}

TEST_F(NameregTest, InvalidNamesAreRepairedOrRefused) {
    tu_sink s{};
    int sample, card;

    EXPECT_EQ(reg("", TU_NAMEREG_SAMPLE, &sample), nullptr);
    EXPECT_EQ(reg("my sink", TU_NAMEREG_SINK, &s, true), nullptr);
    EXPECT_EQ(reg("my card", TU_NAMEREG_CARD, &card, true), nullptr);

    const char *n = reg("my sink", TU_NAMEREG_SINK, &s);
    EXPECT_STREQ(n, "my_sink");
    EXPECT_EQ(get("my_sink", TU_NAMEREG_SINK), &s);
    // Sample names are taken as they come, and resolved as they were given.
    EXPECT_STREQ(reg("door bell", TU_NAMEREG_SAMPLE, &sample, true), "door bell");
    EXPECT_EQ(get("door bell", TU_NAMEREG_SAMPLE), &sample);
    // ... while a sink name that is not valid resolves to nothing.
    EXPECT_EQ(get("my sink", TU_NAMEREG_SINK), nullptr);
    (void) changes();
}

// --- resolution --------------------------------------------------------------------------------

TEST_F(NameregTest, ResolvingNamesTypesAndIndexes) {
    tu_sink *s0 = sink("zero", TU_SINK_IDLE, 0);
    tu_sink *s1 = sink("one", TU_SINK_IDLE, 0);
    tu_source *src0 = source("mic", TU_SOURCE_IDLE, 0);
    int card, sample;
    uint32_t card_idx, sample_idx;
    ASSERT_EQ(tu_idxset_put(core->cards, &card, &card_idx), 0);
    ASSERT_EQ(tu_idxset_put(core->scache, &sample, &sample_idx), 0);
    // A card named like the index of a sink does not hide that sink.
    ASSERT_NE(reg("1", TU_NAMEREG_CARD, &card), nullptr);
    ASSERT_NE(reg("bell", TU_NAMEREG_SAMPLE, &sample), nullptr);

    struct get_case {
        const char *name;
        tu_namereg_type_t type;
        void *expected;
    } cases[] = {
        {"zero", TU_NAMEREG_SINK, s0},
        {"one", TU_NAMEREG_SINK, s1},
        {"mic", TU_NAMEREG_SOURCE, src0},
        {"zero", TU_NAMEREG_SOURCE, nullptr},  // registered, but as another type
        {"mic", TU_NAMEREG_CARD, nullptr},
        {"0", TU_NAMEREG_SINK, s0},
        {"1", TU_NAMEREG_SINK, s1},
        {"1", TU_NAMEREG_CARD, &card},
        {"0", TU_NAMEREG_SOURCE, src0},
        {"0", TU_NAMEREG_CARD, &card},
        {"0", TU_NAMEREG_SAMPLE, &sample},
        {"bell", TU_NAMEREG_SAMPLE, &sample},
        {"2", TU_NAMEREG_SINK, nullptr},  // no such index
        {"-1", TU_NAMEREG_SINK, nullptr},
        {"1x", TU_NAMEREG_SINK, nullptr},
        {"nothing", TU_NAMEREG_SINK, nullptr},
        {"@ZERO@", TU_NAMEREG_SINK, nullptr},
        {"@DEFAULT_SINK@", TU_NAMEREG_CARD, nullptr},
        {nullptr, TU_NAMEREG_CARD, nullptr},
        {nullptr, TU_NAMEREG_SAMPLE, nullptr},
    };
    for (const get_case &gc : cases) {
        SCOPED_TRACE(testing::Message() << (gc.name ? gc.name : "(null)") << " as " << gc.type);
        EXPECT_EQ(get(gc.name, gc.type), gc.expected);
    }

    tu_idxset_remove_by_index(core->cards, card_idx);
    tu_idxset_remove_by_index(core->scache, sample_idx);
    (void) changes();
}

// --- defaults ----------------------------------------------------------------------------------

TEST_F(NameregTest, DefaultSinkIsTheBestLinkedOneUntilOneIsChosen) {
    EXPECT_EQ(get(nullptr, TU_NAMEREG_SINK), nullptr);
    EXPECT_EQ(get("@DEFAULT_MONITOR@", TU_NAMEREG_SOURCE), nullptr);

    tu_sink *init = sink("init", TU_SINK_INIT, 100);
    tu_sink *gone = sink("gone", TU_SINK_UNLINKED, 100);
    EXPECT_EQ(get("@DEFAULT_SINK@", TU_NAMEREG_SINK), nullptr);  // neither is linked

    tu_sink *low = sink("low", TU_SINK_IDLE, 1);
    tu_sink *high = sink("high", TU_SINK_SUSPENDED, 5);
    tu_sink *tie = sink("tie", TU_SINK_RUNNING, 5);
    EXPECT_EQ(get("@DEFAULT_SINK@", TU_NAMEREG_SINK), high);  // the first of equal priority
    EXPECT_EQ(get(nullptr, TU_NAMEREG_SINK), high);
    EXPECT_EQ(core->default_sink, nullptr);  // the choice is not stored
    // Each new sink may have been the better one.
    EXPECT_EQ(changes(), 1);

    // Chosen: that one, and the change is announced once.
    EXPECT_EQ(tu_namereg_set_default_sink(core, low), low);
    EXPECT_EQ(get("@DEFAULT_SINK@", TU_NAMEREG_SINK), low);
    EXPECT_EQ(changes(), 1);
    EXPECT_EQ(tu_namereg_set_default_sink(core, low), low);
    EXPECT_EQ(changes(), 0);

    // Devices that are not linked are refused and change nothing.
    EXPECT_EQ(tu_namereg_set_default_sink(core, init), nullptr);
    EXPECT_EQ(tu_namereg_set_default_sink(core, gone), nullptr);
    EXPECT_EQ(core->default_sink, low);
    EXPECT_EQ(changes(), 0);

    // While the chosen one is not linked the best linked one stands in.
    low->state = TU_SINK_UNLINKED;
    EXPECT_EQ(get("@DEFAULT_SINK@", TU_NAMEREG_SINK), high);
    low->state = TU_SINK_SUSPENDED;
    EXPECT_EQ(get("@DEFAULT_SINK@", TU_NAMEREG_SINK), low);

    // A registration while a default is chosen changes nothing for clients.
    sink("later", TU_SINK_IDLE, 50);
    EXPECT_EQ(changes(), 0);

    // Cleared.
    EXPECT_EQ(tu_namereg_set_default_sink(core, nullptr), nullptr);
    EXPECT_EQ(core->default_sink, nullptr);
    EXPECT_EQ(changes(), 1);
    (void) tie;
}

TEST_F(NameregTest, UnregisteringTheChosenDefaultClearsItAndAnnouncesIt) {
    tu_sink *a = sink("a", TU_SINK_IDLE, 10);
    tu_sink *b = sink("b", TU_SINK_IDLE, 1);
    tu_source *mic = source("mic", TU_SOURCE_IDLE, 1);
    ASSERT_EQ(tu_namereg_set_default_sink(core, b), b);
    ASSERT_EQ(tu_namereg_set_default_source(core, mic), mic);
    (void) changes();

    b->state = TU_SINK_UNLINKED;
    unreg("b");
    EXPECT_EQ(core->default_sink, nullptr);
    EXPECT_EQ(get("@DEFAULT_SINK@", TU_NAMEREG_SINK), a);
    EXPECT_EQ(changes(), 1);

    mic->state = TU_SOURCE_UNLINKED;
    unreg("mic");
    EXPECT_EQ(core->default_source, nullptr);
    EXPECT_EQ(get("@DEFAULT_SOURCE@", TU_NAMEREG_SOURCE), nullptr);
    EXPECT_EQ(changes(), 1);
}

// The device that served as default without being chosen goes away: clients must hear that the
// default moved, whether it is unregistered while still linked or after it was unlinked. Losing a
// device that was not the default, or while a chosen default stands, moves nothing.
TEST_F(NameregTest, LosingTheImplicitDefaultIsAnnounced) {
    struct loss_case {
        const char *what;
        const char *lost;
        tu_sink_state_t state_at_unregister;  // of the lost sink; INVALID: keep it
        bool chosen;                          // "other" is the chosen default
        int expected;
    } cases[] = {
        {"implicit default, still linked", "best", TU_SINK_INVALID_STATE, false, 1},
        {"implicit default, unlinked first", "best", TU_SINK_UNLINKED, false, 1},
        {"not the default", "other", TU_SINK_INVALID_STATE, false, 0},
        {"not the default, unlinked first", "other", TU_SINK_UNLINKED, false, 0},
        {"the best one while another is chosen", "best", TU_SINK_UNLINKED, true, 0},
        {"never linked", "fresh", TU_SINK_INVALID_STATE, false, 0},
    };
    for (const loss_case &lc : cases) {
        SCOPED_TRACE(lc.what);
        tu_sink *best = sink("best", TU_SINK_RUNNING, 9);
        tu_sink *other = sink("other", TU_SINK_IDLE, 1);
        tu_sink *fresh = sink("fresh", TU_SINK_INIT, 20);
        if (lc.chosen) {
            ASSERT_EQ(tu_namereg_set_default_sink(core, other), other);
        }
        (void) changes();

        tu_sink *lost = tu_streq(lc.lost, "best") ? best : tu_streq(lc.lost, "other") ? other : fresh;
        if (lc.state_at_unregister != TU_SINK_INVALID_STATE)
            lost->state = lc.state_at_unregister;
        unreg(lc.lost);
        EXPECT_EQ(changes(), lc.expected);

        tu_namereg_set_default_sink(core, nullptr);
        for (const char *n : {"best", "other", "fresh"})
            if (std::find(names.begin(), names.end(), n) != names.end())
                unreg(n);
        while (tu_idxset_steal_first(core->sinks, nullptr))
            ;
        (void) changes();
    }
}

TEST_F(NameregTest, LosingTheImplicitDefaultSourceIsAnnounced) {
    tu_source *mic = source("mic", TU_SOURCE_IDLE, 3);
    tu_source *line = source("line", TU_SOURCE_IDLE, 2);
    (void) changes();

    unreg("line");
    EXPECT_EQ(changes(), 0);

    mic->state = TU_SOURCE_UNLINKED;
    unreg("mic");
    EXPECT_EQ(changes(), 1);
    (void) line;
}

TEST_F(NameregTest, DefaultSourcePrefersRealSourcesThenTheMonitorOfTheBetterSink) {
    tu_sink *quiet = sink("quiet", TU_SINK_IDLE, 1);
    tu_sink *loud = sink("loud", TU_SINK_IDLE, 7);
    tu_source *quiet_mon = source("quiet.monitor", TU_SOURCE_IDLE, 0, quiet);
    tu_source *loud_mon = source("loud.monitor", TU_SOURCE_IDLE, 0, loud);

    // Only monitors, of equal priority: the monitor of the sink of higher priority.
    EXPECT_EQ(get("@DEFAULT_SOURCE@", TU_NAMEREG_SOURCE), loud_mon);
    EXPECT_EQ(get("@DEFAULT_MONITOR@", TU_NAMEREG_SOURCE), loud_mon);

    // A monitor of higher priority beats one of a better sink.
    quiet_mon->priority = 1;
    EXPECT_EQ(get("@DEFAULT_SOURCE@", TU_NAMEREG_SOURCE), quiet_mon);
    quiet_mon->priority = 0;

    // A real source wins over any monitor, whatever the priorities; among real ones the best.
    tu_source *mic = source("mic", TU_SOURCE_SUSPENDED, 0);
    tu_source *line = source("line", TU_SOURCE_IDLE, 0);
    EXPECT_EQ(get("@DEFAULT_SOURCE@", TU_NAMEREG_SOURCE), mic);
    line->priority = 2;
    EXPECT_EQ(get(nullptr, TU_NAMEREG_SOURCE), line);
    line->state = TU_SOURCE_INIT;
    EXPECT_EQ(get(nullptr, TU_NAMEREG_SOURCE), mic);

    // The monitor alias follows the default sink, chosen or not.
    EXPECT_EQ(get("@DEFAULT_MONITOR@", TU_NAMEREG_SOURCE), loud_mon);
    ASSERT_EQ(tu_namereg_set_default_sink(core, quiet), quiet);
    EXPECT_EQ(get("@DEFAULT_MONITOR@", TU_NAMEREG_SOURCE), quiet_mon);

    // A chosen source stands while linked.
    ASSERT_EQ(tu_namereg_set_default_source(core, loud_mon), loud_mon);
    EXPECT_EQ(get("@DEFAULT_SOURCE@", TU_NAMEREG_SOURCE), loud_mon);
    EXPECT_EQ(tu_namereg_set_default_source(core, line), nullptr);  // INIT: refused
    EXPECT_EQ(core->default_source, loud_mon);

    tu_namereg_set_default_sink(core, nullptr);
    tu_namereg_set_default_source(core, nullptr);
    (void) changes();
}

TEST_F(NameregTest, RegisteringDevicesAnnouncesAServerChangeOnlyWithoutAChoice) {
    int card, sample;
    reg("card", TU_NAMEREG_CARD, &card);
    reg("sample", TU_NAMEREG_SAMPLE, &sample);
    EXPECT_EQ(changes(), 0);

    tu_sink *s = sink("s", TU_SINK_IDLE, 0);
    EXPECT_EQ(changes(), 1);
    source("src", TU_SOURCE_IDLE, 0);
    EXPECT_EQ(changes(), 1);

    // A chosen sink does not silence announcements about sources, and vice versa.
    ASSERT_EQ(tu_namereg_set_default_sink(core, s), s);
    (void) changes();
    sink("s2", TU_SINK_INIT, 0);
    EXPECT_EQ(changes(), 0);
    source("src2", TU_SOURCE_INIT, 0);
    EXPECT_EQ(changes(), 1);
    tu_namereg_set_default_sink(core, nullptr);
    (void) changes();
}

}  // namespace
