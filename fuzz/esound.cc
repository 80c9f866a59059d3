// Feeds one input to the ESOUND request reader as a connection does, taking no more than the
// reader asks for, in pieces whose size the first byte chooses, until a stream request (after
// which the bytes are audio) or a refusal. Checks that pieces change nothing, that stream names
// are terminated, and that a format accepted for a stream names a valid sample spec.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/protocol-esound.h"
#include "runtime/log.h"

namespace {

struct outcome {
    std::vector<uint32_t> opcodes;
    tu_esound_read_result_t last = TU_ESOUND_READ_MORE;
    bool swap = false;
};

outcome feed(const uint8_t *data, size_t size, size_t piece) {
    outcome o;
    tu_esound_reader r;
    tu_esound_reader_init(&r);

    size_t k = 0;
    while (k < size) {
        size_t n = tu_esound_reader_missing(&r);
        if (n == 0)
            abort();
        if (n > piece)
            n = piece;
        if (n > size - k)
            n = size - k;

        tu_esound_request req;
        o.last = tu_esound_reader_push(&r, data + k, n, &req);
        k += n;
        if (o.last == TU_ESOUND_READ_REFUSED) {
            if (tu_esound_reader_missing(&r) != 0)
                abort();
            break;
        }
        if (o.last != TU_ESOUND_READ_REQUEST)
            continue;

        o.opcodes.push_back(req.opcode);
        if (req.opcode == TU_ESOUND_PROTO_STREAM_PLAY || req.opcode == TU_ESOUND_PROTO_STREAM_REC) {
            if (strlen(req.name) > TU_ESOUND_NAME_MAX)
                abort();
            tu_sample_spec ss;
            if (tu_esound_format_to_sample_spec(req.format, req.rate, r.swap, &ss) == 0 && !tu_sample_spec_valid(&ss))
                abort();
            break;
        }
    }
    o.swap = r.swap;
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_target(TU_LOG_NULL);
        return true;
    }();
    (void) quiet;

    if (size < 1)
        return 0;
    const size_t piece = (size_t) data[0] % 32 + 1;
    data++;
    size--;

    const outcome a = feed(data, size, SIZE_MAX);
    const outcome b = feed(data, size, piece);
    if (a.opcodes != b.opcodes || a.last != b.last || a.swap != b.swap)
        abort();
    return 0;
}
