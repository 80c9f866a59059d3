#ifndef TU_TESTS_CORE_NATIVE_GOLDEN_H
#define TU_TESTS_CORE_NATIVE_GOLDEN_H

// Golden packets of the native protocol: the payloads (without the 20-byte frame descriptor) that
// the server's engine and the client library exchange for one fixed session. Both sides test
// against these same bytes, so that neither can drift from the layouts on its own.
//
// The session, at protocol version 26:
//   1. AUTH, tag 1: version 26 and a cookie of 256 bytes 0x5A; answered with version 26.
//   2. SET_CLIENT_NAME, tag 2: {application.name = "golden"}; answered with the client index 0.
//   3. SUBSCRIBE, tag 3: mask 0x2FF (everything); an empty answer.
//   4. A volume change of sink 0 arrives as SUBSCRIBE_EVENT (tag all ones) CHANGE|SINK, index 0.
//   5. GET_CLIENT_INFO, tag 4, index 0: the client of step 2, made by no module, driver
//      "protocol-native.cc", properties {application.name = "golden"}.
//   6. GET_SINK_INFO, tag 5, by the name "golden" (index all ones): a sink "golden" of no module and
//      no card, s16le 2 channels 44100 Hz, front-left/front-right, volume 0x10000 on both channels,
//      not muted, monitor source 0 "golden.monitor", latency 0, driver "test_sink.h", flags
//      LATENCY, DECIBEL_VOLUME and FLAT_VOLUME (0x62), properties {device.description = "Golden"},
//      requested latency 0 (no stream asks), base volume 0x10000, state SUSPENDED, 65537 volume
//      steps, no ports, no active port, one PCM format.
//   7. An unknown sink: ERROR with the tag and NOENTITY (5).
//   8. Any request before AUTH: ERROR with the tag and ACCESS (1).
//   9. to 12. below: the source, cached-sample, card and sink-input information.
//
// Every value is a tag byte and its big-endian fields (see transport/tagstruct.h).

#include <stdint.h>

#define TU_GOLDEN_U32(v) \
    'L', (uint8_t) ((uint32_t) (v) >> 24), (uint8_t) ((uint32_t) (v) >> 16), (uint8_t) ((uint32_t) (v) >> 8), \
        (uint8_t) (v)
#define TU_GOLDEN_U64(v)                                                                                   \
    (uint8_t) ((uint64_t) (v) >> 56), (uint8_t) ((uint64_t) (v) >> 48), (uint8_t) ((uint64_t) (v) >> 40), \
        (uint8_t) ((uint64_t) (v) >> 32), (uint8_t) ((uint64_t) (v) >> 24),                              \
        (uint8_t) ((uint64_t) (v) >> 16), (uint8_t) ((uint64_t) (v) >> 8), (uint8_t) (v)
#define TU_GOLDEN_USEC(v) 'U', TU_GOLDEN_U64(v)
#define TU_GOLDEN_RAW32(v) \
    (uint8_t) ((uint32_t) (v) >> 24), (uint8_t) ((uint32_t) (v) >> 16), (uint8_t) ((uint32_t) (v) >> 8), (uint8_t) (v)

#define TU_GOLDEN_COOKIE_16 \
    0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A
#define TU_GOLDEN_COOKIE_256                                                                          \
    TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, \
        TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16,               \
        TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16,               \
        TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16, TU_GOLDEN_COOKIE_16

// The string "application.name" with its NUL, as a 't' value.
#define TU_GOLDEN_KEY_APPLICATION_NAME \
    't', 'a', 'p', 'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n', '.', 'n', 'a', 'm', 'e', 0
// {application.name = "golden"} as a 'P' value: key, 'L' length 7, 'x' 7 bytes with the NUL, 'N'.
#define TU_GOLDEN_PROPLIST_GOLDEN \
    'P', TU_GOLDEN_KEY_APPLICATION_NAME, TU_GOLDEN_U32(7), 'x', TU_GOLDEN_RAW32(7), 'g', 'o', 'l', 'd', 'e', \
        'n', 0, 'N'

namespace tu_native_golden {

constexpr uint8_t COOKIE_BYTE = 0x5A;

constexpr uint8_t auth_request[] = {
    TU_GOLDEN_U32(8), TU_GOLDEN_U32(1), TU_GOLDEN_U32(26), 'x', TU_GOLDEN_RAW32(256), TU_GOLDEN_COOKIE_256,
};

// The same from a client on this machine with a shared pool: the highest bit of the version
// offers shared memory.
constexpr uint8_t auth_request_shm[] = {
    TU_GOLDEN_U32(8), TU_GOLDEN_U32(1), TU_GOLDEN_U32(26 | 0x80000000U), 'x', TU_GOLDEN_RAW32(256),
    TU_GOLDEN_COOKIE_256,
};

constexpr uint8_t auth_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(1), TU_GOLDEN_U32(26),
};

