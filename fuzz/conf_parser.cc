// Feeds one input to the configuration-file parser as the contents of a file, read from memory
// through a stream, with a table that takes typed values in sections and every other key.
//
// Inputs that contain ".include" are skipped: an include opens a file by name, which would let
// the fuzzer read whatever the machine holds (including endless devices); the include paths have
// their own tests.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <tunra/def.h>
#include <tunra/xmalloc.h>

#include "runtime/conf-parser.h"
#include "runtime/log.h"

namespace {

int accept_any(const char *, unsigned, const char *, const char *, const char *, void *, void *) {
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_target(TU_LOG_NULL);
        return true;
    }();
    (void) quiet;

    if (size == 0)
        return 0;
    const std::string in(reinterpret_cast<const char *>(data), size);
    if (in.find(".include") != std::string::npos)
        return 0;

    int32_t i = 0;
    uint32_t u = 0;
    size_t z = 0;
    tu_bool_t b = 0, nb = 0;
    char *s = nullptr;

    const tu_config_item items[] = {
        {"int", tu_config_parse_int, &i, "numbers"},
        {"unsigned", tu_config_parse_unsigned, &u, "numbers"},
        {"size", tu_config_parse_size, &z, "numbers"},
        {"bool", tu_config_parse_bool, &b, nullptr},
        {"not-bool", tu_config_parse_not_bool, &nb, nullptr},
        {"string", tu_config_parse_string, &s, nullptr},
        {nullptr, accept_any, nullptr, "any"},
        {nullptr, nullptr, nullptr, nullptr},
    };

    FILE *f = fmemopen(const_cast<char *>(in.data()), in.size(), "r");
    if (!f)
        return 0;
    (void) tu_config_parse("fuzz.conf", f, items, nullptr);
    fclose(f);

    tu_xfree(s);
    return 0;
}
