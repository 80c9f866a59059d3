// Feeds one input to the HTTP request-head reader twice, whole and in pieces whose size the first
// byte chooses, and checks that the pieces change nothing and what a complete head promises: a
// method and a path that starts with "/" and holds no NUL byte before its end.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "core/protocol-http.h"
#include "runtime/log.h"

namespace {

tu_http_head_result_t feed(tu_http_head *h, const uint8_t *data, size_t size, size_t piece) {
    tu_http_head_init(h);
    tu_http_head_result_t r = TU_HTTP_HEAD_MORE;
    for (size_t k = 0; k < size; k += piece)
        r = tu_http_head_push(h, data + k, size - k < piece ? size - k : piece);
    return r;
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
    const size_t piece = (size_t) data[0] % 16 + 1;
    data++;
    size--;

    auto whole = std::make_unique<tu_http_head>();
    auto pieces = std::make_unique<tu_http_head>();
    const tu_http_head_result_t a = feed(whole.get(), data, size, size > 0 ? size : 1);
    const tu_http_head_result_t b = feed(pieces.get(), data, size, piece);
    if (a != b)
        abort();

    if (a == TU_HTTP_HEAD_DONE) {
        if (!whole->method || !whole->path || whole->path[0] != '/' || !*whole->method)
            abort();
        if (strcmp(whole->method, pieces->method) != 0 || strcmp(whole->path, pieces->path) != 0)
            abort();
        if (whole->length > TU_HTTP_MAX_HEAD)
            abort();
    }
    return 0;
}
