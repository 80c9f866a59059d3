// The command interpreter over a real core with the test-only modules: loading and unloading,
// the fail flag, conditionals, includes (directories, and self-inclusion that must stop), exit,
// error texts, the listing texts of modules, clients and cards, the commands of devices and
// streams on both sides, and samples and files loaded and played.

#include <ltdl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/xmalloc.h>

#include "core/card.h"
#include "core/cli-command.h"
#include "core/cli-text.h"
#include "core/client.h"
#include "core/core.h"
#include "core/device-port.h"
#include "core/module.h"
#include "core/scache.h"
#include "runtime/strbuf.h"
#include "../common/audio/sound_files.h"
#include "test_sink.h"

namespace {

// Feeds command scripts to the interpreter and compares its return value, the text it printed and
// the state left in the core. The fixture's run() passes the fail flag by address, so a script can
// change it and the change lasts into later calls; tests that depend on the flag set it again.
// Unloading a module is put off to the main loop and shows only after settle(). Scripts and sounds
// that a test needs are written into a temporary directory, which goes away with the loop and the
// core.
struct result {
    int r;
    std::string out;
};

// Gives each test its own main loop, core and directory, so module and client indexes start at 0
// and the expected texts can contain them. The fail flag starts as true, which makes a script stop
// at its first error.
class CliCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // Initialising first keeps the path: libltdl's first lt_dlinit() resets it.
        ASSERT_EQ(lt_dlinit(), 0);
        // Modules are named without a path in the scripts, so the loader must know the directory
        // of the test modules before the first load.
        ASSERT_EQ(lt_dlsetsearchpath(TU_TEST_MODULE_DIR), 0);

        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_TRUE(core);

        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/cli-command-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }

    // Goes from the dependents to what they depend on: the modules need the core, and the core
    // uses the loop's API. The loop can therefore go only after the core has been released.
    void TearDown() override {
        tu_module_unload_all(core);
        tu_object_unref(TU_OBJECT(core));
        tu_mainloop_free(loop);
        // The quotes keep the path one word for the shell.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Runs a script of one or more lines and returns the result together with all that was
    // printed. The fail member goes in by address, so .fail and .nofail in the text change it for
    // the test as well.
    result run(const std::string &text) {
        tu_strbuf *buf = tu_strbuf_new();
        int r = tu_cli_command_execute(core, text.c_str(), buf, &fail);
        char *t = tu_strbuf_tostring_free(buf);
        // The text is copied into a std::string, so the C string can be freed right after.
        result res{r, t};
        tu_xfree(t);
        return res;
    }

    // Runs the deferred work that is pending (deferred unloads, events).
    void settle() {
        // Iterates without blocking until a pass finds nothing to do. Work that is queued by other
        // deferred work is therefore done as well.
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
    }

    std::string write_file(const std::string &name, const std::string &content) {
        std::string fn = dir + "/" + name;
        FILE *f = fopen(fn.c_str(), "w");
        // The function returns a value, and gtest's ASSERT macros work only in functions that
        // return void, hence EXPECT.
        EXPECT_TRUE(f);
        fputs(content.c_str(), f);
        fclose(f);
        return fn;
    }

    // Lists the loaded modules in the order of the set, as "name" or "name argument". Comparing
    // the whole list also catches a module that should not be there.
    std::vector<std::string> module_names() {
        std::vector<std::string> names;
        uint32_t idx;
        void *state = nullptr;
        while (auto *m = static_cast<tu_module *>(tu_idxset_iterate(core->modules, &state, &idx)))
            names.push_back(m->name + std::string(m->argument ? " " : "") + (m->argument ? m->argument : ""));
        return names;
    }

    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    // Handed to the interpreter as both input and output: true stops a script at the first failing
    // line, false reports the error and goes on.
    tu_bool_t fail = true;
    std::string dir;
};

using names = std::vector<std::string>;

TEST_F(CliCommand, LoadsAndUnloadsModulesByIndexAndName) {
    // The three modules get the indexes 0, 1 and 2. The last line has extra blanks before, between
    // and after the words, and they must not end up in the argument. The quoted description stays
    // as it was written.
    result r = run("load-module module-test-noop\n"
                   "load-module module-test-noop n_used=2 description=\"two words\"\n"
                   "  load-module   module-test-once  \n");
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(module_names(), (names{"module-test-noop", "module-test-noop n_used=2 description=\"two words\"",
                                     "module-test-once"}));

    // Unloading waits for the current callback to end; by index one module, by name all of that name.
    r = run("unload-module 2\n");
    EXPECT_EQ(r.r, 0);
    // The command has succeeded, yet all three modules are still there, because the unload waits
    // for the main loop.
    EXPECT_EQ(module_names().size(), 3u);
    settle();
    EXPECT_EQ(module_names(), (names{"module-test-noop", "module-test-noop n_used=2 description=\"two words\""}));

    // Both remaining modules have this name, with and without arguments, and one command removes
    // the two of them.
    EXPECT_EQ(run("unload-module module-test-noop").r, 0);
    settle();
    EXPECT_TRUE(module_names().empty());

    // A load-once module may be loaded again once it is gone.
    EXPECT_EQ(run("load-module module-test-once\nunload-module #3").r, 0);
    // The index #3 in the script shows that numbers are not reused: 0, 1 and 2 were taken by the
    // earlier modules, so the new one is the fourth.
    settle();
    EXPECT_TRUE(module_names().empty());
}

