// The module loader against real loadable modules built for the tests (tests/fixtures/modules):
// loading, immediate and deferred unloading, their log lines, module information, load-once
// refusal, failing inits, disallowed loading, subscription events, and the shutdown order of
// tu_module_unload_all().

#include <ltdl.h>
#include <signal.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/xmalloc.h>

#include "../common/runtime/log_capture.h"
#include "../fixtures/modules/module-test-record.h"
#include "core/core-subscribe.h"
#include "core/core.h"
#include "core/modinfo.h"
#include "core/module.h"
#include "core/shared.h"

namespace {

using event = std::pair<unsigned, uint32_t>; // type, index

// A delivered event type is the facility and the kind of change joined by OR, so these sums can be
// compared directly with what on_event() records.
constexpr unsigned MODULE_NEW = TU_SUBSCRIPTION_EVENT_MODULE | TU_SUBSCRIPTION_EVENT_NEW;
constexpr unsigned MODULE_CHANGE = TU_SUBSCRIPTION_EVENT_MODULE | TU_SUBSCRIPTION_EVENT_CHANGE;
constexpr unsigned MODULE_REMOVE = TU_SUBSCRIPTION_EVENT_MODULE | TU_SUBSCRIPTION_EVENT_REMOVE;

// The modules are found by name along libltdl's search path, as the daemon finds its own.
void use_test_module_dir() {
    // Initialising first keeps the path: libltdl's first lt_dlinit() resets it.
    ASSERT_EQ(lt_dlinit(), 0);
    // With this directory as the path, tests can load by bare name, such as "module-test-noop".
    // LoadedByPath builds its full path from the same macro.
    ASSERT_EQ(lt_dlsetsearchpath(TU_TEST_MODULE_DIR), 0);
}

// A main loop, a core on it, a subscriber to module events and the record the test modules write
// into.
struct test_core {
    // The core is built on this loop's API table, so the loop is created before the core and freed
    // after it.
    tu_mainloop *loop;
    tu_core *core;
    tu_subscription *subscription;
    // Filled by on_event() in the order of delivery and emptied by each run().
    std::vector<event> events;
    // The core holds this record's address and the subscription holds the address of the whole
    // struct, so a test_core has to stay where it was constructed.
    tu_test_module_record record{};

    test_core() {
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        // Subscribing before the first load makes sure that no module event is missed.
        subscription = tu_subscription_new(core, TU_SUBSCRIPTION_MASK_MODULE, on_event, this);
        // The record is published under a shared name because the modules are handed just the
        // core. It has to be there before a module writes to it.
        tu_shared_set(core, TU_TEST_MODULE_RECORD, &record);
    }

    // The order matters. Modules go first because their done functions still write into the
    // record, then the record's entry is taken out of the core, then the core's reference is
    // dropped, and the loop the core runs on goes last.
    ~test_core() {
        tu_module_unload_all(core);
        tu_shared_remove(core, TU_TEST_MODULE_RECORD);
        tu_object_unref(TU_OBJECT(core));
        tu_mainloop_free(loop);
    }

    // Static, so that it can serve as a plain callback; the test_core comes back through userdata.
    static void on_event(tu_core *, tu_subscription_event_type_t t, uint32_t index, void *userdata) {
        static_cast<test_core *>(userdata)->events.emplace_back(t, index);
    }

    // Runs the deferred work that is pending (event delivery, deferred unloads) and hands out the
    // events delivered so far.
    std::vector<event> run() {
        // A timeout of 0 keeps the iteration from waiting. The loop goes on as long as a pass did
        // some work, since one pass may queue more, as a deferred unload does with its REMOVE
        // event.
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
        // Handing the events out also empties the list, so the next run() reports just what came
        // after this one.
        return std::exchange(events, {});
    }

    // A null argument is passed on as null and not as an empty string; RecordAndProperties relies
    // on that.
    tu_module *load(const char *name, const char *argument = nullptr) {
        return tu_module_load(core, name, argument);
    }

    // A module whose deferred unload is still pending is counted, since it stays in the set until
    // the main loop runs.
    unsigned n_modules() { return tu_idxset_size(core->modules); }
};

class Module : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because the search path belongs to the whole
    // process and not to one core.
    static void SetUpTestSuite() { use_test_module_dir(); }
};

