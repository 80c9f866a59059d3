// Plays one input as a sound file through the command language ("play-file <file> <sink>"), on a
// core with a sink whose I/O thread renders it; the input is a memory file opened by its /proc
// name, as any file is. Checked:
// - the command succeeds exactly when a stream came up, and fails with a message otherwise;
// - the stream plays (the sink renders until the stream has removed itself at the end of the file,
//   or up to a bound for files that claim hours at a low rate, which are then killed);
// - nothing of the stream is left afterwards.
// The seeds are files of every container the loader reads (WAV, AU, AIFF, FLAC, ...).

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <tunra/mainloop.h>

#include "core/cli-command.h"
#include "core/core.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/strbuf.h"

#include "../tests/core/test_sink.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

struct fixture {
    tu_mainloop *loop;
    tu_core *core;
    tu_test::test_sink *sink;
    int fd;
    std::string path;

    fixture() {
        tu_log_set_level(TU_LOG_ERROR);
        tu_log_set_target(TU_LOG_NULL);
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        core->disallow_module_loading = true;
        core->disallow_exit = true;
        const tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
        sink = new tu_test::test_sink("fuzz-sink", ss, nullptr, 64 * 1024, core, loop);
        // A memory file, opened by its /proc name as any file is.
        fd = memfd_create("fuzz-play-file", MFD_CLOEXEC);
        if (fd < 0)
            abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }

    void render(size_t n) {
        sink->render(n);
        sink->play(sink->buffer.size());
        sink->buffer.clear();
        sink->played = 0;
        for (int k = 0; k < 4; k++)
            tu_mainloop_iterate(loop, 0, nullptr);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fixture f;

    if (ftruncate(f.fd, 0) < 0 || (size > 0 && pwrite(f.fd, data, size, 0) != (ssize_t) size))
        abort();

    const std::string script = "play-file " + f.path + " fuzz-sink\n";
    tu_bool_t fail = true;
    tu_strbuf *buf = tu_strbuf_new();
    const int r = tu_cli_command_execute(f.core, script.c_str(), buf, &fail);
    const bool empty = tu_strbuf_isempty(buf);
    tu_strbuf_free(buf);

    const unsigned streams = tu_idxset_size(f.sink->sink->inputs);
    check(r == 0 || r == -1, "result is 0 or -1");
    check((r == 0) == (streams == 1), "the command succeeds exactly when a stream came up");
    check(r == 0 || !empty, "a failure has a message");

    // Up to six seconds of the sink's audio: a file of this size at an ordinary rate has ended
    // long before.
    for (int k = 0; k < 64 && tu_idxset_size(f.sink->sink->inputs) > 0; k++)
        f.render(16384);
    while (tu_sink_input *i = static_cast<tu_sink_input *>(tu_idxset_first(f.sink->sink->inputs, nullptr)))
        tu_sink_input_kill(i);
    for (int k = 0; k < 4; k++)
        tu_mainloop_iterate(f.loop, 0, nullptr);
    check(tu_idxset_size(f.sink->sink->inputs) == 0, "no stream is left");

    return 0;
}