// A table of failing lines with their exact messages. Usage errors, unknown objects and misplaced
// meta commands must all print one message and return -1.
TEST_F(CliCommand, CommandErrors) {
    // Loaded beforehand, so that loading it a second time in the table fails by the load-once
    // rule.
    run("load-module module-test-once");

    struct {
        const char *line;
        const char *out;
    } cases[] = {
        {"no-such-command a b", "Unknown command: no-such-command a b\n"},
        {"load-module", "You need to specify the module name and optionally arguments.\n"},
        {"load-module module-test-fail", "Module load failed.\n"},
        {"load-module module-test-once", "Module load failed.\n"},
        {"load-module module-does-not-exist", "Module load failed.\n"},
        {"load-module module-test-noop bogus=1", "Module load failed.\n"},
        {"unload-module", "You need to specify the module index or name.\n"},
        {"unload-module 77", "Invalid module index.\n"},
        {"unload-module module-test-noop", "Module module-test-noop not loaded.\n"},
        {"describe-module module-does-not-exist", "Failed to open module module-does-not-exist.\n"},
        {"kill-client 5", "No client found by this index.\n"},
        {"kill-client x", "You need to specify a client by its index.\n"},
        {"set-default-sink nothing", "Sink nothing does not exist.\n"},
        {"set-default-source nothing", "Source nothing does not exist.\n"},
        {"set-card-profile nothing off", "Card nothing does not exist.\n"},
        {".bogus", "Invalid meta command: .bogus\n"},
        {".include", ".include needs a file or directory name.\n"},
        {".else", ".else without .ifexists.\n"},
        {".endif", ".endif without .ifexists.\n"},
        {".ifexists /\n.endif\n.ifexists", ".ifexists needs a file name.\n"},
        {".ifexists /\n.ifexists /", "Nested .ifexists is not supported.\n"},
        {".ifexists /", ".ifexists without .endif.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Set again for each line, since the flag is shared between calls and -1 is expected only
        // while it is true.
        fail = true;
        result r = run(c.line);
        EXPECT_EQ(r.r, -1);
        EXPECT_EQ(r.out, c.out);
    }
    // None of the failing lines may leave a module behind or remove the one loaded at the start.
    EXPECT_EQ(module_names(), (names{"module-test-once"}));
}

// Runs the same script with the flag on and off, then changes the flag from inside a script.
TEST_F(CliCommand, FailFlagStopsScriptOrGoesOn) {
    const std::string script = "load-module module-test-noop description=first\n"
                               "load-module module-test-fail\n"
                               "load-module module-test-noop description=second\n";

    // With the flag set the script stops at the failing line and the call fails.
    fail = true;
    result r = run(script);
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, "Module load failed.\n");
    EXPECT_EQ(module_names(), (names{"module-test-noop description=first"}));

    // Without it the error is reported and the rest runs.
    fail = false;
    r = run(script);
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out, "Module load failed.\n");
    // One module remains from the first run, which stopped at the second line. The second run adds
    // "first" again and also reaches "second", which makes three.
    EXPECT_EQ(module_names().size(), 3u);

    // The script changes the caller's flag; the change is seen by the lines after it and by the caller.
    fail = true;
    // After .nofail two unknown commands are reported and passed over. After .fail the third one
    // ends the script, so the last line is never run and the output has three messages and not
    // four.
    r = run(".nofail\nno-such-command\nlist-nothing\n.fail\nno-such-command\nlist-nothing\n");
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, "Unknown command: no-such-command\nUnknown command: list-nothing\nUnknown command: no-such-command\n");
    EXPECT_TRUE(fail);
    // Errors are not needed to see the effect: the call succeeds and the caller's flag is false
    // afterwards.
    r = run(".nofail");
    EXPECT_EQ(r.r, 0);
    EXPECT_FALSE(fail);
}

