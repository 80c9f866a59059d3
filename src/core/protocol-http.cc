/*
 * Serves HTTP requests over connections handed in by listeners, answering with an HTML page of the
 * devices or with live audio recorded from a source. Each connection is a small state machine
 * driven by do_work: do_read gathers the request head, handle_request chooses the answer and
 * queues its bytes in the connection, and do_write sends those bytes before any audio. Audio
 * chunks arrive as messages in connection_process_msg, which queues them and runs the same
 * do_work. The head parser at the end works on its own buffer without touching a connection, and
 * must be initialised before bytes are pushed into it.
 */
#include "core/protocol-http.h"

#include <string.h>

#include <string>
#include <string_view>

#include <tunra/proplist.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "audio/mime-type.h"
#include "core/namereg.h"
#include "core/protocol-stream-common.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/msgobject.h"
#include "runtime/rtclock.h"

#define HEAD_TIMEOUT_USEC ((tu_usec_t) 10 * TU_USEC_PER_SEC)
// The most connections one listener serves at a time: well inside the daemon's descriptors.
#define MAX_CONNECTIONS 32U
// Must stay a string literal: status_page joins it to neighbouring literals to build links, and
// handle_request matches request paths against it.
#define LISTEN_PREFIX "/listen/source/"

// The base allocates this from the size given in tu_http_protocol_get and it is released with
// tu_xfree, so no constructor or destructor runs for the members added here.
struct tu_http_protocol : tu_stream_protocol {
    tu_strlist *servers;
};

namespace {

// A connection leaves STATE_HEAD once, for one of the other two, and never returns to it; a second
// request on the same connection is therefore not served.
enum connection_state {
    STATE_HEAD,       // reading the request head
    STATE_ANSWER,     // sending an answer; the connection ends once it is out
    STATE_STREAMING,  // sending the answer's head, then the stream's audio
};

// Only a streaming connection has a client and a record stream.
struct connection : tu_stream_connection {
    tu_time_event *timeout;  // armed while the head is read
    connection_state state;

    tu_http_head *head;  // while the head is read

    // What is still to be sent before the audio: the answer's head (and body).
    char *out;
    // Bytes before out_index are already sent. The buffer is freed and out set to null when
    // out_index reaches out_length, which is how do_write knows that audio may follow.
    size_t out_length, out_index;
};

TU_CLASS_DEFINE_PRIVATE(connection, tu_stream_connection);

// Installed as the unlink hook. The timer holds a plain pointer to the connection, so it must not
// outlive it; it is already null here if the head was dealt with in do_read.
void connection_unlink_timeout(tu_stream_connection *sc) {
    connection *c = connection_cast(sc);
    if (c->timeout) {
        c->protocol->core->mainloop->time_free(c->timeout);
        c->timeout = nullptr;
    }
}

// The head is still present if the connection ended before its request was complete, and out if it
// ended before the answer was fully sent. The base's free comes last because it is handed the
// object itself.
void connection_free(tu_object *o) {
    connection *c = connection_cast(o);

    tu_xfree(c->head);
    tu_xfree(c->out);
    tu_stream_connection_free(o);
}

// Text safe to put into HTML, as a new string.
std::string html_escape(std::string_view s) {
    // Each input character is looked at once, so the ampersands added here are not escaped again:
    // "a<b&c" becomes "a&lt;b&amp;c".
    std::string r;
    for (char ch : s) {
        switch (ch) {
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '&': r += "&amp;"; break;
        case '"': r += "&quot;"; break;
        case '\'': r += "&#39;"; break;
        default: r += ch;
        }
    }
    return r;
}

// A device name as a path segment: everything but unreserved characters percent-escaped.
std::string url_escape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string r;
    // The bytes are taken as unsigned so that ch >> 4 stays within 0 to 15 as an index into hex,
    // also for bytes of 0x80 and above. A space (0x20) becomes "%20" and the byte 0xC3 becomes
    // "%C3".
    for (unsigned char ch : s) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.' || ch == '_' || ch == '~')
            r += (char) ch;
        else {
            r += '%';
            r += hex[ch >> 4];
            r += hex[ch & 15];
        }
    }
    return r;
}