constexpr uint8_t set_client_name_request[] = {
    TU_GOLDEN_U32(9), TU_GOLDEN_U32(2), TU_GOLDEN_PROPLIST_GOLDEN,
};

constexpr uint8_t set_client_name_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(2), TU_GOLDEN_U32(0),
};

constexpr uint8_t subscribe_request[] = {
    TU_GOLDEN_U32(35), TU_GOLDEN_U32(3), TU_GOLDEN_U32(0x2FF),
};

constexpr uint8_t subscribe_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(3),
};

constexpr uint8_t subscribe_event_sink_change[] = {
    TU_GOLDEN_U32(66), TU_GOLDEN_U32(0xFFFFFFFF), TU_GOLDEN_U32(0x10), TU_GOLDEN_U32(0),
};

constexpr uint8_t get_client_info_request[] = {
    TU_GOLDEN_U32(27), TU_GOLDEN_U32(4), TU_GOLDEN_U32(0),
};

constexpr uint8_t get_client_info_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(4),
    TU_GOLDEN_U32(0),                                                                // index
    't', 'g', 'o', 'l', 'd', 'e', 'n', 0,                                            // name
    TU_GOLDEN_U32(0xFFFFFFFF),                                                       // owner module
    't', 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', '-', 'n', 'a', 't', 'i', 'v', 'e', '.', 'c', 'c', 0,  // driver
    TU_GOLDEN_PROPLIST_GOLDEN,                                                       // properties
};

constexpr uint8_t get_sink_info_request[] = {
    TU_GOLDEN_U32(21), TU_GOLDEN_U32(5), TU_GOLDEN_U32(0xFFFFFFFF), 't', 'g', 'o', 'l', 'd', 'e', 'n', 0,
};

constexpr uint8_t get_sink_info_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(5),
    TU_GOLDEN_U32(0),                                     // index
    't', 'g', 'o', 'l', 'd', 'e', 'n', 0,                 // name
    't', 'G', 'o', 'l', 'd', 'e', 'n', 0,                 // description
    'a', 3, 2, TU_GOLDEN_RAW32(44100),                    // sample spec: s16le, 2 channels, 44100 Hz
    'm', 2, 1, 2,                                         // channel map: front-left, front-right
    TU_GOLDEN_U32(0xFFFFFFFF),                            // owner module
    'v', 2, TU_GOLDEN_RAW32(0x10000), TU_GOLDEN_RAW32(0x10000),  // volume
    '0',                                                  // mute
    TU_GOLDEN_U32(0),                                     // monitor source
    't', 'g', 'o', 'l', 'd', 'e', 'n', '.', 'm', 'o', 'n', 'i', 't', 'o', 'r', 0,
    TU_GOLDEN_USEC(0),                                    // latency
    't', 't', 'e', 's', 't', '_', 's', 'i', 'n', 'k', '.', 'h', 0,  // driver
    TU_GOLDEN_U32(0x62),                                  // flags: LATENCY, DECIBEL_VOLUME, FLAT_VOLUME
    'P', 't', 'd', 'e', 'v', 'i', 'c', 'e', '.', 'd', 'e', 's', 'c', 'r', 'i', 'p', 't', 'i', 'o', 'n', 0,
    TU_GOLDEN_U32(7), 'x', TU_GOLDEN_RAW32(7), 'G', 'o', 'l', 'd', 'e', 'n', 0, 'N',  // properties
    TU_GOLDEN_USEC(0),                                    // requested latency: none
    'V', TU_GOLDEN_RAW32(0x10000),                        // base volume
    TU_GOLDEN_U32(2),                                     // state: SUSPENDED
    TU_GOLDEN_U32(65537),                                 // volume steps
    TU_GOLDEN_U32(0xFFFFFFFF),                            // card
    TU_GOLDEN_U32(0), 'N',                                // no ports, no active port
    'B', 1, 'f', 'B', 1, 'P', 'N',                        // one format: PCM, no properties
};

constexpr uint8_t error_noentity_tag5[] = {
    TU_GOLDEN_U32(0), TU_GOLDEN_U32(5), TU_GOLDEN_U32(5),
};

