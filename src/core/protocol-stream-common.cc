/*
 * Moves client audio between a socket served on the main thread and device streams whose callbacks
 * run on I/O threads. For playback, do_work reads at most what the missing count allows and posts
 * it to the sink input; a pop there adds what the queue wants again and, if the count was used up,
 * posts a request that runs do_work again. For recording, the source's push posts chunks that wait
 * in the output queue until do_work writes them. Setup runs in order: init, client, streams, and
 * the caller then puts the streams. Teardown goes through the unlink, and a null protocol marks it
 * done.
 */
#include "core/protocol-stream-common.h"

#include <errno.h>
#include <string.h>

#include <new>
#include <string>

#include <tunra/proplist.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "core/shared.h"
#include "runtime/core-error.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/thread-mq.h"

TU_CLASS_DEFINE(tu_stream_connection, tu_msgobject);

namespace {

void io_callback(tu_iochannel *io, void *userdata) {
    tu_stream_connection *c = tu_stream_connection_cast(userdata);
    tu_assert(io);
    // The unlink may drop the last reference while do_work still looks at the connection.
    tu_stream_connection_ref(c);
    c->do_work(c);
    tu_stream_connection_unref(c);
}

// Called from the sink's I/O thread: the stream ran dry and its queue can play again (new data, or
// the end of prebuffering); the sink takes back the silence it made up meanwhile.
void play_again_after_underrun(tu_stream_connection *c, tu_sink_input *i) {
    // Both tests are needed: data may arrive while the queue is still prebuffering, when a rewind
    // would find nothing to play, and a stream that has not run dry needs no rewind. The flag is
    // cleared by the next successful pop, not here.
    if (tu_memblockq_is_readable(c->input_memblockq) && c->playback.underrun) {
        tu_log_debug("Requesting rewind due to end of underrun.");
        tu_sink_input_request_rewind_underrun(i);
    }
}

// Called from the sink's I/O thread (latency queries come from the main thread's synchronous send
// and also run there).
int sink_input_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    tu_sink_input *i = TU_SINK_INPUT(o);
    tu_stream_connection *c = tu_stream_connection_cast(i->userdata);

    switch (code) {
    case TU_STREAM_CONNECTION_SINK_INPUT_MESSAGE_POST_DATA:
        tu_assert(chunk);
        tu_memblockq_push_align(c->input_memblockq, chunk);
        play_again_after_underrun(c, i);
        return 0;

    // Posted to the same queue after the client's last chunk, so that chunk is already in the
    // input queue when ended is set.
    case TU_STREAM_CONNECTION_SINK_INPUT_MESSAGE_DISABLE_PREBUF:
        // The client has ended: the rest plays now, right after what it played before.
        c->playback.ended = true;
        tu_memblockq_prebuf_disable(c->input_memblockq);
        play_again_after_underrun(c, i);
        return 0;

    case TU_SINK_INPUT_MESSAGE_GET_LATENCY: {
        tu_usec_t *r = static_cast<tu_usec_t *>(userdata);
        // Adds to what the caller has in r[0], so that must be initialised. At 176400 bytes per
        // second, 17640 queued bytes add 100 ms. The default handler then goes on with the same
        // array.
        r[0] += tu_bytes_to_usec(tu_memblockq_get_length(c->input_memblockq), &i->sample_spec);
        return tu_sink_input_process_msg(o, code, userdata, offset, chunk);
    }

    default:
        return tu_sink_input_process_msg(o, code, userdata, offset, chunk);
    }
}