TEST_F(Module, LoadAndUnloadLogLines) {
    // The scenario runs inside run_logged(), which returns its exit status and everything written
    // to stderr, at the log level set here.
    auto r = tu_test::run_logged({{"TUNRA_LOG", "3"}}, [] {
        signal(SIGPIPE, SIG_IGN); // keeps the core's warning about it out of the transcript
        test_core t;
        // Markers go to the same stream as the log, so their place in the transcript shows which
        // lines came before the main loop ran and which after.
        auto say = [](const std::string &s) { fprintf(stderr, "-- %s\n", s.c_str()); };

        tu_module *a = t.load("module-test-noop", "n_used=3");
        tu_module *b = t.load("module-test-noop");
        t.load("module-test-deprecated");
        t.load("module-test-once");
        // The four loads from here on fail. Their attempts take no index, so selfunload gets #4
        // right after the first module-test-once with #3.
        t.load("module-test-once", "again=1");
        t.load("module-test-fail", "x='a b'");
        t.load("module-test-noinit");
        t.load("module-test-noop", "bogus=1");
        tu_module *s = t.load("module-test-selfunload");
        // Five modules are counted although selfunload has already asked to go: its unload waits
        // for the main loop.
        say("loaded " + std::to_string(t.n_modules()) + ", selfunload #" + std::to_string(s->index));

        // An unload by pointer or by index takes effect at once, so both pairs of log lines come
        // before the marker that follows.
        tu_module_unload(t.core, a, false);
        tu_module_unload_by_index(t.core, b->index, false);
        say("running the main loop");
        t.run();
        say("main loop done");

        // From here on loads are refused. The flag does not stop tu_module_unload_all(), which
        // still removes modules #2 and #3 when t is destroyed.
        t.core->disallow_module_loading = true;
        say(t.load("module-test-noop") ? "loaded" : "refused");
        // This marker comes before the return because the unloading itself happens in the
        // destructor of t, after the last statement of the lambda.
        say("unloading all");
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0);
    // The whole transcript is compared, so order counts: the deprecation notice precedes its
    // "Loaded" line, and an absent argument is logged as an empty one.
    EXPECT_EQ(r.err,
              "Loaded \"module-test-noop\" (index: #0; argument: \"n_used=3\").\n"
              "Loaded \"module-test-noop\" (index: #1; argument: \"\").\n"
              "module-test-deprecated is deprecated: Use module-test-noop instead.\n"
              "Loaded \"module-test-deprecated\" (index: #2; argument: \"\").\n"
              "Loaded \"module-test-once\" (index: #3; argument: \"\").\n"
              "Module \"module-test-once\" should be loaded once at most. Refusing to load.\n"
              "Failed to load module \"module-test-fail\" (argument: \"x='a b'\"): initialization failed.\n"
              "Failed to load module \"module-test-noinit\": symbol \"tu__init\" not found.\n"
              "Failed to load module \"module-test-noop\" (argument: \"bogus=1\"): initialization failed.\n"
              "Loaded \"module-test-selfunload\" (index: #4; argument: \"\").\n"
              "-- loaded 5, selfunload #4\n"
              "Unloading \"module-test-noop\" (index: #0).\n"
              "Unloaded \"module-test-noop\" (index: #0).\n"
              "Unloading \"module-test-noop\" (index: #1).\n"
              "Unloaded \"module-test-noop\" (index: #1).\n"
              "-- running the main loop\n"
              "Unloading \"module-test-selfunload\" (index: #4).\n"
              "Unloaded \"module-test-selfunload\" (index: #4).\n"
              "-- main loop done\n"
              "-- refused\n"
              "-- unloading all\n"
              "Unloading \"module-test-deprecated\" (index: #2).\n"
              "Unloaded \"module-test-deprecated\" (index: #2).\n"
              "Unloading \"module-test-once\" (index: #3).\n"
              "Unloaded \"module-test-once\" (index: #3).\n");
}

TEST_F(Module, MissingFileIsLoggedWithTheLoaderError) {
    // No log level is set, so the default applies and the transcript should hold nothing but
    // errors.
    auto r = tu_test::run_logged({}, [] {
        test_core t;
        // Loading and reading the information each try to open the file, which is why the same
        // error line is expected twice.
        bool ok = !t.load("module-test-missing") && !tu_modinfo_get_by_name("module-test-missing") &&
                  t.n_modules() == 0;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "Failed to open module \"module-test-missing\": file not found\n"
                     "Failed to open module \"module-test-missing\": file not found\n");
}

TEST_F(Module, RecordAndProperties) {
    test_core t;

    tu_module *m = t.load("module-test-noop", "n_used=3");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->core, t.core);
    EXPECT_STREQ(m->name, "module-test-noop");
    EXPECT_STREQ(m->argument, "n_used=3");
    EXPECT_EQ(m->index, 0u);
    // The index stored in the module is also its key in the core's set.
    EXPECT_EQ(tu_idxset_get_by_index(t.core->modules, 0), m);
    EXPECT_NE(m->userdata, nullptr);
    EXPECT_FALSE(m->load_once);
    EXPECT_FALSE(m->unload_requested);
    EXPECT_NE(m->done, nullptr);
    // The count 3 comes from the argument "n_used=3", so this follows the argument into init and
    // back out through the module's usage function.
    EXPECT_EQ(tu_module_get_n_used(m), 3);
    EXPECT_STREQ(tu_proplist_gets(m->proplist, TU_PROP_MODULE_AUTHOR), "The ombrix test suite");
    EXPECT_STREQ(tu_proplist_gets(m->proplist, TU_PROP_MODULE_DESCRIPTION), "Does nothing");
    EXPECT_STREQ(tu_proplist_gets(m->proplist, TU_PROP_MODULE_VERSION), "1.0-test");

    // What init set stays; an absent argument stays absent.
    tu_module *n = t.load("module-test-noop", "description='Set in init'");
    ASSERT_NE(n, nullptr);
    // Init stored its own description, which the built-in "Does nothing" must not overwrite. The
    // author was not set in init and is filled in as usual.
    EXPECT_STREQ(tu_proplist_gets(n->proplist, TU_PROP_MODULE_DESCRIPTION), "Set in init");
    EXPECT_STREQ(tu_proplist_gets(n->proplist, TU_PROP_MODULE_AUTHOR), "The ombrix test suite");
    // The module has a usage function and got no count, so the answer is 0. The value -1 further
    // down means that the module cannot tell.
    EXPECT_EQ(tu_module_get_n_used(n), 0);
    tu_module *o = t.load("module-test-noop");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->argument, nullptr);

    // Without the entry points: no usage count, no properties, no done.
    tu_module *d = t.load("module-test-deprecated");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tu_module_get_n_used(d), -1);
    EXPECT_EQ(d->done, nullptr);
    // The deprecation notice is not turned into a property: this module has one, and its list is
    // still empty.
    EXPECT_TRUE(tu_proplist_isempty(d->proplist));

    tu_module *once = t.load("module-test-once");
    ASSERT_NE(once, nullptr);
    EXPECT_TRUE(once->load_once);

    // Merged on request.
    tu_proplist *p = tu_proplist_new();
    // One key that the module already has and one that is new, so that the two update modes give
    // different results.
    tu_proplist_sets(p, TU_PROP_MODULE_AUTHOR, "Someone else");
    tu_proplist_sets(p, "module.extra", "1");
    // The merge keeps the existing author and adds module.extra. The list p stays with the caller,
    // who uses it again below and frees it once.
    tu_module_update_proplist(m, TU_UPDATE_MERGE, p);
    EXPECT_STREQ(tu_proplist_gets(m->proplist, TU_PROP_MODULE_AUTHOR), "The ombrix test suite");
    EXPECT_STREQ(tu_proplist_gets(m->proplist, "module.extra"), "1");
    tu_module_update_proplist(m, TU_UPDATE_REPLACE, p);
    EXPECT_STREQ(tu_proplist_gets(m->proplist, TU_PROP_MODULE_AUTHOR), "Someone else");
    tu_proplist_free(p);
}