// Never returns null, because callers pass the result on as a string_view, which cannot be built
// from a null pointer.
const char *description_of(tu_proplist *p) {
    const char *d = tu_proplist_gets(p, TU_PROP_DEVICE_DESCRIPTION);
    return d ? d : "";
}

std::string status_page(tu_core *core) {
    std::string page =
        "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>ombrix</title></head>\n<body>\n"
        "<h1>ombrix</h1>\n";
    // One buffer serves all rows: html_escape copies the text into a new string before the next
    // row overwrites it.
    char spec[TU_SAMPLE_SPEC_SNPRINT_MAX];
    uint32_t idx;

    page += "<h2>Sinks</h2>\n<table>\n<tr><th>Name</th><th>Description</th><th>Format</th><th>Monitor</th></tr>\n";
    for (auto *s = static_cast<tu_sink *>(tu_idxset_first(core->sinks, &idx)); s;
         s = static_cast<tu_sink *>(tu_idxset_next(core->sinks, &idx))) {
        page += "<tr><td>" + html_escape(s->name) + "</td><td>" + html_escape(description_of(s->proplist)) +
                "</td><td>" + html_escape(tu_sample_spec_snprint(spec, sizeof(spec), &s->sample_spec)) + "</td><td>";
        // A sink without a monitor source has nothing to record from, so its cell stays empty.
        if (s->monitor_source)
            page += "<a href=\"" LISTEN_PREFIX + url_escape(s->monitor_source->name) + "\">listen</a>";
        page += "</td></tr>\n";
    }
    page += "</table>\n";

    page += "<h2>Sources</h2>\n<table>\n<tr><th>Name</th><th>Description</th><th>Format</th><th>Stream</th></tr>\n";
    for (auto *s = static_cast<tu_source *>(tu_idxset_first(core->sources, &idx)); s;
         s = static_cast<tu_source *>(tu_idxset_next(core->sources, &idx))) {
        page += "<tr><td>" + html_escape(s->name) + "</td><td>" + html_escape(description_of(s->proplist)) +
                "</td><td>" + html_escape(tu_sample_spec_snprint(spec, sizeof(spec), &s->sample_spec)) +
                "</td><td><a href=\"" LISTEN_PREFIX + url_escape(s->name) + "\">listen</a></td></tr>\n";
    }
    page += "</table>\n</body>\n</html>\n";
    return page;
}

// Queues an answer: the status line, the headers and, unless head_only, the body. A null
// content_type sends no body headers (a stream's head gives its own).
void queue_answer(connection *c, const char *status, const char *content_type, const std::string &body,
                  bool head_only, bool with_length, const char *extra_headers = "") {
    // Since the connection closes after the answer, a peer can take the end of the connection as
    // the end of a body sent without a length. Each line in extra_headers must bring its own CRLF.
    std::string s = std::string("HTTP/1.0 ") + status +
                    "\r\nServer: ombrix\r\nConnection: close\r\nCache-Control: no-cache\r\n" + extra_headers;
    if (content_type)
        s += std::string("Content-Type: ") + content_type + "\r\n";
    // The length is that of the body even when head_only leaves the body out, so HEAD reports what
    // GET would send.
    if (with_length)
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n";
    if (!head_only)
        s += body;

    tu_xfree(c->out);
    c->out = tu_xstrndup(s.data(), s.size());
    c->out_length = s.size();
    c->out_index = 0;
}

void answer_error(connection *c, const char *status, bool head_only, const char *extra_headers = "") {
    // This state makes do_write end the connection once the answer is out. The status text goes
    // unescaped into the HTML as well as into the status line, so pass fixed text only, nothing
    // taken from the request.
    c->state = STATE_ANSWER;
    const std::string body = std::string("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>") + status +
                             "</title></head><body><h1>" + status + "</h1></body></html>\n";
    queue_answer(c, status, "text/html; charset=utf-8", body, head_only, true, extra_headers);
}

