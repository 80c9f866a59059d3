// Word splitting.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tokenizer.h"

namespace {

// Splits sample strings and collects the words by asking for index 0, 1, 2 and so on until null
// comes back, copying each one before the tokenizer that handed it out is freed.
std::vector<std::string> split(const char *s, unsigned args) {
    tu_tokenizer *t = tu_tokenizer_new(s, args);
    std::vector<std::string> words;
    for (unsigned i = 0; const char *w = tu_tokenizer_get(t, i); i++)
        words.push_back(w);
    tu_tokenizer_free(t);
    return words;
}

TEST(Tokenizer, Words) {
    using words = std::vector<std::string>;
    // With args 0 all words are split. Otherwise the last allowed word takes the rest of the text
    // unchanged: "  a  b c " with 2 gives "a" and "b c ", trailing blank included. With 5, more
    // than there are words, that blank is dropped.
    struct {
        const char *s;
        unsigned args;
        words expected;
    } cases[] = {
        {"  a  b c ", 0, {"a", "b", "c"}},
        {"  a  b c ", 1, {"a  b c "}},
        {"  a  b c ", 2, {"a", "b c "}},
        {"  a  b c ", 3, {"a", "b", "c "}},
        {"  a  b c ", 5, {"a", "b", "c"}},
        {"load-module\tmodule-null-sink  sink_name=x\r\n", 2,
         {"load-module", "module-null-sink  sink_name=x\r\n"}},
        {"one\ntwo\rthree\tfour five", 0, {"one", "two", "three", "four", "five"}},
        {"word", 1, {"word"}},
        {"word", 0, {"word"}},
        {"", 0, {}},
        {"", 1, {}},
        {" \t\r\n ", 0, {}},
        {"   ", 1, {}},
    };
    for (auto &c : cases)
        EXPECT_EQ(split(c.s, c.args), c.expected) << '"' << c.s << "\" args " << c.args;
}

TEST(Tokenizer, GetBeyondTheWordsIsNull) {
    tu_tokenizer *t = tu_tokenizer_new("a b", 0);
    EXPECT_STREQ(tu_tokenizer_get(t, 1), "b");
    EXPECT_EQ(tu_tokenizer_get(t, 2), nullptr);
    EXPECT_EQ(tu_tokenizer_get(t, 1000), nullptr);
    tu_tokenizer_free(t);
}

}  // namespace