TEST_F(Module, Information) {
    // Information is read by name without a core, and so without running init. That is why
    // module-test-noinit can be described here although loading it fails.
    const struct {
        const char *name;
        // A null marks an item that the module does not provide.
        const char *author, *description, *usage, *version, *deprecated;
        bool load_once;
    } cases[] = {
        {"module-test-noop", "The ombrix test suite", "Does nothing", "n_used=<count> description=<text>",
         "1.0-test", nullptr, false},
        {"module-test-once", nullptr, "Loaded once at most", nullptr, nullptr, nullptr, true},
        {"module-test-deprecated", nullptr, nullptr, nullptr, nullptr, "Use module-test-noop instead.",
         false},
        {"module-test-noinit", "The ombrix test suite", nullptr, nullptr, nullptr, nullptr, false},
    };
    // Maps null to a printable text, so that provided and missing items go through the same string
    // comparison.
    auto str = [](const char *s) { return std::string(s ? s : "(null)"); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tu_modinfo *i = tu_modinfo_get_by_name(c.name);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(str(i->author), str(c.author));
        EXPECT_EQ(str(i->description), str(c.description));
        EXPECT_EQ(str(i->usage), str(c.usage));
        EXPECT_EQ(str(i->version), str(c.version));
        EXPECT_EQ(str(i->deprecated), str(c.deprecated));
        EXPECT_EQ(i->load_once, c.load_once);
        tu_modinfo_free(i);
    }

    // From the handle of a loaded module, under its name.
    test_core t;
    tu_module *m = t.load("module-test-once");
    ASSERT_NE(m, nullptr);
    // The handle comes with the module's name because the entry points are looked up under that
    // name. The module has to stay loaded while its handle is read.
    tu_modinfo *i = tu_modinfo_get_by_handle(m->dl, m->name);
    EXPECT_STREQ(i->description, "Loaded once at most");
    EXPECT_TRUE(i->load_once);
    tu_modinfo_free(i);
}