// Answers a request for the stream of the named source: its head, then (unless head_only) a
// record stream in the source's nearest MIME format. 0, or -1 when the connection must end.
int start_stream(connection *c, const char *name, bool head_only) {
    tu_core *core = c->protocol->core;

    // An empty name, as in a request for the bare prefix, is not looked up but treated as not
    // found.
    tu_source *source = *name ? static_cast<tu_source *>(tu_namereg_get(core, name, TU_NAMEREG_SOURCE)) : nullptr;
    if (!source) {
        answer_error(c, "404 Not Found", head_only);
        return 0;
    }

    // Copies, because tu_sample_spec_mimefy changes its arguments in place and the source must
    // keep its own format. The adjusted pair then names the MIME type and sets the format of the
    // record stream, so the two agree.
    tu_sample_spec ss = source->sample_spec;
    tu_channel_map map = source->channel_map;
    tu_sample_spec_mimefy(&ss, &map);
    char *mime = tu_sample_spec_to_mime_type(&ss, &map);
    tu_assert(mime);

    // HEAD ends here, before a client or record stream is made for a peer that will get no audio.
    if (head_only) {
        c->state = STATE_ANSWER;
        queue_answer(c, "200 OK", mime, std::string(), true, false);
        tu_xfree(mime);
        return 0;
    }

    // If creating the client or the stream fails below, the 200 answer queued here is not sent:
    // the -1 makes do_work unlink the connection before it gets to do_write.
    c->state = STATE_STREAMING;
    queue_answer(c, "200 OK", mime, std::string(), false, false);
    tu_xfree(mime);

    // The address names the source: the stream never moves to another.
    if (tu_stream_connection_new_client(c, __FILE__, "HTTP") < 0 ||
        tu_stream_connection_new_record(c, __FILE__, source, &ss, &map, "HTTP stream", TU_SOURCE_OUTPUT_DONT_MOVE, 0,
                                        "http protocol connection output_memblockq") < 0)
        return -1;
    tu_source_output_put(c->source_output);
    return 0;
}

// Acts on a complete head. 0, or -1 when the connection must end.
int handle_request(connection *c, const tu_http_head *h) {
    // Methods are compared with their case, so "get" is answered with 405.
    const bool head_only = strcmp(h->method, "HEAD") == 0;

    if (!head_only && strcmp(h->method, "GET") != 0) {
        answer_error(c, "405 Method Not Allowed", false, "Allow: GET, HEAD\r\n");
        return 0;
    }

    // The parser has already removed the query and decoded the escapes, so "/?x=1" arrives here as
    // "/".
    if (strcmp(h->path, "/") == 0) {
        c->state = STATE_ANSWER;
        queue_answer(c, "200 OK", "text/html; charset=utf-8", status_page(c->protocol->core), head_only, true);
        return 0;
    }

    // What follows the prefix is the decoded name, which undoes url_escape: "/listen/source/a%20b"
    // looks up the source "a b".
    if (strncmp(h->path, LISTEN_PREFIX, strlen(LISTEN_PREFIX)) == 0)
        return start_stream(c, h->path + strlen(LISTEN_PREFIX), head_only);

    answer_error(c, "404 Not Found", head_only);
    return 0;
}

