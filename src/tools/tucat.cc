// tucat: plays to a sink or records from a source through one stream, moving raw PCM between
// standard input or output and the stream, or a sound file through libsndfile. The program name
// picks the default mode (tucat, tuplay, turec, turecord, tumon); options override it.
//
// Single-threaded: everything below runs in the standard main loop. The main loop's return value
// is the exit status; a failure anywhere makes it 1 for good (a later clean end does not turn a
// failure into success).

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <sndfile.h>

#include <tunra/channelmap.h>
#include <tunra/context.h>
#include <tunra/error.h>
#include <tunra/mainloop-signal.h>
#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/stream.h>
#include <tunra/timeval.h>
#include <tunra/utf8.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "audio/sndfile-util.h"
#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "tucat-args.h"

// Shared state sits in the one global t: main parses the options, settles the sample spec and
// channel map, and connects a context, and context_state_callback creates the stream once that
// context is ready. Raw audio passes through t.buffer, filled by one callback and emptied by
// another; the standard descriptor's event is switched off when there is nothing to do and
// switched on again by the stream callbacks. Sound files skip that buffer and are read or written
// inside the stream callbacks. Playback ends as a chain: start_drain, stream drain, context drain,
// disconnect, then the terminated state calls quit. Main's finish label releases what was set up,
// however far the run got.
#define CLEAR_LINE "\x1B[K"

namespace {

// 50 ms between timing requests, so the verbose status line is refreshed about 20 times a second.
constexpr tu_usec_t TIME_EVENT_USEC = 50 * TU_USEC_PER_MSEC;
// Bytes to read from standard input when the stream gives no writable amount, for example before
// it is ready. With the default spec of 4 bytes a frame this is 1024 frames.
constexpr size_t RAW_READ_DEFAULT = 4096;

// The one run of the tool. Main-loop thread only.
struct tool {
    // The options as parsed, but not constant afterwards: open_sound_file replaces sample_spec
    // with the file's own on playback, and the channel map is filled in when none was given.
    tu_tucat_args args;
    // Owned here and freed at the end of main. It collects the options' properties, the sound
    // file's and the default names, and is passed to both the context and the stream.
    tu_proplist *proplist = nullptr;
    // Obtained from the main loop, so it is unusable before the loop is created and after it is
    // freed.
    tu_mainloop_api *api = nullptr;
    tu_context *context = nullptr;
    // Null until the context is ready and again after release_stream; start_drain and
    // request_timing_update test it for that reason.
    tu_stream *stream = nullptr;
    // Used for raw data only. It becomes null once input has ended or an I/O error has freed it,
    // so users test it before enabling it.
    tu_io_event *stdio_event = nullptr;
    // Exists in verbose mode only.
    tu_time_event *time_event = nullptr;
    // Sticky: once a failure has set it to 1, the end of the loop still reports 1.
    int status = 0;
    // Depth of the server's cork requests.
    int cork_requests = 0;

    // Raw data waiting between the standard descriptor and the stream: buffer_length bytes from
    // buffer_index on.
    uint8_t *buffer = nullptr;
    // When both are 0 and buffer is null, nothing is pending. Bytes before buffer_index have
    // already been handed on.
    size_t buffer_length = 0, buffer_index = 0;