// A module named by its path exports its entry points under its file's module name: loading it
// and reading its information find them.
TEST_F(Module, LoadedByPath) {
    const std::string dir = TU_TEST_MODULE_DIR;
    // The directory and the file extension are cut off. ".so" stays whole, since cutting it would
    // leave an empty name.
    const struct {
        std::string name, prefix;
    } prefixes[] = {
        {"module-test-noop", "module-test-noop"},
        {dir + "/module-test-noop.so", "module-test-noop"},
        {"/x/module-a.la", "module-a"},
        {"sub/module-b", "module-b"},
        {".so", ".so"},
    };
    for (const auto &c : prefixes) {
        char *p = tu_module_symbol_prefix(c.name.c_str());
        // The result is a new heap string, so it is copied for the comparison and then released
        // with tu_xfree().
        EXPECT_EQ(std::string(p), c.prefix) << c.name;
        tu_xfree(p);
    }

    const std::string path = dir + "/module-test-noop.so";
    tu_modinfo *i = tu_modinfo_get_by_name(path.c_str());
    ASSERT_NE(i, nullptr);
    EXPECT_STREQ(i->author, "The ombrix test suite");
    tu_modinfo_free(i);

    test_core t;
    tu_module *m = t.load(path.c_str(), "n_used=3");
    ASSERT_NE(m, nullptr);
    // A count of 3 means the usage function was found although the module was loaded by its path.
    // A lookup under the full path would miss it and give -1.
    EXPECT_EQ(tu_module_get_n_used(m), 3);
    EXPECT_STREQ(tu_proplist_gets(m->proplist, "module.author"), "The ombrix test suite");
}

TEST_F(Module, SubscriptionEvents) {
    test_core t;

    tu_module *a = t.load("module-test-noop");
    tu_module *b = t.load("module-test-noop");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Events are queued at load time and delivered when the main loop runs, in load order.
    EXPECT_EQ(t.run(), (std::vector<event>{{MODULE_NEW, 0}, {MODULE_NEW, 1}}));

    // A change is announced with and without properties to merge.
    tu_module_update_proplist(a, TU_UPDATE_MERGE, nullptr);
    // The null list changes no property, and still one CHANGE arrives for index 0.
    EXPECT_EQ(t.run(), (std::vector<event>{{MODULE_CHANGE, 0}}));

    tu_module_unload(t.core, a, true);
    tu_module_unload_by_index(t.core, 1, true);
    // The modules are gone by the time these are delivered, so an event identifies its module by
    // index and not by pointer.
    EXPECT_EQ(t.run(), (std::vector<event>{{MODULE_REMOVE, 0}, {MODULE_REMOVE, 1}}));

    // Loads that fail announce nothing and use up no index.
    tu_module *once = t.load("module-test-once");
    ASSERT_NE(once, nullptr);
    // Four ways to fail: a second instance of a load-once module, a failing init, a missing init
    // function and a missing file.
    EXPECT_EQ(t.load("module-test-once"), nullptr);
    EXPECT_EQ(t.load("module-test-fail"), nullptr);
    EXPECT_EQ(t.load("module-test-noinit"), nullptr);
    EXPECT_EQ(t.load("module-test-missing"), nullptr);
    tu_module *c = t.load("module-test-noop");
    ASSERT_NE(c, nullptr);
    // Indexes 0 and 1 were freed by the unloads above but are not given out again; the count goes
    // on at 2.
    EXPECT_EQ(once->index, 2u);
    EXPECT_EQ(c->index, 3u);
    // Exactly two events: none of the four failed loads between these modules left a trace.
    EXPECT_EQ(t.run(), (std::vector<event>{{MODULE_NEW, 2}, {MODULE_NEW, 3}}));
}

