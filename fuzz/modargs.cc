// Feeds one input to the module-argument parser, once accepting any key and once with a list of
// valid keys, and runs every getter over what it accepts. Properties checked:
// - the list of valid keys refuses exactly the texts with a key outside it;
// - keys are non-empty and hold neither blanks nor '=';
// - writing each value back double-quoted and escaped parses to the same pairs in the same order;
// - successful getters give valid sample specs and channel maps whose channel counts agree.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <tunra/channelmap.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/xmalloc.h>

#include "core/modargs.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

const char *const valid_keys[] = {"rate",      "channels",        "format", "channel_map",
                                  "alternate_rate", "sink_name", "sink_properties",
                                  "a",         "b",               nullptr};

bool in_valid_keys(const std::string &key) {
    for (const char *const *k = valid_keys; *k; k++)
        if (key == *k)
            return true;
    return false;
}

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs contents(tu_modargs *ma) {
    pairs r;
    void *state = nullptr;
    while (const char *key = tu_modargs_iterate(ma, &state)) {
        const char *value = tu_modargs_get_value(ma, key, nullptr);
        check(value != nullptr, "every iterated key has a value");
        r.emplace_back(key, value);
    }
    return r;
}

void run_getters(tu_modargs *ma, const pairs &p) {
    for (const auto &[key, value] : p) {
        uint32_t u;
        int32_t s;
        bool b;
        (void) tu_modargs_get_value_u32(ma, key.c_str(), &u);
        (void) tu_modargs_get_value_s32(ma, key.c_str(), &s);
        (void) tu_modargs_get_value_boolean(ma, key.c_str(), &b);

        tu_channel_map map;
        tu_channel_map_init_stereo(&map);
        if (tu_modargs_get_channel_map(ma, key.c_str(), &map) == 0)
            check(tu_channel_map_valid(&map), "a channel map read is valid");

        for (tu_update_mode_t mode : {TU_UPDATE_SET, TU_UPDATE_MERGE, TU_UPDATE_REPLACE}) {
            tu_proplist *pl = tu_proplist_new();
            tu_proplist_sets(pl, "a", "b");
            (void) tu_modargs_get_proplist(ma, key.c_str(), pl, mode);
            tu_proplist_free(pl);
        }
    }

    tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
    if (tu_modargs_get_sample_spec(ma, &ss) == 0)
        check(tu_sample_spec_valid(&ss), "a sample spec read is valid");

    uint32_t rate = 48000;
    if (tu_modargs_get_alternate_sample_rate(ma, &rate) == 0)
        check(rate >= 1 && rate <= TU_RATE_MAX && (rate % 4000 == 0 || rate % 11025 == 0),
              "an alternate rate read is in range");

    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    if (tu_modargs_get_channel_map(ma, nullptr, &map) == 0)
        check(tu_channel_map_valid(&map), "the channel map read is valid");

    for (int family = 0; family < TU_CHANNEL_MAP_DEF_MAX; family++) {
        tu_sample_spec ss2 = {TU_SAMPLE_FLOAT32LE, 48000, 2};
        tu_channel_map map2;
        tu_channel_map_init_stereo(&map2);
        auto def = static_cast<tu_channel_map_def_t>(family);
        if (tu_modargs_get_sample_spec_and_channel_map(ma, &ss2, &map2, def) == 0) {
            check(tu_sample_spec_valid(&ss2) && tu_channel_map_valid(&map2),
                  "sample spec and channel map read are valid");
            check(ss2.channels == map2.channels, "sample spec and channel map agree");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_level(TU_LOG_ERROR);
        return true;
    }();
    (void) quiet;

    // The parser takes a C string: the input up to its first NUL.
    const std::string in(reinterpret_cast<const char *>(data), size);

    tu_modargs *any = tu_modargs_new(in.c_str(), nullptr);
    tu_modargs *restricted = tu_modargs_new(in.c_str(), valid_keys);
    check(any || !restricted, "a list of valid keys accepts no text that fails without it");

    if (any) {
        const pairs p = contents(any);
        bool all_valid = true;
        for (const auto &[key, value] : p) {
            check(!key.empty(), "keys are not empty");
            check(key.find_first_of(" \t\n\v\f\r=") == std::string::npos,
                  "keys hold neither blanks nor '='");
            all_valid = all_valid && in_valid_keys(key);
        }
        check(all_valid == (restricted != nullptr),
              "the list of valid keys refuses just the others");
        if (restricted)
            check(contents(restricted) == p, "the list of valid keys changes no pair");

        // Written back quoted and escaped, the pairs read the same.
        std::string text;
        for (const auto &[key, value] : p) {
            char *escaped = tu_escape(value.c_str(), "\"");
            text += key + "=\"" + escaped + "\" ";
            tu_xfree(escaped);
        }
        tu_modargs *back = tu_modargs_new(text.c_str(), nullptr);
        check(back != nullptr, "the written-back pairs parse");
        check(contents(back) == p, "the written-back pairs read the same");
        tu_modargs_free(back);

        run_getters(any, p);
    }

    if (restricted)
        tu_modargs_free(restricted);
    if (any)
        tu_modargs_free(any);
    return 0;
}