// Called from the sink's I/O thread.
int sink_input_pop_cb(tu_sink_input *i, size_t length, tu_memchunk *chunk) {
    tu_stream_connection *c = tu_stream_connection_cast(i->userdata);

    // An empty queue and one that is still prebuffering look the same here: both count as an
    // underrun. Only after the client has ended does an empty pop lead to the unlink, and when the
    // stream is not yet safe to remove, a later empty pop tries again. The request may be posted
    // more than once; the message handler turns away whatever arrives after the unlink.
    if (tu_memblockq_peek(c->input_memblockq, chunk) < 0) {
        c->playback.underrun = true;
        if (c->playback.ended && tu_sink_input_safe_to_remove(i))
            tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(c),
                              TU_STREAM_CONNECTION_MESSAGE_UNLINK_CONNECTION, nullptr, 0, nullptr, nullptr);
        return -1;
    }

    if (chunk->length > length)
        chunk->length = length;
    c->playback.underrun = false;
    // Drops just the part handed out, so the rest of a longer chunk stays at the front for the
    // next pop. The block reference obtained by the peek goes to the caller with the chunk.
    tu_memblockq_drop(c->input_memblockq, chunk->length);

    const size_t m = tu_memblockq_pop_missing(c->input_memblockq);
    if (m > 0) {
        // The add returns the count from before. With missing at 0 and m at 3528, old is 0 and a
        // request is posted; a second pop of that size before the main thread reads sees 3528 and
        // posts nothing, because the main thread still has bytes to fetch.
        const int old = tu_atomic_add(&c->playback.missing, (int) m);
        if (old <= 0)
            tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(c), TU_STREAM_CONNECTION_MESSAGE_REQUEST_DATA,
                              nullptr, 0, nullptr, nullptr);
    }
    return 0;
}

// Called from the sink's I/O thread.
void sink_input_process_rewind_cb(tu_sink_input *i, size_t nbytes) {
    tu_stream_connection *c = tu_stream_connection_cast(i->userdata);
    // Steps the queue back by nbytes, so that audio already popped is returned by the next pops.
    tu_memblockq_rewind(c->input_memblockq, nbytes);
    // What the sink gives back was playing: it plays again at once, not after prebuffering anew.
    if (nbytes > 0)
        tu_memblockq_prebuf_disable(c->input_memblockq);
}

// Called from the sink's I/O thread.
void sink_input_update_max_rewind_cb(tu_sink_input *i, size_t nbytes) {
    tu_stream_connection *c = tu_stream_connection_cast(i->userdata);
    // With a target length of 88200 bytes and an nbytes of 35280, the queue may hold 123480 bytes.
    tu_memblockq_set_maxrewind(c->input_memblockq, nbytes);
    // What the sink gives back (a move, a cork, a suspend) comes on top of what the client was
    // granted and may still be on its way: the queue has room for both, or that audio is dropped.
    tu_memblockq_set_maxlength(c->input_memblockq, tu_memblockq_get_tlength(c->input_memblockq) + nbytes);
}

// The kill callbacks of the sink input, the source output and the client share one teardown.
// Whichever runs first clears the protocol pointer, and a later one then returns without doing
// anything.
void sink_input_kill_cb(tu_sink_input *i) {
    tu_stream_connection_unlink(tu_stream_connection_cast(i->userdata));
}

// Called from the source's I/O thread.
void source_output_push_cb(tu_source_output *o, const tu_memchunk *chunk) {
    // Only posts the chunk: the output queue belongs to the main thread and must not be touched
    // from here.
    tu_stream_connection *c = tu_stream_connection_cast(o->userdata);
    tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(c), TU_STREAM_CONNECTION_MESSAGE_POST_DATA, nullptr, 0,
                      chunk, nullptr);
}

void source_output_kill_cb(tu_source_output *o) {
    tu_stream_connection_unlink(tu_stream_connection_cast(o->userdata));
}

// Counts recorded audio that the socket has not yet taken: 176400 bytes queued at 176400 bytes per
// second are one second. Chunks still on their way in messages are not included. It reads the main
// thread's queue, so it must run there.
tu_usec_t source_output_get_latency_cb(tu_source_output *o) {
    tu_stream_connection *c = tu_stream_connection_cast(o->userdata);
    return tu_bytes_to_usec(tu_memblockq_get_length(c->output_memblockq), &o->sample_spec);
}

void client_kill_cb(tu_client *client) {
    tu_stream_connection_unlink(tu_stream_connection_cast(client->userdata));
}

} // namespace

// The size matters only on creation. An object found under name is returned as it is, so one name
// must belong to one protocol type, used with the same size throughout.
tu_stream_protocol *tu_stream_protocol_get(tu_core *core, const char *name, size_t size) {
    tu_assert(core);
    tu_assert(name);
    tu_assert(size >= sizeof(tu_stream_protocol));

    if (auto *p = static_cast<tu_stream_protocol *>(tu_shared_get(core, name))) {
        tu_stream_protocol_ref(p);
        return p;
    }

    auto *p = static_cast<tu_stream_protocol *>(tu_xmalloc0(size));
    tu_atomic_store(&p->_ref, 1);
    p->core = core;
    p->connections = tu_idxset_new(nullptr, nullptr);
    // Keeps the pointer, not a copy; the last unref needs it to withdraw the shared entry.
    p->name = name;
    tu_assert_se(tu_shared_set(core, name, p) >= 0);
    return p;
}