// GET_SERVER_INFO with tag 7 before AUTH, and its refusal.
constexpr uint8_t get_server_info_request[] = {
    TU_GOLDEN_U32(20), TU_GOLDEN_U32(7),
};

constexpr uint8_t error_access_tag7[] = {
    TU_GOLDEN_U32(0), TU_GOLDEN_U32(7), TU_GOLDEN_U32(1),
};

// 9. GET_SOURCE_INFO, tag 6, by the name "golden.monitor": the monitor of the golden sink, made by
//    the core (driver "sink.cc"), flags LATENCY, DECIBEL_VOLUME and FLAT_VOLUME (0xA2), its three
//    properties, monitor of sink 0 "golden", otherwise as the sink.
constexpr uint8_t get_source_info_request[] = {
    TU_GOLDEN_U32(23), TU_GOLDEN_U32(6), TU_GOLDEN_U32(0xFFFFFFFF), 't', 'g', 'o', 'l', 'd', 'e', 'n', '.',
        'm', 'o', 'n', 'i', 't', 'o', 'r', 0,
};

constexpr uint8_t get_source_info_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(6),
    TU_GOLDEN_U32(0),                                     // index
    // name
    't', 'g', 'o', 'l', 'd', 'e', 'n', '.', 'm', 'o', 'n', 'i', 't', 'o', 'r', 0,
    // description
    't', 'M', 'o', 'n', 'i', 't', 'o', 'r', ' ', 'o', 'f', ' ', 'g', 'o', 'l', 'd', 'e', 'n', 0,
    'a', 3, 2, TU_GOLDEN_RAW32(44100),                    // sample spec
    'm', 2, 1, 2,                                         // channel map
    TU_GOLDEN_U32(0xFFFFFFFF),                            // owner module
    'v', 2, TU_GOLDEN_RAW32(0x10000), TU_GOLDEN_RAW32(0x10000),  // volume
    '0',                                                  // mute
    TU_GOLDEN_U32(0),                                     // monitored sink
    't', 'g', 'o', 'l', 'd', 'e', 'n', 0,
    TU_GOLDEN_USEC(0),                                    // latency
    't', 's', 'i', 'n', 'k', '.', 'c', 'c', 0,            // driver
    TU_GOLDEN_U32(0xA2),                                  // flags
    'P',                                                  // properties
    't', 'd', 'e', 'v', 'i', 'c', 'e', '.', 'd', 'e', 's', 'c', 'r', 'i', 'p', 't', 'i', 'o', 'n', 0,
        TU_GOLDEN_U32(18), 'x', TU_GOLDEN_RAW32(18), 'M', 'o', 'n', 'i', 't', 'o', 'r', ' ', 'o', 'f', ' ',
        'g', 'o', 'l', 'd', 'e', 'n', 0,
    't', 'd', 'e', 'v', 'i', 'c', 'e', '.', 'c', 'l', 'a', 's', 's', 0, TU_GOLDEN_U32(8), 'x',
        TU_GOLDEN_RAW32(8), 'm', 'o', 'n', 'i', 't', 'o', 'r', 0,
    't', 'd', 'e', 'v', 'i', 'c', 'e', '.', 'i', 'c', 'o', 'n', '_', 'n', 'a', 'm', 'e', 0, TU_GOLDEN_U32(23),
        'x', TU_GOLDEN_RAW32(23), 'a', 'u', 'd', 'i', 'o', '-', 'i', 'n', 'p', 'u', 't', '-', 'm', 'i', 'c',
        'r', 'o', 'p', 'h', 'o', 'n', 'e', 0,
    'N',
    TU_GOLDEN_USEC(0),                                    // requested latency
    'V', TU_GOLDEN_RAW32(0x10000),                        // base volume
    TU_GOLDEN_U32(2),                                     // state: SUSPENDED
    TU_GOLDEN_U32(65537),                                 // volume steps
    TU_GOLDEN_U32(0xFFFFFFFF),                            // card
    TU_GOLDEN_U32(0), 'N',                                // no ports, no active port
    'B', 1, 'f', 'B', 1, 'P', 'N',                        // one format: PCM
};

// 10. GET_SAMPLE_INFO, tag 8, by the name "bell": a cached sample of 16 bytes of s16le mono at
//     8000 Hz (1000 us), its volume unset (sent as 0x10000 per channel), not lazy, no file name,
//     properties {media.role = "event"}.
constexpr uint8_t get_sample_info_request[] = {
    TU_GOLDEN_U32(33), TU_GOLDEN_U32(8), TU_GOLDEN_U32(0xFFFFFFFF), 't', 'b', 'e', 'l', 'l', 0,
};