// 0, or -1 when the connection must end.
int do_read(connection *c) {
    if (!tu_iochannel_is_readable(c->io))
        return 0;

    char buf[1024];
    size_t want = sizeof(buf);
    // While the state is STATE_HEAD the length is below TU_HTTP_MAX_HEAD, so the subtraction
    // cannot wrap and at least 2 bytes are asked for. With 8000 bytes gathered, want becomes 193.
    if (c->state == STATE_HEAD && want > TU_HTTP_MAX_HEAD - c->head->length + 1)
        want = TU_HTTP_MAX_HEAD - c->head->length + 1;

    const ssize_t r = tu_stream_connection_read(c, buf, want);
    if (r <= 0)
        return (int) r;

    // Whatever follows the head (a body, a pipelined request) is read and dropped: only the end
    // of the connection matters then.
    if (c->state != STATE_HEAD)
        return 0;

    switch (tu_http_head_push(c->head, buf, (size_t) r)) {
    case TU_HTTP_HEAD_MORE:
        return 0;
    case TU_HTTP_HEAD_TOO_LARGE:
        tu_log_debug("Request head too large, closing connection.");
        return -1;
    case TU_HTTP_HEAD_BAD:
        // The parser sets no method for a bad head, so whether it was a HEAD request is unknown
        // and the body is sent.
        answer_error(c, "400 Bad Request", false);
        break;
    case TU_HTTP_HEAD_DONE:
        if (handle_request(c, c->head) < 0)
            return -1;
        break;
    }

    // Reached once an answer is queued. The timer has to go, or it would cut off a running stream
    // ten seconds after the connection was made. The head is freed only now because handle_request
    // works with strings that point into its buffer.
    c->protocol->core->mainloop->time_free(c->timeout);
    c->timeout = nullptr;
    tu_xfree(c->head);
    c->head = nullptr;
    return 0;
}

// 0, or -1 when the connection must end (also once an answer is out).
int do_write(connection *c) {
    if (c->state == STATE_HEAD || !tu_iochannel_is_writable(c->io))
        return 0;

    if (c->out) {
        if (tu_stream_connection_write_pending(c, c->out, c->out_length, &c->out_index) < 0)
            return -1;
        // A partial write leaves out_index where it stopped, and the next call goes on from there.
        if (c->out_index < c->out_length)
            return 0;
        tu_xfree(c->out);
        c->out = nullptr;
        // Not a failure: -1 is how a fully sent answer closes its connection.
        if (c->state == STATE_ANSWER)
            return -1;
        // Sending the head may have filled the socket, so it is asked again before audio is
        // written.
        if (!tu_iochannel_is_writable(c->io))
            return 0;
    }

    return tu_stream_connection_write_record(c, TU_LOG_DEBUG);
}

void do_work(tu_stream_connection *sc) {
    connection *c = connection_cast(sc);
    // Reading comes first, so a request completed in this pass can be answered in the same pass.
    // If reading fails, writing is not tried, and the connection is unlinked once.
    if (do_read(c) < 0 || do_write(c) < 0)
        tu_stream_connection_unlink(c);
}

void timeout_cb(tu_mainloop_api *m, tu_time_event *e, const struct timeval *t, void *userdata) {
    connection *c = connection_cast(userdata);
    tu_log_debug("Request head not received in time, closing connection.");
    tu_stream_connection_unlink(c);
}

int connection_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    connection *c = connection_cast(o);

    if (!c->protocol)
        return -1;

    if (code == TU_STREAM_CONNECTION_MESSAGE_POST_DATA && c->output_memblockq) {
        // A peer that does not keep up loses what does not fit: the stream is live.
        if (tu_memblockq_push_align(c->output_memblockq, chunk) < 0 && tu_log_ratelimit(TU_LOG_DEBUG))
            tu_log_debug("HTTP peer does not keep up, dropping audio.");
        // do_work may unlink the connection, so this extra reference keeps the object alive until
        // the call has returned.
        connection_ref(c);
        do_work(c);
        connection_unref(c);
    }
    return 0;
}

} // namespace

void tu_http_head_init(tu_http_head *h) {
    tu_assert(h);
    h->length = 0;
    h->buffer[0] = 0;
    h->result = TU_HTTP_HEAD_MORE;
    h->method = nullptr;
    h->path = nullptr;
}

namespace {

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// strchr also matches the terminating NUL, so this returns true for a zero character; the caller's
// loop stops before passing one.
bool is_token_char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           strchr("!#$%&'*+-.^_`|~", ch);
}

