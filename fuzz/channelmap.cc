// Feeds one input to the channel-map parser. Besides crashes and sanitizer reports it checks what
// callers rely on: a failed parse leaves the map alone, a parsed map is valid, prints into any
// buffer as a terminated leading part of its full text, parses back from that text to an equal
// map, and a layout name it has parses to the same set of positions.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <tunra/channelmap.h>

#include "runtime/log.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_level(TU_LOG_ERROR);
        return true;
    }();
    (void) quiet;

    std::string in(reinterpret_cast<const char *>(data), size);
    const char *s = in.c_str();

    tu_channel_map m, before;
    memset(&m, 0xa5, sizeof(m));
    before = m;

    if (!tu_channel_map_parse(&m, s)) {
        check(memcmp(&m, &before, sizeof(m)) == 0, "a failed parse leaves the map alone");
        return 0;
    }
    check(tu_channel_map_valid(&m), "a parsed map is valid");

    // The full text: 32 of the longest names and the commas fit in 1024 bytes.
    char full[1024];
    tu_channel_map_snprint(full, sizeof(full), &m);
    check(strlen(full) < sizeof(full) - 1, "the full text fits");

    tu_channel_map back;
    check(tu_channel_map_parse(&back, full) == &back, "the printed map parses");
    check(tu_channel_map_equal(&m, &back), "the printed map parses back to itself");

    char small[TU_CHANNEL_MAP_SNPRINT_MAX];
    const size_t l = 1 + size % sizeof(small);
    tu_channel_map_snprint(small, l, &m);
    check(strlen(small) < l && strncmp(small, full, strlen(small)) == 0,
          "a short buffer holds a terminated leading part");

    if (const char *name = tu_channel_map_to_name(&m)) {
        tu_channel_map named;
        check(tu_channel_map_parse(&named, name) != nullptr, "a layout name parses");
        check(tu_channel_map_mask(&named) == tu_channel_map_mask(&m), "a layout name keeps the positions");
        check(tu_channel_map_to_pretty_name(&m) != nullptr, "a named layout has a pretty name");
    }

    (void) tu_channel_map_can_balance(&m);
    (void) tu_channel_map_can_fade(&m);
    check(tu_channel_map_superset(&m, &back), "a map is a superset of an equal one");
    return 0;
}
