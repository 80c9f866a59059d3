// tuctl: controls a running server from the command line. One invocation performs one action: the
// tool connects, sends the action's requests once the context is READY, counts the replies still
// awaited, and drains and disconnects when the last has arrived. The main loop's return value is
// the exit status.

#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <sndfile.h>

#include <tunra/channelmap.h>
#include <tunra/context.h>
#include <tunra/error.h>
#include <tunra/ext-device-restore.h>
#include <tunra/introspect.h>
#include <tunra/mainloop-signal.h>
#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/scache.h>
#include <tunra/stream.h>
#include <tunra/subscribe.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "audio/sndfile-util.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "tuctl-args.h"
#include "tuctl-print.h"

namespace {

// The one run of the tool. Main-loop thread only.
struct tool {
    // Filled by the parser in main before anything else runs. The callbacks take names, indexes
    // and volumes from here, since the requests are all sent with a null userdata pointer.
    tu_tuctl_args args;
    // Null until main has created the main loop. quit() asserts on it, so code that runs earlier,
    // such as open_sample_file, reports failure through its return value instead.
    tu_mainloop_api *api = nullptr;
    tu_context *context = nullptr;
    // Replies still awaited; the action is done when this reaches 0.
    int actions = 1;
    // A long listing entry has been printed: the next one is preceded by an empty line.
    bool nl = false;

