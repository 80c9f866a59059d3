// Property lists: setters and their refusals, strings against blobs, order, merging, equality, the
// text form in both directions and its round trip (also over random lists).

#include <stdint.h>
#include <string.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/proplist.h>
#include <tunra/xmalloc.h>

namespace {

using entry = std::pair<std::string, std::string>;  // key, the value's raw bytes (nbytes of them)
using entries = std::vector<entry>;

// The raw bytes a value set as the string s holds: the string and its NUL.
std::string S(const std::string &s) {
    // The NUL is appended as a one-character std::string because adding the literal "\0" would
    // append nothing. S("abc") is therefore four bytes, the same ones that tu_proplist_set() gets
    // below from "abc" with length 4.
    return s + std::string(1, '\0');
}

// A value set as bytes.
std::string B(const std::string &b) {
    // Returns its argument unchanged and exists so that the tables say which kind of value is
    // meant: B("abc") is three bytes and S("abc") four, and that last byte is what separates a
    // blob from a string.
    return b;
}

// Walks the list with tu_proplist_iterate(), whose state must start as null, and fetches each
// value by its key. The result keeps the iteration order, so comparing two results also checks the
// order, which tu_proplist_equal() ignores.
entries contents(const tu_proplist *p) {
    entries r;
    void *state = nullptr;
    while (const char *key = tu_proplist_iterate(p, &state)) {
        const void *data = nullptr;
        size_t n = 0;
        EXPECT_EQ(tu_proplist_get(p, key, &data, &n), 0) << key;
        // The explicit length keeps NUL bytes inside and at the end of the value. The bytes are
        // copied, so a snapshot stays valid when the list is changed afterwards.
        r.emplace_back(key, std::string(static_cast<const char *>(data), n));
    }
    return r;
}

// unique_ptr calls its deleter only for a non-null pointer, so a list_ptr may also hold the null
// of a failed parse.
struct list_deleter {
    void operator()(tu_proplist *p) const {
        tu_proplist_free(p);
    }
};
using list_ptr = std::unique_ptr<tu_proplist, list_deleter>;

// Stores strings and blobs alike through tu_proplist_set() with their raw size. An S() entry
// becomes a string only because its bytes are UTF-8 and end in their only NUL.
list_ptr make(const entries &es) {
    list_ptr p(tu_proplist_new());
    for (const auto &[k, v] : es)
        EXPECT_EQ(tu_proplist_set(p.get(), k.c_str(), v.data(), v.size()), 0) << k;
    return p;
}

// Takes ownership of s: the text is copied before tu_xfree() releases it, so the caller must not
// use the pointer again. A null shows up as "<null>" in the failed comparison, since a std::string
// cannot be built from null.
std::string take(char *s) {
    std::string r = s ? s : "<null>";
    tu_xfree(s);
    return r;
}

// The result is null when the text is refused, so callers check it before they read the entries.
list_ptr parse(const std::string &text) {
    return list_ptr(tu_proplist_from_string(text.c_str()));
}

// --- setters, getters, refusals -------------------------------------------------------------

TEST(Proplist, StringsCarryTheirNulAndBlobsDoNot) {
    list_ptr p(tu_proplist_new());

    ASSERT_EQ(tu_proplist_sets(p.get(), "s", "abc"), 0);
    // Length 3 leaves out the literal's own NUL, which makes this a blob although the text is the
    // same as in "s".
    ASSERT_EQ(tu_proplist_set(p.get(), "b", "abc", 3), 0);
    ASSERT_EQ(tu_proplist_set(p.get(), "sb", "abc", 4), 0);   // bytes that end in their only NUL
    ASSERT_EQ(tu_proplist_set(p.get(), "nul", "a\0c", 4), 0); // an inner NUL makes a blob
    // The literal is two bytes long, 0xff and its NUL.
    ASSERT_EQ(tu_proplist_set(p.get(), "bad", "\xff", 2), 0);  // ends in NUL but not UTF-8
    // A null pointer is accepted as data when the length is 0.
    ASSERT_EQ(tu_proplist_set(p.get(), "empty", nullptr, 0), 0);
    ASSERT_EQ(tu_proplist_sets(p.get(), "es", ""), 0);

    // Raw bytes alone do not show how a value is classed: "bad" is stored complete with its NUL,
    // yet tu_proplist_gets() refuses it below. The explicit length of 4 keeps the inner NUL of
    // "nul" from cutting the expected value short.
    EXPECT_EQ(contents(p.get()), (entries{{"s", S("abc")}, {"b", B("abc")}, {"sb", S("abc")},
                                          {"nul", B(std::string("a\0c\0", 4))}, {"bad", S("\xff")},
                                          {"empty", B("")}, {"es", S("")}}));

    EXPECT_STREQ(tu_proplist_gets(p.get(), "s"), "abc");
    EXPECT_STREQ(tu_proplist_gets(p.get(), "sb"), "abc");
    // "es" holds one byte, its NUL, and reads as an empty string. "empty" holds no bytes at all,
    // is a blob and gives null in the loop below.
    EXPECT_STREQ(tu_proplist_gets(p.get(), "es"), "");
    for (const char *blob : {"b", "nul", "bad", "empty", "absent"})
        EXPECT_EQ(tu_proplist_gets(p.get(), blob), nullptr) << blob;

    // Every stored value is followed by one 0 byte, so even a blob reads as a C string.
    const void *data;
    size_t n;
    ASSERT_EQ(tu_proplist_get(p.get(), "b", &data, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(static_cast<const char *>(data), "abc");
    ASSERT_EQ(tu_proplist_get(p.get(), "empty", &data, &n), 0);
    // The extra 0 byte is not counted in n, so data can be read as a string even when the size is
    // 0.
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(static_cast<const char *>(data), "");
    EXPECT_EQ(tu_proplist_get(p.get(), "absent", &data, &n), -1);
}

TEST(Proplist, InvalidKeysAndValuesAreRefusedWithoutChange) {
    list_ptr p = make({{"keep", S("old")}});
    const entries before = contents(p.get());

    // The refused keys are the empty one and those with a byte of 0x80 or above, even where the
    // bytes are valid UTF-8. The literal is split before "e" because a hex escape takes every hex
    // digit that follows it.
    for (const char *key : {"", "gr\xc3\xbc\xc3\x9f" "e", "\x80", "a\xff"}) {
        SCOPED_TRACE(key);
        const void *data;
        size_t n;
        EXPECT_EQ(tu_proplist_sets(p.get(), key, "v"), -1);
        EXPECT_EQ(tu_proplist_set(p.get(), key, "v", 1), -1);
        EXPECT_EQ(tu_proplist_setf(p.get(), key, "%d", 1), -1);
        EXPECT_EQ(tu_proplist_gets(p.get(), key), nullptr);
        EXPECT_EQ(tu_proplist_get(p.get(), key, &data, &n), -1);
        // An invalid key gives -1 here, which differs from the -2 for a valid key that is absent.
        // In the same way tu_proplist_contains() answers -1 instead of 0.
        EXPECT_EQ(tu_proplist_unset(p.get(), key), -1);
        EXPECT_EQ(tu_proplist_contains(p.get(), key), -1);
        // For the empty key this passes "=v", a text with nothing before the equals sign.
        EXPECT_EQ(tu_proplist_setp(p.get(), (std::string(key) + "=v").c_str()), -1);
    }

    // Values that are not UTF-8, for an existing key too; a format or a formatted result alike.
    for (const char *value : {"\xff", "a\xc3", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf" /* overlong */}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(tu_proplist_sets(p.get(), "keep", value), -1);
        EXPECT_EQ(tu_proplist_sets(p.get(), "new", value), -1);
        EXPECT_EQ(tu_proplist_setp(p.get(), (std::string("keep=") + value).c_str()), -1);
        // Here the format is plain ASCII and only the formatted result is invalid; in the next
        // call the format itself carries the bad bytes.
        EXPECT_EQ(tu_proplist_setf(p.get(), "keep", "%s", value), -1);
        EXPECT_EQ(tu_proplist_setf(p.get(), "keep", (std::string(value) + "%d").c_str(), 1), -1);
    }
    EXPECT_EQ(tu_proplist_setp(p.get(), "no equals sign"), -1);

    // One comparison covers all the refusals above: "keep" still has its old value, and neither
    // "new" nor any of the bad keys was added.
    EXPECT_EQ(contents(p.get()), before);

    // Blanks and '=' are valid key bytes for the operations.
    EXPECT_EQ(tu_proplist_sets(p.get(), "a b=c", "v"), 0);
    // The key is passed separately from the value, so its '=' splits nothing. The text form cannot
    // express such a key, because it ends a key at white space or '='.
    EXPECT_EQ(tu_proplist_contains(p.get(), "a b=c"), 1);
}

TEST(Proplist, SetpAndSetf) {
    list_ptr p(tu_proplist_new());
    EXPECT_EQ(tu_proplist_setp(p.get(), "media.name=a=b"), 0);  // split at the first '='
    // Nothing after the '=' is a valid value: the empty string, stored as a single NUL.
    EXPECT_EQ(tu_proplist_setp(p.get(), "empty="), 0);
    EXPECT_EQ(tu_proplist_setp(p.get(), "=value"), -1);        // empty key
    EXPECT_EQ(tu_proplist_setf(p.get(), TU_PROP_APPLICATION_PROCESS_ID, "%d-%s", 42, "x"), 0);
    // Formatted values are stored as strings with their NUL, and the refused "=value" has left no
    // entry behind.
    EXPECT_EQ(contents(p.get()), (entries{{"media.name", S("a=b")}, {"empty", S("")},
                                          {"application.process.id", S("42-x")}}));
}

TEST(Proplist, ReplacingKeepsThePositionAndUnsetFreesIt) {
    list_ptr p = make({{"a", S("1")}, {"b", S("2")}, {"c", S("3")}});

    // The new value is a blob where a string was, so the kind of a value may change while its
    // place stays the same.
    EXPECT_EQ(tu_proplist_set(p.get(), "a", "\x01\x02", 2), 0);
    EXPECT_EQ(contents(p.get()), (entries{{"a", B("\x01\x02")}, {"b", S("2")}, {"c", S("3")}}));

    // Setting a value from its own stored bytes must copy them before the old value goes.
    const void *data;
    size_t n;
    // data points to the list's own bytes and n is 2, the character '2' and its NUL. Passing both
    // back unchanged must leave a string.
    ASSERT_EQ(tu_proplist_get(p.get(), "b", &data, &n), 0);
    EXPECT_EQ(tu_proplist_set(p.get(), "b", data, n), 0);
    EXPECT_EQ(tu_proplist_sets(p.get(), "c", tu_proplist_gets(p.get(), "c")), 0);
    EXPECT_EQ(contents(p.get()), (entries{{"a", B("\x01\x02")}, {"b", S("2")}, {"c", S("3")}}));

    EXPECT_EQ(tu_proplist_unset(p.get(), "b"), 0);
    EXPECT_EQ(tu_proplist_unset(p.get(), "b"), -2);
    EXPECT_EQ(tu_proplist_contains(p.get(), "b"), 0);
    EXPECT_EQ(tu_proplist_sets(p.get(), "b", "back"), 0);  // a removed key comes back at the end
    EXPECT_EQ(contents(p.get()), (entries{{"a", B("\x01\x02")}, {"c", S("3")}, {"b", S("back")}}));
    EXPECT_EQ(tu_proplist_size(p.get()), 3u);

    tu_proplist_clear(p.get());
    EXPECT_TRUE(tu_proplist_isempty(p.get()));
    // The iteration starts afresh with a null state and ends at once, as the cleared list has no
    // first key.
    void *state = nullptr;
    EXPECT_EQ(tu_proplist_iterate(p.get(), &state), nullptr);
}

TEST(Proplist, UnsetManyChecksEveryKeyFirst) {
    list_ptr p = make({{"a", S("1")}, {"b", S("2")}, {"c", S("3")}});

    // The invalid key stands after "a" on purpose: if keys were removed while they were being
    // checked, "a" would be gone and the size below would be 2.
    const char *const with_invalid[] = {"a", "", "b", nullptr};
    EXPECT_EQ(tu_proplist_unset_many(p.get(), with_invalid), -1);
    EXPECT_EQ(tu_proplist_size(p.get()), 3u);

    const char *const none[] = {nullptr};
    EXPECT_EQ(tu_proplist_unset_many(p.get(), none), 0);

    // The result counts entries really removed. "a" and "c" make 2, while "absent" and the second
    // "a", already gone by then, add nothing and are no error.
    const char *const some[] = {"a", "absent", "c", "a", nullptr};
    EXPECT_EQ(tu_proplist_unset_many(p.get(), some), 2);
    EXPECT_EQ(contents(p.get()), (entries{{"b", S("2")}}));
}

// --- merging, copying, equality -------------------------------------------------------------

TEST(Proplist, UpdateModes) {
    // Only "b" is in both lists, as a blob here and as a string in the other, so its value and
    // kind after the update show which side won.
    const entries target = {{"a", S("old a")}, {"b", B("\x01")}};
    const entries other = {{"c", S("new c")}, {"b", S("new b")}, {"d", B("")}};

    // TU_UPDATE_SET drops "a" and takes over the other list's order. The other two modes keep the
    // target's order and append the new keys "c" and "d"; they differ only in "b", which
    // TU_UPDATE_MERGE keeps and TU_UPDATE_REPLACE overwrites in place.
    const struct {
        tu_update_mode_t mode;
        entries expected;
    } cases[] = {
        {TU_UPDATE_SET, {{"c", S("new c")}, {"b", S("new b")}, {"d", B("")}}},
        {TU_UPDATE_MERGE, {{"a", S("old a")}, {"b", B("\x01")}, {"c", S("new c")}, {"d", B("")}}},
        {TU_UPDATE_REPLACE, {{"a", S("old a")}, {"b", S("new b")}, {"c", S("new c")}, {"d", B("")}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        list_ptr p = make(target), o = make(other);
        tu_proplist_update(p.get(), c.mode, o.get());
        EXPECT_EQ(contents(p.get()), c.expected);
        EXPECT_EQ(contents(o.get()), other) << "the other list is left alone";
        // Strings stay strings: their NUL travels with the copied bytes.
        EXPECT_STREQ(tu_proplist_gets(p.get(), "c"), "new c");
        if (c.mode == TU_UPDATE_SET) {
            EXPECT_TRUE(tu_proplist_equal(p.get(), o.get()));
        }

        // A list merged into itself keeps every entry, whatever the mode.
        tu_proplist_update(p.get(), c.mode, p.get());
        // TU_UPDATE_SET is the critical mode here: it discards the target's old entries, which in
        // this call are also the source.
        EXPECT_EQ(contents(p.get()), c.expected);
    }
}

TEST(Proplist, UpdateWithAnInvalidModeIsFatal) {
    list_ptr p(tu_proplist_new()), o(tu_proplist_new());
    // The death test runs the call in a child process, so the failed assertion does not end the
    // test binary. The pattern matches just the beginning of the message.
    EXPECT_DEATH(tu_proplist_update(p.get(), static_cast<tu_update_mode_t>(3), o.get()),
                 "Assertion 'mode == TU_UPDATE_SET");
}

TEST(Proplist, CopyAndEqual) {
    const entries es = {{"a", S("1")}, {"b", B("\x00\x01")}, {"c", S("")}};
    list_ptr p = make(es);

    list_ptr copy(tu_proplist_copy(p.get()));
    EXPECT_EQ(contents(copy.get()), es);
    EXPECT_TRUE(tu_proplist_equal(p.get(), copy.get()));
    EXPECT_TRUE(tu_proplist_equal(p.get(), p.get()));

    // Copying null is allowed and gives a new empty list, which the caller owns like any other
    // copy.
    list_ptr empty(tu_proplist_copy(nullptr));
    EXPECT_TRUE(tu_proplist_isempty(empty.get()));

    const struct {
        const char *name;
        entries other;
        bool equal;
    } cases[] = {
        {"other order", {{"c", S("")}, {"a", S("1")}, {"b", B("\x00\x01")}}, true},
        {"string against its bytes without NUL", {{"a", B("1")}, {"b", B("\x00\x01")}, {"c", S("")}}, false},
        {"one byte differs", {{"a", S("2")}, {"b", B("\x00\x01")}, {"c", S("")}}, false},
        {"missing key", {{"a", S("1")}, {"b", B("\x00\x01")}}, false},
        {"other key", {{"a", S("1")}, {"b", B("\x00\x01")}, {"d", S("")}}, false},
        {"extra key", {{"a", S("1")}, {"b", B("\x00\x01")}, {"c", S("")}, {"d", S("")}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        list_ptr o = make(c.other);
        // The double negation turns any non-zero result into true, so that it can be compared with
        // a bool.
        EXPECT_EQ(!!tu_proplist_equal(p.get(), o.get()), c.equal);
        // Both directions are needed: a comparison that only looked up the first list's keys in
        // the second would miss an extra key in the second.
        EXPECT_EQ(!!tu_proplist_equal(o.get(), p.get()), c.equal);
    }
}

// --- text form --------------------------------------------------------------------------------

TEST(Proplist, ToString) {
    list_ptr empty(tu_proplist_new());
    // The default form of an empty list is a lone newline, while the form with a separator is an
    // empty string.
    EXPECT_EQ(take(tu_proplist_to_string(empty.get())), "\n");
    EXPECT_EQ(take(tu_proplist_to_string_sep(empty.get(), ", ")), "");

    // The entries cover both printed forms: strings in double quotes, with '"' and '\' escaped but
    // single quotes and UTF-8 left as they are, and blobs as lower-case hex. The blob "abc" prints
    // as hex:616263 because it lacks the NUL.
    list_ptr p = make({{"media.name", S("Hello World")},
                       {"x", B("\x01\x23\x45\x67\x89\xab\xcd\xef")},
                       {"abc", B("abc")},
                       {"none", B("")},
                       {"quote", S("say \"hi\"")},
                       {"path", S("C:\\dir\\")},
                       {"utf8", S("gr\xc3\xbc\xc3\x9f" "e 'x'")}});
    EXPECT_EQ(take(tu_proplist_to_string(p.get())),
              "media.name = \"Hello World\"\n"
              "x = hex:0123456789abcdef\n"
              "abc = hex:616263\n"
              "none = hex:\n"
              "quote = \"say \\\"hi\\\"\"\n"
              "path = \"C:\\\\dir\\\\\"\n"
              "utf8 = \"gr\xc3\xbc\xc3\x9f" "e 'x'\"\n");
    // The separator goes only between entries.
    std::string lines = take(tu_proplist_to_string(p.get()));
    // The default form ends in a newline, which has to go before the remaining newlines are turned
    // into separators. That replacement works only because no value in this list contains a
    // newline.
    lines.pop_back();
    std::string joined;
    for (char c : lines)
        joined += c == '\n' ? std::string(", ") : std::string(1, c);
    EXPECT_EQ(take(tu_proplist_to_string_sep(p.get(), ", ")), joined);
}

TEST(Proplist, FromString) {
    // A value is bare up to the next white space, quoted, or hex: with digits. Inside quotes a
    // backslash yields the next character as it stands, so 'a\c' reads as "ac". Quotes also make
    // "hex:00" a string, and "hexagon" is a bare value because the colon is missing.
    const struct {
        const char *text;
        entries expected;
    } cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"eins = zwei fuenf=sechs", {{"eins", S("zwei")}, {"fuenf", S("sechs")}}},
        {"  a\t=\n b  ", {{"a", S("b")}}},
        // A bare value takes backslashes and quotes as they stand.
        {"a=b\\c\"d'e", {{"a", S("b\\c\"d'e")}}},
        {"a=hexagon b=x=y", {{"a", S("hexagon")}, {"b", S("x=y")}}},
        {"a = \"x \\\"y\\\" z\"", {{"a", S("x \"y\" z")}}},
        {"a = 'a\\c' b = 'it\\'s' c = \"\\\\\"", {{"a", S("ac")}, {"b", S("it's")}, {"c", S("\\")}}},
        {"a = \"\" b = ''", {{"a", S("")}, {"b", S("")}}},
        {"a = \"line\nbreak\t#;\"", {{"a", S("line\nbreak\t#;")}}},
        {"a = \"gr\xc3\xbc\xc3\x9f" "e\" b=\xe2\x82\xac", {{"a", S("gr\xc3\xbc\xc3\x9f" "e")}, {"b", S("\xe2\x82\xac")}}},
        {"x = hex:0123456789abCDef", {{"x", B("\x01\x23\x45\x67\x89\xab\xcd\xef")}}},
        {"x = hex:", {{"x", B("")}}},
        {"x = hex: y = hex:00\tz=1", {{"x", B("")}, {"y", B(std::string(1, '\0'))}, {"z", S("1")}}},
        {"x = \"hex:00\"", {{"x", S("hex:00")}}},
        // A closing quote needs no blank after it.
        {"a=\"1\"b='2'c=3", {{"a", S("1")}, {"b", S("2")}, {"c", S("3")}}},
        // A repeated key keeps its first place and takes the last value.
        {"a=1 b=2 a=hex:ff", {{"a", B("\xff")}, {"b", S("2")}}},
        {"k\"ey=v", {{"k\"ey", S("v")}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        list_ptr p = parse(c.text);
        // Must be fatal, since contents() would otherwise be handed a null list.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(contents(p.get()), c.expected);
    }
}

TEST(Proplist, FromStringFailsAsAWhole) {
    // The cases that begin with a good entry, such as "ok=1" or "a=1", show that entries read
    // before the error are not returned either: the result is null, not a shorter list.
    const char *const cases[] = {
        "a =",
        "a =   ",
        "a",
        "a ",
        "a b = c",
        "= a",
        "  =a",
        "a=1 =b",
        "a=\"1\"=b",
        "a = \"open",
        "a = 'open",
        "a = \"x\\",                // a backslash at the very end
        "a = hex:123",             // odd number of digits
        "a = hex:12g4",
        "a = hex:12\"",
        "ok=1 gr\xc3\xbc\xc3\x9f" "e=1",  // a key byte of 0x80 or above
        "\x80=1",
        "a=\xff",                  // values must be UTF-8 in every form
        "a=\"\xff\"",
        "a='\xc3'",
        "ok=1 a=\"\xed\xa0\x80\"",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), nullptr);
    }
}

// Parses the printed form and checks it gives the same entries in the same order, and that
// printing again gives the same text.
void expect_round_trip(const tu_proplist *p, const char *sep) {
    // A null sep selects the default form with one entry per line. Any other sep has to be
    // something the parser can skip, which means white space, or may be empty when the list has a
    // single entry.
    const std::string printed = take(sep ? tu_proplist_to_string_sep(p, sep) : tu_proplist_to_string(p));
    SCOPED_TRACE(printed);
    list_ptr back = parse(printed);
    // A fatal failure only leaves this helper, not the test that called it; a caller that wants to
    // stop must ask HasFatalFailure().
    ASSERT_NE(back, nullptr);
    // This comparison covers the order as well as the bytes; tu_proplist_equal() on the next line
    // would accept any order.
    EXPECT_EQ(contents(back.get()), contents(p));
    EXPECT_TRUE(tu_proplist_equal(back.get(), p));
    EXPECT_EQ(take(sep ? tu_proplist_to_string_sep(back.get(), sep) : tu_proplist_to_string(back.get())),
              printed);
}

TEST(Proplist, RoundTrip) {
    // The values are those that could be mistaken for syntax or for the other kind.
    // "looks.like.hex" must come back as a string, and "bytes.as.string" is set as bytes but
    // counts as a string, as its only NUL is the last byte.
    const entries table = {
        {"plain", S("value")},
        {"empty", S("")},
        {"blanks", S("  two  words \t")},
        {"dq", S("say \"hi\"")},
        {"sq", S("it's")},
        {"backslash", S("C:\\dir")},
        {"trailing.backslash", S("end\\")},
        {"escaped.quote", S("\\\"")},
        {"only.backslashes", S("\\\\\\")},
        {"newline", S("line\nbreak\r\n")},
        {"comment.chars", S("a#b;c=d")},
        {"looks.like.hex", S("hex:00ff")},
        {"utf8", S("gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9d\x84\x9e \xe6\x97\xa5\xe6\x9c\xac")},
        {"blob", B("\x00\x01\xfe\xff")},
        {"blob.text", B("abc")},
        {"blob.empty", B("")},
        {"blob.nul", B(std::string(1, '\0'))},
        {"blob.inner.nul", B(std::string("a\0b\0", 4))},
        {"blob.not.utf8", B("\xc3\x28\0")},
        {"bytes.as.string", B(std::string("abc\0", 4))},
        {"key\"with'quotes\\", S("v")},
        {"k#;", S("v")},
    };

    list_ptr all = make(table);
    expect_round_trip(all.get(), nullptr);
    expect_round_trip(all.get(), " ");
    expect_round_trip(all.get(), "\t\n");

    for (const auto &e : table) {
        SCOPED_TRACE(e.first);
        // Each entry is also tried alone, so that a failure names the entry that caused it.
        list_ptr one = make({e});
        expect_round_trip(one.get(), nullptr);
        // An empty separator works only because there is one entry: after hex:00 a following key
        // such as "b" would be read as a further digit.
        expect_round_trip(one.get(), "");
    }
}

// Random lists over keys the text form can express (no white space, no '=') and arbitrary values:
// the printed form always reads back as the same list.
TEST(Proplist, RandomRoundTrip) {
    // The fixed seed gives the same lists on every run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    // Gives 0 to n - 1; n must not be 0. The plain remainder is slightly uneven but, unlike the
    // standard distributions, the same with every standard library.
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };

    const std::string key_bytes = [] {
        std::string s;
        // Leaves out NUL, which would end the key, the tab to carriage return range, the blank and
        // '='. Bytes from 0x80 are refused in keys, so the loop stops before them.
        for (int c = 1; c < 0x80; c++)
            if (c != '=' && c != ' ' && (c < '\t' || c > '\r'))
                s += static_cast<char>(c);
        return s;
    }();
    // Whole characters of two, three and four bytes keep many values valid UTF-8, while the lone
    // 0xff and the NUL turn others into blobs.
    const std::string pieces[] = {"a", "\\", "\"", "'", " ", "\n", "=", "#", "hex:", "\xc3\xa4",
                                  "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xff", std::string(1, '\0')};

    for (int round = 0; round < 300; round++) {
        list_ptr p(tu_proplist_new());
        // Between 0 and 5 entries, so empty lists are tried too. A key drawn twice just replaces
        // the earlier value.
        const unsigned count = pick(6);
        for (unsigned i = 0; i < count; i++) {
            std::string key;
            for (unsigned k = 1 + pick(6); k > 0; k--)
                key += key_bytes[pick(static_cast<unsigned>(key_bytes.size()))];

            // Up to seven pieces, possibly none; the key above has at least one byte because an
            // empty one would be refused.
            std::string value;
            for (unsigned k = pick(8); k > 0; k--)
                value += pieces[pick(std::size(pieces))];
            // The string setter sees the value only up to its first NUL, and a refusal is ignored
            // because it merely leaves the list as it was. The byte setter takes any value, so
            // there a failure is an error.
            if (pick(2))
                tu_proplist_sets(p.get(), key.c_str(), value.c_str());  // refused when not UTF-8
            else
                ASSERT_EQ(tu_proplist_set(p.get(), key.c_str(), value.data(), value.size()), 0);
        }
        SCOPED_TRACE(round);
        expect_round_trip(p.get(), nullptr);
        // Stops at the first round whose text could not be parsed, instead of repeating the
        // failure for the remaining rounds.
        if (HasFatalFailure())
            return;
    }
}

} // namespace