// Tests both branches of .ifexists with plain files and with module names. The unknown commands
// act as markers, because the error messages show which lines were run.
TEST_F(CliCommand, Conditionals) {
    std::string existing = write_file("there", "");
    std::string missing = dir + "/missing";

    struct {
        std::string path;
        bool exists;
    } cases[] = {
        {existing, true},
        {missing, false},
        {"module-test-noop.so", true},     // found along the module search path
        {"module-missing.so", false},
        {"../modules/module-test-noop.so", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The flag is on, so the script stops at the first marker it reaches. For a missing path
        // that is unknown-else, and neither the .include in the skipped branch nor unknown-after
        // leaves a message.
        result r = run("# a comment\n"
                       "; another\n"
                       ".ifexists " + c.path + "\n"
                       "  unknown-then\n"
                       "  .include /nonexistent-file\n"
                       ".else\n"
                       "  unknown-else\n"
                       ".endif\n"
                       "unknown-after\n"
                       ".nofail\n");
        // Skipped lines are not even looked at: the .include would fail.
        EXPECT_EQ(r.r, -1);
        std::string expected = c.exists ? "Unknown command: unknown-then\n" : "Unknown command: unknown-else\n";
        EXPECT_EQ(r.out, expected);

        // With the flag off the script runs to its end. The output must then hold the marker of
        // one branch and unknown-after, which shows that .endif brings normal running back.
        fail = false;
        r = run(".ifexists " + c.path + "\nunknown-then\n.else\nunknown-else\n.endif\nunknown-after\n");
        EXPECT_EQ(r.r, 0);
        EXPECT_EQ(r.out, expected + "Unknown command: unknown-after\n");
        // The next path expects the stop at the first marker again, so the flag has to be on.
        fail = true;
    }
}

// Checks which entries of a directory are run and in which order, and how an included file shares
// the fail flag with its includer.
TEST_F(CliCommand, IncludesFilesAndDirectoriesInNameOrder) {
    std::string d = dir + "/conf.d";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // This name sorts among the files. The subdirectory must be passed over without a message and
    // without being entered.
    ASSERT_EQ(mkdir((d + "/20-subdir").c_str(), 0700), 0);
    // The files are created as 30, 10, 20, so the order in the output cannot come from the order
    // of creation.
    write_file("conf.d/30-c", "unknown-c\n");
    write_file("conf.d/10-a", "unknown-a1\nunknown-a2\n");
    write_file("conf.d/20-b", "unknown-b\n");
    // No message may mention unknown-hidden, as names with a leading dot are left out.
    write_file("conf.d/.hidden", "unknown-hidden\n");
    // The .nofail comes before the inner .include, so all the markers in the directory are
    // reached, and unknown-top after them shows that the outer file goes on.
    std::string top = write_file("top.tu", ".nofail\n.include " + d + "\nunknown-top\n");

    result r = run(".include " + top + "\n");
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out, "Unknown command: unknown-a1\nUnknown command: unknown-a2\nUnknown command: unknown-b\n"
                     "Unknown command: unknown-c\nUnknown command: unknown-top\n");
    EXPECT_FALSE(fail);  // the included file's .nofail holds for its includer

    // With the flag set the first failure inside a directory stops everything.
    fail = true;
    // The stop passes through all levels: unknown-a2 in the same file, the other files of the
    // directory and unknown-after in the outer script are not run.
    r = run(".include " + d + "\nunknown-after\n");
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, "Unknown command: unknown-a1\n");

    // A conditional left open in an included file is that file's error.
    std::string open_if = write_file("open-if.tu", ".ifexists /\n");
    r = run(".include " + open_if + "\n");
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, ".ifexists without .endif.\n");

    // The path exists and could be opened, but it is a device whose data never ends. The type of
    // the file is checked, so it is refused with a message.
    r = run(".include /dev/zero\n");
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, "/dev/zero is neither a file nor a directory.\n");

    // The message carries the system's error text after the path.
    r = run(".include " + dir + "/missing.tu\n");
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, "Failed to open file " + dir + "/missing.tu: No such file or directory\n");
}

// Tries a file that includes itself and two files that include each other. Both must end with an
// error message and neither may run forever.
TEST_F(CliCommand, IncludeLoopsAreBounded) {
    std::string self = dir + "/self.tu";
    // The module is loaded before the next inclusion, so the number of loaded modules tells how
    // often the file was run.
    write_file("self.tu", "load-module module-test-noop\n.include " + self + "\n");
    std::string a = dir + "/a.tu", b = dir + "/b.tu";
    write_file("a.tu", ".include " + b + "\n");
    // The two files load no modules, so they do not add to the count at the end.
    write_file("b.tu", ".include " + a + "\n");

    for (const std::string &fn : {self, a}) {
        SCOPED_TRACE(fn);
        for (tu_bool_t f : {true, false}) {
            fail = f;
            result r = run(".include " + fn + "\n");
            // The limit is an ordinary error: with the flag on it makes the call fail, and with it
            // off it is only reported and the outermost call returns 0.
            EXPECT_EQ(r.r, f ? -1 : 0);
            EXPECT_NE(r.out.find("Includes nested too deeply at "), std::string::npos) << r.out;
        }
    }
    // The depth counts from the outermost script: TU_CLI_INCLUDE_DEPTH_MAX files ran, twice.
    EXPECT_EQ(module_names().size(), 2u * TU_CLI_INCLUDE_DEPTH_MAX);
}

// Covers the other entry points, which take an open stream, a single line or a file name. They
// must report errors in the same way as a whole text.
TEST_F(CliCommand, FileStreamAndSingleLine) {
    // The last line has no newline and must still be run.
    std::string text = "load-module module-test-noop description=stream\n.ifexists /\nunknown-x\n.endif\nlist-nothing";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_TRUE(f);
    tu_strbuf *buf = tu_strbuf_new();
    // With the flag off the unknown command inside the conditional does not stop the stream, so
    // both messages appear and the result is 0.
    fail = false;
    EXPECT_EQ(tu_cli_command_execute_file_stream(core, f, buf, &fail), 0);
    // The test opened the stream and closes it itself after the interpreter is done with it.
    fclose(f);
    char *t = tu_strbuf_tostring_free(buf);
    EXPECT_STREQ(t, "Unknown command: unknown-x\nUnknown command: list-nothing\n");
    tu_xfree(t);
    EXPECT_EQ(module_names(), (names{"module-test-noop description=stream"}));

    // A new buffer is needed, as tu_strbuf_tostring_free has used up the old one.
    buf = tu_strbuf_new();
    fail = true;
    // The three single-line calls share one buffer, and the text below is therefore the sum of
    // their messages. This one succeeds and adds nothing.
    EXPECT_EQ(tu_cli_command_execute_line(core, "unload-module 0", buf, &fail), 0);
    EXPECT_EQ(tu_cli_command_execute_line(core, "unknown", buf, &fail), -1);
    // A single line cannot leave a conditional open.
    EXPECT_EQ(tu_cli_command_execute_line(core, ".ifexists /", buf, &fail), -1);
    t = tu_strbuf_tostring_free(buf);
    EXPECT_STREQ(t, "Unknown command: unknown\n.ifexists without .endif.\n");
    tu_xfree(t);

    buf = tu_strbuf_new();
    // A script that cannot be opened gives the same message as a failed .include.
    EXPECT_EQ(tu_cli_command_execute_file(core, "/nonexistent/script.tu", buf, &fail), -1);
    t = tu_strbuf_tostring_free(buf);
    EXPECT_STREQ(t, "Failed to open file /nonexistent/script.tu: No such file or directory\n");
    tu_xfree(t);
}

