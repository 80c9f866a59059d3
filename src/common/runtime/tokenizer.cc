// Word splitter. The words are kept as newly allocated strings in a dynarray, in order.

#include "runtime/tokenizer.h"

#include <string_view>

#include <tunra/xmalloc.h>

#include "runtime/dynarray.h"
#include "runtime/macros.h"

struct tu_tokenizer {
    tu_dynarray *words;
};

namespace {

constexpr std::string_view DELIMITERS = " \t\n\r";

void add_word(tu_dynarray *words, std::string_view w) {
    tu_assert_se(tu_dynarray_append(words, tu_xstrndup(w.data(), w.size())) != TU_DYNARRAY_INVALID);
}

void parse(tu_dynarray *words, std::string_view s, unsigned args) {
    size_t pos = s.find_first_not_of(DELIMITERS);
    if (pos == std::string_view::npos)
        return;

    // With a limit, the first args - 1 words are split off and the rest stays one word.
    unsigned n = 0;
    while (pos < s.size()) {
        if (args && n + 1 >= args) {
            add_word(words, s.substr(pos));
            return;
        }

        size_t end = s.find_first_of(DELIMITERS, pos);
        if (end == std::string_view::npos)
            end = s.size();
        add_word(words, s.substr(pos, end - pos));
        n++;

        pos = s.find_first_not_of(DELIMITERS, end);
        if (pos == std::string_view::npos)
            return;
    }
}

}  // namespace

tu_tokenizer *tu_tokenizer_new(const char *s, unsigned args) {
    tu_assert(s);

    auto *t = tu_xnew(tu_tokenizer, 1);
    t->words = tu_dynarray_new();
    parse(t->words, s, args);
    return t;
}

void tu_tokenizer_free(tu_tokenizer *t) {
    tu_assert(t);

    tu_dynarray_free(t->words, tu_xfree);
    tu_xfree(t);
}

const char *tu_tokenizer_get(tu_tokenizer *t, unsigned i) {
    tu_assert(t);

    return static_cast<const char *>(tu_dynarray_get(t->words, i));
}