// Parses the request line (buffer[0..end), without its line end) in place.
tu_http_head_result_t parse_request_line(tu_http_head *h, size_t end) {
    // The line is cut into C strings by writing NULs over its separators, so nothing is allocated.
    // "GET /a%20b?x HTTP/1.1" yields the method "GET" and the path "/a b". tu_http_head_push has
    // already refused a head with NUL bytes, so the string functions see the whole line.
    char *line = h->buffer;
    line[end] = 0;

    char *sp1 = strchr(line, ' ');
    if (!sp1 || sp1 == line)
        return TU_HTTP_HEAD_BAD;
    *sp1 = 0;
    for (char *p = line; *p; p++)
        if (!is_token_char(*p))
            return TU_HTTP_HEAD_BAD;

    char *target = sp1 + 1;
    char *sp2 = strchr(target, ' ');
    if (!sp2)
        return TU_HTTP_HEAD_BAD;
    *sp2 = 0;

    const char *version = sp2 + 1;
    // The tests run in an order that keeps each read inside the string: version[7] is read only
    // after seven characters matched, version[8] only after a digit. HTTP/1.0 to HTTP/1.9 pass; a
    // further space in the line makes this fail.
    if (strncmp(version, "HTTP/1.", 7) != 0 || version[7] < '0' || version[7] > '9' || version[8] != 0)
        return TU_HTTP_HEAD_BAD;

    if (target[0] != '/')
        return TU_HTTP_HEAD_BAD;
    // Cut before decoding, so that an escaped "%3F" stays in the path as a question mark instead
    // of starting a query.
    target[strcspn(target, "?#")] = 0;

    // Percent escapes decoded in place; the text only shrinks.
    char *w = target;
    for (const char *r = target; *r; r++) {
        if (*r != '%') {
            *w++ = *r;
            continue;
        }
        // r[2] is read only if r[1] is a hex digit, so a "%" at the very end does not read past
        // the terminator. "%00" is refused because it would cut the path short.
        const int hi = hex_value(r[1]);
        const int lo = hi < 0 ? -1 : hex_value(r[2]);
        if (lo < 0 || (hi == 0 && lo == 0))
            return TU_HTTP_HEAD_BAD;
        *w++ = (char) (hi * 16 + lo);
        r += 2;
    }
    *w = 0;

    h->method = line;
    h->path = target;
    return TU_HTTP_HEAD_DONE;
}

} // namespace

tu_http_head_result_t tu_http_head_push(tu_http_head *h, const void *data, size_t n) {
    tu_assert(h);
    tu_assert(data || n == 0);

    // After DONE, method and path point into the buffer, so storing more bytes could overwrite
    // them.
    if (h->result != TU_HTTP_HEAD_MORE)
        return h->result;

    // Where the scan for the empty line resumes: the start of the last, unfinished line.
    size_t scan = 0;
    // Lines already examined are not scanned again. With "GET / HTTP/1.0\r\nHo" stored, 18 bytes,
    // the scan resumes at 16, the start of "Ho".
    if (h->length > 0) {
        const char *last_nl = static_cast<const char *>(memrchr(h->buffer, '\n', h->length));
        scan = last_nl ? (size_t) (last_nl - h->buffer) + 1 : 0;
    }

    const size_t room = TU_HTTP_MAX_HEAD - h->length;
    // Bytes beyond the room are dropped. The buffer has one byte more than TU_HTTP_MAX_HEAD, so
    // the NUL written below fits even when it is full.
    const size_t take = n < room ? n : room;
    memcpy(h->buffer + h->length, data, take);
    h->length += take;
    h->buffer[h->length] = 0;

    size_t first_line_end = 0;
    for (;;) {
        const char *nl = static_cast<const char *>(memchr(h->buffer + scan, '\n', h->length - scan));
        if (!nl)
            break;
        size_t end = (size_t) (nl - h->buffer);
        // Lines may end in CRLF or a bare LF. The test end > scan keeps the look back for a CR
        // within the current line.
        size_t content_end = end > scan && h->buffer[end - 1] == '\r' ? end - 1 : end;

        if (content_end == scan) {
            // The empty line ends the head; an empty first line is no request.
            if (scan == 0 || memchr(h->buffer, 0, end))
                return h->result = TU_HTTP_HEAD_BAD;
            // Always found: scan is above 0 here, so an earlier line has ended before this one.
            const char *first = static_cast<const char *>(memchr(h->buffer, '\n', end));
            first_line_end = (size_t) (first - h->buffer);
            if (first_line_end > 0 && h->buffer[first_line_end - 1] == '\r')
                first_line_end--;
            // Anything received after the empty line no longer counts as part of the head.
            h->length = end + 1;
            return h->result = parse_request_line(h, first_line_end);
        }
        scan = end + 1;
    }

    // Tested only after the scan, so a head whose empty line ends exactly at byte 8192 is still
    // accepted.
    if (h->length >= TU_HTTP_MAX_HEAD)
        return h->result = TU_HTTP_HEAD_TOO_LARGE;
    return TU_HTTP_HEAD_MORE;
}