// The exit command only asks the loop to quit and returns. The loop is run afterwards to see that
// the request arrived.
TEST_F(CliCommand, ExitQuitsTheMainLoopUnlessDisallowed) {
    core->disallow_exit = true;
    result r = run("exit");
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, "Not allowed to terminate daemon.\n");

    core->disallow_exit = false;
    r = run("exit");
    EXPECT_EQ(r.r, 0);
    // Starts at a value that exit does not produce, so the 0 found below must have been written by
    // the loop.
    int retval = -1;
    EXPECT_GE(tu_mainloop_run(loop, &retval), 0);
    EXPECT_EQ(retval, 0);
}

TEST_F(CliCommand, DisallowedModuleLoading) {
    // Loaded while that is still allowed, so that the unload below has a valid target and can be
    // refused only because of the flag.
    run("load-module module-test-noop");
    core->disallow_module_loading = true;
    EXPECT_EQ(run("load-module module-test-noop").out, "Module loading is disallowed.\n");
    EXPECT_EQ(run("unload-module 0").out, "Module loading is disallowed.\n");
    EXPECT_EQ(run("describe-module module-test-noop").out, "Module loading is disallowed.\n");
    // An unload takes effect late. Running the pending work first makes sure that the count would
    // show a module that was queued for unloading after all.
    settle();
    EXPECT_EQ(module_names().size(), 1u);
}

// Describes three modules in one script: one with full information, one that may be loaded once,
// and one without information that is marked as deprecated. None of them has to be loaded for
// this.
TEST_F(CliCommand, DescribeModule) {
    result r = run("describe-module module-test-noop\ndescribe-module module-test-once\n"
                   "describe-module module-test-deprecated");
    EXPECT_EQ(r.r, 0);
    // Cuts the output where the second module begins, so the first description can be compared as
    // a whole.
    EXPECT_EQ(r.out.substr(0, r.out.find("Name: module-test-once")),
              "Name: module-test-noop\n"
              "Version: 1.0-test\n"
              "Description: Does nothing\n"
              "Author: The ombrix test suite\n"
              "Usage: n_used=<count> description=<text>\n"
              "Load Once: no\n");
    EXPECT_NE(r.out.find("Load Once: yes\n"), std::string::npos);
    // A module without metadata still gets its name, the load-once line and the warning, in this
    // order.
    EXPECT_NE(r.out.find("Name: module-test-deprecated\nNo module information available\nLoad Once: no\n"
                         "Warning, deprecated: Use module-test-noop instead.\n"),
              std::string::npos)
        << r.out;
}

// Pins the exact layout of the listing, first without modules and then with two.
TEST_F(CliCommand, ModuleListing) {
    ASSERT_EQ(run("list-modules").out, "0 module(s) loaded.\n");

    run("load-module module-test-noop n_used=4\nload-module module-test-once");
    // The usage count is 4 because the module took it from n_used=4, while the module without such
    // an argument shows -1. A missing argument is printed as empty angle brackets.
    EXPECT_EQ(run("list-modules").out,
              "2 module(s) loaded.\n"
              "    index: 0\n"
              "\tname: <module-test-noop>\n"
              "\targument: <n_used=4>\n"
              "\tused: 4\n"
              "\tload once: no\n"
              "\tproperties:\n"
              "\t\tmodule.author = \"The ombrix test suite\"\n"
              "\t\tmodule.description = \"Does nothing\"\n"
              "\t\tmodule.version = \"1.0-test\"\n"
              "    index: 1\n"
              "\tname: <module-test-once>\n"
              "\targument: <>\n"
              "\tused: -1\n"
              "\tload once: yes\n"
              "\tproperties:\n"
              "\t\tmodule.description = \"Loaded once at most\"\n");
}

// Lists one client with driver and owner module and one without, then kills the second through its
// slot.
TEST_F(CliCommand, ClientListingAndKill) {
    run("load-module module-test-noop");
    auto *m = static_cast<tu_module *>(tu_idxset_first(core->modules, nullptr));

    tu_client_new_data data;
    tu_client_new_data_init(&data);
    data.driver = "protocol-test.cc";
    data.module = m;
    tu_proplist_sets(data.proplist, TU_PROP_APPLICATION_NAME, "player");
    tu_client *owned = tu_client_new(core, &data);
    tu_client_new_data_done(&data);

    // The same record is used again after done. The new init clears driver and module, so the
    // second client is listed with "n/a" and without an owner line.
    tu_client_new_data_init(&data);
    tu_client *plain = tu_client_new(core, &data);
    tu_client_new_data_done(&data);

    EXPECT_EQ(run("list-clients").out,
              "2 client(s) logged in.\n"
              "    index: 0\n"
              "\tdriver: <protocol-test.cc>\n"
              "\towner module: 0\n"
              "\tproperties:\n"
              "\t\tapplication.name = \"player\"\n"
              "    index: 1\n"
              "\tdriver: <n/a>\n"
              "\tproperties:\n"
              "\t\t\n");

    // A lambda assigned to a plain function pointer cannot capture, so the counter is static. It
    // is set to 0 separately, because a static keeps its value when the test is repeated in one
    // process.
    static int killed;
    killed = 0;
    plain->kill = [](tu_client *) { killed++; };
    // The index may be written with or without "#". The slot only counts and frees nothing, so the
    // client is still there for the second command.
    EXPECT_EQ(run("kill-client 1\nkill-client #1").r, 0);
    EXPECT_EQ(killed, 2);

    // The slot did not free the clients, so the test does it before TearDown releases the core.
    tu_client_free(owned);
    tu_client_free(plain);
}