constexpr uint8_t get_sample_info_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(8),
    TU_GOLDEN_U32(0),                                     // index
    't', 'b', 'e', 'l', 'l', 0,                           // name
    'v', 1, TU_GOLDEN_RAW32(0x10000),                     // volume
    TU_GOLDEN_USEC(1000),                                 // duration
    'a', 3, 1, TU_GOLDEN_RAW32(8000),                     // sample spec
    'm', 1, 0,                                            // channel map: mono
    TU_GOLDEN_U32(16),                                    // bytes
    '0',                                                  // lazy
    'N',                                                  // file name
    'P', 't', 'm', 'e', 'd', 'i', 'a', '.', 'r', 'o', 'l', 'e', 0, TU_GOLDEN_U32(6), 'x', TU_GOLDEN_RAW32(6),
        'e', 'v', 'e', 'n', 't', 0, 'N',
};

// 11. GET_CARD_INFO, tag 9, by the name "golden-card": a card of no module, driver "golden.cc",
//     profiles "output:stereo" ("Stereo", 1 sink, 0 sources, priority 10, active) and "off"
//     ("Off", all 0), properties {device.description = "Golden Card", device.icon_name =
//     "audio-card"}, one port "speaker" ("Speaker", priority 5, available YES, output, no
//     properties) in the profile "output:stereo".
constexpr uint8_t get_card_info_request[] = {
    TU_GOLDEN_U32(88), TU_GOLDEN_U32(9), TU_GOLDEN_U32(0xFFFFFFFF), 't', 'g', 'o', 'l', 'd', 'e', 'n', '-',
        'c', 'a', 'r', 'd', 0,
};

constexpr uint8_t get_card_info_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(9),
    TU_GOLDEN_U32(0),                                     // index
    't', 'g', 'o', 'l', 'd', 'e', 'n', '-', 'c', 'a', 'r', 'd', 0,                                        // name
    TU_GOLDEN_U32(0xFFFFFFFF),                            // owner module
    't', 'g', 'o', 'l', 'd', 'e', 'n', '.', 'c', 'c', 0,                                      // driver
    TU_GOLDEN_U32(2),                                     // profiles
    't', 'o', 'u', 't', 'p', 'u', 't', ':', 's', 't', 'e', 'r', 'e', 'o', 0, 't', 'S', 't', 'e', 'r', 'e', 'o',
        0, TU_GOLDEN_U32(1), TU_GOLDEN_U32(0), TU_GOLDEN_U32(10),
    't', 'o', 'f', 'f', 0, 't', 'O', 'f', 'f', 0, TU_GOLDEN_U32(0), TU_GOLDEN_U32(0), TU_GOLDEN_U32(0),
    // active profile
    't', 'o', 'u', 't', 'p', 'u', 't', ':', 's', 't', 'e', 'r', 'e', 'o', 0,
    'P',                                                  // properties
    't', 'd', 'e', 'v', 'i', 'c', 'e', '.', 'd', 'e', 's', 'c', 'r', 'i', 'p', 't', 'i', 'o', 'n', 0,
        TU_GOLDEN_U32(12), 'x', TU_GOLDEN_RAW32(12), 'G', 'o', 'l', 'd', 'e', 'n', ' ', 'C', 'a', 'r', 'd', 0,
    't', 'd', 'e', 'v', 'i', 'c', 'e', '.', 'i', 'c', 'o', 'n', '_', 'n', 'a', 'm', 'e', 0, TU_GOLDEN_U32(11),
        'x', TU_GOLDEN_RAW32(11), 'a', 'u', 'd', 'i', 'o', '-', 'c', 'a', 'r', 'd', 0,
    'N',
    TU_GOLDEN_U32(1),                                     // ports
    // name, description
    't', 's', 'p', 'e', 'a', 'k', 'e', 'r', 0, 't', 'S', 'p', 'e', 'a', 'k', 'e', 'r', 0,
    TU_GOLDEN_U32(5), TU_GOLDEN_U32(2),                   // priority, available: YES
    'B', 1,                                               // direction: output
    'P', 'N',                                             // properties
    // the port's profiles
    TU_GOLDEN_U32(1), 't', 'o', 'u', 't', 'p', 'u', 't', ':', 's', 't', 'e', 'r', 'e', 'o', 0,
};