void tu_stream_protocol_ref(tu_stream_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    tu_atomic_inc(&p->_ref);
}

// The decrement returns the count from before: with two references it gives 2, one remains and the
// result is false. Connections hold no reference to the protocol, so live ones do not keep it from
// ending here.
bool tu_stream_protocol_unref(tu_stream_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    if (tu_atomic_dec(&p->_ref) > 1)
        return false;

    // Each unlink takes its connection out of the set, which is what ends this loop. The set and
    // the core pointer must stay valid until then, since the unlink uses both.
    while (auto *c = static_cast<tu_stream_connection *>(tu_idxset_first(p->connections, nullptr)))
        tu_stream_connection_unlink(c);
    tu_idxset_free(p->connections, nullptr, nullptr);
    p->connections = nullptr;

    tu_assert_se(tu_shared_remove(p->core, p->name) >= 0);
    return true;
}

void tu_stream_protocol_disconnect(tu_stream_protocol *p, tu_module *m) {
    tu_assert(p);
    tu_assert(m);

    // An unlink removes only its own connection, so the walk by index may go on past it.
    uint32_t idx;
    for (auto *c = static_cast<tu_stream_connection *>(tu_idxset_first(p->connections, &idx)); c;
         c = static_cast<tu_stream_connection *>(tu_idxset_next(p->connections, &idx))) {
        if (c->module == m)
            tu_stream_connection_unlink(c);
    }
}

unsigned tu_stream_protocol_n_connections(tu_stream_protocol *p) {
    tu_assert(p);
    return tu_idxset_size(p->connections);
}

// Walks the whole set and compares pointers only. A module that accepted no connection gives 0.
unsigned tu_stream_protocol_n_connections_of(tu_stream_protocol *p, tu_module *m) {
    tu_assert(p);
    unsigned n = 0;
    uint32_t idx;
    for (auto *c = static_cast<tu_stream_connection *>(tu_idxset_first(p->connections, &idx)); c;
         c = static_cast<tu_stream_connection *>(tu_idxset_next(p->connections, &idx)))
        if (c->module == m)
            n++;
    return n;
}

// Takes no reference of its own: the one the object was created with becomes the protocol's, and
// the unlink drops it. Code that uses c across a call that may unlink it must therefore hold
// another.
void tu_stream_connection_init(tu_stream_connection *c, size_t size, tu_stream_protocol *p, tu_iochannel *io,
                               tu_module *m, void (*do_work)(tu_stream_connection *c)) {
    tu_assert(c);
    tu_assert(size >= sizeof(tu_stream_connection));
    tu_assert(p);
    tu_assert(io);
    tu_assert(do_work);

    // The object comes uncleared; everything after the message object starts empty.
    memset(reinterpret_cast<uint8_t *>(c) + sizeof(tu_msgobject), 0, size - sizeof(tu_msgobject));
    c->parent.parent.free = tu_stream_connection_free;
    c->parent.process_msg = tu_stream_connection_process_msg;
    // The memset only clears bytes; the placement new makes the flag a proper object, matched by
    // the explicit destructor call in the free function.
    new (&c->dead) std::atomic<bool>(false);
    c->module = m;
    c->io = io;
    c->do_work = do_work;
    // Nothing has played yet, so the first data counts as the end of a dry spell and wakes the
    // device's thread.
    c->playback.underrun = true;
    // Stays 0 until a playback stream is created, so nothing is read for playback before there is
    // a queue to take it.
    tu_atomic_store(&c->playback.missing, 0);

    // In the set before anything can fail, so that the unlink finds it there.
    c->protocol = p;
    tu_idxset_put(p->connections, c, nullptr);
    tu_iochannel_set_callback(io, io_callback, c);
}

// Runs when the last reference goes. Streams, client, socket and timer are not released here,
// because the unlink has to have done that before. The queues and the block may be null when setup
// failed early or a direction was not used. A protocol's own free function must release its fields
// before calling this, since c itself is freed at the end.
void tu_stream_connection_free(tu_object *o) {
    tu_stream_connection *c = tu_stream_connection_cast(o);

    if (c->playback.current_memblock)
        tu_memblock_unref(c->playback.current_memblock);
    if (c->input_memblockq)
        tu_memblockq_free(c->input_memblockq);
    if (c->output_memblockq)
        tu_memblockq_free(c->output_memblockq);
    c->dead.~atomic();
    tu_xfree(c);
}

