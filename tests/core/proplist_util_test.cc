// Property defaults of a process and the stream-group key.
//
// tu_init_proplist reads the process environment, so every case runs in a forked child with an
// environment of its own; the child writes the resulting list in text form to standard error and
// the parent reads it back.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tunra/proplist.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "../common/runtime/log_capture.h"
#include "runtime/proplist-util.h"

extern char **environ;

namespace {

struct proplist_deleter {
    void operator()(tu_proplist *p) const { tu_proplist_free(p); }
};
using list_ptr = std::unique_ptr<tu_proplist, proplist_deleter>;

using env_list = std::vector<std::pair<std::string, std::string>>;
using prop_list = std::vector<std::pair<std::string, std::string>>;

// Every variable that could add properties is removed first, so that the machine's own
// environment cannot leak into a case.
void clear_property_environment() {
    std::vector<std::string> names;
    for (char **e = environ; e && *e; e++) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (name.starts_with("TUNRA_PROP") || name == "DISPLAY")
            names.push_back(name);
    }
    for (const auto &n : names)
        unsetenv(n.c_str());
}

// Runs tu_init_proplist in a child over a list holding prefill, with env set, after setup().
template <typename Setup>
list_ptr init_in_child(const env_list &env, const prop_list &prefill, Setup setup) {
    auto r = tu_test::run_logged({}, [&] {
        clear_property_environment();
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        if (!setup())
            return 3;
        tu_proplist *p = tu_proplist_new();
        for (const auto &[key, value] : prefill)
            tu_proplist_sets(p, key.c_str(), value.c_str());
        tu_init_proplist(p);
        char *text = tu_proplist_to_string(p);
        fputs(text, stderr);
        tu_xfree(text);
        tu_proplist_free(p);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return list_ptr(tu_proplist_from_string(r.err.c_str()));
}

list_ptr init_in_child(const env_list &env, const prop_list &prefill = {}) {
    return init_in_child(env, prefill, [] { return true; });
}

std::optional<std::string> get(const list_ptr &p, const char *key) {
    const char *v = tu_proplist_gets(p.get(), key);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string binary_name() {
    char buf[4096];
    const char *n = tu_get_binary_name(buf, sizeof(buf));
    return n ? n : "";
}

TEST(InitProplist, EnvironmentVariables) {
    const auto none = std::optional<std::string>();
    struct {
        const char *what;
        env_list env;
        prop_list prefill;
        const char *key;
        std::optional<std::string> expected;
    } cases[] = {
        {"a single variable adds its key", {{"TUNRA_PROP_media.role", "music"}}, {}, "media.role",
         "music"},
        {"a single variable leaves a present key", {{"TUNRA_PROP_media.role", "music"}},
         {{"media.role", "game"}}, "media.role", "game"},
        {"an override variable replaces a present key",
         {{"TUNRA_PROP_OVERRIDE_media.role", "music"}}, {{"media.role", "game"}}, "media.role",
         "music"},
        {"the value is everything after the first '='", {{"TUNRA_PROP_media.name", "a=b=c"}}, {},
         "media.name", "a=b=c"},
        {"an empty value is a value", {{"TUNRA_PROP_media.name", ""}}, {}, "media.name", ""},
        {"the whole list adds absent keys", {{"TUNRA_PROP", "media.role='x' media.name='n'"}},
         {{"media.role", "game"}}, "media.name", "n"},
        {"the whole list keeps present keys", {{"TUNRA_PROP", "media.role='x'"}},
         {{"media.role", "game"}}, "media.role", "game"},
        {"single variables come before the whole list",
         {{"TUNRA_PROP_media.role", "single"}, {"TUNRA_PROP", "media.role='list'"}}, {},
         "media.role", "single"},
        {"the whole override list replaces", {{"TUNRA_PROP_OVERRIDE", "media.role='x'"}},
         {{"media.role", "game"}}, "media.role", "x"},
        {"the override list wins over the plain list",
         {{"TUNRA_PROP", "media.role='plain'"}, {"TUNRA_PROP_OVERRIDE", "media.role='override'"}},
         {}, "media.role", "override"},
        {"the whole override list names no key OVERRIDE",
         {{"TUNRA_PROP_OVERRIDE", "media.role='x'"}}, {}, "OVERRIDE", none},
        {"a list that does not parse is ignored", {{"TUNRA_PROP", "media.role='open"}}, {},
         "media.role", none},
        {"an override list that does not parse is ignored",
         {{"TUNRA_PROP_OVERRIDE", "media.role = "}}, {{"media.role", "game"}}, "media.role", "game"},
        {"variables may set process keys before the defaults",
         {{"TUNRA_PROP_application.process.user", "someone"}}, {}, "application.process.user",
         "someone"},
        {"DISPLAY gives the X display", {{"DISPLAY", ":7"}}, {}, "window.x11.display", ":7"},
        {"a variable wins over DISPLAY",
         {{"DISPLAY", ":7"}, {"TUNRA_PROP_window.x11.display", ":9"}}, {}, "window.x11.display",
         ":9"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        list_ptr p = init_in_child(c.env, c.prefill);
        ASSERT_TRUE(p);
        EXPECT_EQ(get(p, c.key), c.expected);
    }
}

TEST(InitProplist, MalformedVariablesAddNothing) {
    // An empty key after either prefix is refused by the list; nothing else may appear either.
    list_ptr plain = init_in_child({});
    list_ptr odd = init_in_child({{"TUNRA_PROP_", "x"}, {"TUNRA_PROP_OVERRIDE_", "y"}});
    ASSERT_TRUE(plain && odd);

    std::vector<std::string> plain_keys, odd_keys;
    void *state = nullptr;
    while (const char *k = tu_proplist_iterate(plain.get(), &state))
        plain_keys.push_back(k);
    state = nullptr;
    while (const char *k = tu_proplist_iterate(odd.get(), &state))
        odd_keys.push_back(k);
    EXPECT_EQ(odd_keys, plain_keys);
}

TEST(InitProplist, ProcessDefaults) {
    list_ptr p = init_in_child({});
    ASSERT_TRUE(p);

    auto pid = get(p, "application.process.id");
    ASSERT_TRUE(pid);
    EXPECT_FALSE(pid->empty());
    EXPECT_EQ(pid->find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(*pid, std::to_string(getpid())) << "the child's own id, not the parent's";

    EXPECT_TRUE(get(p, "application.process.user"));
    EXPECT_TRUE(get(p, "application.process.host"));
    EXPECT_TRUE(get(p, "application.process.machine_id"));
    EXPECT_TRUE(get(p, "application.language"));

    // Without GLib in the process the application is named after the binary.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "g_get_application_name"), nullptr);
    EXPECT_EQ(get(p, "application.process.binary"), binary_name());
    EXPECT_EQ(get(p, "application.name"), binary_name());
    EXPECT_FALSE(get(p, "window.x11.display"));
    EXPECT_FALSE(get(p, "application.icon_name"));
}

TEST(InitProplist, SessionIdFromTheEnvironment) {
    list_ptr with = init_in_child({{"XDG_SESSION_COOKIE", "cookie-1"}});
    ASSERT_TRUE(with);
    EXPECT_EQ(get(with, "application.process.session_id"), "cookie-1");
}

TEST(InitProplist, ApplicationNameFromGLibWhenLoaded) {
    // A process that has GLib loaded names itself as GLib knows it; the binary name is only the
    // fallback. A name set through a variable still comes first.
    auto load_glib_with_name = [] {
        void *glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (!glib)
            return false;
        auto set_name = reinterpret_cast<void (*)(const char *)>(dlsym(glib, "g_set_application_name"));
        if (!set_name)
            return false;
        set_name("Glib Name");
        return true;
    };

    list_ptr p = init_in_child({}, {}, load_glib_with_name);
    ASSERT_TRUE(p);
    EXPECT_EQ(get(p, "application.name"), "Glib Name");
    EXPECT_EQ(get(p, "application.process.binary"), binary_name());

    list_ptr q = init_in_child({{"TUNRA_PROP_application.name", "From Env"}}, {}, load_glib_with_name);
    ASSERT_TRUE(q);
    EXPECT_EQ(get(q, "application.name"), "From Env");

    // GLib without a name of its own gives none, and the binary name is taken.
    list_ptr r = init_in_child({}, {}, [] {
        return dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL) != nullptr;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(get(r, "application.name"), binary_name());
}

// Whether a child process can load the library (the parent must not: it would stay loaded).
bool loadable(const char *library) {
    auto r = tu_test::run_logged({}, [&] { return dlopen(library, RTLD_NOW | RTLD_GLOBAL) ? 0 : 1; });
    return r.exit_status == 0;
}

TEST(InitProplist, IconAndDisplayFromGtkWhenLoaded) {
    if (!loadable("libgtk-x11-2.0.so.0"))
        GTEST_SKIP() << "GTK 2 is not installed";

    // GTK gives the default icon name. Its X display is unopened here, so the display comes from
    // DISPLAY.
    list_ptr p = init_in_child({{"DISPLAY", ":3"}}, {}, [] {
        void *gtk = dlopen("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (!gtk)
            return false;
        auto set_icon =
            reinterpret_cast<void (*)(const char *)>(dlsym(gtk, "gtk_window_set_default_icon_name"));
        if (!set_icon)
            return false;
        set_icon("my-icon");
        return true;
    });
    ASSERT_TRUE(p);
    EXPECT_EQ(get(p, "application.icon_name"), "my-icon");
    EXPECT_EQ(get(p, "window.x11.display"), ":3");
}

TEST(StreamGroup, KeysInOrder) {
    struct {
        prop_list props;
        const char *prefix;
        const char *expected;
    } cases[] = {
        {{{"media.name", "n"}, {"application.name", "a"}, {"application.id", "i"}, {"media.role", "r"}},
         nullptr, "stream-by-media-role:r"},
        {{{"media.name", "n"}, {"application.name", "a"}, {"application.id", "i"}}, nullptr,
         "stream-by-application-id:i"},
        {{{"media.name", "n"}, {"application.name", "a"}}, nullptr, "stream-by-application-name:a"},
        {{{"media.name", "n"}}, nullptr, "stream-by-media-name:n"},
        {{{"media.filename", "f"}}, nullptr, "stream-fallback:unknown"},
        {{}, nullptr, "stream-fallback:unknown"},
        {{{"media.role", "phone"}}, "sink-input", "sink-input-by-media-role:phone"},
        {{}, "source-output", "source-output-fallback:unknown"},
    };

    for (const auto &c : cases) {
        list_ptr p(tu_proplist_new());
        for (const auto &[k, v] : c.props)
            tu_proplist_sets(p.get(), k.c_str(), v.c_str());
        unsigned size_before = tu_proplist_size(p.get());

        char *group = tu_proplist_get_stream_group(p.get(), c.prefix, nullptr);
        ASSERT_TRUE(group);
        EXPECT_STREQ(group, c.expected);
        tu_xfree(group);
        EXPECT_EQ(tu_proplist_size(p.get()), size_before) << "no cache key: the list stays as it was";
    }

    EXPECT_EQ(tu_proplist_get_stream_group(nullptr, "x", "cache"), nullptr);
}

TEST(StreamGroup, CacheKeyIsStoredAndThenWins) {
    list_ptr p(tu_proplist_new());
    tu_proplist_sets(p.get(), "media.role", "music");

    char *first = tu_proplist_get_stream_group(p.get(), "sink-input", "module-x.group");
    EXPECT_STREQ(first, "sink-input-by-media-role:music");
    EXPECT_STREQ(tu_proplist_gets(p.get(), "module-x.group"), "sink-input-by-media-role:music");

    // Later changes of the role do not move a stream whose group is already remembered.
    tu_proplist_sets(p.get(), "media.role", "video");
    char *second = tu_proplist_get_stream_group(p.get(), "sink-input", "module-x.group");
    EXPECT_STREQ(second, "sink-input-by-media-role:music");

    // A returned group is the caller's copy, not the stored value.
    EXPECT_NE(first, tu_proplist_gets(p.get(), "module-x.group"));
    EXPECT_NE(second, tu_proplist_gets(p.get(), "module-x.group"));
    tu_xfree(first);
    tu_xfree(second);

    // A value someone else stored under the cache key is returned as it is.
    tu_proplist_sets(p.get(), "module-x.group", "chosen-by-hand");
    char *third = tu_proplist_get_stream_group(p.get(), nullptr, "module-x.group");
    EXPECT_STREQ(third, "chosen-by-hand");
    tu_xfree(third);
}

} // namespace
