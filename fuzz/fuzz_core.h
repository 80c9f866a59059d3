#ifndef TU_FUZZ_FUZZ_CORE_H
#define TU_FUZZ_FUZZ_CORE_H

// The core the connection fuzz targets run against: a main loop and a core of their own, logging
// errors only, that loads no module and never exits whatever a peer asks.

#include <tunra/mainloop.h>

#include "core/core.h"
#include "runtime/log.h"

namespace tu_fuzz {

struct quiet_core {
    tu_mainloop *loop;
    tu_core *core;
};

inline quiet_core make_quiet_core() {
    tu_log_set_level(TU_LOG_ERROR);
    quiet_core q;
    q.loop = tu_mainloop_new();
    q.core = tu_core_new(tu_mainloop_get_api(q.loop), false, 0);
    q.core->disallow_module_loading = true;
    q.core->disallow_exit = true;
    return q;
}

} // namespace tu_fuzz

#endif
