// Feeds one input to the daemon's settings: when the first byte is even, the rest is the contents
// of "daemon.conf" (read through a memory file, by its /proc/self/fd name); when it is odd, the
// rest is a command line, one argument per line. Checks that the record left behind is one the
// start-up can use: booleans 0 or 1, values within their bounds, strings terminated, channel
// count and map in agreement after a successful load, and a dump that can be made.
//
// Inputs that name a log file ("file:") or include a file are skipped: they would make the fuzzer
// create or read files wherever the input points.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tunra/xmalloc.h>

#include "audio/resampler.h"
#include "daemon/cmdline.h"
#include "daemon/daemon-conf.h"
#include "runtime/log.h"

namespace {

void check(tu_daemon_conf *c, bool loaded) {
    for (tu_bool_t b : {c->daemonize, c->fail, c->high_priority, c->realtime_scheduling, c->disallow_module_loading,
                        c->use_pid_file, c->system_instance, c->no_cpu_limit, c->disable_shm, c->disable_remixing,
                        c->disable_lfe_remixing, c->load_default_script_file, c->disallow_exit, c->log_meta,
                        c->log_time, c->flat_volumes, c->lock_memory, c->deferred_volume})
        if (b != 0 && b != 1)
            abort();

    if (static_cast<unsigned>(c->log_level) >= TU_LOG_LEVEL_MAX)
        abort();
    if (!tu_resample_method_to_string(static_cast<tu_resample_method_t>(c->resample_method)))
        abort();
    if (static_cast<unsigned>(c->local_server_type) > TU_SERVER_TYPE_NONE)
        abort();
    if (c->nice_level < -20 || c->nice_level > 19 || c->default_n_fragments < 2 || c->default_fragment_size_msec < 1)
        abort();
    if (c->realtime_priority < 1 || c->realtime_priority > 99)
        abort();
    if (!tu_sample_spec_valid(&c->default_sample_spec) || !tu_channel_map_valid(&c->default_channel_map))
        abort();
    if (c->alternate_sample_rate == 0 || c->alternate_sample_rate > TU_RATE_MAX)
        abort();
    if (loaded && c->default_sample_spec.channels != c->default_channel_map.channels)
        abort();

    size_t total = 0;
    for (const char *s : {c->script_commands, c->dl_search_path, c->default_script_file, c->config_file})
        if (s)
            total += strlen(s);
    (void) total;

    char *d = tu_daemon_conf_dump(c);
    if (!d || !strstr(d, "\nrlimit-rttime = "))
        abort();
    tu_xfree(d);
}

void fuzz_file(const std::string &in) {
    int fd = memfd_create("daemon.conf", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) {
        close(fd);
        return;
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd);

    tu_daemon_conf *c = tu_daemon_conf_new();
    const int r = tu_daemon_conf_load(c, name.c_str());
    close(fd);
    check(c, r == 0);
    tu_daemon_conf_free(c);
}

void fuzz_cmdline(const std::string &in) {
    std::vector<std::string> words = {"ombrix"};
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t end = in.find('\n', pos);
        if (end == std::string::npos)
            end = in.size();
        words.push_back(in.substr(pos, end - pos));
        pos = end + 1;
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    tu_daemon_conf *c = tu_daemon_conf_new();
    int index = -1;
    if (tu_cmdline_parse(c, static_cast<int>(words.size()), argv.data(), &index) == 0) {
        if (index < 1 || index > static_cast<int>(words.size()) || !c->script_commands)
            abort();
    }
    check(c, false);
    tu_daemon_conf_free(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_target(TU_LOG_NULL);
        // getopt reports unknown options on standard error.
        opterr = 0;
        return true;
    }();
    (void) quiet;

    if (size == 0)
        return 0;
    const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (in.find("file:") != std::string::npos || in.find(".include") != std::string::npos)
        return 0;

    if (data[0] & 1)
        fuzz_cmdline(in);
    else
        fuzz_file(in);
    return 0;
}
