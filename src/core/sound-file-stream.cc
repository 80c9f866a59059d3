#include "core/sound-file-stream.h"

#include <algorithm>

#include <tunra/proplist.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "audio/memblockq.h"
#include "audio/sndfile-util.h"
#include "audio/sound-file.h"
#include "core/core.h"
#include "runtime/asyncmsgq.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/thread-mq.h"

namespace {

// The player behind one stream. It is created with one reference, held on behalf of the stream
// until unlink; the stream holds the player as its userdata. After the stream has started, the
// file and the queue belong to the I/O thread until the stream is unlinked.
struct file_stream {
    tu_msgobject parent;
    tu_core *core;
    tu_sink_input *sink_input;  // one reference; null once unlinked
    SNDFILE *sndfile;           // the open file; null once it has ended
    tu_sndfile_readf_t readf_function;  // null: raw bytes
    tu_memblockq *memblockq;    // owned; null once the stream has played out
};

enum { FILE_STREAM_MESSAGE_UNLINK = 0 };

} // namespace

// Not every helper the macro defines is used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
TU_CLASS_DEFINE_PRIVATE(file_stream, tu_msgobject);
#pragma GCC diagnostic pop

static void file_stream_free(tu_object *o) {
    file_stream *u = file_stream_cast(o);

    tu_assert(!u->sink_input);

    if (u->memblockq)
        tu_memblockq_free(u->memblockq);

    if (u->sndfile)
        sf_close(u->sndfile);

    tu_xfree(u);
}

// Main thread. A second call does nothing, so a kill and the end-of-file message cannot both take
// effect.
static void file_stream_unlink(file_stream *u) {
    tu_assert(u);

    if (!u->sink_input)
        return;

    tu_sink_input_unlink(u->sink_input);
    tu_sink_input_unref(u->sink_input);
    u->sink_input = nullptr;

    // The initial reference; a message still queued keeps the player alive until handled.
    file_stream_unref(u);
}

static int file_stream_process_msg(tu_msgobject *o, int code, void *, int64_t, tu_memchunk *) {
    file_stream *u = file_stream_cast(o);

    switch (code) {
    case FILE_STREAM_MESSAGE_UNLINK:
        file_stream_unlink(u);
        break;
    }

    return 0;
}

static file_stream *stream_of(tu_sink_input *i) {
    tu_assert(i);
    file_stream *u = file_stream_cast(i->userdata);
    tu_assert(u);
    return u;
}

static void sink_input_kill_cb(tu_sink_input *i) {
    file_stream_unlink(stream_of(i));
}

// Called from the I/O thread.
static void sink_input_state_change_cb(tu_sink_input *i, tu_sink_input_state_t state) {
    // A stream that has just been attached starts at once instead of after what the sink has
    // already rendered ahead.
    if (TU_SINK_INPUT_IS_LINKED(state) && i->thread_info.state == TU_SINK_INPUT_INIT)
        tu_sink_input_request_rewind(i, 0, false, true, true);
}

// Called from the I/O thread. Reads the next piece of the file into the queue: as much as the sink
// asked for, but never more than one pool block, so that a sink asking for seconds of audio at once
// does not stall its thread on the disk nor allocate from the heap. False at the end of the file,
// which is then closed.
static bool read_more(file_stream *u, size_t length) {
    const size_t fs = tu_frame_size(&u->sink_input->sample_spec);
    tu_mempool *pool = u->core->mempool;

    size_t n = std::min(length, tu_mempool_block_size_max(pool));
    n = std::max(n - n % fs, fs);

    tu_memblock *b = tu_memblock_new(pool, n);
    void *d = tu_memblock_acquire(b);
    sf_count_t count;
    if (u->readf_function)
        count = u->readf_function(u->sndfile, d, (sf_count_t) (n / fs));
    else
        count = sf_read_raw(u->sndfile, d, (sf_count_t) n);
    tu_memblock_release(b);

    tu_memchunk c;
    c.memblock = b;
    c.index = 0;
    c.length = count <= 0 ? 0 : u->readf_function ? (size_t) count * fs : (size_t) count - (size_t) count % fs;

    if (c.length == 0) {
        tu_memblock_unref(b);
        sf_close(u->sndfile);
        u->sndfile = nullptr;
        return false;
    }

    // The queue is empty when we read, and one block is far below its maximum length.
    tu_assert_se(tu_memblockq_push(u->memblockq, &c) >= 0);
    tu_memblock_unref(b);
    return true;
}