int tu_stream_connection_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset,
                                     tu_memchunk *chunk) {
    tu_stream_connection *c = tu_stream_connection_cast(o);

    // Messages posted by the I/O threads before the unlink may arrive after it; they are refused
    // here, before anything touches the streams or the socket.
    if (!c->protocol)
        return -1;

    // do_work and the unlink may drop the protocol's reference, so this one keeps c valid until
    // the switch is done.
    tu_stream_connection_ref(c);
    switch (code) {
    case TU_STREAM_CONNECTION_MESSAGE_REQUEST_DATA:
        c->do_work(c);
        break;
    case TU_STREAM_CONNECTION_MESSAGE_POST_DATA:
        if (c->output_memblockq) {
            // Queued before do_work runs, so that the new chunk can go out at once. If the socket
            // is not writable, it stays queued for a later call.
            tu_memblockq_push_align(c->output_memblockq, chunk);
            c->do_work(c);
        }
        break;
    case TU_STREAM_CONNECTION_MESSAGE_UNLINK_CONNECTION:
        tu_stream_connection_unlink(c);
        break;
    default:
        break;
    }
    tu_stream_connection_unref(c);
    return 0;
}

// The order matters. Streams go first so that device callbacks stop before what they use is taken
// away, then the client the streams were created with, then the socket and the timer. Pointers are
// cleared on the way, so a connection whose setup failed halfway can be unlinked too.
void tu_stream_connection_unlink(tu_stream_connection *c) {
    tu_assert(c);

    if (!c->protocol)
        return;

    if (c->sink_input) {
        tu_sink_input_unlink(c->sink_input);
        tu_sink_input_unref(c->sink_input);
        c->sink_input = nullptr;
    }
    if (c->source_output) {
        tu_source_output_unlink(c->source_output);
        tu_source_output_unref(c->source_output);
        c->source_output = nullptr;
    }
    if (c->client) {
        tu_client_free(c->client);
        c->client = nullptr;
    }
    if (c->io) {
        tu_iochannel_free(c->io);
        c->io = nullptr;
    }
    if (c->idle_event) {
        c->protocol->core->mainloop->time_free(c->idle_event);
        c->idle_event = nullptr;
    }
    // The hook still finds c->protocol set, but streams, client, socket and timer are already
    // null.
    if (c->unlink)
        c->unlink(c);

    tu_assert_se(tu_idxset_remove_by_data(c->protocol->connections, c, nullptr) == c);
    // From here on the connection counts as unlinked. The unref after it may free c, so nothing
    // may use c afterwards unless the caller holds a reference.
    c->protocol = nullptr;
    tu_stream_connection_unref(c);
}

int tu_stream_connection_new_client(tu_stream_connection *c, const char *driver, const char *label) {
    tu_assert(c);
    tu_assert(c->protocol);
    tu_assert(c->io);

    char peer[128];
    tu_iochannel_socket_peer_to_string(c->io, peer, sizeof(peer));
    const std::string peer_key = std::string(c->protocol->name) + ".peer";

    tu_client_new_data data;
    tu_client_new_data_init(&data);
    data.driver = driver;
    data.module = c->module;
    tu_proplist_setf(data.proplist, TU_PROP_APPLICATION_NAME, "%s client (%s)", label, peer);
    tu_proplist_sets(data.proplist, peer_key.c_str(), peer);
    c->client = tu_client_new(c->protocol->core, &data);
    // Releases the creation data on success and failure alike, which is why the result is checked
    // only afterwards.
    tu_client_new_data_done(&data);
    if (!c->client)
        return -1;
    c->client->kill = client_kill_cb;
    c->client->userdata = c;
    return 0;
}