tu_http_protocol *tu_http_protocol_get(tu_core *core) {
    return static_cast<tu_http_protocol *>(tu_stream_protocol_get(core, "http-protocol", sizeof(tu_http_protocol)));
}

tu_http_protocol *tu_http_protocol_ref(tu_http_protocol *p) {
    tu_stream_protocol_ref(p);
    return p;
}

void tu_http_protocol_unref(tu_http_protocol *p) {
    // Only the release of the last reference goes on to free the list and the object.
    if (!tu_stream_protocol_unref(p))
        return;
    tu_strlist_free(p->servers);
    tu_xfree(p);
}

void tu_http_protocol_connect(tu_http_protocol *p, tu_iochannel *io, tu_module *m) {
    tu_assert(p);
    tu_assert(io);

    // Counted per module, so each listener has its own allowance: with 31 connections another is
    // taken, with 32 it is dropped. The io belongs to this function by then, so it is freed here.
    if (tu_stream_protocol_n_connections_of(p, m) + 1 > MAX_CONNECTIONS) {
        tu_log_warn("Warning! Too many connections (%u), dropping incoming connection.", MAX_CONNECTIONS);
        tu_iochannel_free(io);
        return;
    }

    connection *c = tu_msgobject_new(connection);
    tu_stream_connection_init(c, sizeof(connection), p, io, m, do_work);
    c->parent.parent.free = connection_free;
    c->parent.process_msg = connection_process_msg;
    c->unlink = connection_unlink_timeout;
    c->state = STATE_HEAD;
    c->head = tu_xnew(tu_http_head, 1);
    tu_http_head_init(c->head);
    // The deadline is set once and not moved by arriving bytes, so a peer that sends its head in a
    // slow trickle is cut off too.
    c->timeout = tu_core_rttime_new(p->core, tu_rtclock_now() + HEAD_TIMEOUT_USEC, timeout_cb, c);
}

void tu_http_protocol_disconnect(tu_http_protocol *p, tu_module *m) {
    tu_stream_protocol_disconnect(p, m);
}

// Reversing, prepending and reversing again appends: a, b becomes b, a, then c, b, a, then a, b,
// c.
void tu_http_protocol_add_server_string(tu_http_protocol *p, const char *name) {
    tu_assert(p);
    tu_assert(name);
    // Kept in the order published.
    p->servers = tu_strlist_reverse(tu_strlist_prepend(tu_strlist_reverse(p->servers), name));
}

void tu_http_protocol_remove_server_string(tu_http_protocol *p, const char *name) {
    tu_assert(p);
    tu_assert(name);
    // The result is stored back because removing the first entry changes where the list begins.
    p->servers = tu_strlist_remove(p->servers, name);
}

tu_strlist *tu_http_protocol_servers(tu_http_protocol *p) {
    tu_assert(p);
    return p->servers;
}

unsigned tu_http_protocol_n_connections(tu_http_protocol *p) {
    return tu_stream_protocol_n_connections(p);
}
