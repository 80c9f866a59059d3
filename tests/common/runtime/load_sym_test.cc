// Module symbol lookup: plain names first, then "<module>_LTX_<symbol>" with the module name made
// into an identifier. libltdl itself exports entry points under such names ("lt_libltdl_LTX_...",
// "dlopen_LTX_..."), so it serves as the loaded module.

#include <dlfcn.h>
#include <ltdl.h>

#include <gtest/gtest.h>

#include "runtime/load-sym.h"

namespace {

class LoadSym : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lt_dlinit(), 0);
        handle = lt_dlopen("libltdl.so.7");
        ASSERT_NE(handle, nullptr) << lt_dlerror();
        raw = dlopen("libltdl.so.7", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(raw, nullptr);
    }
    static void TearDownTestSuite() {
        if (raw)
            dlclose(raw);
        if (handle)
            lt_dlclose(handle);
        lt_dlexit();
    }

    static lt_dlhandle handle;
    static void *raw;
};

lt_dlhandle LoadSym::handle = nullptr;
void *LoadSym::raw = nullptr;

TEST_F(LoadSym, FindsPlainAndPrefixedNames) {
    struct Case {
        const char *module;
        const char *symbol;
        const char *exported; // the name the module really exports, or null for none
    } cases[] = {
        // Plain names win, whatever the module name.
        {nullptr, "lt_dlinit", "lt_dlinit"},
        {"lt-libltdl", "lt_dlinit", "lt_dlinit"},
        // Only the prefixed name exists; every non-alphanumeric character of the module name
        // becomes '_'.
        {"lt-libltdl", "preloaded_symbols", "lt_libltdl_LTX_preloaded_symbols"},
        {"lt.libltdl", "preloaded_symbols", "lt_libltdl_LTX_preloaded_symbols"},
        {"lt libltdl", "preloaded_symbols", "lt_libltdl_LTX_preloaded_symbols"},
        {"dlopen", "get_vtable", "dlopen_LTX_get_vtable"},
        // The symbol takes part in the replacement as well.
        {"dlopen", "get-vtable", "dlopen_LTX_get_vtable"},
        // Without a module name there is no prefixed lookup.
        {nullptr, "preloaded_symbols", nullptr},
        // A different module's prefix does not match.
        {"module-alsa-card", "get_vtable", nullptr},
        {"lt-libltdl", "no_such_symbol", nullptr},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.module ? c.module : "(none)") << " " << c.symbol);
        void *expected = c.exported ? dlsym(raw, c.exported) : nullptr;
        if (c.exported) {
            ASSERT_NE(expected, nullptr);
        }
        EXPECT_EQ(tu_load_sym(handle, c.module, c.symbol), expected);
    }
}

TEST_F(LoadSym, MissingHandleOrSymbolIsFatal) {
    EXPECT_DEATH(tu_load_sym(nullptr, "m", "s"), "Assertion 'handle' failed");
    EXPECT_DEATH(tu_load_sym(handle, "m", nullptr), "Assertion 'symbol' failed");
}

} // namespace