// 12. GET_SINK_INPUT_INFO, tag 10, index 0: a playback stream on the golden sink of no module and
//     no client, s16le 2 channels 44100 Hz like its sink (no resampler: a null method), volume
//     0x10000 on both channels, latencies 0, driver "test_sink.h", not muted, properties
//     {media.name = "tone"}, not corked, volume readable and writable, its PCM format with the
//     format properties.
constexpr uint8_t get_sink_input_info_request[] = {
    TU_GOLDEN_U32(29), TU_GOLDEN_U32(10), TU_GOLDEN_U32(0),
};

constexpr uint8_t get_sink_input_info_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(10),
    TU_GOLDEN_U32(0),                                     // index
    't', 't', 'o', 'n', 'e', 0,                           // name
    TU_GOLDEN_U32(0xFFFFFFFF),                            // owner module
    TU_GOLDEN_U32(0xFFFFFFFF),                            // client
    TU_GOLDEN_U32(0),                                     // sink
    'a', 3, 2, TU_GOLDEN_RAW32(44100),                    // sample spec
    'm', 2, 1, 2,                                         // channel map
    'v', 2, TU_GOLDEN_RAW32(0x10000), TU_GOLDEN_RAW32(0x10000),  // volume
    TU_GOLDEN_USEC(0), TU_GOLDEN_USEC(0),                 // buffer and sink latency
    'N',                                                  // resample method
    't', 't', 'e', 's', 't', '_', 's', 'i', 'n', 'k', '.', 'h', 0,                                      // driver
    '0',                                                  // mute
    // properties
    'P', 't', 'm', 'e', 'd', 'i', 'a', '.', 'n', 'a', 'm', 'e', 0, TU_GOLDEN_U32(5), 'x', TU_GOLDEN_RAW32(5),
        't', 'o', 'n', 'e', 0, 'N',
    '0',                                                  // corked
    '1', '1',                                             // has volume, volume writable
    'f', 'B', 1, 'P',                                     // format: PCM, with its properties
    't', 'f', 'o', 'r', 'm', 'a', 't', '.', 's', 'a', 'm', 'p', 'l', 'e', '_', 'f', 'o', 'r', 'm', 'a', 't', 0,
        TU_GOLDEN_U32(8),
        'x', TU_GOLDEN_RAW32(8),
        '"', 's', '1', '6', 'l', 'e', '"', 0,
    't', 'f', 'o', 'r', 'm', 'a', 't', '.', 'r', 'a', 't', 'e', 0,
        TU_GOLDEN_U32(6),
        'x', TU_GOLDEN_RAW32(6),
        '4', '4', '1', '0', '0', 0,
    't', 'f', 'o', 'r', 'm', 'a', 't', '.', 'c', 'h', 'a', 'n', 'n', 'e', 'l', 's', 0,
        TU_GOLDEN_U32(2),
        'x', TU_GOLDEN_RAW32(2),
        '2', 0,
    't', 'f', 'o', 'r', 'm', 'a', 't', '.', 'c', 'h', 'a', 'n', 'n', 'e', 'l', '_', 'm', 'a', 'p', 0,
        TU_GOLDEN_U32(25),
        'x', TU_GOLDEN_RAW32(25),
    '"', 'f', 'r', 'o', 'n', 't', '-', 'l', 'e', 'f', 't', ',', 'f', 'r', 'o', 'n', 't', '-', 'r', 'i', 'g',
        'h', 't', '"', 0,
    'N',
};

} // namespace tu_native_golden

