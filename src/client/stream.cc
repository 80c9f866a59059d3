// Audio streams (being written).
#include "client/internal.h"
#include <tunra/stream.h>
#include <tunra/scache.h>

tu_stream *tu_stream_new(tu_context *c, const char *name, const tu_sample_spec *ss, const tu_channel_map *map) { return nullptr; }
tu_stream *tu_stream_new_with_proplist(tu_context *c, const char *name, const tu_sample_spec *ss, const tu_channel_map *map, const tu_proplist *p) { return nullptr; }
tu_stream *tu_stream_ref(tu_stream *s) { return nullptr; }
void tu_stream_unref(tu_stream *s) {}
tu_stream_state_t tu_stream_get_state(const tu_stream *s) { return TU_STREAM_FAILED; }
tu_context *tu_stream_get_context(const tu_stream *s) { return nullptr; }
uint32_t tu_stream_get_device_index(const tu_stream *s) { return UINT32_MAX; }
const char *tu_stream_get_device_name(const tu_stream *s) { return nullptr; }
int tu_stream_is_suspended(const tu_stream *s) { return -1; }
void tu_stream_set_state_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata) {}
void tu_stream_set_write_callback(tu_stream *s, tu_stream_request_cb_t cb, void *userdata) {}
void tu_stream_set_read_callback(tu_stream *s, tu_stream_request_cb_t cb, void *userdata) {}
void tu_stream_set_overflow_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata) {}
void tu_stream_set_underflow_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata) {}
void tu_stream_set_started_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata) {}
void tu_stream_set_latency_update_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata) {}
void tu_stream_set_moved_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata) {}
void tu_stream_set_suspended_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata) {}
void tu_stream_set_event_callback(tu_stream *s, tu_stream_event_cb_t cb, void *userdata) {}
void tu_stream_set_buffer_attr_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata) {}
int tu_stream_connect_playback(tu_stream *s, const char *dev, const tu_buffer_attr *attr, tu_stream_flags_t flags, const tu_cvolume *volume, tu_stream *sync_stream) { return -1; }
int tu_stream_connect_record(tu_stream *s, const char *dev, const tu_buffer_attr *attr, tu_stream_flags_t flags) { return -1; }
int tu_stream_connect_upload(tu_stream *s, size_t length) { return -1; }
int tu_stream_finish_upload(tu_stream *s) { return -1; }
int tu_stream_disconnect(tu_stream *s) { return -1; }
int tu_stream_write(tu_stream *s, const void *data, size_t length, tu_free_cb_t free_cb, int64_t offset, tu_seek_mode_t seek) { return -1; }
int tu_stream_begin_write(tu_stream *s, void **data, size_t *nbytes) { return -1; }
int tu_stream_cancel_write(tu_stream *s) { return -1; }
size_t tu_stream_writable_size(const tu_stream *s) { return (size_t) -1; }
int tu_stream_peek(tu_stream *s, const void **data, size_t *nbytes) { return -1; }
int tu_stream_drop(tu_stream *s) { return -1; }
size_t tu_stream_readable_size(const tu_stream *s) { return (size_t) -1; }
tu_operation *tu_stream_drain(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) { return nullptr; }
tu_operation *tu_stream_flush(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) { return nullptr; }
tu_operation *tu_stream_trigger(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) { return nullptr; }
tu_operation *tu_stream_cork(tu_stream *s, int b, tu_stream_success_cb_t cb, void *userdata) { return nullptr; }
tu_operation *tu_stream_update_timing_info(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) { return nullptr; }
int tu_stream_get_latency(tu_stream *s, tu_usec_t *r_usec, int *negative) { return -1; }
int tu_stream_get_time(tu_stream *s, tu_usec_t *r_usec) { return -1; }
const tu_timing_info *tu_stream_get_timing_info(tu_stream *s) { return nullptr; }
const tu_buffer_attr *tu_stream_get_buffer_attr(const tu_stream *s) { return nullptr; }
const tu_sample_spec *tu_stream_get_sample_spec(const tu_stream *s) { return nullptr; }
const tu_channel_map *tu_stream_get_channel_map(const tu_stream *s) { return nullptr; }
tu_operation *tu_context_play_sample(tu_context *c, const char *name, const char *dev, tu_volume_t volume, tu_context_success_cb_t cb, void *userdata) { return nullptr; }
tu_operation *tu_context_play_sample_with_proplist(tu_context *c, const char *name, const char *dev, tu_volume_t volume, const tu_proplist *p, tu_context_index_cb_t cb, void *userdata) { return nullptr; }
tu_operation *tu_context_remove_sample(tu_context *c, const char *name, tu_context_success_cb_t cb, void *userdata) { return nullptr; }