    // Set in sound file mode only; raw mode leaves it null.
    SNDFILE *sndfile = nullptr;
    // Null when no frame function was found for the sample format; the stream callbacks then fall
    // back to libsndfile's raw byte calls. The same goes for writef.
    tu_sndfile_readf_t readf = nullptr;
    tu_sndfile_writef_t writef = nullptr;
};

// The callbacks are registered with a null user pointer and reach their state through this object
// instead.
tool t;

// Asks the loop to stop with the sticky status. After a failed drain has set status to 1, a later
// quit(0) still passes 1. It needs t.api, so the steps before the loop exists return failure
// instead of calling it.
void quit(int ret) {
    if (ret != 0)
        t.status = ret;
    t.api->quit(t.api, t.status);
}

// Describes the last error recorded on the context, so t.context must exist.
const char *context_error() {
    return tu_strerror(tu_context_errno(t.context));
}

// Bytes for one sample of each channel: 16-bit stereo gives 4. In file playback the result is
// right only after open_sound_file has taken over the file's sample spec.
size_t frame_size() {
    return tu_frame_size(&t.args.sample_spec);
}

// Resets the index along with the length, so the next fill starts at the front. It may be called
// with nothing pending.
void free_buffer() {
    tu_xfree(t.buffer);
    t.buffer = nullptr;
    t.buffer_length = t.buffer_index = 0;
}

// May be called repeatedly; later calls find a null pointer and return. Both the end of a drain
// and main's cleanup rely on that.
void release_stream() {
    if (!t.stream)
        return;
    // The callbacks go before the disconnect, so that ending the stream on purpose does not run
    // code that would treat it as an event of a live stream.
    tu_stream_set_state_callback(t.stream, nullptr, nullptr);
    tu_stream_set_write_callback(t.stream, nullptr, nullptr);
    tu_stream_set_read_callback(t.stream, nullptr, nullptr);
    tu_stream_disconnect(t.stream);
    tu_stream_unref(t.stream);
    t.stream = nullptr;
}

// The disconnect moves the context to its terminated state, and context_state_callback then ends
// the loop.
void context_drain_complete(tu_context *c, void *) {
    tu_context_disconnect(c);
}

// Second step of a clean playback end. A failed drain does not quit at once: it records status 1
// and carries on with the orderly shutdown, whose final quit(0) then reports that 1.
void stream_drain_complete(tu_stream *s, int success, void *) {
    if (!success) {
        tu_log_error(_("Failed to drain stream: %s"), context_error());
        t.status = 1;
    }
    if (t.args.verbose)
        tu_log_error(_("Playback stream drained."));

    // The stream is done with: its end (or its failure when the context goes) is no news.
    release_stream();

    // Without an operation there is no completion to wait for, so the context is disconnected
    // here. Either way the run ends through the terminated state.
    tu_operation *o = tu_context_drain(t.context, context_drain_complete, nullptr);
    if (!o)
        tu_context_disconnect(t.context);
    else {
        // Gives up this reference only; the completion callback is still expected. The other
        // operations in the tool are handled the same way.
        tu_operation_unref(o);
        if (t.args.verbose)
            tu_log_error(_("Draining connection to server."));
    }
}

// The end of the input: play out what the server holds, then leave.
void start_drain() {
    // Input can end before the connection is ready, for example with empty standard input. No
    // stream then exists to drain, so the loop simply ends.
    if (!t.stream) {
        quit(0);
        return;
    }
    // No further data is coming. With the callback left in place, a request during the drain would
    // read the input again and could start a second drain.
    tu_stream_set_write_callback(t.stream, nullptr, nullptr);
    tu_operation *o = tu_stream_drain(t.stream, stream_drain_complete, nullptr);
    if (!o) {
        tu_log_error(_("tu_stream_drain(): %s"), context_error());
        quit(1);
        return;
    }
    tu_operation_unref(o);
}

// Raw playback: hands the stream up to length bytes of the pending buffer. Only whole frames
// are written; a piece of a frame stays pending until the rest of it has been read.
void write_pending(tu_stream *s, size_t length) {
    // The stream may ask for data before any has been read; stdin_callback writes it when it
    // arrives.
    if (!t.buffer)
        return;
    const size_t fs = frame_size();
    size_t l = std::min(length, t.buffer_length);
    // With 4-byte frames, 11 bytes pending and room for 10, l drops from 10 to 8. The 3 bytes
    // left, less than a frame, wait for the next read.
    l -= l % fs;
    if (l == 0)
        return;
    if (tu_stream_write(s, t.buffer + t.buffer_index, l, nullptr, 0, TU_SEEK_RELATIVE) < 0) {
        tu_log_error(_("tu_stream_write() failed: %s"), context_error());
        quit(1);
        return;
    }
    // The buffer itself is not moved; stdin_callback shifts the remainder to the front when it
    // next reads.
    t.buffer_length -= l;
    t.buffer_index += l;
    if (t.buffer_length == 0)
        free_buffer();
}

// The server wants up to length bytes. Raw mode hands over what is pending and wakes the input;
// file mode reads from the file until the request is met or the file ends.
void stream_write_callback(tu_stream *s, size_t length, void *) {
    tu_assert(s && length > 0);

    if (t.args.raw) {
        // stdin_callback turns its event off while whole frames are waiting, and this is the place
        // that turns it on again.
        if (t.stdio_event)
            t.api->io_enable(t.stdio_event, TU_IO_EVENT_INPUT);
        write_pending(s, length);
        return;
    }

    // File playback: fill what the stream grants straight from the file.
    while (length > 0) {
        void *data = nullptr;
        size_t granted = length;
        // The library lends its own memory, saving a copy. It may change granted to less than was
        // asked for, which is why this sits in a loop.
        if (tu_stream_begin_write(s, &data, &granted) < 0) {
            tu_log_error(_("tu_stream_begin_write() failed: %s"), context_error());
            quit(1);
            return;
        }

        sf_count_t r;
        if (t.readf) {
            // The frame functions count frames while the stream counts bytes, so the result is
            // scaled back. With 4-byte frames and 4096 bytes granted, 1024 frames are requested;
            // getting 1000 makes r 4000.
            r = t.readf(t.sndfile, data, (sf_count_t) (granted / frame_size()));
            if (r > 0)
                r *= (sf_count_t) frame_size();
        } else
            r = sf_read_raw(t.sndfile, data, (sf_count_t) granted);

        // Memory obtained from begin_write must be either written or cancelled before the next
        // request.
        if (r > 0) {
            if (tu_stream_write(s, data, (size_t) r, nullptr, 0, TU_SEEK_RELATIVE) < 0) {
                tu_log_error(_("tu_stream_write() failed: %s"), context_error());
                quit(1);
                return;
            }
        } else
            tu_stream_cancel_write(s);

        // Getting less than was granted is taken as the end of the file. The part that was read
        // has already been written above, so it is included in the drain.
        if (r < (sf_count_t) granted) {
            start_drain();
            break;
        }
        // For a request of 8192 bytes with 4096 granted, the first pass leaves length at 4096 and
        // the second ends here. The test also keeps the unsigned subtraction below from wrapping.
        if (r >= (sf_count_t) length)
            break;
        length -= (size_t) r;
    }
}

// Recording: empties the stream fragment by fragment, appending to t.buffer in raw mode or writing
// to the sound file directly.
void stream_read_callback(tu_stream *s, size_t length, void *) {
    tu_assert(s && length > 0);

    // stdout_callback turned its event off when the buffer ran empty; data is about to arrive, so
    // it may run again.
    if (t.args.raw && t.stdio_event)
        t.api->io_enable(t.stdio_event, TU_IO_EVENT_OUTPUT);

    // (size_t) -1 is the error value of the size query and would otherwise pass as a huge amount.
    while (tu_stream_readable_size(s) > 0 && tu_stream_readable_size(s) != (size_t) -1) {
        const void *data = nullptr;
        size_t n = 0;
        if (tu_stream_peek(s, &data, &n) < 0) {
            tu_log_error(_("tu_stream_peek() failed: %s"), context_error());
            quit(1);
            return;
        }
        // No data and no length means the stream is empty, so there is nothing to drop. A null
        // pointer with a length is a hole and is dropped below.
        if (!data && n == 0)
            break;

        // A hole (data lost to an overrun) is skipped: nothing was recorded there.
        if (data && n > 0) {
            if (t.args.raw) {
                // Bytes already written out still occupy the front, so they count towards the
                // size. With index 100, 50 bytes pending and 200 new ones, the block becomes 350
                // bytes and the copy starts at 150.
                t.buffer = static_cast<uint8_t *>(tu_xrealloc(t.buffer, t.buffer_index + t.buffer_length + n));
                memcpy(t.buffer + t.buffer_index + t.buffer_length, data, n);
                t.buffer_length += n;
            } else {
                sf_count_t r;
                if (t.writef) {
                    // Counts frames, as in file playback, and is scaled to bytes so that one
                    // comparison below serves both kinds of write.
                    r = t.writef(t.sndfile, data, (sf_count_t) (n / frame_size()));
                    if (r > 0)
                        r *= (sf_count_t) frame_size();
                } else
                    r = sf_write_raw(t.sndfile, data, (sf_count_t) n);
                // A short write or a negative result ends the run with status 1. The casts keep
                // the comparison signed; otherwise -1 would look like a large count.
                if (r < (sf_count_t) n) {
                    quit(1);
                    return;
                }
            }
        }
        // Moves past the fragment just peeked at, holes included. Without it the next peek would
        // return the same data again.
        tu_stream_drop(s);
    }
}

// Raw playback: standard input readable.
void stdin_callback(tu_mainloop_api *a, tu_io_event *e, int fd, tu_io_event_flags_t, void *) {
    tu_assert(a == t.api && e == t.stdio_event);

    const size_t fs = frame_size();
    // A whole frame or more still waits for the stream: read nothing until it wants data.
    if (t.buffer && t.buffer_length >= fs) {
        // Input that stays readable would call back again and again without progress.
        // stream_write_callback turns the event on again.
        a->io_enable(e, TU_IO_EVENT_NULL);
        return;
    }

    // Stays 0 unless the stream is ready and reports a usable size. In that case the data read
    // below is only stored, and stream_write_callback sends it later.
    size_t writable = 0;
    if (t.stream && tu_stream_get_state(t.stream) == TU_STREAM_READY) {
        writable = tu_stream_writable_size(t.stream);
        if (writable == (size_t) -1)
            writable = 0;
    }
    size_t l = writable ? writable : RAW_READ_DEFAULT;

    // A piece of a frame left from the last read is moved to the front and completed.
    size_t kept = t.buffer_length;
    // At this point kept is less than one frame. For 4-byte frames, a read of 10 bytes sends 8 and
    // keeps 2; those 2 go first here and the new bytes follow them.
    uint8_t *nb = static_cast<uint8_t *>(tu_xmalloc(kept + l));
    if (kept)
        memcpy(nb, t.buffer + t.buffer_index, kept);
    free_buffer();
    t.buffer = nb;

    ssize_t r = tu_read(fd, t.buffer + kept, l, nullptr);
    // Zero is the end of input and leads to a drain; a negative result is an error and leads to
    // status 1. Both finish with this descriptor.
    if (r <= 0) {
        if (r == 0) {
            if (t.args.verbose)
                tu_log_error(_("Got EOF."));
            // A trailing piece of a frame cannot be played.
            free_buffer();
            start_drain();
        } else {
            tu_log_error(_("read() failed: %s"), tu_cstrerror(errno));
            quit(1);
        }
        // Clearing the pointer matters as much as freeing the event: stream_write_callback and
        // main's cleanup would otherwise use it again.
        a->io_free(t.stdio_event);
        t.stdio_event = nullptr;
        return;
    }

    t.buffer_length = kept + (size_t) r;
    t.buffer_index = 0;
    // Writes at once when the stream had room, without waiting for the next request. A nonzero
    // writable also implies that t.stream exists.
    if (writable)
        write_pending(t.stream, writable);
}

// Raw record: standard output writable.
void stdout_callback(tu_mainloop_api *a, tu_io_event *e, int fd, tu_io_event_flags_t, void *) {
    tu_assert(a == t.api && e == t.stdio_event);

    if (!t.buffer) {
        // A descriptor that can take output would wake the loop continually with nothing to send.
        // stream_read_callback turns the event on when data arrives.
        a->io_enable(e, TU_IO_EVENT_NULL);
        return;
    }

    // The descriptor may accept only part of the data. The index then advances and the rest goes
    // out on the next call.
    ssize_t r = tu_write(fd, t.buffer + t.buffer_index, t.buffer_length, nullptr);
    if (r <= 0) {
        tu_log_error(_("write() failed: %s"), tu_cstrerror(errno));
        quit(1);
        a->io_free(t.stdio_event);
        t.stdio_event = nullptr;
        return;
    }
    t.buffer_length -= (size_t) r;
    t.buffer_index += (size_t) r;
    if (t.buffer_length == 0)
        free_buffer();
}

// Only failure ends the run from here. A stream that becomes ready is merely reported in verbose
// mode, as the data callbacks do the work.
void stream_state_callback(tu_stream *s, void *) {
    switch (tu_stream_get_state(s)) {
        case TU_STREAM_CREATING:
        case TU_STREAM_TERMINATED:
        case TU_STREAM_UNCONNECTED:
            break;

        case TU_STREAM_READY:
            if (t.args.verbose) {
                tu_log_error(_("Stream successfully created."));
                const tu_buffer_attr *ba = tu_stream_get_buffer_attr(s);
                if (!ba)
                    tu_log_error(_("tu_stream_get_buffer_attr() failed: %s"), context_error());
                else if (t.args.mode == TU_TUCAT_PLAYBACK)
                    tu_log_error(_("Buffer metrics: maxlength=%u, tlength=%u, prebuf=%u, minreq=%u"),
                                  ba->maxlength, ba->tlength, ba->prebuf, ba->minreq);
                else
                    tu_log_error(_("Buffer metrics: maxlength=%u, fragsize=%u"), ba->maxlength, ba->fragsize);

                char sst[TU_SAMPLE_SPEC_SNPRINT_MAX], cmt[TU_CHANNEL_MAP_SNPRINT_MAX];
                tu_log_error(_("Using sample spec '%s', channel map '%s'."),
                              tu_sample_spec_snprint(sst, sizeof(sst), tu_stream_get_sample_spec(s)),
                              tu_channel_map_snprint(cmt, sizeof(cmt), tu_stream_get_channel_map(s)));
                tu_log_error(_("Connected to device %s (%u, %ssuspended)."), tu_stream_get_device_name(s),
                              tu_stream_get_device_index(s), tu_stream_is_suspended(s) > 0 ? "" : "not ");
            }
            break;

        case TU_STREAM_FAILED:
        default:
            tu_log_error(_("Stream error: %s"), context_error());
            quit(1);
            break;
    }
}

void stream_suspended_callback(tu_stream *s, void *) {
    if (!t.args.verbose)
        return;
    if (tu_stream_is_suspended(s) > 0)
        tu_log_error(_("Stream device suspended.%s"), CLEAR_LINE);
    else
        tu_log_error(_("Stream device resumed.%s"), CLEAR_LINE);
}

void stream_underflow_callback(tu_stream *, void *) {
    if (t.args.verbose)
        tu_log_error(_("Stream underrun.%s"), CLEAR_LINE);
}

void stream_overflow_callback(tu_stream *, void *) {
    if (t.args.verbose)
        tu_log_error(_("Stream overrun.%s"), CLEAR_LINE);
}

void stream_started_callback(tu_stream *, void *) {
    if (t.args.verbose)
        tu_log_error(_("Stream started.%s"), CLEAR_LINE);
}

void stream_moved_callback(tu_stream *s, void *) {
    if (t.args.verbose)
        tu_log_error(_("Stream moved to device %s (%u, %ssuspended).%s"), tu_stream_get_device_name(s),
                      tu_stream_get_device_index(s), tu_stream_is_suspended(s) > 0 ? "" : "not ", CLEAR_LINE);
}

void stream_buffer_attr_callback(tu_stream *, void *) {
    if (t.args.verbose)
        tu_log_error(_("Stream buffer attributes changed.%s"), CLEAR_LINE);
}

// Events are logged even without verbose. The cork requests are counted so that nested ones pair
// up.
void stream_event_callback(tu_stream *s, const char *name, tu_proplist *pl, void *) {
    tu_assert(name && pl);

    char *text = tu_proplist_to_string_sep(pl, ", ");
    tu_log_error(_("Got event '%s', properties '%s'"), name, text);
    tu_xfree(text);

    if (tu_streq(name, "request-cork")) {
        // Only the first request corks and only the one matching it uncorks. After two cork
        // requests the count is 2; one uncork brings it to 1 with the stream still corked, and the
        // next resumes it.
        if (t.cork_requests == 0) {
            tu_log_error(_("Cork request stack is empty: corking stream"));
            if (tu_operation *o = tu_stream_cork(s, 1, nullptr, nullptr))
                tu_operation_unref(o);
        }
        t.cork_requests++;
    } else if (tu_streq(name, "request-uncork")) {
        if (t.cork_requests == 1) {
            tu_log_error(_("Cork request stack is empty: uncorking stream"));
            if (tu_operation *o = tu_stream_cork(s, 0, nullptr, nullptr))
                tu_operation_unref(o);
        }
        // Keeps the count from going below 0, which would make a later cork request miss the test
        // for 0.
        if (t.cork_requests == 0)
            tu_log_error(_("Warning: Received more uncork requests than cork requests!"));
        else
            t.cork_requests--;
    }
}

// Drives the connection: ready creates and connects the stream, terminated ends the loop, and
// failure ends it with status 1.
void context_state_callback(tu_context *c, void *) {
    switch (tu_context_get_state(c)) {
        case TU_CONTEXT_UNCONNECTED:
        case TU_CONTEXT_CONNECTING:
        case TU_CONTEXT_AUTHORIZING:
        case TU_CONTEXT_SETTING_NAME:
            break;

        case TU_CONTEXT_READY: {
            tu_assert(!t.stream);
            const tu_tucat_args &a = t.args;
            if (a.verbose)
                tu_log_error(_("Connection established.%s"), CLEAR_LINE);

            t.stream = tu_stream_new_with_proplist(c, nullptr, &a.sample_spec, &a.channel_map, t.proplist);
            if (!t.stream) {
                tu_log_error(_("tu_stream_new() failed: %s"), context_error());
                quit(1);
                return;
            }
            // The callbacks are installed before the stream is connected, so that no early state
            // change or data request is missed.
            tu_stream_set_state_callback(t.stream, stream_state_callback, nullptr);
            tu_stream_set_write_callback(t.stream, stream_write_callback, nullptr);
            tu_stream_set_read_callback(t.stream, stream_read_callback, nullptr);
            tu_stream_set_suspended_callback(t.stream, stream_suspended_callback, nullptr);
            tu_stream_set_moved_callback(t.stream, stream_moved_callback, nullptr);
            tu_stream_set_underflow_callback(t.stream, stream_underflow_callback, nullptr);
            tu_stream_set_overflow_callback(t.stream, stream_overflow_callback, nullptr);
            tu_stream_set_started_callback(t.stream, stream_started_callback, nullptr);
            tu_stream_set_event_callback(t.stream, stream_event_callback, nullptr);
            tu_stream_set_buffer_attr_callback(t.stream, stream_buffer_attr_callback, nullptr);

            unsigned flags = 0;
            if (a.fix_format)
                flags |= TU_STREAM_FIX_FORMAT;
            if (a.fix_rate)
                flags |= TU_STREAM_FIX_RATE;
            if (a.fix_channels)
                flags |= TU_STREAM_FIX_CHANNELS;
            if (a.no_remap)
                flags |= TU_STREAM_NO_REMAP_CHANNELS;
            if (a.no_remix)
                flags |= TU_STREAM_NO_REMIX_CHANNELS;
            if (a.passthrough)
                flags |= TU_STREAM_PASSTHROUGH;

            // One structure serves both directions. Fields no option has set hold UINT32_MAX.
            tu_buffer_attr ba;
            ba.maxlength = UINT32_MAX;
            ba.prebuf = UINT32_MAX;
            // The millisecond option wins over the byte option. 100 ms of 16-bit stereo at 44100
            // Hz is 17640 bytes.
            if (a.latency_msec)
                ba.tlength = (uint32_t) tu_usec_to_bytes(a.latency_msec * TU_USEC_PER_MSEC, &a.sample_spec);
            else if (a.latency)
                ba.tlength = a.latency;
            else
                ba.tlength = UINT32_MAX;
            // The requested latency is used as the target length for playback and as the fragment
            // size for recording.
            ba.fragsize = ba.tlength;
            if (a.latency_msec || a.latency)
                flags |= TU_STREAM_ADJUST_LATENCY;
            if (a.process_time_msec)
                ba.minreq = (uint32_t) tu_usec_to_bytes(a.process_time_msec * TU_USEC_PER_MSEC, &a.sample_spec);
            else if (a.process_time)
                ba.minreq = a.process_time;
            else
                ba.minreq = UINT32_MAX;

            if (a.mode == TU_TUCAT_PLAYBACK) {
                // Filled, with the same volume on each channel, only if a volume was given;
                // otherwise a null pointer is passed and cv is never read.
                tu_cvolume cv;
                if (a.volume_set)
                    tu_cvolume_set(&cv, a.sample_spec.channels, a.volume);
                if (tu_stream_connect_playback(t.stream, a.device, &ba, (tu_stream_flags_t) flags,
                                               a.volume_set ? &cv : nullptr, nullptr) < 0) {
                    tu_log_error(_("tu_stream_connect_playback() failed: %s"), context_error());
                    quit(1);
                }
            } else {
                if (tu_stream_connect_record(t.stream, a.device, &ba, (tu_stream_flags_t) flags) < 0) {
                    tu_log_error(_("tu_stream_connect_record() failed: %s"), context_error());
                    quit(1);
                }
            }
            break;
        }

        // Reached after the tool's own disconnect. Passing 0 keeps an earlier failure, because
        // quit returns the sticky status.
        case TU_CONTEXT_TERMINATED:
            quit(0);
            break;

        case TU_CONTEXT_FAILED:
        default:
            tu_log_error(_("Connection failure: %s"), context_error());
            quit(1);
            break;
    }
}

// Completion of request_timing_update: the time and latency are read here, after the update has
// come back.
void stream_update_timing_callback(tu_stream *s, int success, void *) {
    tu_usec_t l, usec;
    int negative = 0;
    if (!success || tu_stream_get_time(s, &usec) < 0 || tu_stream_get_latency(s, &l, &negative) < 0) {
        tu_log_error(_("Failed to get latency: %s"), context_error());
        quit(1);
        return;
    }
    // Time is in microseconds, so 1500000 prints as 1.500 sec. The sign of the latency arrives
    // separately and is applied after conversion to double.
    fprintf(stderr, _("Time: %0.3f sec; Latency: %0.0f usec."), (double) usec / 1000000.0,
            negative ? -(double) l : (double) l);
    // The spaces cover the tail of a longer previous line, and the carriage return lets the next
    // update overwrite this one.
    fprintf(stderr, "        \r");
}

// Does nothing until the stream is ready, so the timer and SIGUSR1 may call it at any moment of
// the run.
void request_timing_update() {
    if (!t.stream || tu_stream_get_state(t.stream) != TU_STREAM_READY)
        return;
    tu_operation *o = tu_stream_update_timing_info(t.stream, stream_update_timing_callback, nullptr);
    if (!o)
        tu_log_error(_("tu_stream_update_timing_info() failed: %s"), context_error());
    else
        tu_operation_unref(o);
}

void time_event_callback(tu_mainloop_api *, tu_time_event *e, const struct timeval *, void *) {
    request_timing_update();
    // The event is armed for one point in time, so it has to be set again on each call to keep the
    // updates coming.
    tu_context_rttime_restart(t.context, e, tu_rtclock_now() + TIME_EVENT_USEC);
}

void exit_signal_callback(tu_mainloop_api *, tu_signal_event *, int, void *) {
    if (t.args.verbose)
        tu_log_error(_("Got signal, exiting."));
    quit(0);
}

// Prints the timing once on request, even without verbose.
void sigusr1_signal_callback(tu_mainloop_api *, tu_signal_event *, int, void *) {
    request_timing_update();
}

// Steps before the loop; false after logging the failure.
bool open_file(int mode_fd, const char *filename) {
    int flags = t.args.mode == TU_TUCAT_PLAYBACK ? O_RDONLY : O_WRONLY | O_TRUNC | O_CREAT;
    int fd = open(filename, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        tu_log_error(_("open(): %s"), tu_cstrerror(errno));
        return false;
    }
    // open returns the lowest free descriptor, which is mode_fd itself if that one was closed at
    // start. Closing fd would then close the very file just opened.
    if (fd != mode_fd) {
        if (dup2(fd, mode_fd) < 0) {
            tu_log_error(_("dup2(): %s"), tu_cstrerror(errno));
            tu_close(fd);
            return false;
        }
        tu_close(fd);
    }
    return true;
}

// Opens the sound file on the standard descriptor and settles the sample spec and channel map. For
// recording they come from the options; for playback the file decides the spec.
bool open_sound_file() {
    tu_tucat_args &a = t.args;
    SF_INFO sfi;
    // libsndfile expects the format field to be 0 when a file is opened for reading, except for
    // headerless data.
    memset(&sfi, 0, sizeof(sfi));

    if (a.mode == TU_TUCAT_RECORD) {
        if (tu_sndfile_write_sample_spec(&sfi, &a.sample_spec) < 0) {
            tu_log_error(_("Failed to generate sample specification for file."));
            return false;
        }
        // The earlier call supplied the encoding part of the format; this adds the container type,
        // which is chosen from the option, the file name or the channel layout.
        sfi.format |= tu_tucat_record_format(a.filename, a.file_format, &a.sample_spec,
                                             a.channel_map_set ? &a.channel_map : nullptr);
        // The byte order the sample format asks for means nothing to formats with a fixed one
        // (FLAC, Ogg), which refuse the file when it is given: they get the file's own order.
        if (!sf_format_check(&sfi))
            sfi.format &= ~SF_FORMAT_ENDMASK;
        // The final 0 tells libsndfile not to close the descriptor in sf_close.
        t.sndfile = sf_open_fd(STDOUT_FILENO, SFM_WRITE, &sfi, 0);
        if (t.sndfile && !a.channel_map_set)
            tu_channel_map_init_extend(&a.channel_map, a.sample_spec.channels, TU_CHANNEL_MAP_DEFAULT);
    } else {
        t.sndfile = sf_open_fd(STDIN_FILENO, SFM_READ, &sfi, 0);
        if (t.sndfile) {
            if (a.sample_spec_set)
                tu_log_error(_("Warning: specified sample specification will be overwritten with specification from "
                              "file."));
            if (tu_sndfile_read_sample_spec(t.sndfile, &a.sample_spec) < 0) {
                tu_log_error(_("Failed to determine sample specification from file."));
                return false;
            }
            a.sample_spec_set = true;
            // A map from the command line takes precedence over the file's. If the file has none
            // that can be read, a default for its channel count is used, with a warning only above
            // 2 channels.
            if (!a.channel_map_set) {
                if (tu_sndfile_read_channel_map(t.sndfile, &a.channel_map) < 0) {
                    if (a.sample_spec.channels > 2)
                        tu_log_error(_("Warning: Failed to determine channel map from file."));
                    tu_channel_map_init_extend(&a.channel_map, a.sample_spec.channels, TU_CHANNEL_MAP_DEFAULT);
                }
                a.channel_map_set = true;
            }
        }
    }

    if (!t.sndfile) {
        tu_log_error(_("Failed to open audio file."));
        return false;
    }
    return true;
}

// The file's own properties and the stream's frame functions, once the sample spec and channel map are final.
void set_up_sound_file() {
    // Has to run after main has checked the map against the spec, and before the stream starts
    // moving data.
    tu_tucat_args &a = t.args;
    if (a.mode == TU_TUCAT_PLAYBACK)
        t.readf = tu_sndfile_readf_function(&a.sample_spec);
    else {
        if (tu_sndfile_write_channel_map(t.sndfile, &a.channel_map) < 0)
            tu_log_error(_("Warning: failed to write channel map to file."));
        t.writef = tu_sndfile_writef_function(&a.sample_spec);
    }

    // A temporary list holds the file's properties. It is merged before main fills in default
    // names, so a name found in the file already counts as set there.
    tu_proplist *sfp = tu_proplist_new();
    tu_sndfile_init_proplist(t.sndfile, sfp);
    tu_proplist_update(t.proplist, TU_UPDATE_MERGE, sfp);
    tu_proplist_free(sfp);
}

// Sets key from a locale text when it converts to valid UTF-8.
void set_from_locale(const char *key, const char *text) {
    // Gives null when the text cannot be converted. The key is then left unset and main tries its
    // next choice.
    char *u = tu_locale_to_utf8(text);
    if (u) {
        tu_proplist_sets(t.proplist, key, u);
        tu_xfree(u);
    }
}

} // namespace