// ----- streams -------------------------------------------------------------------------------------
//
// 13. CREATE_PLAYBACK_STREAM, tag 20, at version 26, on the golden sink (suspended) by name:
//     s16le 2 channels 44100 Hz, front-left/front-right, maxlength 65536, not corked, tlength
//     17640 (100 ms), prebuf 17640, minreq 1764 (10 ms), sync id 0, volume 0x10000 on both channels,
//     the seven flags false, not muted, no latency adjustment, {media.name = "tone"}, volume given,
//     no early requests, mute not given, auto-suspend inhibited, no fail on suspend, absolute
//     volume, no passthrough, no formats. Answered with channel 0, sink input 0, 17640 bytes
//     requested now, the attributes as asked except prebuf, which a queue caps at tlength less
//     minreq plus one frame (15880), the sample format and map, sink 0 "golden", suspended, a
//     configured sink latency of 40000 us (the device's share of 100 ms with requests of 10 ms,
//     asked for without latency adjustment too) and the stream's PCM format.
// 14. Notifications of that stream (tag all ones): REQUEST of 3528 bytes, STARTED, UNDERFLOW at
//     read index 3528, OVERFLOW, SUSPENDED false, MOVED to sink 1 "other" not suspended, KILLED.
// 15. CREATE_RECORD_STREAM, tag 21, at version 26, on the golden sink's monitor by index 0:
//     s16le 2 channels 44100 Hz, maxlength 65536, not corked, fragsize 4410, the seven flags
//     false, no peak detection, no latency adjustment, {media.name = "tone"}, no direct input, no
//     early requests, no auto-suspend flags, no formats, volume 0x10000 on both channels, the five
//     trailing flags false. Answered with channel 0, source output 0, maxlength and fragsize in
//     whole frames (4408), the sample format and map, source 0 "golden.monitor", suspended, configured
//     latency 24988 us (one fragment, asked for without latency adjustment too), the PCM format.
// 16. CREATE_UPLOAD_STREAM, tag 22, at version 26: "bell", s16le 1 channel 8000 Hz, mono, 16
//     bytes, {media.name = "bell"}. Answered with channel 1 (upload streams are numbered with the
//     playback streams, and the stream of 13 has 0) and the 16 bytes it wants.
// 17. GET_MODULE_INFO, tag 23, index 0: module-null-sink with no argument, used by nobody, with
//     the author, description and version its entry points name. GET_SOURCE_OUTPUT_INFO, tag 24,
//     index 0: the record stream of 15, of client 0, driver "protocol-native.cc", latencies 0, no
//     resampler, not corked, volume 0x10000 on both channels, not muted, volume readable and
//     writable, its PCM format.

#define TU_GOLDEN_MEDIA_NAME_TONE                                                                         \
    'P', 't', 'm', 'e', 'd', 'i', 'a', '.', 'n', 'a', 'm', 'e', 0, TU_GOLDEN_U32(5), 'x', TU_GOLDEN_RAW32(5), \
        't', 'o', 'n', 'e', 0, 'N'

// The PCM format info of s16le 2 channels 44100 Hz front-left/front-right, with its properties.
#define TU_GOLDEN_FORMAT_S16LE_44100_STEREO                                                                   \
    'f', 'B', 1, 'P', 't', 'f', 'o', 'r', 'm', 'a', 't', '.', 's', 'a', 'm', 'p', 'l', 'e', '_', 'f', 'o', 'r', \
        'm', 'a', 't', 0, TU_GOLDEN_U32(8), 'x', TU_GOLDEN_RAW32(8), '"', 's', '1', '6', 'l', 'e', '"', 0, 't', \
        'f', 'o', 'r', 'm', 'a', 't', '.', 'r', 'a', 't', 'e', 0, TU_GOLDEN_U32(6), 'x', TU_GOLDEN_RAW32(6), '4', \
        '4', '1', '0', '0', 0, 't', 'f', 'o', 'r', 'm', 'a', 't', '.', 'c', 'h', 'a', 'n', 'n', 'e', 'l', 's', 0, \
        TU_GOLDEN_U32(2), 'x', TU_GOLDEN_RAW32(2), '2', 0, 't', 'f', 'o', 'r', 'm', 'a', 't', '.', 'c', 'h', 'a', \
        'n', 'n', 'e', 'l', '_', 'm', 'a', 'p', 0, TU_GOLDEN_U32(25), 'x', TU_GOLDEN_RAW32(25), '"', 'f', 'r',    \
        'o', 'n', 't', '-', 'l', 'e', 'f', 't', ',', 'f', 'r', 'o', 'n', 't', '-', 'r', 'i', 'g', 'h', 't', '"', \
        0, 'N'