    // upload-sample: the sound file, read as float frames of sample_spec, the bytes still to
    // upload, and the upload stream.
    SNDFILE *sndfile = nullptr;
    tu_sample_spec sample_spec = {};
    tu_channel_map channel_map = {};
    // Bytes, not frames, and a whole multiple of the frame size at all times: it starts as frames
    // times frame size and falls by whole frames with each accepted write. Reaching 0 ends the
    // upload.
    size_t sample_length = 0;
    // Stays null for every action but the upload. main clears its callbacks and drops the
    // reference after the loop has stopped.
    tu_stream *sample_stream = nullptr;
};

tool t;

// Asks the main loop to stop, with ret as the value tu_mainloop_run() hands back to main. It does
// not leave the calling function, so a caller has to return by itself before it reaches code that
// counts a reply as done.
void quit(int ret) {
    tu_assert(t.api);
    t.api->quit(t.api, ret);
}

// Flushes after each piece of text, so that a reader on a pipe sees an entry or event when it
// happens. This matters most for subscriptions, which print for as long as the tool runs.
void out(const std::string &s) {
    fputs(s.c_str(), stdout);
    fflush(stdout);
}

// Reads the error from t.context, so it is of use only once the context exists; main logs a failed
// context creation without it.
const char *context_error() {
    return tu_strerror(tu_context_errno(t.context));
}

// Second half of a successful end: the disconnect takes the context to TERMINATED, and
// context_state_callback then quits the loop with 0.
void drain_complete(tu_context *c, void *) {
    tu_context_disconnect(c);
}

// Called once for each awaited reply, and not on paths that have called quit(1). For a full stat
// the count is 2: the first reply lowers it to 1 and returns, the second lowers it to 0 and starts
// the drain. A call too many trips the assertion rather than wrapping below 0.
void complete_action() {
    tu_assert(t.actions > 0);
    if (--t.actions > 0)
        return;
    // Without a drain operation drain_complete will not be called, so the disconnect has to be
    // made directly or the loop would never see TERMINATED.
    tu_operation *o = tu_context_drain(t.context, drain_complete, nullptr);
    if (!o)
        tu_context_disconnect(t.context);
    else
        tu_operation_unref(o);
}

// Gives up only the tool's reference to the operation. The reply still reaches its callback, which
// is why no operation is kept anywhere in the tool.
void release(tu_operation *o) {
    if (o)
        tu_operation_unref(o);
}

// Final reply for the requests that change something on the server, including the set that follows
// a relative volume or a mute toggle. A refusal stops the loop at once with status 1, without a
// drain.
void success_callback(tu_context *, int success, void *) {
    if (!success) {
        tu_log_error(_("Failure: %s"), context_error());
        quit(1);
        return;
    }
    complete_action();
}

// Reply to loading a module. UINT32_MAX is not a valid index and marks failure; any other value, 0
// included, is the new module's index and is printed alone on its line.
void index_callback(tu_context *, uint32_t idx, void *) {
    if (idx == UINT32_MAX) {
        tu_log_error(_("Failure: %s"), context_error());
        quit(1);
        return;
    }
    printf("%u\n", idx);
    fflush(stdout);
    complete_action();
}

// A null info marks failure. In the long form the server information is requested as well, and
// each of the two replies counts down once.
void stat_callback(tu_context *, const tu_stat_info *i, void *) {
    if (!i) {
        tu_log_error(_("Failed to get statistics: %s"), context_error());
        quit(1);
        return;
    }
    out(tu_tuctl_format_stat(i));
    complete_action();
}

// Joins two sources: the connection facts, which the context can answer locally, and the server's
// reply in i. It serves both the info action and the second half of a long stat.
void server_info_callback(tu_context *c, const tu_server_info *i, void *) {
    if (!i) {
        tu_log_error(_("Failed to get server information: %s"), context_error());
        quit(1);
        return;
    }
    tu_tuctl_connection_info ci;
    ci.server_string = tu_context_get_server(c);
    ci.library_protocol_version = tu_context_get_protocol_version(c);
    ci.server_protocol_version = tu_context_get_server_protocol_version(c);
    // The answer can be negative for an error as well as 0 or 1; only a positive one counts as
    // local.
    ci.is_local = tu_context_is_local(c) > 0;
    ci.client_index = tu_context_get_index(c);
    ci.tile_size = tu_context_get_tile_size(c, nullptr);
    out(tu_tuctl_format_server_info(ci, i));
    complete_action();
}

// Every listing callback has the same shape; Failed names what could not be fetched. A failed card
// listing counts as done: servers without cards answer it with an error.
template <typename Info, std::string (*Format)(const Info *, bool)>
void list_callback(const char *failed, bool failure_is_fatal, const Info *i, int eol) {
    // The sign of eol tells what a call means: negative is an error, positive is the end of the
    // list with no entry, and 0 is one entry in i. A list of three sinks thus makes four calls,
    // and only the last one counts the reply as done. The text in failed must hold exactly one %s,
    // for the context error.
    if (eol < 0) {
        tu_log_error(failed, context_error());
        if (failure_is_fatal) {
            quit(1);
            return;
        }
        // Counting the failed list as answered lets the other lists of a full listing still arrive
        // and the run end with status 0.
        complete_action();
        return;
    }
    if (eol > 0) {
        complete_action();
        return;
    }
    // The flag is shared by all listings, so in a full listing the empty line also separates the
    // last module from the first sink. The very first entry has none before it, and the short form
    // has none at all.
    if (t.nl && !t.args.short_form)
        out("\n");
    t.nl = true;
    out(Format(i, t.args.short_form));
}

void module_cb(tu_context *, const tu_module_info *i, int eol, void *) {
    list_callback<tu_module_info, tu_tuctl_format_module>(_("Failed to get module information: %s"), true, i, eol);
}
void sink_cb(tu_context *, const tu_sink_info *i, int eol, void *) {
    list_callback<tu_sink_info, tu_tuctl_format_sink>(_("Failed to get sink information: %s"), true, i, eol);
}
void source_cb(tu_context *, const tu_source_info *i, int eol, void *) {
    list_callback<tu_source_info, tu_tuctl_format_source>(_("Failed to get source information: %s"), true, i, eol);
}
void sink_input_cb(tu_context *, const tu_sink_input_info *i, int eol, void *) {
    list_callback<tu_sink_input_info, tu_tuctl_format_sink_input>(_("Failed to get sink input information: %s"),
                                                                  true, i, eol);
}
void source_output_cb(tu_context *, const tu_source_output_info *i, int eol, void *) {
    list_callback<tu_source_output_info, tu_tuctl_format_source_output>(
        _("Failed to get source output information: %s"), true, i, eol);
}
void client_cb(tu_context *, const tu_client_info *i, int eol, void *) {
    list_callback<tu_client_info, tu_tuctl_format_client>(_("Failed to get client information: %s"), true, i, eol);
}
void sample_cb(tu_context *, const tu_sample_info *i, int eol, void *) {
    list_callback<tu_sample_info, tu_tuctl_format_sample>(_("Failed to get sample information: %s"), true, i, eol);
}
void card_cb(tu_context *, const tu_card_info *i, int eol, void *) {
    list_callback<tu_card_info, tu_tuctl_format_card>(_("Failed to get card information: %s"), false, i, eol);
}

// A relative volume: the object's current volume arrives, is adjusted and set. The set's reply
// completes the action; the end of the info list does not.
template <typename Info>
bool relative_info_failed(const Info *i, int eol, const char *failed) {
    // True means that the caller has nothing to do, which covers the normal end marker as well as
    // an error; false guarantees an entry in i. A successful query for one sink calls back with
    // eol 0, which sends the set, and then with a positive eol, which returns here without
    // touching the count.
    if (eol < 0) {
        tu_log_error(failed, context_error());
        quit(1);
        return true;
    }
    return eol > 0 || !i;
}

// Reached only for relative changes; send_requests sets an absolute volume directly. The count
// stays at 1 across both round trips, because this reply does not lower it and success_callback
// does so for the set.
void sink_volume_cb(tu_context *c, const tu_sink_info *i, int eol, void *) {
    if (relative_info_failed(i, eol, _("Failed to get sink information: %s")))
        return;
    tu_cvolume v = tu_tuctl_relative_volume(i->volume, t.args.volume, t.args.volume_flags);
    release(tu_context_set_sink_volume_by_name(c, t.args.sink_name, &v, success_callback, nullptr));
}

void source_volume_cb(tu_context *c, const tu_source_info *i, int eol, void *) {
    if (relative_info_failed(i, eol, _("Failed to get source information: %s")))
        return;
    tu_cvolume v = tu_tuctl_relative_volume(i->volume, t.args.volume, t.args.volume_flags);
    release(tu_context_set_source_volume_by_name(c, t.args.source_name, &v, success_callback, nullptr));
}

// Sink inputs are addressed by index, so the same index from the arguments serves for the query
// and for the set.
void sink_input_volume_cb(tu_context *c, const tu_sink_input_info *i, int eol, void *) {
    if (relative_info_failed(i, eol, _("Failed to get sink input information: %s")))
        return;
    tu_cvolume v = tu_tuctl_relative_volume(i->volume, t.args.volume, t.args.volume_flags);
    release(tu_context_set_sink_input_volume(c, t.args.sink_input_idx, &v, success_callback, nullptr));
}

void source_output_volume_cb(tu_context *c, const tu_source_output_info *i, int eol, void *) {
    if (relative_info_failed(i, eol, _("Failed to get source output information: %s")))
        return;
    tu_cvolume v = tu_tuctl_relative_volume(i->volume, t.args.volume, t.args.volume_flags);
    release(tu_context_set_source_output_volume(c, t.args.source_output_idx, &v, success_callback, nullptr));
}

// "toggle" for a mute: the object's current mute arrives and its opposite is set. As for relative
// volumes, the set's reply completes the action.
void sink_mute_cb(tu_context *c, const tu_sink_info *i, int eol, void *) {
    if (relative_info_failed(i, eol, _("Failed to get sink information: %s")))
        return;
    // The negation maps 0 to 1 and any nonzero mute to 0, so the request carries a plain boolean.
    release(tu_context_set_sink_mute_by_name(c, t.args.sink_name, !i->mute, success_callback, nullptr));
}

void source_mute_cb(tu_context *c, const tu_source_info *i, int eol, void *) {
    if (relative_info_failed(i, eol, _("Failed to get source information: %s")))
        return;
    release(tu_context_set_source_mute_by_name(c, t.args.source_name, !i->mute, success_callback, nullptr));
}

void sink_input_mute_cb(tu_context *c, const tu_sink_input_info *i, int eol, void *) {
    if (relative_info_failed(i, eol, _("Failed to get sink input information: %s")))
        return;
    release(tu_context_set_sink_input_mute(c, t.args.sink_input_idx, !i->mute, success_callback, nullptr));
}

void source_output_mute_cb(tu_context *c, const tu_source_output_info *i, int eol, void *) {
    if (relative_info_failed(i, eol, _("Failed to get source output information: %s")))
        return;
    release(tu_context_set_source_output_mute(c, t.args.source_output_idx, !i->mute, success_callback, nullptr));
}

// Never counts a reply as done, so a subscription keeps the loop running until a signal arrives or
// the connection ends.
void subscribe_cb(tu_context *, tu_subscription_event_type_t type, uint32_t idx, void *) {
    out(tu_tuctl_format_event(type, idx));
}

// Upload: the server asks for the sample's bytes, at most sample_length of them in all.
void stream_write_callback(tu_stream *s, size_t length, void *) {
    // Holds from one chunk to the next because the callback is removed as soon as the remaining
    // length reaches 0.
    tu_assert(s && t.sample_length > 0);

    // Never more than the file still holds, however much is asked for.
    length = std::min(length, t.sample_length);
    // Only whole frames are sent. With stereo floats a frame is 8 bytes, so a request for 1003
    // bytes gives 125 frames, and n below becomes 1000; the remainder is left for a later request.
    const size_t fs = tu_frame_size(&t.sample_spec);
    const sf_count_t frames = (sf_count_t) (length / fs);
    // Allocated with tu_xmalloc because the stream is given tu_xfree to release it. The size is
    // length, which is at least the n bytes used.
    float *d = static_cast<float *>(tu_xmalloc(length));
    // sf_readf_float counts frames rather than single samples, so it fills frames times channels
    // floats. A request smaller than one frame and a read that comes up short both end the upload
    // with status 1.
    if (frames <= 0 || sf_readf_float(t.sndfile, d, frames) != frames) {
        tu_xfree(d);
        tu_log_error(_("Premature end of file"));
        quit(1);
        return;
    }
    const size_t n = (size_t) frames * fs;
    // A refused write leaves the buffer with us.
    if (tu_stream_write(s, d, n, tu_xfree, 0, TU_SEEK_RELATIVE) < 0) {
        tu_xfree(d);
        tu_log_error(_("Failed to upload sample: %s"), context_error());
        quit(1);
        return;
    }

    // Lowered only after the stream has accepted the data. With 20000 bytes to send and requests
    // for 8000, the chunks are 8000, 8000 and 4000.
    t.sample_length -= n;
    if (t.sample_length == 0) {
        // The callback goes first, so that no further request for data can arrive with nothing
        // left and trip the assertion at the top. Finishing the upload then leads to the
        // TERMINATED state, where stream_state_callback counts the action as done.
        tu_stream_set_write_callback(s, nullptr, nullptr);
        tu_stream_finish_upload(s);
    }
}

// An upload has no success callback; its outcome is read from the stream's state. TERMINATED is
// the good end and counts as the awaited reply, while FAILED and any state not listed here stop
// the loop with status 1.
void stream_state_callback(tu_stream *s, void *) {
    switch (tu_stream_get_state(s)) {
        case TU_STREAM_CREATING:
        case TU_STREAM_READY:
        case TU_STREAM_UNCONNECTED:
            break;
        case TU_STREAM_TERMINATED:
            complete_action();
            break;
        case TU_STREAM_FAILED:
        default:
            tu_log_error(_("Failed to upload sample: %s"), context_error());
            quit(1);
            break;
    }
}

void send_requests(tu_context *c) {
    const tu_tuctl_args &a = t.args;
    tu_cvolume v;
    // v is filled only for absolute volumes and stays uninitialised otherwise, so only the
    // non-relative volume branches may pass it on. Relative changes compute their own volume in
    // the info callbacks.
    bool relative = a.volume_flags & TU_TUCTL_VOL_RELATIVE;
    if (!relative)
        tu_cvolume_set(&v, 1, a.volume);

    switch (a.action) {
        case TU_TUCTL_STAT:
            release(tu_context_stat(c, stat_callback, nullptr));
            if (!a.short_form) {
                // The second reply must be counted, or the first one to arrive would start the
                // drain and the disconnect.
                t.actions++;
                release(tu_context_get_server_info(c, server_info_callback, nullptr));
            }
            break;

        case TU_TUCTL_INFO:
            release(tu_context_get_server_info(c, server_info_callback, nullptr));
            break;

        case TU_TUCTL_LIST:
            if (!a.list_type) {
                // One for each of the eight requests below. A new kind of object needs a request
                // here, a higher count and its own name in the chain that follows; a name the
                // chain does not know ends in tu_assert_not_reached(), so the parser must let only
                // these spellings through.
                t.actions = 8;
                release(tu_context_get_module_info_list(c, module_cb, nullptr));
                release(tu_context_get_sink_info_list(c, sink_cb, nullptr));
                release(tu_context_get_source_info_list(c, source_cb, nullptr));
                release(tu_context_get_sink_input_info_list(c, sink_input_cb, nullptr));
                release(tu_context_get_source_output_info_list(c, source_output_cb, nullptr));
                release(tu_context_get_client_info_list(c, client_cb, nullptr));
                release(tu_context_get_sample_info_list(c, sample_cb, nullptr));
                release(tu_context_get_card_info_list(c, card_cb, nullptr));
            } else if (tu_streq(a.list_type, "modules"))
                release(tu_context_get_module_info_list(c, module_cb, nullptr));
            else if (tu_streq(a.list_type, "sinks"))
                release(tu_context_get_sink_info_list(c, sink_cb, nullptr));
            else if (tu_streq(a.list_type, "sources"))
                release(tu_context_get_source_info_list(c, source_cb, nullptr));
            else if (tu_streq(a.list_type, "sink-inputs"))
                release(tu_context_get_sink_input_info_list(c, sink_input_cb, nullptr));
            else if (tu_streq(a.list_type, "source-outputs"))
                release(tu_context_get_source_output_info_list(c, source_output_cb, nullptr));
            else if (tu_streq(a.list_type, "clients"))
                release(tu_context_get_client_info_list(c, client_cb, nullptr));
            else if (tu_streq(a.list_type, "samples"))
                release(tu_context_get_sample_info_list(c, sample_cb, nullptr));
            else if (tu_streq(a.list_type, "cards"))
                release(tu_context_get_card_info_list(c, card_cb, nullptr));
            else
                tu_assert_not_reached();
            break;

        case TU_TUCTL_EXIT:
            release(tu_context_exit_daemon(c, success_callback, nullptr));
            break;

        case TU_TUCTL_MOVE_SINK_INPUT:
            release(tu_context_move_sink_input_by_name(c, a.sink_input_idx, a.sink_name, success_callback, nullptr));
            break;

        case TU_TUCTL_MOVE_SOURCE_OUTPUT:
            release(tu_context_move_source_output_by_name(c, a.source_output_idx, a.source_name, success_callback,
                                                          nullptr));
            break;

        case TU_TUCTL_LOAD_MODULE:
            // Null means that no arguments were given, which is kept distinct from arguments given
            // as an empty string.
            release(tu_context_load_module(c, a.module_name, a.module_args_given ? a.module_args.c_str() : nullptr,
                                           index_callback, nullptr));
            break;

        case TU_TUCTL_UNLOAD_MODULE:
            release(tu_context_unload_module(c, a.module_index, success_callback, nullptr));
            break;

        case TU_TUCTL_SUSPEND_SINK:
            // Without a sink name the request goes to index UINT32_MAX, which addresses all sinks
            // at once and still brings a single reply.
            if (a.sink_name)
                release(tu_context_suspend_sink_by_name(c, a.sink_name, a.suspend, success_callback, nullptr));
            else
                release(tu_context_suspend_sink_by_index(c, UINT32_MAX, a.suspend, success_callback, nullptr));
            break;

        case TU_TUCTL_SUSPEND_SOURCE:
            // As for sinks: no name means all sources, through index UINT32_MAX.
            if (a.source_name)
                release(tu_context_suspend_source_by_name(c, a.source_name, a.suspend, success_callback, nullptr));
            else
                release(tu_context_suspend_source_by_index(c, UINT32_MAX, a.suspend, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_CARD_PROFILE:
            release(tu_context_set_card_profile_by_name(c, a.card_name, a.profile_name, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SINK_PORT:
            release(tu_context_set_sink_port_by_name(c, a.sink_name, a.port_name, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SOURCE_PORT:
            release(tu_context_set_source_port_by_name(c, a.source_name, a.port_name, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SINK_VOLUME:
            // A relative change needs the current volume first, so it takes two round trips: this
            // query, then the set sent from sink_volume_cb. The other three volume actions follow
            // the same pattern.
            if (relative)
                release(tu_context_get_sink_info_by_name(c, a.sink_name, sink_volume_cb, nullptr));
            else
                release(tu_context_set_sink_volume_by_name(c, a.sink_name, &v, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SOURCE_VOLUME:
            if (relative)
                release(tu_context_get_source_info_by_name(c, a.source_name, source_volume_cb, nullptr));
            else
                release(tu_context_set_source_volume_by_name(c, a.source_name, &v, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SINK_INPUT_VOLUME:
            if (relative)
                release(tu_context_get_sink_input_info(c, a.sink_input_idx, sink_input_volume_cb, nullptr));
            else
                release(tu_context_set_sink_input_volume(c, a.sink_input_idx, &v, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SOURCE_OUTPUT_VOLUME:
            if (relative)
                release(tu_context_get_source_output_info(c, a.source_output_idx, source_output_volume_cb, nullptr));
            else
                release(tu_context_set_source_output_volume(c, a.source_output_idx, &v, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SINK_MUTE:
            // A toggle has to learn the current state first, and sink_mute_cb then sends the
            // opposite. An explicit mute or unmute needs only the one request. The other mute
            // actions work alike.
            if (a.mute_toggle)
                release(tu_context_get_sink_info_by_name(c, a.sink_name, sink_mute_cb, nullptr));
            else
                release(tu_context_set_sink_mute_by_name(c, a.sink_name, a.mute, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SOURCE_MUTE:
            if (a.mute_toggle)
                release(tu_context_get_source_info_by_name(c, a.source_name, source_mute_cb, nullptr));
            else
                release(tu_context_set_source_mute_by_name(c, a.source_name, a.mute, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SINK_INPUT_MUTE:
            if (a.mute_toggle)
                release(tu_context_get_sink_input_info(c, a.sink_input_idx, sink_input_mute_cb, nullptr));
            else
                release(tu_context_set_sink_input_mute(c, a.sink_input_idx, a.mute, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SOURCE_OUTPUT_MUTE:
            if (a.mute_toggle)
                release(tu_context_get_source_output_info(c, a.source_output_idx, source_output_mute_cb, nullptr));
            else
                release(tu_context_set_source_output_mute(c, a.source_output_idx, a.mute, success_callback, nullptr));
            break;

        case TU_TUCTL_SET_SINK_FORMATS: {
            // The braces of this case are needed: without them the later case labels would jump
            // past the initialisation of these objects, which C++ does not allow.
            std::vector<tu_format_info *> formats;
            std::string bad;
            if (tu_tuctl_parse_formats(a.formats, &formats, &bad) < 0) {
                tu_log_error(_("Failed to set format: invalid format string %s"), bad.c_str());
                quit(1);
                return;
            }
            // The request carries the count in one byte and needs at least one format.
            if (formats.empty() || formats.size() > UINT8_MAX) {
                // The early return skips the loop that frees the formats after sending, so they
                // are released here.
                for (tu_format_info *f : formats)
                    tu_format_info_free(f);
                tu_log_error(_("You have to specify a sink index and a semicolon-separated list of supported "
                               "formats"));
                quit(1);
                return;
            }
            // The cast to one byte loses nothing, since the check above has turned away larger
            // counts; 256 formats would otherwise be announced as 0.
            release(tu_ext_device_restore_save_formats(c, TU_DEVICE_TYPE_SINK, a.sink_index_formats,
                                                       (uint8_t) formats.size(), formats.data(), success_callback,
                                                       nullptr));
            // The parsed formats belong to this function and are freed as soon as the request call
            // has returned, without waiting for the reply.
            for (tu_format_info *f : formats)
                tu_format_info_free(f);
            break;
        }

        case TU_TUCTL_SUBSCRIBE:
            // Installed before the subscription is requested, so that the first event already
            // finds its callback. The subscription itself has no reply callback, and the count
            // therefore stays at 1.
            tu_context_set_subscribe_callback(c, subscribe_cb, nullptr);
            release(tu_context_subscribe(c, (tu_subscription_mask_t) TU_SUBSCRIPTION_MASK_ALL, nullptr, nullptr));
            break;

        case TU_TUCTL_UPLOAD_SAMPLE: {
            // A name given on the command line wins; otherwise the default name held in the
            // arguments is used.
            const char *name = a.sample_name ? a.sample_name : a.default_sample_name.c_str();
            t.sample_stream = tu_stream_new(c, name, &t.sample_spec, nullptr);
            tu_assert_se(t.sample_stream);
            // Both callbacks are set before connecting, so that no state change and no request for
            // data goes unnoticed.
            tu_stream_set_state_callback(t.sample_stream, stream_state_callback, nullptr);
            tu_stream_set_write_callback(t.sample_stream, stream_write_callback, nullptr);
            // The total length is announced here in advance, and stream_write_callback has to
            // deliver exactly that many bytes before it finishes the upload.
            if (tu_stream_connect_upload(t.sample_stream, t.sample_length) < 0) {
                tu_log_error(_("Failed to upload sample: %s"), context_error());
                quit(1);
            }
            break;
        }

        case TU_TUCTL_PLAY_SAMPLE:
            // TU_VOLUME_NORM plays the sample at normal volume, neither amplified nor attenuated.
            release(tu_context_play_sample(c, a.sample_name, a.sink_name, TU_VOLUME_NORM, success_callback, nullptr));
            break;

        case TU_TUCTL_REMOVE_SAMPLE:
            release(tu_context_remove_sample(c, a.sample_name, success_callback, nullptr));
            break;

        default:
            tu_assert_not_reached();
    }
}

// Drives the run: READY sends the requests, TERMINATED follows the tool's own disconnect and gives
// status 0, and a failure gives status 1 whether it comes while connecting or later, for instance
// when the server goes away during a subscription.
void context_state_callback(tu_context *c, void *) {
    switch (tu_context_get_state(c)) {
        case TU_CONTEXT_CONNECTING:
        case TU_CONTEXT_AUTHORIZING:
        case TU_CONTEXT_SETTING_NAME:
        case TU_CONTEXT_UNCONNECTED:
            break;
        case TU_CONTEXT_READY:
            send_requests(c);
            break;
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

// Serves both signals that main registers. It stops the loop without a drain, so replies still
// awaited are dropped, and the status is 0: interrupting a subscription is its ordinary end.
void exit_signal_callback(tu_mainloop_api *api, tu_signal_event *, int, void *) {
    tu_log_error(_("Got SIGINT, exiting."));
    api->quit(api, 0);
}

// The command-line part of an upload: the sound file, its sample spec (read as float) and map,
// and the bytes to upload. False after logging why not.
bool open_sample_file(const char *file) {
    SF_INFO sfi;
    // libsndfile requires the format field to be 0 when a file is opened for reading, except for
    // raw files.
    memset(&sfi, 0, sizeof(sfi));
    // Stored in the shared state straight away, so that main can close the file even if a later
    // step here fails.
    t.sndfile = sf_open(file, SFM_READ, &sfi);
    if (!t.sndfile) {
        tu_log_error(_("Failed to open sound file."));
        return false;
    }
    if (tu_sndfile_read_sample_spec(t.sndfile, &t.sample_spec) < 0) {
        tu_log_error(_("Failed to determine sample specification from file."));
        return false;
    }
    // The data is read with sf_readf_float, whatever the file holds, so the format must say float
    // before any frame size is computed. A 16-bit stereo file has 4 bytes a frame on disk but 8 in
    // the upload.
    t.sample_spec.format = TU_SAMPLE_FLOAT32LE;

    // A file without a usable channel map is not an error: a default map for its channel count
    // takes over. The warning is given only above two channels.
    if (tu_sndfile_read_channel_map(t.sndfile, &t.channel_map) < 0) {
        if (t.sample_spec.channels > 2)
            tu_log_error(_("Warning: Failed to determine sample specification from file."));
        tu_channel_map_init_extend(&t.channel_map, t.sample_spec.channels, TU_CHANNEL_MAP_DEFAULT);
    }
    tu_assert(tu_channel_map_compatible(&t.channel_map, &t.sample_spec));

    // Frames times the float frame size: 44100 stereo frames give 44100 * 8 = 352800 bytes. This
    // relies on the format having been replaced above.
    t.sample_length = tu_frame_size(&t.sample_spec) * (size_t) sfi.frames;
    return true;
}

} // namespace

// Does everything that needs no server first, so that bad arguments or an unreadable sound file
// end the run before a connection is tried. After the loop it takes things down in dependency
// order: stream, context, signals, loop, and last the property list and the sound file.
int main(int argc, char *argv[]) {
    setlocale(LC_ALL, "");
    tu_init_i18n();

    // Points into argv[0].
    const char *progname = tu_path_get_filename(argv[0]);
    std::string error;
    tu_tuctl_parse_result r = tu_tuctl_parse(argc, argv, &t.args, &error);
    switch (r) {
        case TU_TUCTL_PARSE_HELP:
            out(tu_tuctl_help(progname ? progname : "tuctl"));
            return 0;
        case TU_TUCTL_PARSE_VERSION:
            out(tu_tuctl_version());
            return 0;
        case TU_TUCTL_PARSE_FAIL:
            // The parser may fail without a message, in which case only the status tells of it.
            if (!error.empty())
                tu_log_error("%s", error.c_str());
            return 1;
        case TU_TUCTL_PARSE_RUN:
            break;
    }

    // All ones addresses no sink: the request cannot carry it.
    if (t.args.action == TU_TUCTL_SET_SINK_FORMATS && t.args.sink_index_formats == UINT32_MAX) {
        tu_log_error(_("You have to specify a sink index and a semicolon-separated list of supported formats"));
        return 1;
    }

    if (t.args.action == TU_TUCTL_UPLOAD_SAMPLE && !open_sample_file(t.args.sample_file)) {
        // Null if the file could not be opened at all, set if it was opened but its sample
        // specification could not be read.
        if (t.sndfile)
            sf_close(t.sndfile);
        return 1;
    }

    tu_proplist *proplist = tu_proplist_new();
    if (!t.args.client_name.empty())
        tu_proplist_sets(proplist, "application.name", t.args.client_name.c_str());

    // Stands for every failure before the loop runs, such as a context that cannot be created or
    // connected; otherwise the value passed to quit() replaces it.
    int ret = 1;
    tu_mainloop *m = tu_mainloop_new();
    if (!m) {
        tu_log_error(_("tu_mainloop_new() failed."));
        tu_proplist_free(proplist);
        return 1;
    }
    t.api = tu_mainloop_get_api(m);

    tu_assert_se(tu_signal_init(t.api) == 0);
    // These signals are delivered through the main loop, so the callback runs as ordinary loop
    // code and may log and quit, which a raw signal handler could not do freely.
    tu_signal_new(SIGINT, exit_signal_callback, nullptr);
    tu_signal_new(SIGTERM, exit_signal_callback, nullptr);
    // With SIGPIPE ignored, writing to a closed connection or pipe returns an error instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);

    t.context = tu_context_new_with_proplist(t.api, nullptr, proplist);
    if (!t.context)
        tu_log_error(_("tu_context_new() failed."));
    else {
        // Set before connecting, so that even the earliest state change reaches the tool.
        tu_context_set_state_callback(t.context, context_state_callback, nullptr);
        if (tu_context_connect(t.context, t.args.server, TU_CONTEXT_NOFLAGS, nullptr) < 0)
            tu_log_error(_("tu_context_connect() failed: %s"), context_error());
        else if (tu_mainloop_run(m, &ret) < 0) {
            tu_log_error(_("tu_mainloop_run() failed."));
            ret = 1;
        }
    }

    // Callbacks are removed before the reference is dropped, since a stream that terminates during
    // the teardown would otherwise be counted as a finished action.
    if (t.sample_stream) {
        tu_stream_set_state_callback(t.sample_stream, nullptr, nullptr);
        tu_stream_set_write_callback(t.sample_stream, nullptr, nullptr);
        tu_stream_unref(t.sample_stream);
    }
    if (t.context) {
        // Nothing may call back into the tool once the loop has stopped.
        tu_context_set_state_callback(t.context, nullptr, nullptr);
        tu_context_unref(t.context);
    }
    // Signal handling was set up on this loop's api, so it is shut down while the loop still
    // exists.
    tu_signal_done();
    tu_mainloop_free(m);
    tu_proplist_free(proplist);
    // The write callback reads from this file, so it stays open until the loop has stopped and the
    // stream is released.
    if (t.sndfile)
        sf_close(t.sndfile);
    return ret;
}
