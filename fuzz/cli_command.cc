// Feeds one input as a script to the command interpreter, over a core on which no module can be
// loaded, once with the fail flag set and once without. Properties checked:
// - the result is 0 or -1, and -1 only with the flag set (as the script left it);
// - a failure always comes with a message;
// - no module is ever loaded and nothing is left running.
// Scripts that name the commands which read sound files are skipped: opening the files a script
// names is their job, and a fuzzer must not read (or block on) whatever the machine holds.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "core/cli-command.h"
#include "core/core.h"
#include "core/scache.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/strbuf.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

struct fixture {
    tu_mainloop *loop;
    tu_core *core;

    fixture() {
        tu_log_set_level(TU_LOG_ERROR);
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        core->disallow_module_loading = true;
        core->disallow_exit = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fixture f;

    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the interpreter takes a C string: up to the first NUL
    if (text.find("load-sample") != std::string::npos || text.find("play-file") != std::string::npos)
        return 0;

    for (tu_bool_t initial : {true, false}) {
        tu_bool_t fail = initial;
        tu_strbuf *buf = tu_strbuf_new();
        int r = tu_cli_command_execute(f.core, text.c_str(), buf, &fail);
        bool empty = tu_strbuf_isempty(buf);
        tu_strbuf_free(buf);

        check(r == 0 || r == -1, "result is 0 or -1");
        check(r == 0 || fail, "failure only with the fail flag set");
        check(r == 0 || !empty, "a failure has a message");
        check(tu_idxset_isempty(f.core->modules), "no module loaded");
    }

    // Deferred work (unload requests, events) runs and must find nothing to break.
    while (tu_mainloop_iterate(f.loop, 0, nullptr) > 0) {
    }
    tu_scache_free_all(f.core);
    return 0;
}