namespace tu_native_golden {

constexpr uint8_t create_playback_stream_request[] = {
    TU_GOLDEN_U32(3), TU_GOLDEN_U32(20),
    'a', 3, 2, TU_GOLDEN_RAW32(44100),                    // sample spec
    'm', 2, 1, 2,                                         // channel map
    TU_GOLDEN_U32(0xFFFFFFFF),                            // no sink index
    't', 'g', 'o', 'l', 'd', 'e', 'n', 0,                 // sink name
    TU_GOLDEN_U32(65536),                                 // maxlength
    '0',                                                  // corked
    TU_GOLDEN_U32(17640), TU_GOLDEN_U32(17640), TU_GOLDEN_U32(1764),  // tlength, prebuf, minreq
    TU_GOLDEN_U32(0),                                     // sync id
    'v', 2, TU_GOLDEN_RAW32(0x10000), TU_GOLDEN_RAW32(0x10000),  // volume
    '0', '0', '0', '0', '0', '0', '0',                    // remap, remix, format, rate, channels, move, variable rate
    '0', '0',                                             // muted, adjust latency
    TU_GOLDEN_MEDIA_NAME_TONE,
    '1', '0',                                             // volume given, early requests
    '0', '0', '0',                                        // mute given, don't inhibit auto-suspend, fail on suspend
    '0',                                                  // relative volume
    '0',                                                  // passthrough
    'B', 0,                                               // no formats
};

constexpr uint8_t create_playback_stream_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(20),
    TU_GOLDEN_U32(0),                                     // channel
    TU_GOLDEN_U32(0),                                     // sink input
    TU_GOLDEN_U32(17640),                                 // bytes requested now
    TU_GOLDEN_U32(65536), TU_GOLDEN_U32(17640), TU_GOLDEN_U32(15880), TU_GOLDEN_U32(1764),
    'a', 3, 2, TU_GOLDEN_RAW32(44100),
    'm', 2, 1, 2,
    TU_GOLDEN_U32(0),                                     // sink
    't', 'g', 'o', 'l', 'd', 'e', 'n', 0,
    '1',                                                  // suspended
    TU_GOLDEN_USEC(40000),                                // configured sink latency
    TU_GOLDEN_FORMAT_S16LE_44100_STEREO,
};

constexpr uint8_t request_3528[] = {
    TU_GOLDEN_U32(61), TU_GOLDEN_U32(0xFFFFFFFF), TU_GOLDEN_U32(0), TU_GOLDEN_U32(3528),
};

constexpr uint8_t started[] = {
    TU_GOLDEN_U32(86), TU_GOLDEN_U32(0xFFFFFFFF), TU_GOLDEN_U32(0),
};

constexpr uint8_t underflow_3528[] = {
    TU_GOLDEN_U32(63), TU_GOLDEN_U32(0xFFFFFFFF), TU_GOLDEN_U32(0), 'r', TU_GOLDEN_U64(3528),
};

constexpr uint8_t overflow[] = {
    TU_GOLDEN_U32(62), TU_GOLDEN_U32(0xFFFFFFFF), TU_GOLDEN_U32(0),
};

constexpr uint8_t playback_suspended_false[] = {
    TU_GOLDEN_U32(76), TU_GOLDEN_U32(0xFFFFFFFF), TU_GOLDEN_U32(0), '0',
};

constexpr uint8_t playback_moved_other[] = {
    TU_GOLDEN_U32(78), TU_GOLDEN_U32(0xFFFFFFFF), TU_GOLDEN_U32(0), TU_GOLDEN_U32(1), 't', 'o', 't', 'h', 'e', 'r', 0,
    '0',
};

constexpr uint8_t playback_killed[] = {
    TU_GOLDEN_U32(64), TU_GOLDEN_U32(0xFFFFFFFF), TU_GOLDEN_U32(0),
};

constexpr uint8_t create_record_stream_request[] = {
    TU_GOLDEN_U32(5), TU_GOLDEN_U32(21),
    'a', 3, 2, TU_GOLDEN_RAW32(44100),
    'm', 2, 1, 2,
    TU_GOLDEN_U32(0),                                     // source index
    'N',                                                  // no source name
    TU_GOLDEN_U32(65536),                                 // maxlength
    '0',                                                  // corked
    TU_GOLDEN_U32(4410),                                  // fragsize
    '0', '0', '0', '0', '0', '0', '0',                    // the seven flags
    '0', '0',                                             // peak detection, adjust latency
    TU_GOLDEN_MEDIA_NAME_TONE,
    TU_GOLDEN_U32(0xFFFFFFFF),                            // no direct input
    '0',                                                  // early requests
    '0', '0',                                             // don't inhibit auto-suspend, fail on suspend
    'B', 0,                                               // no formats
    'v', 2, TU_GOLDEN_RAW32(0x10000), TU_GOLDEN_RAW32(0x10000),
    '0', '0', '0', '0', '0',                              // muted, volume given, mute given, relative, passthrough
};