// Lists a card with two profiles and a port, then changes the profile by command.
TEST_F(CliCommand, CardListingAndProfile) {
    tu_device_port *port = tu_device_port_new(core, "analog-output", "Analog Output", 0);
    port->priority = 9000;
    tu_device_port_set_available(port, TU_PORT_AVAILABLE_YES);
    tu_proplist_sets(port->proplist, "port.kind", "speaker");

    tu_card_new_data data;
    tu_card_new_data_init(&data);
    tu_card_new_data_set_name(&data, "card0");
    data.driver = "card-test.cc";
    tu_proplist_sets(data.proplist, "device.description", "Test Card");
    data.profiles = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    tu_card_profile *stereo = tu_card_profile_new("stereo", "Stereo Output", 0);
    stereo->priority = 10;
    tu_card_profile *off = tu_card_profile_new("off", "Off", 0);
    tu_hashmap_put(data.profiles, stereo->name, stereo);
    tu_hashmap_put(data.profiles, off->name, off);
    // The port goes into the record's map and from there to the card, so the test does not free
    // it.
    tu_hashmap_put(data.ports, port->name, port);
    tu_card *card = tu_card_new(core, &data);
    tu_card_new_data_done(&data);
    ASSERT_TRUE(card);

    // The icon name was not set above; it was added when the card was created. "stereo" is active
    // since its priority 10 beats 0, and the profiles appear in the order they were put in.
    EXPECT_EQ(run("list-cards").out,
              "1 card(s) available.\n"
              "    index: 0\n"
              "\tname: <card0>\n"
              "\tdriver: <card-test.cc>\n"
              "\tproperties:\n"
              "\t\tdevice.description = \"Test Card\"\n"
              "\t\tdevice.icon_name = \"audio-card\"\n"
              "\tprofiles:\n"
              "\t\tstereo: Stereo Output (priority 10)\n"
              "\t\toff: Off (priority 0)\n"
              "\tactive profile: <stereo>\n"
              "\tports:\n"
              "\t\tanalog-output: Analog Output (priority 9000, available: yes)\n"
              "\t\t\tproperties:\n"
              "\t\t\t\tport.kind = \"speaker\"\n");

    // Without a set_profile slot the card refuses; with one, the profile changes.
    result r = run("set-card-profile card0 off");
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, "Failed to set card profile to 'off'.\n");
    // A slot that returns 0 accepts the switch, and the core side then changes the active profile.
    // The slot has nothing to do itself.
    card->set_profile = [](tu_card *, tu_card_profile *) { return 0; };
    EXPECT_EQ(run("set-card-profile card0 off").r, 0);
    // Here the card is named by its index. The profile does not exist, so the slot's readiness
    // does not help and "off" must still be active afterwards.
    EXPECT_EQ(run("set-card-profile 0 nothing").out, "Failed to set card profile to 'nothing'.\n");
    EXPECT_STREQ(card->active_profile->name, "off");

    tu_card_free(card);
}

// Checks the dump by running it again: the text is a script, and it must bring back the same
// modules with the same arguments.
TEST_F(CliCommand, DumpWritesLoadableCommands) {
    run("load-module module-test-noop n_used=1 description=\"with blanks\"\nload-module module-test-once");
    result r = run("dump");
    EXPECT_EQ(r.r, 0);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The first line also holds the time of the dump and cannot be compared as a whole.
    ASSERT_EQ(r.out.rfind("### Configuration dump generated at ", 0), 0u) << r.out;
    // Drops the line with the time, and the rest is the same on each run.
    std::string body = r.out.substr(r.out.find('\n') + 1);
    EXPECT_EQ(body, "\n"
                    "load-module module-test-noop n_used=1 description=\"with blanks\"\n"
                    "load-module module-test-once\n"
                    "\n"
                    "### EOF\n");

    // What it writes loads the same modules again.
    run("unload-module module-test-noop\nunload-module module-test-once");
    settle();
    ASSERT_TRUE(module_names().empty());
    // The remaining "### EOF" line is no obstacle, as lines that begin with "#" are comments.
    EXPECT_EQ(run(body).r, 0);
    EXPECT_EQ(module_names(), (names{"module-test-noop n_used=1 description=\"with blanks\"", "module-test-once"}));
}