// Each setup step goes to finish on failure, and the cleanup there tests what exists.
int main(int argc, char *argv[]) {
    // Has to come before parsing, since messages are translated and locale text is converted to
    // UTF-8 later on.
    setlocale(LC_ALL, "");
    tu_init_i18n();

    // Points into argv[0].
    const char *bn = tu_path_get_filename(argv[0]);
    if (!bn)
        bn = "tucat";
    tu_tucat_args &a = t.args;
    // The name sets the defaults first, so that the options parsed below can override them.
    tu_tucat_mode_from_name(bn, &a.mode, &a.raw);

    t.proplist = tu_proplist_new();
    // Failure is the default: a jump to finish exits with 1 unless a branch has set 0 or the loop
    // has supplied its own value.
    int ret = 1;
    tu_mainloop *m = nullptr;
    std::string error;

    switch (tu_tucat_parse(argc, argv, &a, t.proplist, &error)) {
        case TU_TUCAT_PARSE_HELP:
            fputs(tu_tucat_help(bn).c_str(), stdout);
            ret = 0;
            goto finish;
        case TU_TUCAT_PARSE_VERSION:
            fputs(tu_tucat_version().c_str(), stdout);
            ret = 0;
            goto finish;
        case TU_TUCAT_PARSE_LIST_FORMATS:
            tu_sndfile_dump_formats();
            ret = 0;
            goto finish;
        case TU_TUCAT_PARSE_FAIL:
            if (!error.empty())
                tu_log_error("%s", error.c_str());
            goto finish;
        case TU_TUCAT_PARSE_RUN:
            break;
    }

    // Checked before a file is opened, since frame sizes and the default channel map are derived
    // from this spec.
    if (!tu_sample_spec_valid(&a.sample_spec)) {
        tu_log_error(_("Invalid sample specification"));
        goto finish;
    }

    if (a.filename && !open_file(a.mode == TU_TUCAT_PLAYBACK ? STDIN_FILENO : STDOUT_FILENO, a.filename))
        goto finish;

    if (a.raw) {
        if (!a.channel_map_set)
            tu_channel_map_init_extend(&a.channel_map, a.sample_spec.channels, TU_CHANNEL_MAP_DEFAULT);
    } else if (!open_sound_file())
        goto finish;

    // Done after a sound file has been opened, because playback may just have changed the channel
    // count a given map must match.
    if (!tu_channel_map_compatible(&a.channel_map, &a.sample_spec)) {
        tu_log_error(_("Channel map doesn't match sample specification"));
        goto finish;
    }

    if (!a.raw)
        set_up_sound_file();

    if (a.verbose) {
        char sst[TU_SAMPLE_SPEC_SNPRINT_MAX], cmt[TU_CHANNEL_MAP_SNPRINT_MAX];
        tu_log_error(_("Opening a %s stream with sample specification '%s' and channel map '%s'."),
                      a.mode == TU_TUCAT_RECORD ? _("recording") : _("playback"),
                      tu_sample_spec_snprint(sst, sizeof(sst), &a.sample_spec),
                      tu_channel_map_snprint(cmt, sizeof(cmt), &a.channel_map));
    }

    if (!tu_proplist_contains(t.proplist, "application.name"))
        set_from_locale("application.name", bn);
    // The choices in order are a name already set by an option or the file, then the file name,
    // then the application name. The run stops if none of them yields a value.
    if (!tu_proplist_contains(t.proplist, "media.name")) {
        if (a.filename)
            set_from_locale("media.name", a.filename);
        if (!tu_proplist_contains(t.proplist, "media.name"))
            if (const char *n = tu_proplist_gets(t.proplist, "application.name"))
                tu_proplist_sets(t.proplist, "media.name", n);
        if (!tu_proplist_contains(t.proplist, "media.name")) {
            tu_log_error(_("Failed to set media name."));
            goto finish;
        }
    }

    m = tu_mainloop_new();
    if (!m) {
        tu_log_error(_("tu_mainloop_new() failed."));
        goto finish;
    }
    t.api = tu_mainloop_get_api(m);

    tu_assert_se(tu_signal_init(t.api) == 0);
    tu_signal_new(SIGINT, exit_signal_callback, nullptr);
    tu_signal_new(SIGTERM, exit_signal_callback, nullptr);
    tu_signal_new(SIGUSR1, sigusr1_signal_callback, nullptr);
    // Writing to a pipe whose reader has gone then fails with an error that stdout_callback
    // reports, instead of the signal killing the process.
    signal(SIGPIPE, SIG_IGN);

    // Sound files need no descriptor event, as the stream's own requests drive their reads and
    // writes.
    if (a.raw) {
        t.stdio_event = a.mode == TU_TUCAT_PLAYBACK
                            ? t.api->io_new(t.api, STDIN_FILENO, TU_IO_EVENT_INPUT, stdin_callback, nullptr)
                            : t.api->io_new(t.api, STDOUT_FILENO, TU_IO_EVENT_OUTPUT, stdout_callback, nullptr);
        if (!t.stdio_event) {
            tu_log_error(_("io_new() failed."));
            goto finish;
        }
    }

    t.context = tu_context_new_with_proplist(t.api, nullptr, t.proplist);
    if (!t.context) {
        tu_log_error(_("tu_context_new() failed."));
        goto finish;
    }
    // Set before connecting, so that no state change goes unseen.
    tu_context_set_state_callback(t.context, context_state_callback, nullptr);
    if (tu_context_connect(t.context, a.server, TU_CONTEXT_NOFLAGS, nullptr) < 0) {
        tu_log_error(_("tu_context_connect() failed: %s"), context_error());
        goto finish;
    }

    if (a.verbose) {
        t.time_event = tu_context_rttime_new(t.context, tu_rtclock_now() + TIME_EVENT_USEC, time_event_callback,
                                             nullptr);
        if (!t.time_event) {
            tu_log_error(_("tu_context_rttime_new() failed."));
            goto finish;
        }
    }

    // Blocks until quit is called and stores the value given there in ret.
    if (tu_mainloop_run(m, &ret) < 0) {
        tu_log_error(_("tu_mainloop_run() failed."));
        ret = 1;
    }

finish:
    // The stream goes before the context it belongs to, and both go before the loop that serves
    // them.
    release_stream();
    if (t.context) {
        // Nothing may call back into the tool once the loop has stopped.
        tu_context_set_state_callback(t.context, nullptr, nullptr);
        tu_context_unref(t.context);
    }
    // The events were created through the loop's interface, so they are freed while the loop still
    // exists.
    if (t.stdio_event)
        t.api->io_free(t.stdio_event);
    if (t.time_event)
        t.api->time_free(t.time_event);
    if (m) {
        tu_signal_done();
        tu_mainloop_free(m);
    }
    free_buffer();
    // Closing a recorded file writes its header.
    if (t.sndfile)
        sf_close(t.sndfile);
    tu_proplist_free(t.proplist);
    return ret;
}