constexpr uint8_t create_record_stream_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(21),
    TU_GOLDEN_U32(0),                                     // channel
    TU_GOLDEN_U32(0),                                     // source output
    TU_GOLDEN_U32(65536), TU_GOLDEN_U32(4408),            // maxlength, fragsize in whole frames
    'a', 3, 2, TU_GOLDEN_RAW32(44100),
    'm', 2, 1, 2,
    TU_GOLDEN_U32(0),                                     // source
    't', 'g', 'o', 'l', 'd', 'e', 'n', '.', 'm', 'o', 'n', 'i', 't', 'o', 'r', 0,
    '1',                                                  // suspended
    TU_GOLDEN_USEC(24988),                                // configured source latency
    TU_GOLDEN_FORMAT_S16LE_44100_STEREO,
};

constexpr uint8_t create_upload_stream_request[] = {
    TU_GOLDEN_U32(15), TU_GOLDEN_U32(22),
    't', 'b', 'e', 'l', 'l', 0,
    'a', 3, 1, TU_GOLDEN_RAW32(8000),
    'm', 1, 0,                                            // mono
    TU_GOLDEN_U32(16),
    'P', 't', 'm', 'e', 'd', 'i', 'a', '.', 'n', 'a', 'm', 'e', 0, TU_GOLDEN_U32(5), 'x', TU_GOLDEN_RAW32(5),
        'b', 'e', 'l', 'l', 0, 'N',
};

constexpr uint8_t create_upload_stream_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(22), TU_GOLDEN_U32(1), TU_GOLDEN_U32(16),
};

constexpr uint8_t get_module_info_request[] = {
    TU_GOLDEN_U32(25), TU_GOLDEN_U32(23), TU_GOLDEN_U32(0),
};

constexpr uint8_t get_module_info_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(23),
    TU_GOLDEN_U32(0),                                     // index
    't', 'm', 'o', 'd', 'u', 'l', 'e', '-', 'n', 'u', 'l', 'l', '-', 's', 'i', 'n', 'k', 0,
    'N',                                                  // no argument
    TU_GOLDEN_U32(0),                                     // used by
    'P',                                                  // properties
    't', 'm', 'o', 'd', 'u', 'l', 'e', '.', 'a', 'u', 't', 'h', 'o', 'r', 0, TU_GOLDEN_U32(22), 'x', TU_GOLDEN_RAW32(22),
        'T', 'h', 'e', ' ', 'o', 'm', 'b', 'r', 'i', 'x', ' ', 'd', 'e', 'v', 'e', 'l', 'o', 'p', 'e', 'r', 's', 0,
    't', 'm', 'o', 'd', 'u', 'l', 'e', '.', 'd', 'e', 's', 'c', 'r', 'i', 'p', 't', 'i', 'o', 'n', 0, TU_GOLDEN_U32(18), 'x', TU_GOLDEN_RAW32(18),
        'C', 'l', 'o', 'c', 'k', 'e', 'd', ' ', 'N', 'U', 'L', 'L', ' ', 's', 'i', 'n', 'k', 0,
    't', 'm', 'o', 'd', 'u', 'l', 'e', '.', 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, TU_GOLDEN_U32(7), 'x', TU_GOLDEN_RAW32(7),
        '1', '.', '9', '8', '.', '0', 0,
    'N',
};

constexpr uint8_t get_source_output_info_request[] = {
    TU_GOLDEN_U32(31), TU_GOLDEN_U32(24), TU_GOLDEN_U32(0),
};

constexpr uint8_t get_source_output_info_reply[] = {
    TU_GOLDEN_U32(2), TU_GOLDEN_U32(24),
    TU_GOLDEN_U32(0),                                     // index
    't', 't', 'o', 'n', 'e', 0,                           // name
    TU_GOLDEN_U32(0xFFFFFFFF),                            // owner module
    TU_GOLDEN_U32(0),                                     // client
    TU_GOLDEN_U32(0),                                     // source
    'a', 3, 2, TU_GOLDEN_RAW32(44100),
    'm', 2, 1, 2,
    TU_GOLDEN_USEC(0), TU_GOLDEN_USEC(0),                 // buffer and source latency
    'N',                                                  // resample method
    't', 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', '-', 'n', 'a', 't', 'i', 'v', 'e', '.', 'c', 'c', 0,  // driver
    TU_GOLDEN_MEDIA_NAME_TONE,
    '0',                                                  // corked
    'v', 2, TU_GOLDEN_RAW32(0x10000), TU_GOLDEN_RAW32(0x10000),  // volume
    '0',                                                  // mute
    '1', '1',                                             // has volume, volume writable
    TU_GOLDEN_FORMAT_S16LE_44100_STEREO,
};

} // namespace tu_native_golden

#endif