// Sets volume, mute, suspension and defaults on two sinks and their monitor sources, then checks
// the state, the dump and the error texts.
TEST_F(CliCommand, DeviceCommands) {
    const tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
    // The sinks get the indexes 0 and 1 in this order, and their monitors can be addressed as
    // sources named after the sink with ".monitor" added.
    tu_test::test_sink a("sink-a", ss, nullptr, 64 * 1024, core, loop);
    tu_test::test_sink b("sink-b", ss, nullptr, 64 * 1024, core, loop);
    ASSERT_TRUE(a.sink && b.sink);

    // Mixes names, "#1" and several words for true (yes, 1, on), all of which must be understood.
    result r = run("set-sink-volume sink-a 0x8000\n"
                   "set-sink-mute #1 yes\n"
                   "suspend-sink sink-a 1\n"
                   "suspend-source sink-b.monitor on\n"
                   "set-default-sink sink-b\n"
                   "set-default-source sink-a.monitor\n");
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tu_cvolume_max(tu_sink_get_volume(a.sink, false)), 0x8000u);
    EXPECT_TRUE(tu_sink_get_mute(b.sink, false));
    EXPECT_EQ(a.sink->suspend_cause, TU_SUSPEND_USER);
    EXPECT_EQ(core->default_sink, b.sink);

    // What the dump writes sets the same again.
    r = run("dump");
    std::string body = r.out.substr(r.out.find('\n') + 1);
    // Settings that were not touched are written too: sink-b has its full volume 0x10000 and
    // sink-a the mute state "no". The defaults come last, after the devices they name.
    EXPECT_EQ(body, "\n"
                    "\n"
                    "set-sink-volume sink-a 0x8000\n"
                    "set-sink-mute sink-a no\n"
                    "suspend-sink sink-a yes\n"
                    "set-sink-volume sink-b 0x10000\n"
                    "set-sink-mute sink-b yes\n"
                    "suspend-sink sink-b no\n"
                    "set-source-volume sink-a.monitor 0x10000\n"
                    "set-source-mute sink-a.monitor no\n"
                    "suspend-source sink-a.monitor no\n"
                    "set-source-volume sink-b.monitor 0x10000\n"
                    "set-source-mute sink-b.monitor no\n"
                    "suspend-source sink-b.monitor yes\n"
                    "\n"
                    "set-default-sink sink-b\n"
                    "set-default-source sink-a.monitor\n"
                    "\n"
                    "### EOF\n");

    // Without a name every sink is suspended or resumed.
    EXPECT_EQ(run("suspend-sink 1").r, 0);
    // A single argument is the switch and not an index, so "1" means "suspend" and not "sink 1".
    // sink-a was suspended before, and sink-b is the one that shows the effect.
    EXPECT_EQ(b.sink->suspend_cause, TU_SUSPEND_USER);
    EXPECT_EQ(run("suspend-sink no\nsuspend-source false").r, 0);
    EXPECT_EQ(a.sink->suspend_cause, 0u);
    EXPECT_EQ(b.sink->suspend_cause, 0u);
    // This monitor had been suspended by its own command, and "suspend-source false" without a
    // name has to resume it as well.
    EXPECT_EQ(b.sink->monitor_source->suspend_cause, 0u);

    struct {
        const char *line;
        const char *out;
    } errors[] = {
        {"set-sink-volume nothing 1", "No sink found by this name or index.\n"},
        {"set-sink-volume sink-a", "You need to specify a sink name or index and a volume.\n"},
        {"set-sink-volume sink-a loud", "Failed to parse volume.\n"},
        {"set-sink-volume sink-a 0x80000000", "Failed to parse volume.\n"},
        {"set-sink-mute sink-a maybe", "Failed to parse boolean switch.\n"},
        {"suspend-sink a b c", "You need to specify an optional sink name or index and a suspend boolean.\n"},
        {"suspend-source nothing 1", "No source found by this name or index.\n"},
        {"set-sink-input-volume 0 100", "No sink input found with this index.\n"},
        {"kill-sink-input 4", "No sink input found with this index.\n"},
        {"move-sink-input 0 sink-b", "No sink input found with this index.\n"},
        {"set-sink-port sink-a speaker", "Failed to set sink port to 'speaker'.\n"},
    };
    for (const auto &e : errors) {
        SCOPED_TRACE(e.line);
        r = run(e.line);
        EXPECT_EQ(r.r, -1);
        EXPECT_EQ(r.out, e.out);
    }
    // Several failing lines named sink-a, among them two with a bad volume. The value set at the
    // start must still be there.
    EXPECT_EQ(tu_cvolume_max(tu_sink_get_volume(a.sink, false)), 0x8000u);
    a.iterate();
}