TEST_F(Module, LoadOnceAndFailingInit) {
    test_core t;

    tu_module *first = t.load("module-test-once");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(t.load("module-test-once"), nullptr);
    EXPECT_EQ(t.n_modules(), 1u);
    // The refused second load must leave the first instance in place, under its old index.
    EXPECT_EQ(tu_idxset_get_by_index(t.core->modules, first->index), first);

    // Another module that allows several instances is not affected.
    EXPECT_NE(t.load("module-test-noop"), nullptr);
    EXPECT_NE(t.load("module-test-noop"), nullptr);

    // Once the first is gone, a new instance may come.
    tu_module_unload(t.core, first, true);
    tu_module *second = t.load("module-test-once");
    ASSERT_NE(second, nullptr);
    // Two module-test-noop instances and the new module-test-once. The pointer first is no longer
    // valid after its unload.
    EXPECT_EQ(t.n_modules(), 3u);

    // A failed init leaves no entry, and its done never runs.
    EXPECT_EQ(t.load("module-test-fail"), nullptr);
    EXPECT_EQ(t.n_modules(), 3u);
    // The main loop gets a chance to run any leftover deferred work before the done count is
    // checked.
    t.run();
    EXPECT_EQ(t.record.n_done, 1u); // only the first module-test-once
    EXPECT_STREQ(t.record.done[0].name, "module-test-once");
}

TEST_F(Module, DeferredUnload) {
    test_core t;

    // A request from inside init: the load completes, the unload comes with the next pass.
    tu_module *s = t.load("module-test-selfunload");
    ASSERT_NE(s, nullptr);
    // The request is just noted at this point; the next two checks confirm that the module is
    // still in the set and its done has not run.
    EXPECT_TRUE(s->unload_requested);
    EXPECT_EQ(t.n_modules(), 1u);
    EXPECT_EQ(t.record.n_done, 0u);
    // The load queued a NEW event as well, but it was not delivered before the removal, which
    // drops it. The subscriber sees the REMOVE alone.
    EXPECT_EQ(t.run(), (std::vector<event>{{MODULE_REMOVE, 0}}));
    EXPECT_EQ(t.n_modules(), 0u);
    ASSERT_EQ(t.record.n_done, 1u);
    EXPECT_STREQ(t.record.done[0].name, "module-test-selfunload");
    // A deferred unload happens while the core is running, in contrast to tu_module_unload_all(),
    // where done sees the shutdown state.
    EXPECT_EQ(t.record.done[0].state, TU_CORE_RUNNING);

    // Several requests, one pass; only the requested modules go.
    tu_module *a = t.load("module-test-noop");
    tu_module *b = t.load("module-test-noop");
    tu_module *c = t.load("module-test-noop");
    ASSERT_TRUE(a && b && c);
    // Delivers the three NEW events now, so that the comparison below sees removals alone. The
    // modules have indexes 1, 2 and 3, after selfunload took 0.
    t.run();
    tu_module_unload_request(a, false);
    // A repeated request must not unload the module twice: one REMOVE for index 1 is expected.
    tu_module_unload_request(a, false);
    tu_module_unload_request_by_index(t.core, c->index, false);
    tu_module_unload_request_by_index(t.core, 99, false); // no such module: nothing
    EXPECT_EQ(t.n_modules(), 3u);
    EXPECT_EQ(t.run(), (std::vector<event>{{MODULE_REMOVE, 1}, {MODULE_REMOVE, 3}}));
    EXPECT_EQ(t.n_modules(), 1u);
    EXPECT_EQ(tu_idxset_get_by_index(t.core->modules, b->index), b);
    // One done from selfunload plus one each from a and c.
    EXPECT_EQ(t.record.n_done, 3u);

    // An unload that comes first leaves nothing for the pass to do.
    tu_module_unload_request(b, false);
    // The request for b is still pending when b is unloaded directly, so the later pass must not
    // reach for a module that no longer exists.
    tu_module_unload(t.core, b, false);
    EXPECT_EQ(t.n_modules(), 0u);
    t.run();
    // b adds exactly one done to the three before it, although it was both requested and unloaded.
    EXPECT_EQ(t.record.n_done, 4u);
}