// Needs the client to exist, since the stream is tied to it and inherits its properties. Failure
// is told by the null sink_input, and the caller's unlink cleans up whatever was made before.
int tu_stream_connection_new_playback(tu_stream_connection *c, const char *driver, tu_sink *sink,
                                      const tu_sample_spec *ss, const tu_channel_map *map, const char *media_name,
                                      const char *queue_name) {
    tu_assert(c);
    tu_assert(c->client);
    tu_assert(sink);
    tu_assert(ss);

    tu_sink_input_new_data data;
    tu_sink_input_new_data_init(&data);
    data.driver = driver;
    data.module = c->module;
    data.client = c->client;
    tu_sink_input_new_data_set_sink(&data, sink, false);
    tu_sink_input_new_data_set_sample_spec(&data, ss);
    if (map)
        tu_sink_input_new_data_set_channel_map(&data, map);
    if (media_name)
        tu_proplist_sets(data.proplist, TU_PROP_MEDIA_NAME, media_name);
    tu_proplist_update(data.proplist, TU_UPDATE_MERGE, c->client->proplist);
    tu_sink_input_new(&c->sink_input, c->protocol->core, &data);
    tu_sink_input_new_data_done(&data);
    if (!c->sink_input) {
        tu_log_error("Failed to create sink input.");
        return -1;
    }

    // The handler and callbacks, and the queue they use, must all be in place before the caller
    // puts the stream, because the I/O thread may call them from then on. Messages that the
    // handler does not answer itself go on to tu_sink_input_process_msg().
    c->sink_input->parent.process_msg = sink_input_process_msg;
    c->sink_input->pop = sink_input_pop_cb;
    c->sink_input->process_rewind = sink_input_process_rewind_cb;
    c->sink_input->update_max_rewind = sink_input_update_max_rewind_cb;
    c->sink_input->kill = sink_input_kill_cb;
    c->sink_input->userdata = c;
    tu_sink_input_set_requested_latency(c->sink_input, TU_STREAM_CONNECTION_LATENCY_USEC);

    // Half a second of audio: 16-bit stereo at 44100 Hz is 176400 bytes per second, so l is 88200
    // and l / 10 is 8820, or 50 ms. The queue thus holds more than the 300 ms of latency asked for
    // above.
    const size_t l = tu_bytes_per_second(ss) / 2;
    tu_memchunk silence;
    tu_sink_input_get_silence(c->sink_input, &silence);
    c->input_memblockq = tu_memblockq_new(queue_name, 0, l, l, ss, (size_t) -1, l / 10, 0, &silence);
    tu_memblock_unref(silence.memblock);

    tu_iochannel_socket_set_rcvbuf(c->io, l);
    // The first fill is credited here, without a request message, so the main thread can start
    // reading as soon as the socket is readable. Later pops add to this count. A plain store will
    // do, as the stream has not been put yet.
    tu_atomic_store(&c->playback.missing, (int) tu_memblockq_pop_missing(c->input_memblockq));
    return 0;
}

int tu_stream_connection_new_record(tu_stream_connection *c, const char *driver, tu_source *source,
                                    const tu_sample_spec *ss, const tu_channel_map *map, const char *media_name,
                                    tu_source_output_flags_t flags, tu_usec_t latency, const char *queue_name) {
    tu_assert(c);
    tu_assert(c->client);
    tu_assert(source);
    tu_assert(ss);

    tu_source_output_new_data data;
    tu_source_output_new_data_init(&data);
    data.driver = driver;
    data.module = c->module;
    data.client = c->client;
    data.flags = flags;
    tu_source_output_new_data_set_source(&data, source, false);
    tu_source_output_new_data_set_sample_spec(&data, ss);
    if (map)
        tu_source_output_new_data_set_channel_map(&data, map);
    if (media_name)
        tu_proplist_sets(data.proplist, TU_PROP_MEDIA_NAME, media_name);
    tu_proplist_update(data.proplist, TU_UPDATE_MERGE, c->client->proplist);
    tu_source_output_new(&c->source_output, c->protocol->core, &data);
    tu_source_output_new_data_done(&data);
    if (!c->source_output) {
        tu_log_error("Failed to create source output.");
        return -1;
    }

    c->source_output->push = source_output_push_cb;
    c->source_output->kill = source_output_kill_cb;
    c->source_output->get_latency = source_output_get_latency_cb;
    c->source_output->userdata = c;
    // Zero skips both the latency request here and the send buffer size below.
    if (latency > 0)
        tu_source_output_set_requested_latency(c->source_output, latency);

    // For 176400 bytes per second this is 882000 bytes.
    const size_t l = tu_bytes_per_second(ss) * 5;
    // No silence chunk is given, so a hole would come out of a peek without a block;
    // tu_stream_connection_write_record() checks for that.
    c->output_memblockq = tu_memblockq_new(queue_name, 0, l, 0, ss, 1, 0, 0, nullptr);
    if (latency > 0)
        tu_iochannel_socket_set_sndbuf(c->io, l);
    return 0;
}