// Does for streams what the previous test does for devices, with a playback stream on sink-a and a
// recording stream on its monitor. Both are then moved to the side of sink-b.
TEST_F(CliCommand, StreamCommandsOnBothSides) {
    const tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
    tu_test::test_sink a("sink-a", ss, nullptr, 64 * 1024, core, loop);
    tu_test::test_sink b("sink-b", ss, nullptr, 64 * 1024, core, loop);
    ASSERT_TRUE(a.sink && b.sink);
    tu_test::test_input in(a.sink, ss, std::vector<uint8_t>(4096), true);
    tu_test::test_output out(a.sink->monitor_source);
    ASSERT_TRUE(in.i && out.o);

    // Sources are numbered apart from sinks, so "#1" as a source is the monitor of sink-b. The
    // streams have the index 0 on each side.
    result r = run("set-source-volume sink-a.monitor 0x4000\n"
                   "set-source-mute #1 yes\n"
                   "set-sink-input-volume 0 0x8000\n"
                   "set-sink-input-mute #0 on\n"
                   "set-source-output-volume 0 0x2000\n"
                   "set-source-output-mute #0 true\n"
                   "move-sink-input 0 sink-b\n"
                   "move-source-output #0 #1\n");
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tu_cvolume_max(tu_source_get_volume(a.sink->monitor_source, false)), 0x4000u);
    EXPECT_TRUE(tu_source_get_mute(b.sink->monitor_source, false));
    // Room for the volume that the getters of streams fill in; it is used for both calls in turn.
    tu_cvolume v;
    EXPECT_EQ(tu_cvolume_max(tu_sink_input_get_volume(in.i, &v, true)), 0x8000u);
    EXPECT_TRUE(tu_sink_input_get_mute(in.i));
    EXPECT_EQ(tu_cvolume_max(tu_source_output_get_volume(out.o, &v, true)), 0x2000u);
    EXPECT_TRUE(tu_source_output_get_mute(out.o));
    EXPECT_EQ(in.i->sink, b.sink);
    EXPECT_EQ(out.o->source, b.sink->monitor_source);

    // "toggle" turns each mute switch over, every time (it is no word for "true").
    for (bool want : {false, true}) {
        // Before the first pass sink-b is not muted and the other three are, so that pass gives
        // true, false, false, false and the second one turns all four back. The spelling in
        // capitals must work too.
        r = run("set-sink-mute sink-b toggle\nset-source-mute #1 toggle\nset-sink-input-mute 0 toggle\n"
                "set-source-output-mute 0 TOGGLE\n");
        EXPECT_EQ(r.r, 0);
        EXPECT_EQ(r.out, "");
        // Has the opposite sign because sink-b started from the other state than the source and
        // the two streams.
        EXPECT_EQ(tu_sink_get_mute(b.sink, false), !want);
        EXPECT_EQ(tu_source_get_mute(b.sink->monitor_source, false), want);
        EXPECT_EQ(tu_sink_input_get_mute(in.i), want);
        EXPECT_EQ(tu_source_output_get_mute(out.o), want);
    }

    // The listings show where the streams went.
    r = run("list-sink-inputs\nlist-source-outputs");
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out.rfind("1 sink input(s) available.\n", 0), 0u) << r.out;
    // The stream volume 0x8000 is half of the full 0x10000 and is shown as 50%. The sink line
    // proves the move, since the stream began on sink-a with the index 0.
    EXPECT_NE(r.out.find("\tsink: 1 <sink-b>\n\tvolume: 0:  50% 1:  50%\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 source outputs(s) available.\n"), std::string::npos) << r.out;
    // The volume 0x2000 is 8192 of 65536, or 12.5%, and the listing rounds it to 13%.
    EXPECT_NE(r.out.find("\tsource: 1 <sink-b.monitor>\n\tvolume: 0:  13% 1:  13%\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tmuted: yes\n"), std::string::npos) << r.out;

    // The dump carries the source's volume and mute.
    r = run("dump");
    // The volume is that of the monitor left behind by the recording stream: the source setting
    // stays with the source when a stream moves away.
    EXPECT_NE(r.out.find("set-source-volume sink-a.monitor 0x4000\nset-source-mute sink-a.monitor no\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("set-source-mute sink-b.monitor yes\n"), std::string::npos) << r.out;

    struct {
        const char *line;
        const char *out;
    } errors[] = {
        {"set-source-volume nothing 1", "No source found by this name or index.\n"},
        {"set-source-volume sink-a.monitor", "You need to specify a source name or index and a volume.\n"},
        {"set-source-volume #1 0x80000000", "Failed to parse volume.\n"},
        {"set-source-mute #1 maybe", "Failed to parse boolean switch.\n"},
        {"set-source-mute #1", "You need to specify a source name or index and a mute boolean.\n"},
        {"set-source-port #1 mic", "Failed to set source port to 'mic'.\n"},
        {"set-source-output-volume 7 1", "No source output found with this index.\n"},
        {"set-source-output-volume 0 loud", "Failed to parse volume.\n"},
        {"set-source-output-mute 0", "You need to specify a source output index and a mute boolean.\n"},
        {"move-source-output 0 nothing", "No source found by this name or index.\n"},
        {"move-source-output 0", "You need to specify a source output index and a source.\n"},
        {"kill-source-output x", "No source output found with this index.\n"},
        {"kill-source-output", "You need to specify a source output by its index.\n"},
    };
    // The flag is still on, so each line must return -1 and print exactly its own message.
    for (const auto &e : errors) {
        SCOPED_TRACE(e.line);
        r = run(e.line);
        EXPECT_EQ(r.r, -1);
        EXPECT_EQ(r.out, e.out);
    }

    // Kills go to the streams' owners, which unlink them.
    EXPECT_EQ(run("kill-source-output 0\nkill-sink-input #0").r, 0);
    // The owner has cleared its pointer, so the kill did reach it and did not just remove the
    // stream from the core's list.
    EXPECT_EQ(out.o, nullptr);
    EXPECT_TRUE(in.killed_or_unlinked);
    EXPECT_EQ(run("list-sink-inputs\nlist-source-outputs").out,
              "0 sink input(s) available.\n0 source outputs(s) available.\n");
}

// Follows samples from loading, at once or on demand, through playing to removal, and plays a file
// directly.
TEST_F(CliCommand, SamplesAndFiles) {
    const tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
    std::string wav = dir + "/bell.wav";
    // Two channels with 4410 frames at 16 bits take 4410 * 2 * 2 = 17640 bytes, which is the
    // length in the listing, and they last 0.1 s at 44100 Hz.
    ASSERT_TRUE(tu_test::write_sound_file(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 4410));
    ASSERT_EQ(mkdir((dir + "/sounds").c_str(), 0700), 0);
    ASSERT_TRUE(tu_test::write_sound_file(dir + "/sounds/click.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 441));

    // Nothing to play on yet.
    result r = run("load-sample bell " + wav + "\nplay-sample bell\nplay-file " + wav);
    // Loading works without a sink, and the script then stops at play-sample. That is why there is
    // one message and not two, and why "bell" is in the cache already with the index 0.
    EXPECT_EQ(r.r, -1);
    EXPECT_EQ(r.out, "There is no default sink.\n");

    tu_test::test_sink a("sink-a", ss, nullptr, 64 * 1024, core, loop);
    ASSERT_TRUE(a.sink);

    // The lazy commands add entries without reading the sound yet. The directory holds one file,
    // so together with "bell" there are three entries.
    r = run("load-sample-lazy later " + wav + "\n"
            "load-sample-dir-lazy " + dir + "/sounds\n"
            "list-samples\n");
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out.rfind("3 cache entrie(s) available.\n    name: <bell>\n\tindex: 0\n"
                          "\tsample spec: s16le 2ch 44100Hz\n\tchannel map: front-left,front-right\n"
                          "\t             Stereo\n\tlength: 17640\n\tduration: 0.1 s\n",
                          0),
              0u)
        << r.out;
    // The sample spec is still unknown, because the file has not been opened for this entry.
    EXPECT_NE(r.out.find("    name: <later>\n\tindex: 1\n\tsample spec: n/a\n"), std::string::npos) << r.out;
    // Samples from a directory are named after their file, ending included.
    EXPECT_NE(r.out.find("    name: <click.wav>\n"), std::string::npos) << r.out;

    // A sample plays as a stream on the sink named or on the default sink; so does a file.
    r = run("play-sample bell sink-a\nplay-sample later\nplay-file " + wav + " #0\nlist-sink-inputs");
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out.rfind("3 sink input(s) available.\n", 0), 0u) << r.out;
    // All three went to the same sink: one by name, one by default and one by index.
    EXPECT_EQ(tu_idxset_size(a.sink->inputs), 3u);

    // Two entries are removed, one of them by its file name, and "bell" must be left with its
    // place in the list.
    r = run("remove-sample later\nremove-sample click.wav\nlist-samples");
    EXPECT_EQ(r.r, 0);
    EXPECT_EQ(r.out.rfind("1 cache entrie(s) available.\n    name: <bell>\n", 0), 0u) << r.out;

    // The lines are strings and not literals, because some of them contain the temporary
    // directory. A pattern without a match, such as "none*", counts as a failure and not as an
    // empty directory.
    struct {
        std::string line;
        std::string out;
    } errors[] = {
        {"play-sample", "You need to specify a sample name and optionally a sink name or index.\n"},
        {"play-sample later", "Failed to play sample.\n"},
        {"play-sample bell nothing", "No sink found by this name or index.\n"},
        {"remove-sample later", "Failed to remove sample.\n"},
        {"remove-sample", "You need to specify a sample name.\n"},
        {"load-sample bell", "You need to specify a sample name and a file name.\n"},
        {"load-sample bad " + dir + "/missing.wav", "Failed to load sound file " + dir + "/missing.wav.\n"},
        {"load-sample-lazy bad", "You need to specify a sample name and a file name.\n"},
        {"load-sample-dir-lazy " + dir + "/none*", "Failed to load directory " + dir + "/none*.\n"},
        {"load-sample-dir-lazy", "You need to specify a directory or a file name pattern.\n"},
        {"play-file " + dir + "/missing.wav", "Failed to play sound file " + dir + "/missing.wav.\n"},
        {"play-file", "You need to specify a file name and optionally a sink name or index.\n"},
    };
    for (const auto &e : errors) {
        SCOPED_TRACE(e.line);
        r = run(e.line);
        EXPECT_EQ(r.r, -1);
        EXPECT_EQ(r.out, e.out);
    }
    // A load that failed must not leave an entry behind: "bad" was tried twice and "bell" is still
    // alone.
    EXPECT_EQ(run("list-samples").out.rfind("1 cache entrie(s) available.\n", 0), 0u);
    // Empties the cache while the sink and the core still exist, before the test's objects and
    // then the core are taken down.
    tu_scache_free_all(core);
}

// The command must print the same text as tu_full_status_string called directly, so the two can be
// compared without knowing all of the content.
TEST_F(CliCommand, InfoIsTheFullStatus) {
    run("load-module module-test-noop");
    result r = run("info");
    EXPECT_EQ(r.r, 0);
    char *t = tu_full_status_string(core);
    EXPECT_EQ(r.out, t);
    tu_xfree(t);
    // The status begins with the sinks, and the modules come somewhere later.
    EXPECT_EQ(r.out.rfind("0 sink(s) available.\n", 0), 0u);
    EXPECT_NE(r.out.find("1 module(s) loaded.\n"), std::string::npos);
}

TEST_F(CliCommand, HelpListsEveryCommand) {
    result r = run("help");
    EXPECT_EQ(r.r, 0);
    // A name is searched for with the indent before it and a blank after it. Thus "load-sample" is
    // not found by way of "load-sample-lazy", and a name inside a description hardly counts as its
    // entry.
    for (const char *c : {"list-modules", "list-clients", "list-cards", "load-module", "unload-module",
                          "describe-module", "set-default-sink", "set-default-source", "kill-client", "dump",
                          "exit", "set-sink-volume", "set-sink-input-mute", "suspend-sink", "move-sink-input",
                          "kill-sink-input", "list-sinks", "list-sources", "list-sink-inputs",
                          "list-source-outputs", "list-samples", "info", "set-source-volume", "set-source-mute",
                          "set-source-port", "set-source-output-volume", "set-source-output-mute",
                          "move-source-output", "kill-source-output", "load-sample", "load-sample-lazy",
                          "load-sample-dir-lazy", "play-sample", "remove-sample", "play-file", ".include", ".fail", ".nofail", ".ifexists", ".else", ".endif"})
        EXPECT_NE(r.out.find("    " + std::string(c) + " "), std::string::npos) << c;
}

} // namespace
