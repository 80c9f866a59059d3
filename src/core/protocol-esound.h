#ifndef TU_CORE_PROTOCOL_ESOUND_H
#define TU_CORE_PROTOCOL_ESOUND_H

// The ESOUND protocol server, for programs written against the Enlightened Sound Daemon's public
// wire protocol.
//
// Every request is a 32-bit opcode followed by a body whose size the opcode fixes; numbers are
// 32-bit in the client's byte order, and answers are written in it too. A connection starts with
// CONNECT: the client's 16-byte key and an endianness marker ("ENDN" as a number), from which the
// server learns the client's byte order. The key must equal the listener's cookie unless the
// listener admits anonymous clients or the peer's address is in its access list; a refused
// client is disconnected without an answer.
//
// Served after CONNECT:
//   STREAM_PLAY   format, rate, name: everything the client sends afterwards plays on the sink
//                 (unsigned 8-bit or signed 16-bit samples in the client's byte order, mono or
//                 stereo); what is queued plays out when the client closes
//   STREAM_REC    format, rate, name: the source's audio is sent to the client until it closes
//   STANDBY, RESUME   key and marker: answered 1; the devices are shared through this server, so
//                 there is nothing to release for another program
//   SERVER_INFO   answered with version 0, the default sink's rate and its format
// Every other request ends the connection.
//
// One protocol object per core, shared under "esound-protocol". Main thread only.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/sample.h>

#include "core/auth-cookie.h"
#include "core/core.h"
#include "core/modargs.h"
#include "core/module.h"
#include "runtime/atomic.h"
#include "transport/iochannel.h"
#include "transport/ipacl.h"

#define TU_ESOUND_KEY_LEN 16
#define TU_ESOUND_NAME_MAX 128
// ('E' << 24) + ('N' << 16) + ('D' << 8) + 'N'
#define TU_ESOUND_ENDIAN_KEY ((uint32_t) 0x454E444EU)

// Opcodes (their values are the protocol's).
enum {
    TU_ESOUND_PROTO_CONNECT = 0,
    TU_ESOUND_PROTO_STREAM_PLAY = 3,
    TU_ESOUND_PROTO_STREAM_REC = 4,
    TU_ESOUND_PROTO_STANDBY = 12,
    TU_ESOUND_PROTO_RESUME = 13,
    TU_ESOUND_PROTO_SERVER_INFO = 16,
};

// Format bits of stream requests.
enum {
    TU_ESOUND_MASK_BITS = 0x000F,
    TU_ESOUND_BITS8 = 0x0000,
    TU_ESOUND_BITS16 = 0x0001,
    TU_ESOUND_MASK_CHAN = 0x00F0,
    TU_ESOUND_MONO = 0x0010,
    TU_ESOUND_STEREO = 0x0020,
    TU_ESOUND_STREAM = 0x0000,
    TU_ESOUND_PLAY = 0x1000,
};

typedef struct tu_esound_protocol tu_esound_protocol;

// The options of one listener, shared by the connections it accepted.
typedef struct tu_esound_options {
    tu_atomic_t _ref;

    tu_module *module;  // the listener; set by it after parsing

    bool auth_anonymous;          // admit every client, key or not
    tu_ip_acl *auth_ip_acl;       // or null: peers admitted without a key
    tu_auth_cookie *auth_cookie;  // or null: no key is accepted

    char *default_sink;    // or null: the default sink
    char *default_source;  // or null: the default source
} tu_esound_options;

// The core's object, created on first use, with a new reference.
TU_EXPORT tu_esound_protocol *tu_esound_protocol_get(tu_core *core);
TU_EXPORT tu_esound_protocol *tu_esound_protocol_ref(tu_esound_protocol *p);
// The last reference ends every connection at once.
TU_EXPORT void tu_esound_protocol_unref(tu_esound_protocol *p);

// Takes over io with the options (referenced for the connection's life).
TU_EXPORT void tu_esound_protocol_connect(tu_esound_protocol *p, tu_iochannel *io, tu_esound_options *o);
// Ends at once every connection whose options belong to module m.
TU_EXPORT void tu_esound_protocol_disconnect(tu_esound_protocol *p, tu_module *m);

// The number of live connections, draining ones included.
TU_EXPORT unsigned tu_esound_protocol_n_connections(tu_esound_protocol *p);

// Reference 1, no devices, no access list, no cookie, not anonymous.
TU_EXPORT tu_esound_options *tu_esound_options_new(void);
TU_EXPORT tu_esound_options *tu_esound_options_ref(tu_esound_options *o);
TU_EXPORT void tu_esound_options_unref(tu_esound_options *o);

// Reads sink, source, auth-anonymous, auth-ip-acl, auth-cookie-enabled (default true) and
// auth-cookie or cookie (default "~/.esd_auth", created with random bytes when missing): 0, or -1
// after logging why.
TU_EXPORT int tu_esound_options_parse(tu_esound_options *o, tu_core *c, tu_modargs *ma);

// The request reader, on its own so that it can be tested and fuzzed without sockets. It is fed
// exactly as many bytes as it asks for, so that nothing after a stream request is taken from the
// audio that follows it.
typedef struct tu_esound_request {
    uint32_t opcode;
    uint8_t key[TU_ESOUND_KEY_LEN];           // CONNECT, STANDBY, RESUME
    int32_t format;                           // STREAM_PLAY, STREAM_REC
    int32_t rate;                             // STREAM_PLAY, STREAM_REC
    char name[TU_ESOUND_NAME_MAX + 1];        // STREAM_PLAY, STREAM_REC; always terminated
} tu_esound_request;

typedef enum tu_esound_read_result {
    TU_ESOUND_READ_MORE,     // the request is not complete yet
    TU_ESOUND_READ_REQUEST,  // a request is complete
    TU_ESOUND_READ_REFUSED,  // not a request this server serves here: the connection must end
} tu_esound_read_result_t;

typedef struct tu_esound_reader {
    bool connected;  // CONNECT has been read
    bool swap;       // the client's byte order is not ours
    uint32_t opcode;
    uint8_t buffer[4 + 4 + 4 + TU_ESOUND_NAME_MAX];
    size_t filled;  // bytes of the current request received
    size_t total;   // its size: 4 while the opcode is unknown, then 4 and the body's size
    tu_esound_read_result_t result;
} tu_esound_reader;

TU_EXPORT void tu_esound_reader_init(tu_esound_reader *r);
// The bytes the current request still needs (above 0 unless the reader has refused).
TU_EXPORT size_t tu_esound_reader_missing(const tu_esound_reader *r);
// Takes n bytes, 1 to tu_esound_reader_missing(); on REQUEST the request is in *req and the next
// one starts. A refusal is final.
TU_EXPORT tu_esound_read_result_t tu_esound_reader_push(tu_esound_reader *r, const void *data, size_t n,
                                                        tu_esound_request *req);

// The sample spec of a stream request's format and rate (16-bit samples in the client's byte
// order): 0, or -1 when it names no valid spec.
TU_EXPORT int tu_esound_format_to_sample_spec(int32_t format, int32_t rate, bool swap, tu_sample_spec *ss);

// True when the 16-byte key equals the cookie; the time taken does not depend on where they
// differ.
TU_EXPORT bool tu_esound_key_equal(const uint8_t *a, const uint8_t *b);

#endif
