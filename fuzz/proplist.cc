// Feeds one input to the property-list text reader. Whatever it accepts must survive a round
// trip: printing the list and reading the print back gives an equal list in the same order, and
// printing that gives the same text again.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <tunra/proplist.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

bool same_order(const tu_proplist *a, const tu_proplist *b) {
    void *sa = nullptr, *sb = nullptr;
    for (;;) {
        const char *ka = tu_proplist_iterate(a, &sa), *kb = tu_proplist_iterate(b, &sb);
        if (!ka || !kb)
            return !ka && !kb;
        if (strcmp(ka, kb) != 0)
            return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_level(TU_LOG_ERROR);
        return true;
    }();
    (void) quiet;

    // The reader takes a C string: the input up to its first NUL.
    const std::string in(reinterpret_cast<const char *>(data), size);

    tu_proplist *p = tu_proplist_from_string(in.c_str());
    if (!p)
        return 0;

    void *state = nullptr;
    while (const char *key = tu_proplist_iterate(p, &state)) {
        check(*key && tu_ascii_valid(key), "keys are non-empty ASCII");
        const char *s = tu_proplist_gets(p, key);
        check(!s || tu_utf8_valid(s), "strings are UTF-8");
    }

    char *printed = tu_proplist_to_string(p);
    tu_proplist *back = tu_proplist_from_string(printed);
    check(back != nullptr, "the printed form reads back");
    check(tu_proplist_equal(p, back), "the printed form reads back as the same list");
    check(same_order(p, back), "the printed form keeps the order");

    char *again = tu_proplist_to_string(back);
    check(strcmp(printed, again) == 0, "printing is stable");

    // The other separators print the same entries.
    char *spaced = tu_proplist_to_string_sep(p, " ");
    tu_proplist *back2 = tu_proplist_from_string(spaced);
    check(back2 && tu_proplist_equal(p, back2), "a blank separator reads back too");

    tu_proplist_free(back2);
    tu_xfree(spaced);
    tu_xfree(again);
    tu_xfree(printed);
    tu_proplist_free(back);
    tu_proplist_free(p);
    return 0;
}