TEST_F(Module, DisallowedLoading) {
    test_core t;

    tu_module *a = t.load("module-test-noop");
    tu_module *b = t.load("module-test-noop");
    tu_module *c = t.load("module-test-noop");
    ASSERT_TRUE(a && b && c);
    // Takes the NEW events away first, so that an empty result further down means that no module
    // was removed.
    t.run();

    t.core->disallow_module_loading = true;
    EXPECT_EQ(t.load("module-test-noop"), nullptr);

    // Only forced unloads happen.
    tu_module_unload(t.core, a, false);
    tu_module_unload_by_index(t.core, b->index, false);
    tu_module_unload_request(c, false);
    tu_module_unload_request_by_index(t.core, a->index, false);
    EXPECT_TRUE(t.run().empty());
    EXPECT_EQ(t.n_modules(), 3u);
    // The unforced request is dropped and not stored, so it leaves nothing behind that a later
    // pass could carry out.
    EXPECT_FALSE(c->unload_requested);

    tu_module_unload(t.core, a, true);
    tu_module_unload_by_index(t.core, b->index, true);
    // A forced request is still deferred: a and b go at once, c goes during run(), and so its
    // REMOVE comes last.
    tu_module_unload_request(c, true);
    EXPECT_EQ(t.run(), (std::vector<event>{{MODULE_REMOVE, 0}, {MODULE_REMOVE, 1}, {MODULE_REMOVE, 2}}));
    EXPECT_EQ(t.n_modules(), 0u);
}

// What an I/O thread posts when its module must go: the core unloads it, with force.
TEST_F(Module, CoreMessageUnloadsWithForce) {
    test_core t;

    tu_module *m = t.load("module-test-noop");
    ASSERT_NE(m, nullptr);
    t.run();
    // With loading disallowed an unforced unload would be ignored, so this flag is what makes the
    // test show the force.
    t.core->disallow_module_loading = true;

    // The message object is the base part of the core. Its handler is called directly here,
    // without a queue or a second thread.
    tu_msgobject *o = &t.core->parent;
    EXPECT_EQ(o->process_msg(o, TU_CORE_MESSAGE_UNLOAD_MODULE, m, 0, nullptr), 0);
    // The handler unloads within the call, so the set is empty before the main loop runs again.
    EXPECT_EQ(t.n_modules(), 0u);
    EXPECT_EQ(t.record.n_done, 1u);
    EXPECT_EQ(t.run(), (std::vector<event>{{MODULE_REMOVE, 0}}));
}

TEST_F(Module, UnloadAllMarksShutdownBeforeTheFirstDone) {
    test_core t;

    for (int i = 0; i < 3; i++)
        ASSERT_NE(t.load("module-test-noop"), nullptr);
    ASSERT_NE(t.load("module-test-selfunload"), nullptr); // its deferred unload is still pending
    // Confirms that a deferred unload is really waiting, so that finding the event gone after the
    // call means something.
    ASSERT_NE(t.core->module_defer_unload_event, nullptr);
    // Shows that unloading everything at shutdown is not held back by this flag.
    t.core->disallow_module_loading = true;
    ASSERT_EQ(t.core->state, TU_CORE_RUNNING);

    tu_module_unload_all(t.core);

    EXPECT_EQ(t.n_modules(), 0u);
    // The pending event has to go together with the modules, or a later pass of the main loop
    // would still fire it.
    EXPECT_EQ(t.core->module_defer_unload_event, nullptr);
    ASSERT_EQ(t.record.n_done, 4u);
    for (unsigned i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // Oldest first, each taken out before its done, every done during shutdown.
        EXPECT_EQ(t.record.done[i].index, i);
        // Four modules were loaded, so the first done sees 3 left, the next 2, then 1, and the
        // last sees 0.
        EXPECT_EQ(t.record.done[i].n_modules, 3 - i);
        EXPECT_EQ(t.record.done[i].state, TU_CORE_SHUTDOWN);
    }
    // Selfunload was loaded last and goes last; its earlier request does not move it forward.
    EXPECT_STREQ(t.record.done[3].name, "module-test-selfunload");
    // Each removal also drops the module's queued NEW.
    EXPECT_EQ(t.run(), (std::vector<event>{
                           {MODULE_REMOVE, 0}, {MODULE_REMOVE, 1}, {MODULE_REMOVE, 2}, {MODULE_REMOVE, 3}}));
}

} // namespace