// Makes at most one read per call, so it may return 0 with bytes still missing; a later call
// carries on.
int tu_stream_connection_read_playback(tu_stream_connection *c) {
    tu_assert(c);

    if (!c->sink_input || !tu_iochannel_is_readable(c->io))
        return 0;

    const int missing = tu_atomic_load(&c->playback.missing);
    if (missing <= 0)
        return 0;

    // A block used to its end is replaced at the next read, not when it fills up. Since the index
    // is then below the block's length and missing is above 0, the read below asks for at least
    // one byte.
    if (c->playback.current_memblock &&
        tu_memblock_get_length(c->playback.current_memblock) <= c->playback.memblock_index) {
        tu_memblock_unref(c->playback.current_memblock);
        c->playback.current_memblock = nullptr;
    }
    if (!c->playback.current_memblock) {
        c->playback.current_memblock = tu_memblock_new(c->protocol->core->mempool, (size_t) -1);
        c->playback.memblock_index = 0;
    }

    // Limited by both the room in the block and the demand: with 4000 bytes of room and 8820
    // missing, l is 4000, and the other 4820 wait for a later call with a new block.
    size_t l = tu_memblock_get_length(c->playback.current_memblock) - c->playback.memblock_index;
    if (l > (size_t) missing)
        l = (size_t) missing;

    uint8_t *p = static_cast<uint8_t *>(tu_memblock_acquire(c->playback.current_memblock));
    const ssize_t r = tu_stream_connection_read(c, p + c->playback.memblock_index, l);
    tu_memblock_release(c->playback.current_memblock);
    if (r <= 0)
        return (int) r;

    tu_memchunk chunk;
    // The chunk covers just the bytes read now. Later reads write behind them in the same block,
    // so the I/O thread can use these while the block goes on filling. The connection keeps its
    // own reference to the block.
    chunk.memblock = c->playback.current_memblock;
    chunk.index = c->playback.memblock_index;
    chunk.length = (size_t) r;
    // While the stream plays, its audio waits for the device's next render, as that of native
    // streams does; audio that ends a dry spell wakes the device's thread.
    tu_asyncmsgq_post_waking(c->sink_input->sink->asyncmsgq, c->playback.underrun.load(std::memory_order_relaxed),
                             TU_MSGOBJECT(c->sink_input), TU_STREAM_CONNECTION_SINK_INPUT_MESSAGE_POST_DATA, nullptr, 0,
                             &chunk, nullptr);

    c->playback.memblock_index += (size_t) r;
    // Subtracts rather than stores, since the I/O thread may have added meanwhile: 8820 missing,
    // 4000 read and 1000 added in between leave 5820.
    tu_atomic_sub(&c->playback.missing, (int) r);
    return 0;
}

namespace {

// Traffic only updates last_io and leaves the timer alone; the timer catches up when it fires.
// With a time-out of 60 s set at 0 and a last byte at 45 s, it fires at 60, finds 15 s of idleness
// and restarts for 105.
void idle_cb(tu_mainloop_api *m, tu_time_event *e, const struct timeval *tv, void *userdata) {
    auto *c = static_cast<tu_stream_connection *>(userdata);
    const tu_usec_t now = tu_rtclock_now();
    if (c->io && now - c->last_io < c->idle_timeout) {
        tu_core_rttime_restart(c->protocol->core, e, c->last_io + c->idle_timeout);
        return;
    }
    // Freed and cleared before the input is ended, because that may unlink the connection, and the
    // unlink would free the event a second time.
    m->time_free(e);
    c->idle_event = nullptr;
    // Once the input has ended the stream plays out and the connection goes on its own.
    if (c->io) {
        tu_log_info("Closing a connection that was idle for %u s.", (unsigned) (c->idle_timeout / TU_USEC_PER_SEC));
        tu_stream_connection_end_input(c);
    }
}

} // namespace