// Called from the I/O thread.
static int sink_input_pop_cb(tu_sink_input *i, size_t length, tu_memchunk *chunk) {
    file_stream *u = stream_of(i);

    tu_assert(chunk);

    if (!u->memblockq)
        return -1;

    for (;;) {
        if (tu_memblockq_peek(u->memblockq, chunk) >= 0) {
            chunk->length = std::min(chunk->length, length);
            tu_memblockq_drop(u->memblockq, chunk->length);
            return 0;
        }

        if (!u->sndfile || !read_more(u, length))
            break;
    }

    // The file has ended and everything read has been handed out; the stream goes once the sink
    // has played it.
    if (!tu_sink_input_safe_to_remove(i))
        return -1;

    tu_memblockq_free(u->memblockq);
    u->memblockq = nullptr;

    tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(u), FILE_STREAM_MESSAGE_UNLINK, nullptr, 0,
                      nullptr, nullptr);
    return -1;
}

// Called from the I/O thread.
static void sink_input_process_rewind_cb(tu_sink_input *i, size_t nbytes) {
    file_stream *u = stream_of(i);

    if (u->memblockq)
        tu_memblockq_rewind(u->memblockq, nbytes);
}

// Called from the I/O thread.
static void sink_input_update_max_rewind_cb(tu_sink_input *i, size_t nbytes) {
    file_stream *u = stream_of(i);

    if (u->memblockq)
        tu_memblockq_set_maxrewind(u->memblockq, nbytes);
}

int tu_play_file(tu_sink *sink, const char *fname, const tu_cvolume *volume) {
    tu_assert(sink);
    tu_assert(fname);

    file_stream *u = tu_msgobject_new(file_stream);
    u->parent.parent.free = file_stream_free;
    u->parent.process_msg = file_stream_process_msg;
    u->core = sink->core;
    u->sink_input = nullptr;
    u->sndfile = nullptr;
    u->readf_function = nullptr;
    u->memblockq = nullptr;

    SF_INFO sfi;
    tu_sample_spec ss;
    tu_channel_map cm;
    tu_sink_input_new_data data;
    tu_memchunk silence;

    if (!(u->sndfile = tu_sndfile_open_read(fname, true, &sfi)))
        goto fail;

    if (tu_sndfile_read_sample_spec(u->sndfile, &ss) < 0) {
        tu_log_error("Failed to determine file sample format.");
        goto fail;
    }

    if (tu_sndfile_read_channel_map(u->sndfile, &cm) < 0) {
        if (ss.channels > 2)
            tu_log_info("Failed to determine file channel map, synthesizing one.");
        tu_channel_map_init_extend(&cm, ss.channels, TU_CHANNEL_MAP_DEFAULT);
    }

    u->readf_function = tu_sndfile_readf_function(&ss);

    tu_sink_input_new_data_init(&data);
    tu_sink_input_new_data_set_sink(&data, sink, false);
    data.driver = "tunracore/sound-file-stream";
    tu_sink_input_new_data_set_sample_spec(&data, &ss);
    tu_sink_input_new_data_set_channel_map(&data, &cm);
    tu_sink_input_new_data_set_volume(&data, volume);
    tu_proplist_sets(data.proplist, TU_PROP_MEDIA_NAME, tu_path_get_filename(fname));
    tu_proplist_sets(data.proplist, TU_PROP_MEDIA_FILENAME, fname);
    tu_sndfile_init_proplist(u->sndfile, data.proplist);

    tu_sink_input_new(&u->sink_input, u->core, &data);
    tu_sink_input_new_data_done(&data);

    if (!u->sink_input)
        goto fail;

    u->sink_input->pop = sink_input_pop_cb;
    u->sink_input->process_rewind = sink_input_process_rewind_cb;
    u->sink_input->update_max_rewind = sink_input_update_max_rewind_cb;
    u->sink_input->kill = sink_input_kill_cb;
    u->sink_input->state_change = sink_input_state_change_cb;
    u->sink_input->userdata = u;

    tu_sink_input_get_silence(u->sink_input, &silence);
    u->memblockq = tu_memblockq_new("sound-file-stream memblockq", 0, TU_SOUND_FILE_MAX_SIZE, 0, &ss, 1, 1, 0,
                                    &silence);
    tu_memblock_unref(silence.memblock);

    tu_sink_input_put(u->sink_input);

    return 0;

fail:
    file_stream_unref(u);
    return -1;
}
