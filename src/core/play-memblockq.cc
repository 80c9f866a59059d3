#include "core/play-memblockq.h"

#include <algorithm>

#include <tunra/xmalloc.h>

#include "runtime/asyncmsgq.h"
#include "core/core.h"
#include "runtime/macros.h"
#include "runtime/thread-mq.h"

namespace {

// The player behind one stream. It is created with one reference, held on behalf of the stream
// until unlink; the stream holds the player as its userdata.
struct memblockq_stream {
    tu_msgobject parent;
    tu_core *core;
    tu_sink_input *sink_input;  // one reference; null once unlinked
    // The queue being played, owned. The main thread touches it only before the stream starts
    // and after it is unlinked; in between it belongs to the I/O thread, which frees it and sets
    // it to null before reporting the end.
    tu_memblockq *memblockq;
};

enum { MEMBLOCKQ_STREAM_MESSAGE_UNLINK = 0 };

} // namespace

// Not every helper the macro defines is used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
TU_CLASS_DEFINE_PRIVATE(memblockq_stream, tu_msgobject);
#pragma GCC diagnostic pop

static void memblockq_stream_free(tu_object *o) {
    memblockq_stream *u = memblockq_stream_cast(o);

    tu_assert(!u->sink_input);

    if (u->memblockq)
        tu_memblockq_free(u->memblockq);

    tu_xfree(u);
}

// Main thread. A second call does nothing, so a kill and the end-of-data message cannot both take
// effect.
static void memblockq_stream_unlink(memblockq_stream *u) {
    tu_assert(u);

    if (!u->sink_input)
        return;

    tu_sink_input_unlink(u->sink_input);
    tu_sink_input_unref(u->sink_input);
    u->sink_input = nullptr;

    // The initial reference; a message still queued keeps the player alive until handled.
    memblockq_stream_unref(u);
}

static int memblockq_stream_process_msg(tu_msgobject *o, int code, void *, int64_t, tu_memchunk *) {
    memblockq_stream *u = memblockq_stream_cast(o);

    switch (code) {
    case MEMBLOCKQ_STREAM_MESSAGE_UNLINK:
        memblockq_stream_unlink(u);
        break;
    }

    return 0;
}

static memblockq_stream *stream_of(tu_sink_input *i) {
    tu_assert(i);
    memblockq_stream *u = memblockq_stream_cast(i->userdata);
    tu_assert(u);
    return u;
}

static void sink_input_kill_cb(tu_sink_input *i) {
    memblockq_stream_unlink(stream_of(i));
}

// Called from the I/O thread.
static void sink_input_state_change_cb(tu_sink_input *i, tu_sink_input_state_t state) {
    // A stream that has just been attached starts at once instead of after what the sink has
    // already rendered ahead.
    if (TU_SINK_INPUT_IS_LINKED(state) && i->thread_info.state == TU_SINK_INPUT_INIT)
        tu_sink_input_request_rewind(i, 0, false, true, true);
}

// Called from the I/O thread.
static int sink_input_pop_cb(tu_sink_input *i, size_t nbytes, tu_memchunk *chunk) {
    memblockq_stream *u = stream_of(i);

    tu_assert(chunk);

    if (!u->memblockq)
        return -1;

    if (tu_memblockq_peek(u->memblockq, chunk) < 0) {
        // Everything queued has been handed out; the stream goes once the sink has played it.
        if (!tu_sink_input_safe_to_remove(i))
            return -1;

        tu_memblockq_free(u->memblockq);
        u->memblockq = nullptr;

        tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(u), MEMBLOCKQ_STREAM_MESSAGE_UNLINK,
                          nullptr, 0, nullptr, nullptr);
        return -1;
    }

    // The queue has no silence chunk: holes come without a block and are skipped.
    if (!chunk->memblock) {
        tu_memblockq_drop(u->memblockq, chunk->length);
        tu_assert_se(tu_memblockq_peek(u->memblockq, chunk) >= 0);
    }

    chunk->length = std::min(chunk->length, nbytes);
    tu_memblockq_drop(u->memblockq, chunk->length);

    return 0;
}

// Called from the I/O thread.
static void sink_input_process_rewind_cb(tu_sink_input *i, size_t nbytes) {
    memblockq_stream *u = stream_of(i);

    if (u->memblockq)
        tu_memblockq_rewind(u->memblockq, nbytes);
}

// Called from the I/O thread.
static void sink_input_update_max_rewind_cb(tu_sink_input *i, size_t nbytes) {
    memblockq_stream *u = stream_of(i);

    if (u->memblockq)
        tu_memblockq_set_maxrewind(u->memblockq, nbytes);
}

tu_sink_input *tu_memblockq_sink_input_new(tu_sink *sink, const tu_sample_spec *ss,
                                           const tu_channel_map *map, tu_memblockq *q,
                                           const tu_cvolume *volume, const tu_proplist *p,
                                           unsigned flags) {
    tu_assert(sink);
    tu_assert(ss);

    memblockq_stream *u = tu_msgobject_new(memblockq_stream);
    u->parent.parent.free = memblockq_stream_free;
    u->parent.process_msg = memblockq_stream_process_msg;
    u->core = sink->core;
    u->sink_input = nullptr;
    u->memblockq = nullptr;

    tu_sink_input_new_data data;
    tu_sink_input_new_data_init(&data);
    tu_sink_input_new_data_set_sink(&data, sink, false);
    data.driver = "tunracore/play-memblockq";
    tu_sink_input_new_data_set_sample_spec(&data, ss);
    tu_sink_input_new_data_set_channel_map(&data, map);
    tu_sink_input_new_data_set_volume(&data, volume);
    if (p)
        tu_proplist_update(data.proplist, TU_UPDATE_REPLACE, p);
    data.flags = static_cast<tu_sink_input_flags_t>(data.flags | flags);

    tu_sink_input_new(&u->sink_input, u->core, &data);
    tu_sink_input_new_data_done(&data);

    if (!u->sink_input) {
        memblockq_stream_unref(u);
        return nullptr;
    }

    u->sink_input->pop = sink_input_pop_cb;
    u->sink_input->process_rewind = sink_input_process_rewind_cb;
    u->sink_input->update_max_rewind = sink_input_update_max_rewind_cb;
    u->sink_input->kill = sink_input_kill_cb;
    u->sink_input->state_change = sink_input_state_change_cb;
    u->sink_input->userdata = u;

    if (q)
        tu_memblockq_sink_input_set_queue(u->sink_input, q);

    return tu_sink_input_ref(u->sink_input);
}

void tu_memblockq_sink_input_set_queue(tu_sink_input *i, tu_memblockq *q) {
    memblockq_stream *u = stream_of(i);

    if (u->memblockq)
        tu_memblockq_free(u->memblockq);

    if ((u->memblockq = q)) {
        tu_memblockq_set_prebuf(q, 0);
        tu_memblockq_set_silence(q, nullptr);
        tu_memblockq_willneed(q);
    }
}

int tu_play_memblockq(tu_sink *sink, const tu_sample_spec *ss, const tu_channel_map *map,
                      tu_memblockq *q, const tu_cvolume *volume, const tu_proplist *p,
                      unsigned flags, uint32_t *sink_input_index) {
    tu_assert(sink);
    tu_assert(ss);

    tu_sink_input *i = tu_memblockq_sink_input_new(sink, ss, map, q, volume, p, flags);
    if (!i)
        return -1;

    tu_sink_input_put(i);

    if (sink_input_index)
        *sink_input_index = i->index;

    tu_sink_input_unref(i);
    return 0;
}