void tu_stream_connection_set_idle_timeout(tu_stream_connection *c, tu_usec_t usec) {
    tu_assert(c);
    tu_assert(c->protocol);
    tu_assert(usec > 0);

    c->idle_timeout = usec;
    // Counts from this call: last_io is not kept up to date while no timer exists, so an older
    // value could be far in the past. A second call moves the existing timer instead of adding
    // another.
    c->last_io = tu_rtclock_now();
    if (c->idle_event)
        tu_core_rttime_restart(c->protocol->core, c->idle_event, c->last_io + usec);
    else
        c->idle_event = tu_core_rttime_new(c->protocol->core, c->last_io + usec, idle_cb, c);
}

// Turns the channel's result around: its 0 means end of input and becomes -1, while "nothing there
// now" becomes 0. For that reason n must be above 0.
ssize_t tu_stream_connection_read(tu_stream_connection *c, void *buffer, size_t n) {
    tu_assert(c);
    tu_assert(buffer);

    const ssize_t r = tu_iochannel_read(c->io, buffer, n);
    if (r > 0) {
        if (c->idle_event)
            c->last_io = tu_rtclock_now();
        return r;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    tu_log_debug("read(): %s", r == 0 ? "EOF" : tu_cstrerror(errno));
    return -1;
}

// A result of 0 does not mean that everything was written; the caller compares *index with length.
// With length 100 and *index 40, a socket that takes 25 bytes leaves *index at 65. When the socket
// takes nothing for now, *index stays as it is.
int tu_stream_connection_write_pending(tu_stream_connection *c, const void *buffer, size_t length, size_t *index) {
    tu_assert(c);
    tu_assert(buffer);
    tu_assert(index);
    tu_assert(*index <= length);

    ssize_t r = tu_iochannel_write(c->io, static_cast<const uint8_t *>(buffer) + *index, length - *index);
    if (r < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        tu_log_debug("write(): %s", tu_cstrerror(errno));
        return -1;
    }
    *index += (size_t) r;
    if (r > 0 && c->idle_event)
        c->last_io = tu_rtclock_now();
    return 0;
}

// Writes at most one chunk per call; what remains waits for the next recorded chunk or the next
// time the socket is ready.
int tu_stream_connection_write_record(tu_stream_connection *c, tu_log_level_t level) {
    tu_assert(c);

    if (!c->output_memblockq || !tu_iochannel_is_writable(c->io))
        return 0;

    tu_memchunk chunk;
    if (tu_memblockq_peek(c->output_memblockq, &chunk) < 0)
        return 0;
    if (!chunk.memblock) {
        // A hole in what was recorded cannot happen with aligned pushes; skip it if it does.
        tu_memblockq_drop(c->output_memblockq, chunk.length);
        return 0;
    }

    const uint8_t *p = static_cast<const uint8_t *>(tu_memblock_acquire(chunk.memblock));
    ssize_t r = tu_iochannel_write(c->io, p + chunk.index, chunk.length);
    tu_memblock_release(chunk.memblock);
    // Gives back the reference obtained by the peek, whatever the write returned; the queue still
    // holds the data until the drop below.
    tu_memblock_unref(chunk.memblock);

    if (r < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        tu_log_level_meta(level, __FILE__, __LINE__, __func__, "write(): %s", tu_cstrerror(errno));
        return -1;
    }

    // Only what the socket took leaves the queue: of a 4096-byte chunk with 1000 bytes written,
    // 3096 stay at the front. A write that would block drops nothing.
    tu_memblockq_drop(c->output_memblockq, (size_t) r);
    if (r > 0 && c->idle_event)
        c->last_io = tu_rtclock_now();
    return 0;
}

// For a playing connection the socket must still be there, as it is freed here. Pops go on posting
// data requests while the stream drains, so do_work can still be called afterwards and must expect
// a null io, which the dead flag tells it. Without a sink input, c may be gone on return unless
// the caller holds a reference.
void tu_stream_connection_end_input(tu_stream_connection *c) {
    tu_assert(c);

    if (c->sink_input) {
        // Play out what is queued; the I/O thread asks for the unlink once it is all gone.
        c->dead.store(true);
        tu_iochannel_free(c->io);
        c->io = nullptr;
        tu_asyncmsgq_post(c->sink_input->sink->asyncmsgq, TU_MSGOBJECT(c->sink_input),
                          TU_STREAM_CONNECTION_SINK_INPUT_MESSAGE_DISABLE_PREBUF, nullptr, 0, nullptr, nullptr);
    } else
        tu_stream_connection_unlink(c);
}
