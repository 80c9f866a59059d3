// Feeds one input to the sample-format parser and, read as binary, to the sample-spec arithmetic
// and printing. Besides crashes and sanitizer reports it checks what callers rely on: a parsed
// format prints as a name that parses back to it, byte counts are whole frames that never last
// longer than the duration they came from, and printed specs fit their buffer.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <tunra/channelmap.h>
#include <tunra/sample.h>
#include <tunra/xmalloc.h>

#include "audio/mime-type.h"
#include "runtime/log.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

void fuzz_parse(const char *s) {
    tu_sample_format_t f = tu_parse_sample_format(s);
    if (f == TU_SAMPLE_INVALID)
        return;
    check(f >= 0 && f < TU_SAMPLE_MAX, "a parsed format is in the table");
    const char *name = tu_sample_format_to_string(f);
    check(name && tu_parse_sample_format(name) == f, "the printed name parses back");
}

template <typename T>
T take(const uint8_t *&data, size_t &size) {
    T v{};
    size_t n = size < sizeof(T) ? size : sizeof(T);
    memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

void fuzz_arithmetic(const uint8_t *data, size_t size) {
    tu_sample_spec ss;
    ss.format = static_cast<tu_sample_format_t>(take<int8_t>(data, size));
    ss.rate = take<uint32_t>(data, size);
    ss.channels = take<uint8_t>(data, size);
    const uint64_t t = take<uint64_t>(data, size);

    char buf[TU_SAMPLE_SPEC_SNPRINT_MAX];
    tu_sample_spec_snprint(buf, sizeof(buf), &ss);
    check(strlen(buf) < sizeof(buf) - 1 || !tu_sample_spec_valid(&ss), "a valid spec prints whole");

    if (!tu_sample_spec_valid(&ss))
        return;

    const size_t fs = tu_frame_size(&ss);
    const size_t b = tu_usec_to_bytes(t, &ss);
    check(fs > 0 && b % fs == 0, "durations become whole frames");
    check(tu_bytes_to_usec(b, &ss) <= t, "the bytes of a duration last no longer than it");
    check(tu_usec_to_bytes(t / 2, &ss) <= b, "a shorter duration gives no more bytes");

    const tu_usec_t u = tu_bytes_to_usec(t, &ss);
    check(u != TU_USEC_INVALID, "a byte count never lasts the invalid time");
    check(tu_bytes_to_usec(t / 2, &ss) <= u, "fewer bytes last no longer");

    char bytes[TU_BYTES_SNPRINT_MAX];
    tu_bytes_snprint(bytes, sizeof(bytes), static_cast<unsigned>(t));
    check(strlen(bytes) < sizeof(bytes), "every 32-bit byte count prints within its buffer");

    tu_channel_map m;
    tu_channel_map_init_extend(&m, ss.channels, static_cast<tu_channel_map_def_t>(t % TU_CHANNEL_MAP_DEF_MAX));
    char *type = tu_sample_spec_to_mime_type_mimefy(&ss, &m);
    check(type != nullptr, "every valid spec has a mimefied type");
    tu_xfree(type);
    tu_xfree(tu_sample_spec_to_mime_type(&ss, &m));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_level(TU_LOG_ERROR);
        return true;
    }();
    (void) quiet;

    // The parser takes a C string: the input up to its first NUL.
    std::string in(reinterpret_cast<const char *>(data), size);
    fuzz_parse(in.c_str());
    fuzz_arithmetic(data, size);
    return 0;
}
