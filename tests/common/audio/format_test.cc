// Stream format infos: encodings, the text form (print, parse, round trip), the JSON forms the
// typed setters write and the getters accept or refuse, compatibility of single values, lists
// and ranges, and the conversions to and from sample specs and channel maps.

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/channelmap.h>
#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/xmalloc.h>

#include "../runtime/log_capture.h"
#include "runtime/idxset.h"

namespace {

// unique_ptr does not call its deleter on null, so a format_ptr may also hold the null that
// tu_format_info_from_string returns for a text it refuses. The Parse test depends on this.
struct format_deleter {
    void operator()(tu_format_info *f) const { tu_format_info_free(f); }
};
using format_ptr = std::unique_ptr<tu_format_info, format_deleter>;

using entry = std::pair<std::string, std::string>;
using props = std::vector<entry>;

// A format with the given raw property texts, stored as they are (not checked as JSON).
format_ptr make(tu_encoding_t e, const props &p = {}) {
    // The texts go in through tu_proplist_sets and not through the typed setters, so a test can
    // store broken JSON, odd spacing or a wrong type under a key the library knows.
    format_ptr f(tu_format_info_new());
    f->encoding = e;
    // A failed store is reported with EXPECT and not ASSERT, because the ASSERT macros return
    // without a value and so cannot be used in a function that returns a format_ptr.
    for (const auto &[key, value] : p)
        EXPECT_EQ(tu_proplist_sets(f->plist, key.c_str(), value.c_str()), 0) << key;
    return f;
}

// The buffer has exactly l bytes, so a write past the given size also leaves the vector's storage.
// The result is copied into a std::string before the buffer goes away. l must be at least 1, since
// a size of 0 is an assertion failure, as BrokenCalls shows.
std::string print(const tu_format_info *f, size_t l = 1024) {
    std::vector<char> buf(l);
    return tu_format_info_snprint(buf.data(), l, f);
}

// A std::string must not be built from null, so a missing key gets a marker text. The marker is
// not valid JSON, which keeps it apart from anything the setters store.
std::string value(const tu_format_info *f, const char *key) {
    const char *s = tu_proplist_gets(f->plist, key);
    return s ? s : "<unset>";
}

// Collects the list in iteration order, so comparing two results checks the order of keys as well
// as their texts. All values must be strings: the result of tu_proplist_gets goes straight into a
// std::string, which cannot take null. The record with the blob is therefore never passed here.
props entries(const tu_format_info *f) {
    props r;
    void *state = nullptr;
    while (const char *key = tu_proplist_iterate(f->plist, &state))
        r.emplace_back(key, tu_proplist_gets(f->plist, key));
    return r;
}

// The text is formed in a local buffer, and the return type makes a std::string copy of it before
// that buffer ends.
std::string map_text(const tu_channel_map *m) {
    char buf[TU_CHANNEL_MAP_SNPRINT_MAX];
    return tu_channel_map_snprint(buf, sizeof(buf), m);
}

// --- encodings ------------------------------------------------------------------------------

TEST(Encoding, NamesBothWays) {
    const std::pair<tu_encoding_t, const char *> rows[] = {
        {TU_ENCODING_ANY, "any"},
        {TU_ENCODING_PCM, "pcm"},
        {TU_ENCODING_AC3_IEC61937, "ac3-iec61937"},
        {TU_ENCODING_EAC3_IEC61937, "eac3-iec61937"},
        {TU_ENCODING_MPEG_IEC61937, "mpeg-iec61937"},
        {TU_ENCODING_DTS_IEC61937, "dts-iec61937"},
    };
    // Ties the table to the enum: an encoding added before TU_ENCODING_MAX stops the build until
    // it has a row here, so its name cannot go untested.
    static_assert(std::size(rows) == TU_ENCODING_MAX);
    for (const auto &[e, name] : rows) {
        EXPECT_STREQ(tu_encoding_to_string(e), name);
        EXPECT_EQ(tu_encoding_from_string(name), e) << name;
    }
    // Values outside the table give null at both ends. INT_MIN covers the far negative side, where
    // a check against the upper bound alone would let a signed value index in front of the table.
    EXPECT_EQ(tu_encoding_to_string(TU_ENCODING_INVALID), nullptr);
    EXPECT_EQ(tu_encoding_to_string(TU_ENCODING_MAX), nullptr);
    EXPECT_EQ(tu_encoding_to_string(static_cast<tu_encoding_t>(INT_MIN)), nullptr);

    // Exact and case-sensitive: no stripping, no prefixes.
    for (const char *bad : {"PCM", "Pcm", " pcm", "pcm ", "", "ac3", "pcm,", "anything", "dts"})
        EXPECT_EQ(tu_encoding_from_string(bad), TU_ENCODING_INVALID) << "'" << bad << "'";
}

// --- record --------------------------------------------------------------------------------

TEST(FormatInfo, NewCopyValid) {
    // A new record has an empty list but no encoding yet, so it stays invalid until the caller
    // sets one. An invalid record is also not PCM.
    format_ptr f(tu_format_info_new());
    EXPECT_EQ(f->encoding, TU_ENCODING_INVALID);
    ASSERT_NE(f->plist, nullptr);
    EXPECT_TRUE(tu_proplist_isempty(f->plist));
    EXPECT_FALSE(tu_format_info_valid(f.get()));
    EXPECT_FALSE(tu_format_info_is_pcm(f.get()));

    // With a list in place the encoding alone decides validity: 0 up to TU_ENCODING_MAX - 1 are
    // valid, and TU_ENCODING_MAX itself, checked after the loop, is the first that is not.
    // TU_ENCODING_ANY counts as valid here.
    for (int e = 0; e < TU_ENCODING_MAX; e++) {
        f->encoding = static_cast<tu_encoding_t>(e);
        EXPECT_TRUE(tu_format_info_valid(f.get())) << e;
        EXPECT_EQ(tu_format_info_is_pcm(f.get()), e == TU_ENCODING_PCM) << e;
    }
    f->encoding = TU_ENCODING_MAX;
    EXPECT_FALSE(tu_format_info_valid(f.get()));

    format_ptr g = make(TU_ENCODING_DTS_IEC61937, {{"format.rate", "48000"}, {"x", "\"y\""}});
    format_ptr c(tu_format_info_copy(g.get()));
    EXPECT_EQ(c->encoding, TU_ENCODING_DTS_IEC61937);
    // Comparing the pointers first shows that the copy has a list of its own. The entries are then
    // compared by content, including the key x, which is not one of the format.* keys.
    ASSERT_NE(c->plist, g->plist);
    EXPECT_EQ(entries(c.get()), entries(g.get()));
    // The copy owns its list.
    tu_format_info_set_rate(c.get(), 44100);
    // The rate was just changed to 44100 in the copy; if both records shared one list, the
    // original would now read 44100 as well.
    EXPECT_EQ(value(g.get(), "format.rate"), "48000");

    // A record without a list is invalid, copies as such and frees.
    tu_format_info *bare = tu_xnew(tu_format_info, 1);
    // Built by hand because tu_format_info_new supplies a list. The encoding is a good one, so the
    // missing list is the only reason for the record to be invalid and to print as such.
    bare->encoding = TU_ENCODING_PCM;
    bare->plist = nullptr;
    EXPECT_FALSE(tu_format_info_valid(bare));
    EXPECT_EQ(print(bare), "(invalid)");
    tu_format_info *bare_copy = tu_format_info_copy(bare);
    EXPECT_EQ(bare_copy->plist, nullptr);
    // These two records are raw pointers outside any format_ptr, so both have to be freed here,
    // the copy as well as the source.
    tu_format_info_free(bare_copy);
    tu_format_info_free(bare);

    // Containers free their formats through the two-argument form.
    tu_idxset *set = tu_idxset_new(nullptr, nullptr);
    // The set holds the only pointers to these two records, a new one and a copy of g, and
    // releases both in tu_idxset_free. Putting g itself in would free it twice, since its
    // format_ptr still owns it.
    ASSERT_EQ(tu_idxset_put(set, tu_format_info_new(), nullptr), 0);
    ASSERT_EQ(tu_idxset_put(set, tu_format_info_copy(g.get()), nullptr), 0);
    tu_idxset_free(set, tu_format_info_free2, nullptr);
}

// --- text form -----------------------------------------------------------------------------

TEST(FormatInfoText, Print) {
    // The text form is the encoding name, a comma and a space, then key = "value" pairs two spaces
    // apart. Quotes and backslashes in a value get a backslash. The stored JSON string "s16le" has
    // its own quotes, so its 7 characters print as 11: two outer quotes, two escaped ones and the
    // name. An invalid record prints only "(invalid)", even when it has properties.
    const struct {
        tu_encoding_t encoding;
        props p;
        const char *text;
    } rows[] = {
        {TU_ENCODING_PCM, {}, "pcm"},
        {TU_ENCODING_ANY, {}, "any"},
        {TU_ENCODING_AC3_IEC61937, {{"format.rate", "48000"}}, "ac3-iec61937, format.rate = \"48000\""},
        {TU_ENCODING_PCM,
         {{"format.sample_format", "\"s16le\""}, {"format.rate", "[ 44100, 48000 ]"}},
         "pcm, format.sample_format = \"\\\"s16le\\\"\"  format.rate = \"[ 44100, 48000 ]\""},
        {TU_ENCODING_PCM, {{"odd", "a\\b"}}, "pcm, odd = \"a\\\\b\""},
        {TU_ENCODING_INVALID, {{"format.rate", "48000"}}, "(invalid)"},
        {TU_ENCODING_MAX, {}, "(invalid)"},
    };
    for (const auto &r : rows) {
        format_ptr f = make(r.encoding, r.p);
        EXPECT_EQ(print(f.get()), r.text);
    }

    // Truncated to the buffer, always terminated.
    format_ptr f = make(TU_ENCODING_PCM, {{"format.rate", "48000"}});
    // Eight bytes hold seven characters and the terminator, hence "pcm, fo". One byte leaves room
    // for the terminator alone, and the five bytes used for the invalid record below cut its text
    // after four characters.
    EXPECT_EQ(print(f.get(), 8), "pcm, fo");
    EXPECT_EQ(print(f.get(), 1), "");
    format_ptr bad = make(TU_ENCODING_INVALID);
    EXPECT_EQ(print(bad.get(), 5), "(inv");
}

TEST(FormatInfoText, Parse) {
    // The part before the first comma is stripped of white space and must then be an exact
    // encoding name; the rest is read as a property list, which may be empty, as in "pcm,".
    // Without a comma the whole text is the name, so "pcm format.rate = 1" fails as an unknown
    // encoding. An unclosed quote or an empty key fails the whole parse.
    const struct {
        const char *text;
        // When this is false, the encoding and the properties of the row are only placeholders:
        // the loop checks for null and moves on without reading them.
        bool ok;
        tu_encoding_t encoding;
        props p;
    } rows[] = {
        {"pcm", true, TU_ENCODING_PCM, {}},
        {" \tpcm \n", true, TU_ENCODING_PCM, {}},
        {"any", true, TU_ENCODING_ANY, {}},
        {"pcm,", true, TU_ENCODING_PCM, {}},
        {"ac3-iec61937, format.rate = \"48000\"", true, TU_ENCODING_AC3_IEC61937, {{"format.rate", "48000"}}},
        {"eac3-iec61937 ,format.rate=48000", true, TU_ENCODING_EAC3_IEC61937, {{"format.rate", "48000"}}},
        {"pcm, format.sample_format = \"\\\"s16le\\\"\"  format.rate = \"[ 44100, 48000 ]\"",
         true,
         TU_ENCODING_PCM,
         {{"format.sample_format", "\"s16le\""}, {"format.rate", "[ 44100, 48000 ]"}}},
        // Values are taken as text; JSON is checked only when a value is read.
        {"pcm, format.rate = 'not json'", true, TU_ENCODING_PCM, {{"format.rate", "not json"}}},
        // Only the first comma ends the encoding.
        {"mpeg-iec61937, a = \"x,y\"", true, TU_ENCODING_MPEG_IEC61937, {{"a", "x,y"}}},

        {"PCM", false, {}, {}},
        {"", false, {}, {}},
        {", format.rate = 1", false, {}, {}},
        {"pcm format.rate = 1", false, {}, {}},
        {"ac3, format.rate = 1", false, {}, {}},
        {"pcm, format.rate = \"48000", false, {}, {}},
        {"pcm, = 1", false, {}, {}},
    };
    for (const auto &r : rows) {
        format_ptr f(tu_format_info_from_string(r.text));
        if (!r.ok) {
            EXPECT_EQ(f, nullptr) << r.text;
            continue;
        }
        ASSERT_NE(f, nullptr) << r.text;
        EXPECT_EQ(f->encoding, r.encoding) << r.text;
        // Both sides are ordered lists, so the parser has to keep the properties in the order of
        // the text.
        EXPECT_EQ(entries(f.get()), r.p) << r.text;
    }
}

// Whatever the setters store prints into the standard buffer and parses back to the same
// encoding and the same entries in the same order.
TEST(FormatInfoText, RoundTrip) {
    // These strings are escaped twice on the way out, first as JSON by the setter and then by the
    // printer. From a"b the setter stores "a\"b", whose quotes and backslash are escaped again in
    // the printed text. Parsing has to undo only the outer layer, because the stored JSON text is
    // what gets compared.
    const char *strings[] = {"a\"b", "back\\slash", "x/y", "t\u00e9l\u00e9", ""};

    std::vector<format_ptr> cases;
    cases.push_back(make(TU_ENCODING_PCM));
    cases.push_back(make(TU_ENCODING_ANY));
    // Starts behind the two encodings added by hand above and runs to the end of the enum, so a
    // compressed encoding appended later is covered without a change here.
    for (int e = TU_ENCODING_AC3_IEC61937; e < TU_ENCODING_MAX; e++) {
        format_ptr f = make(static_cast<tu_encoding_t>(e));
        tu_format_info_set_rate(f.get(), 48000);
        cases.push_back(std::move(f));
    }
    {
        format_ptr f = make(TU_ENCODING_PCM);
        tu_format_info_set_prop_int_range(f.get(), "format.rate", 8000, 48000);
        // The temporary vector lives until the end of this statement. That is enough because the
        // setter turns the numbers into JSON text during the call and keeps no pointer to them.
        tu_format_info_set_prop_int_array(f.get(), "format.channels", std::vector<int>{1, 2, 6}.data(), 3);
        tu_format_info_set_prop_string(f.get(), "s", "a \"quoted\" \\ value");
        cases.push_back(std::move(f));
    }
    {
        format_ptr f = make(TU_ENCODING_PCM);
        tu_format_info_set_prop_string_array(f.get(), "a", strings, 5);
        // INT_MIN is the longest int in decimal and the one whose magnitude does not fit in an
        // int, so it tests the sign handling of the written text.
        tu_format_info_set_prop_int(f.get(), "i", INT_MIN);
        cases.push_back(std::move(f));
    }
    {
        tu_sample_spec ss{TU_SAMPLE_S24_32BE, 96000, 6};
        tu_channel_map m;
        tu_channel_map_init_auto(&m, 6, TU_CHANNEL_MAP_ALSA);
        cases.push_back(format_ptr(tu_format_info_from_sample_spec(&ss, &m)));
    }

    for (const auto &f : cases) {
        const std::string text = print(f.get(), TU_FORMAT_INFO_SNPRINT_MAX);
        // A text cut off by the buffer has exactly TU_FORMAT_INFO_SNPRINT_MAX - 1 characters, so
        // staying below that proves the text is complete. Without this check a cut text could show
        // up as a confusing parse failure further down.
        ASSERT_LT(text.size(), TU_FORMAT_INFO_SNPRINT_MAX - 1u) << text;
        format_ptr back(tu_format_info_from_string(text.c_str()));
        ASSERT_NE(back, nullptr) << text;
        EXPECT_EQ(back->encoding, f->encoding) << text;
        EXPECT_EQ(entries(back.get()), entries(f.get())) << text;
        EXPECT_EQ(print(back.get(), TU_FORMAT_INFO_SNPRINT_MAX), text);
        // This compares two answers instead of expecting true, because a record need not be
        // compatible with itself: a range or a list on both sides is refused. The parsed record
        // must simply behave as the original does, whichever answer that is.
        EXPECT_TRUE(tu_format_info_is_compatible(back.get(), f.get()) ==
                    tu_format_info_is_compatible(f.get(), f.get()))
            << text;
    }
}

// --- setters -------------------------------------------------------------------------------

// The texts the setters store are json-c's default serialisation; peers read them back.
TEST(FormatInfoProps, SettersWriteJson) {
    // All values go into one record under different keys, so the comparison below also checks that
    // new keys are appended in the order of the calls.
    format_ptr f = make(TU_ENCODING_PCM);
    const int ints[] = {44100, -1, INT_MAX};
    const char *strs[] = {"s16le", "a\"b\\c", "x/y"};

    tu_format_info_set_prop_int(f.get(), "int", -48000);
    tu_format_info_set_prop_int_range(f.get(), "range", 8000, 48000);
    tu_format_info_set_prop_int_array(f.get(), "ints", ints, 3);
    // A count of 0 stores an empty JSON array; the key is still created and nothing is read from
    // the pointer's elements.
    tu_format_info_set_prop_int_array(f.get(), "no-ints", ints, 0);
    tu_format_info_set_prop_string(f.get(), "str", "a\"b\\c\n\u00e9");
    tu_format_info_set_prop_string_array(f.get(), "strs", strs, 3);
    tu_format_info_set_prop_string_array(f.get(), "no-strs", strs, 0);

    // The exact spacing matters here: blanks inside braces and brackets, "[ ]" for an empty array,
    // a slash written as \/ and a newline as \n, while the two UTF-8 bytes of the accented letter
    // stay as they are. Any change in these texts is visible to whoever reads the property.
    const props expected = {
        {"int", "-48000"},
        {"range", "{ \"min\": 8000, \"max\": 48000 }"},
        {"ints", "[ 44100, -1, 2147483647 ]"},
        {"no-ints", "[ ]"},
        {"str", "\"a\\\"b\\\\c\\n\u00e9\""},
        {"strs", "[ \"s16le\", \"a\\\"b\\\\c\", \"x\\/y\" ]"},
        {"no-strs", "[ ]"},
    };
    EXPECT_EQ(entries(f.get()), expected);

    // A setter replaces the value and keeps the key's place.
    tu_format_info_set_prop_string(f.get(), "int", "now a string");
    // The key int was stored first and must still be entry 0 with its new text. Its type follows
    // the new value, since nothing but the JSON text is kept for a key.
    EXPECT_EQ(entries(f.get())[0], entry("int", "\"now a string\""));
    EXPECT_EQ(tu_format_info_get_prop_type(f.get(), "int"), TU_PROP_TYPE_STRING);

    format_ptr w = make(TU_ENCODING_PCM);
    tu_sample_format_t formats[] = {TU_SAMPLE_ALAW, TU_SAMPLE_S24_32LE};
    for (tu_sample_format_t sf : formats) {
        tu_format_info_set_sample_format(w.get(), sf);
        // Adding plain quotes is enough to form the expected JSON, because these format names have
        // no characters that need escaping. The second pass replaces the first value, which is why
        // s24-32le is the one expected further down.
        EXPECT_EQ(value(w.get(), TU_PROP_FORMAT_SAMPLE_FORMAT),
                  std::string("\"") + tu_sample_format_to_string(sf) + "\"");
    }
    tu_format_info_set_rate(w.get(), 22050);
    tu_format_info_set_channels(w.get(), 4);
    tu_channel_map m;
    // tu_channel_map_init_auto returns the map it has filled, so the call can be nested. The map
    // is stored as one JSON string with the channel names joined by commas, not as a JSON array.
    tu_format_info_set_channel_map(w.get(), tu_channel_map_init_auto(&m, 4, TU_CHANNEL_MAP_ALSA));
    EXPECT_EQ(entries(w.get()), (props{{"format.sample_format", "\"s24-32le\""},
                                       {"format.rate", "22050"},
                                       {"format.channels", "4"},
                                       {"format.channel_map", "\"front-left,front-right,rear-left,rear-right\""}}));
}

// Values written by the setters come back unchanged through the matching getter.
TEST(FormatInfoProps, GettersReadSetterValues) {
    format_ptr f = make(TU_ENCODING_PCM);

    for (int v : {0, 1, -1, 48000, INT_MAX, INT_MIN}) {
        tu_format_info_set_prop_int(f.get(), "k", v);
        // The start value 7 is none of the tested numbers, so a getter that reports success
        // without writing its output is caught.
        int got = 7;
        EXPECT_EQ(tu_format_info_get_prop_int(f.get(), "k", &got), 0);
        EXPECT_EQ(got, v);
        EXPECT_EQ(tu_format_info_get_prop_type(f.get(), "k"), TU_PROP_TYPE_INT);
    }

    // The last pair is reversed. Neither the setter nor the getter orders or refuses it, so a
    // caller must not assume min <= max. In the compatibility check a reversed range such as 48000
    // to 8000 simply contains nothing.
    const std::pair<int, int> ranges[] = {{8000, 48000}, {INT_MIN, INT_MAX}, {5, 5}, {10, -10}};
    for (const auto &[lo, hi] : ranges) {
        tu_format_info_set_prop_int_range(f.get(), "k", lo, hi);
        int min = 0, max = 0;
        EXPECT_EQ(tu_format_info_get_prop_int_range(f.get(), "k", &min, &max), 0);
        EXPECT_EQ(min, lo);
        EXPECT_EQ(max, hi);
        EXPECT_EQ(tu_format_info_get_prop_type(f.get(), "k"), TU_PROP_TYPE_INT_RANGE);
    }

    const std::vector<int> ints = {32000, 44100, 48000, INT_MIN, INT_MAX, 0};
    // Runs from the empty array to the full one. For n = 0 the getter still succeeds and hands
    // over a non-null pointer with count 0, which the caller has to free like any other.
    for (size_t n = 0; n <= ints.size(); n++) {
        tu_format_info_set_prop_int_array(f.get(), "k", ints.data(), static_cast<int>(n));
        int *got = nullptr, count = -1;
        ASSERT_EQ(tu_format_info_get_prop_int_array(f.get(), "k", &got, &count), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::vector<int>(got, got + count), std::vector<int>(ints.begin(), ints.begin() + n));
        tu_xfree(got);
        // The type of an array comes from its first element, so an empty one has none and reports
        // TU_PROP_TYPE_INVALID although the array getter accepts it.
        EXPECT_EQ(tu_format_info_get_prop_type(f.get(), "k"), n ? TU_PROP_TYPE_INT_ARRAY : TU_PROP_TYPE_INVALID);
    }

    const char *strs[] = {"s16le", "", "with \"quotes\" and \\", "x/y", "\u00e9\u4e2d", "tab\there"};
    for (const char *s : strs) {
        tu_format_info_set_prop_string(f.get(), "k", s);
        char *got = nullptr;
        // Success hands the caller a string of its own, to be released with tu_xfree. The
        // assertion stops the test on failure, because got would then still be null and tell
        // nothing.
        ASSERT_EQ(tu_format_info_get_prop_string(f.get(), "k", &got), 0);
        EXPECT_STREQ(got, s);
        tu_xfree(got);
    }

    for (int n = 0; n <= static_cast<int>(std::size(strs)); n++) {
        tu_format_info_set_prop_string_array(f.get(), "k", strs, n);
        char **got = nullptr;
        int count = -1;
        ASSERT_EQ(tu_format_info_get_prop_string_array(f.get(), "k", &got, &count), 0);
        ASSERT_NE(got, nullptr);
        // The count is asserted before the loop, since a shorter array would make the loop read
        // got[i] beyond its end.
        ASSERT_EQ(count, n);
        for (int i = 0; i < n; i++)
            EXPECT_STREQ(got[i], strs[i]);
        // Frees the strings and the array together and needs the count to do it; tu_xfree on the
        // array alone would leak the strings.
        tu_format_info_free_string_array(got, count);
        EXPECT_EQ(tu_format_info_get_prop_type(f.get(), "k"), n ? TU_PROP_TYPE_STRING_ARRAY : TU_PROP_TYPE_INVALID);
    }
}

// --- getters over outside texts ------------------------------------------------------------

constexpr int OK = 0;
// The library returns its error codes negated. This short name stands for a value that is present
// but unreadable as the wanted type; an absent key has a different code.
constexpr int INV = -TU_ERR_INVALID;

// For example, nested(2) gives [[1]]. Depth 20 lies below json-c's default limit of 32 and depth
// 40 above it. The table expects the same refusal for both, because even when parsed the outer
// array's first element is an array, which neither array getter takes.
std::string nested(int depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// The expected type and the return code of each getter. The rows below fill this by position, so
// the order of these members must match the order of the values there: int, range, int array,
// string, string array.
struct getter_results {
    tu_prop_type_t type;
    int as_int, as_range, as_int_array, as_string, as_string_array;
};

// Runs every getter on one key and checks that a refused read hands nothing over (the output
// arguments keep their marks, and LeakSanitizer sees no lost allocation).
getter_results read_all(const tu_format_info *f, const char *key) {
    // The type is read separately and is not used to pick a getter: all five getters run on the
    // same value, so one that accepts a foreign type is noticed as well.
    getter_results r;
    r.type = tu_format_info_get_prop_type(f, key);

    // The mark is checked only after a refusal. The value from a successful read is not compared
    // here; other tests do that.
    int i = 0x5a5a;
    r.as_int = tu_format_info_get_prop_int(f, key, &i);
    if (r.as_int != OK) {
        EXPECT_EQ(i, 0x5a5a);
    }

    int lo = 0x5a5a, hi = 0x5a5a;
    r.as_range = tu_format_info_get_prop_int_range(f, key, &lo, &hi);
    if (r.as_range != OK) {
        EXPECT_EQ(lo, 0x5a5a);
        EXPECT_EQ(hi, 0x5a5a);
    }

    // ints starts out pointing at a local variable, so a refused read must leave that address in
    // place. Freeing depends on success for the same reason: after a refusal the pointer is not
    // heap memory.
    int mark = 0, *ints = &mark, n = 0x5a5a;
    r.as_int_array = tu_format_info_get_prop_int_array(f, key, &ints, &n);
    if (r.as_int_array == OK)
        tu_xfree(ints);
    else
        EXPECT_TRUE(ints == &mark && n == 0x5a5a);

    char cmark = 0, *s = &cmark;
    r.as_string = tu_format_info_get_prop_string(f, key, &s);
    if (r.as_string == OK)
        tu_xfree(s);
    else
        EXPECT_EQ(s, &cmark);

    // Only the address of smark is used as the mark; its element is never set and never read.
    // After a success strs and n describe an allocated array, which goes back through the function
    // that also frees the strings.
    char *smark[1], **strs = smark;
    n = 0x5a5a;
    r.as_string_array = tu_format_info_get_prop_string_array(f, key, &strs, &n);
    if (r.as_string_array == OK)
        tu_format_info_free_string_array(strs, n);
    else
        EXPECT_TRUE(strs == smark && n == 0x5a5a);

    return r;
}

TEST(FormatInfoProps, GettersOverOutsideTexts) {
    const std::string deep = nested(40), shallow = nested(20);
    // In these rows one getter at most succeeds, except for the empty array, which both array
    // getters take. A reported type does not promise a readable value: [1, "a"] is typed as an int
    // array but every getter refuses it, so callers must check the return code too. 99999999999
    // counts as an int because it saturates on reading.
    const struct {
        std::string json;
        getter_results want;
    } rows[] = {
        {"48000", {TU_PROP_TYPE_INT, OK, INV, INV, INV, INV}},
        {" \n48000\t ", {TU_PROP_TYPE_INT, OK, INV, INV, INV, INV}},
        {"99999999999", {TU_PROP_TYPE_INT, OK, INV, INV, INV, INV}},
        {"\"48000\"", {TU_PROP_TYPE_STRING, INV, INV, INV, OK, INV}},
        {"{ \"min\": 1, \"max\": 2 }", {TU_PROP_TYPE_INT_RANGE, INV, OK, INV, INV, INV}},
        {"{\"max\":2,\"min\":1,\"other\":[]}", {TU_PROP_TYPE_INT_RANGE, INV, OK, INV, INV, INV}},
        {"[1]", {TU_PROP_TYPE_INT_ARRAY, INV, INV, OK, INV, INV}},
        {"[\"a\"]", {TU_PROP_TYPE_STRING_ARRAY, INV, INV, INV, INV, OK}},
        // An empty array is an empty list of either kind, but has no type of its own.
        {"[]", {TU_PROP_TYPE_INVALID, INV, INV, OK, INV, OK}},

        // Ranges whose ends are not integers: the type looks only at the member names, the
        // range getter refuses them.
        {"{\"min\": \"8000\", \"max\": 48000}", {TU_PROP_TYPE_INT_RANGE, INV, INV, INV, INV, INV}},
        {"{\"min\": 8000, \"max\": 48000.5}", {TU_PROP_TYPE_INT_RANGE, INV, INV, INV, INV, INV}},
        {"{\"min\": null, \"max\": 2}", {TU_PROP_TYPE_INT_RANGE, INV, INV, INV, INV, INV}},
        {"{\"min\": true, \"max\": false}", {TU_PROP_TYPE_INT_RANGE, INV, INV, INV, INV, INV}},
        {"{\"min\": [1], \"max\": {\"a\": 2}}", {TU_PROP_TYPE_INT_RANGE, INV, INV, INV, INV, INV}},
        {"{\"min\": 1}", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"{}", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},

        // Mixed arrays: the first element names the type, the getters check every element.
        {"[1, \"a\"]", {TU_PROP_TYPE_INT_ARRAY, INV, INV, INV, INV, INV}},
        {"[\"a\", 1]", {TU_PROP_TYPE_STRING_ARRAY, INV, INV, INV, INV, INV}},
        {"[1, null]", {TU_PROP_TYPE_INT_ARRAY, INV, INV, INV, INV, INV}},
        {"[null, 1]", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"[[1], 2]", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"[1.5]", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},

        // Other scalars, broken and trailing texts, nesting beyond the parser's depth.
        {"48000.0", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"true", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"null", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"   ", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"[1, 2", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"{\"min\": 1, \"max\": 2", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"\"open", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"48000 junk", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"[1] [2]", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"0x10", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {"s16le", {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {shallow, {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
        {deep, {TU_PROP_TYPE_INVALID, INV, INV, INV, INV, INV}},
    };
    for (const auto &r : rows) {
        format_ptr f = make(TU_ENCODING_PCM, {{"k", r.json.c_str()}});
        const getter_results got = read_all(f.get(), "k");
        EXPECT_EQ(got.type, r.want.type) << r.json;
        EXPECT_EQ(got.as_int, r.want.as_int) << r.json;
        EXPECT_EQ(got.as_range, r.want.as_range) << r.json;
        EXPECT_EQ(got.as_int_array, r.want.as_int_array) << r.json;
        EXPECT_EQ(got.as_string, r.want.as_string) << r.json;
        EXPECT_EQ(got.as_string_array, r.want.as_string_array) << r.json;
    }

    // An absent key is -TU_ERR_NOENTITY everywhere; a blob (no string) is not JSON text.
    format_ptr f = make(TU_ENCODING_PCM);
    // The zero byte in the middle makes this a trap: read as a C string it would be "48", a good
    // integer. The value must be refused as a whole, and as invalid rather than absent, since the
    // key does exist.
    const uint8_t blob[] = {'4', '8', 0, '0'};
    ASSERT_EQ(tu_proplist_set(f->plist, "blob", blob, sizeof(blob)), 0);
    const getter_results absent = read_all(f.get(), "absent");
    EXPECT_EQ(absent.type, TU_PROP_TYPE_INVALID);
    // The type query cannot tell an absent key from an unreadable value, as both give
    // TU_PROP_TYPE_INVALID. Only the getters' return codes separate the two.
    for (int rc : {absent.as_int, absent.as_range, absent.as_int_array, absent.as_string, absent.as_string_array})
        EXPECT_EQ(rc, -TU_ERR_NOENTITY);
    const getter_results b = read_all(f.get(), "blob");
    EXPECT_EQ(b.type, TU_PROP_TYPE_INVALID);
    for (int rc : {b.as_int, b.as_range, b.as_int_array, b.as_string, b.as_string_array})
        EXPECT_EQ(rc, INV);
}

// Integers beyond 32 bits read as the nearest 32-bit value instead of wrapping.
TEST(FormatInfoProps, WideIntegersSaturate) {
    // 4294967344 is 2^32 + 48, so cutting it to 32 bits would give 48, a believable number, and
    // its negative would give -48. The expected results are INT_MAX and INT_MIN. The same rule is
    // checked for a single value, for both ends of a range and for array elements.
    format_ptr f = make(TU_ENCODING_PCM, {{"i", "4294967344"},
                                          {"r", "{\"min\": -99999999999, \"max\": 99999999999}"},
                                          {"a", "[4294967344, -4294967344]"}});
    int v = 0, lo = 0, hi = 0, *a = nullptr, n = 0;
    ASSERT_EQ(tu_format_info_get_prop_int(f.get(), "i", &v), 0);
    EXPECT_EQ(v, INT_MAX);
    ASSERT_EQ(tu_format_info_get_prop_int_range(f.get(), "r", &lo, &hi), 0);
    EXPECT_EQ(lo, INT_MIN);
    EXPECT_EQ(hi, INT_MAX);
    ASSERT_EQ(tu_format_info_get_prop_int_array(f.get(), "a", &a, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(a[0], INT_MAX);
    EXPECT_EQ(a[1], INT_MIN);
    tu_xfree(a);
}

// --- compatibility -------------------------------------------------------------------------

TEST(FormatInfoCompat, Table) {
    const struct {
        // The order matters: first states the demands and second is tested against them. An empty
        // first accepts a second with a rate, while a first with a rate refuses an empty second.
        props first, second;
        // The parsed values are compared, not the texts: " 48000 " equals 48000, but the string
        // "48000" and the number 48000.0 do not, because their JSON types differ.
        bool compatible;
    } rows[] = {
        {{}, {}, true},
        {{}, {{"format.rate", "48000"}}, true},
        {{{"format.rate", "48000"}}, {}, false},
        {{{"format.rate", "48000"}}, {{"format.rate", "48000"}}, true},
        {{{"format.rate", "48000"}}, {{"format.rate", " 48000 "}}, true},
        {{{"format.rate", "48000"}}, {{"format.rate", "44100"}}, false},
        {{{"format.rate", "48000"}}, {{"format.rate", "\"48000\""}}, false},
        {{{"format.rate", "48000"}}, {{"format.rate", "48000.0"}}, false},
        {{{"n", "null"}}, {{"n", "null"}}, true},
        {{{"n", "true"}}, {{"n", "false"}}, false},

        // Lists, either side.
        {{{"format.rate", "[44100, 48000]"}}, {{"format.rate", "48000"}}, true},
        {{{"format.rate", "48000"}}, {{"format.rate", "[44100, 48000]"}}, true},
        {{{"format.rate", "[44100, 48000]"}}, {{"format.rate", "32000"}}, false},
        {{{"format.rate", "32000"}}, {{"format.rate", "[44100, 48000]"}}, false},
        {{{"format.rate", "[]"}}, {{"format.rate", "48000"}}, false},
        {{{"format.rate", "[\"48000\", [48000]]"}}, {{"format.rate", "48000"}}, false},
        {{{"format.sample_format", "[\"s16le\", \"float32le\"]"}},
         {{"format.sample_format", "\"float32le\""}},
         true},

        // Ranges, either side, with their ends included.
        {{{"format.rate", "{\"min\": 8000, \"max\": 48000}"}}, {{"format.rate", "44100"}}, true},
        {{{"format.rate", "44100"}}, {{"format.rate", "{\"min\": 8000, \"max\": 48000}"}}, true},
        {{{"format.rate", "{\"min\": 8000, \"max\": 48000}"}}, {{"format.rate", "96000"}}, false},
        {{{"format.rate", "{\"min\": 8000, \"max\": 48000}"}}, {{"format.rate", "8000"}}, true},
        {{{"format.rate", "{\"min\": 8000, \"max\": 48000}"}}, {{"format.rate", "48000"}}, true},
        {{{"format.rate", "{\"min\": 8000, \"max\": 48000}"}}, {{"format.rate", "7999"}}, false},
        {{{"format.rate", "{\"min\": 48000, \"max\": 8000}"}}, {{"format.rate", "44100"}}, false},
        {{{"format.rate", "{\"min\": 8000, \"max\": 48000}"}}, {{"format.rate", "\"44100\""}}, false},
        {{{"format.rate", "{\"min\": \"8000\", \"max\": 48000}"}}, {{"format.rate", "44100"}}, false},
        {{{"format.rate", "{\"min\": 8000}"}}, {{"format.rate", "44100"}}, false},
        // Compared as 64-bit integers: a huge value is not inside a 32-bit range.
        {{{"format.rate", "{\"min\": 0, \"max\": 2147483647}"}}, {{"format.rate", "4294967296"}}, false},

        // Sets against sets are never compatible.
        {{{"format.rate", "[44100, 48000]"}}, {{"format.rate", "[44100, 48000]"}}, false},
        {{{"format.rate", "{\"min\": 8000, \"max\": 48000}"}}, {{"format.rate", "[44100]"}}, false},

        // Unreadable values on either side.
        {{{"format.rate", "48000 junk"}}, {{"format.rate", "48000"}}, false},
        {{{"format.rate", "48000"}}, {{"format.rate", "[48000"}}, false},

        // Every key of first must match; keys only second has are ignored.
        {{{"format.rate", "48000"}, {"format.channels", "2"}},
         {{"format.channels", "[1, 2]"}, {"format.rate", "48000"}, {"x", "1"}},
         true},
        {{{"format.rate", "48000"}, {"format.channels", "6"}},
         {{"format.channels", "[1, 2]"}, {"format.rate", "48000"}},
         false},
    };
    // The row with 4294967296 against the range 0 to 2147483647 shows why matching must not use
    // the 32-bit getters' results. Saturated, the value would become 2147483647, the included
    // upper end; wrapped, it would become 0, the included lower end. Either way it would match
    // wrongly.
    for (const auto &r : rows) {
        format_ptr a = make(TU_ENCODING_PCM, r.first), b = make(TU_ENCODING_PCM, r.second);
        // The double negation turns the C-style result into a bool, so that any non-zero answer
        // compares equal to true.
        EXPECT_EQ(!!tu_format_info_is_compatible(a.get(), b.get()), r.compatible)
            << print(a.get()) << " / " << print(b.get());
    }

    // The encodings must agree before any property counts.
    format_ptr pcm = make(TU_ENCODING_PCM), any = make(TU_ENCODING_ANY), ac3 = make(TU_ENCODING_AC3_IEC61937);
    // None of these records has properties, so the encoding alone decides. TU_ENCODING_ANY is not
    // a wildcard: it does not match PCM in either direction.
    EXPECT_TRUE(tu_format_info_is_compatible(pcm.get(), pcm.get()));
    EXPECT_FALSE(tu_format_info_is_compatible(pcm.get(), any.get()));
    EXPECT_FALSE(tu_format_info_is_compatible(any.get(), pcm.get()));
    EXPECT_FALSE(tu_format_info_is_compatible(pcm.get(), ac3.get()));
}

TEST(FormatInfoCompat, SetAgainstSetLogsTheSoftCheck) {
    auto r = tu_test::run_logged({}, [] {
        // Sets the level to debug inside the child so that the message of the check is not
        // filtered out before it reaches the captured output.
        tu_log_set_level(TU_LOG_DEBUG);
        format_ptr a = make(TU_ENCODING_PCM, {{"format.rate", "{\"min\": 8000, \"max\": 48000}"}});
        format_ptr b = make(TU_ENCODING_PCM, {{"format.rate", "[44100, 48000]"}});
        // The result becomes the child's exit status: 0 stands for the expected "not compatible",
        // 1 for a wrong match.
        return tu_format_info_is_compatible(a.get(), b.get()) ? 1 : 0;
    });
    EXPECT_EQ(r.exit_status, 0);
    // The quoted condition must match the source of format.cc word for word, so rewording the
    // check there means changing this text. The search stops at the colon after the file name,
    // which leaves the line number free to move.
    EXPECT_NE(r.err.find("Assertion 'tu_json_is_fixed_type(o1) || tu_json_is_fixed_type(o2)' failed at "
                         "common/audio/format.cc:"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("function tu_format_info_is_compatible.\n"), std::string::npos) << r.err;
    // The check is a soft one: it logs and lets the function return false, where a hard assertion
    // would log that it aborts and end the process.
    EXPECT_EQ(r.err.find("Aborting"), std::string::npos) << r.err;
}

// --- sample specs and channel maps ---------------------------------------------------------

TEST(FormatInfoSpec, FromSampleSpec) {
    tu_sample_spec ss{TU_SAMPLE_S16LE, 44100, 2};
    tu_channel_map stereo;
    tu_channel_map_init_stereo(&stereo);

    format_ptr f(tu_format_info_from_sample_spec(&ss, &stereo));
    EXPECT_EQ(f->encoding, TU_ENCODING_PCM);
    // The order is fixed as format, rate, channels and then the map. The printed form checked next
    // follows the same order, so reordering the setter calls in the library changes both.
    EXPECT_EQ(entries(f.get()), (props{{"format.sample_format", "\"s16le\""},
                                       {"format.rate", "44100"},
                                       {"format.channels", "2"},
                                       {"format.channel_map", "\"front-left,front-right\""}}));
    EXPECT_EQ(print(f.get(), TU_FORMAT_INFO_SNPRINT_MAX),
              "pcm, format.sample_format = \"\\\"s16le\\\"\"  format.rate = \"44100\"  format.channels = \"2\"  "
              "format.channel_map = \"\\\"front-left,front-right\\\"\"");

    // The map is optional: with null the key is left out altogether, not stored as an empty
    // string, and three entries remain.
    format_ptr g(tu_format_info_from_sample_spec(&ss, nullptr));
    EXPECT_EQ(tu_proplist_size(g->plist), 3u);
    EXPECT_EQ(tu_proplist_contains(g->plist, "format.channel_map"), 0);
}

// Every format, a range of rates and channel counts, and maps of every family come back as they
// went in.
TEST(FormatInfoSpec, SampleSpecRoundTrip) {
    for (int sf = 0; sf < TU_SAMPLE_MAX; sf++) {
        for (uint32_t rate : {1u, 8000u, 44100u, TU_RATE_MAX}) {
            // The u suffixes are needed: the elements of such a braced list must all have one
            // type. TU_CHANNELS_MAX is included as the largest count a map and a spec have to
            // carry.
            for (unsigned channels : {1u, 2u, 6u, TU_CHANNELS_MAX}) {
                const tu_sample_spec ss{static_cast<tu_sample_format_t>(sf), rate, static_cast<uint8_t>(channels)};
                // Runs one step past the last map family on purpose. In that extra pass in stays
                // null, which covers the conversion without a map for each format, rate and
                // channel count.
                for (int def = 0; def <= TU_CHANNEL_MAP_DEF_MAX; def++) {
                    tu_channel_map m;
                    const tu_channel_map *in = nullptr;
                    if (def < TU_CHANNEL_MAP_DEF_MAX)
                        in = tu_channel_map_init_extend(&m, channels, static_cast<tu_channel_map_def_t>(def));
                    format_ptr f(tu_format_info_from_sample_spec(&ss, in));

                    tu_sample_spec back;
                    tu_channel_map back_map;
                    // Filling the map with a pattern exposes a conversion that leaves it alone.
                    // Without a stored map the result must have 0 channels, whereas an untouched
                    // one would show 0x5a, which is 90.
                    memset(&back_map, 0x5a, sizeof(back_map));
                    ASSERT_EQ(tu_format_info_to_sample_spec(f.get(), &back, &back_map), 0);
                    EXPECT_TRUE(tu_sample_spec_equal(&ss, &back)) << print(f.get());
                    if (in)
                        EXPECT_TRUE(tu_channel_map_equal(in, &back_map)) << print(f.get());
                    else
                        EXPECT_EQ(back_map.channels, 0u);
                }
            }
        }
    }
}

TEST(FormatInfoSpec, ToSampleSpec) {
    // For the compressed encodings the carrier is always S16LE with two channels, even where the
    // record asks for six. E-AC-3 runs at four times the stored rate, so 48000 becomes 192000; the
    // other encodings here keep the rate as it is.
    const struct {
        tu_encoding_t encoding;
        props p;
        int rc;
        tu_sample_format_t format;
        uint32_t rate;
        // PCM channel counts saturate to the range 0 to 255. Cut to 8 bits, both 258 and -254
        // would come out as 2 and pass for stereo; the rows expect 255 and 0 instead.
        unsigned channels;
        // An empty text stands for a map with no channels. An unparsable map name is an error, yet
        // the spec is already filled in by then and the map is left empty; a map of the wrong JSON
        // type gives the same empty map without an error.
        const char *map; // the expected map's text, or nullptr when the map is not checked
    } rows[] = {
        // Compressed audio: a stereo S16LE carrier at the frame rate, the map untouched.
        {TU_ENCODING_AC3_IEC61937, {{"format.rate", "48000"}}, 0, TU_SAMPLE_S16LE, 48000, 2, nullptr},
        {TU_ENCODING_EAC3_IEC61937, {{"format.rate", "48000"}}, 0, TU_SAMPLE_S16LE, 192000, 2, nullptr},
        {TU_ENCODING_DTS_IEC61937, {{"format.rate", "44100"}}, 0, TU_SAMPLE_S16LE, 44100, 2, nullptr},
        {TU_ENCODING_MPEG_IEC61937, {{"format.rate", "32000"}, {"format.channels", "6"}}, 0, TU_SAMPLE_S16LE, 32000, 2, nullptr},
        {TU_ENCODING_ANY, {{"format.rate", "8000"}}, 0, TU_SAMPLE_S16LE, 8000, 2, nullptr},
        // Out of range, the rate saturates and stays invalid instead of wrapping: four times
        // 2^30 must not come out as 0, nor 2^30 + 12000 as 48000.
        {TU_ENCODING_EAC3_IEC61937, {{"format.rate", "1073741824"}}, 0, TU_SAMPLE_S16LE, UINT32_MAX, 2, nullptr},
        {TU_ENCODING_EAC3_IEC61937, {{"format.rate", "1073753824"}}, 0, TU_SAMPLE_S16LE, UINT32_MAX, 2, nullptr},
        {TU_ENCODING_AC3_IEC61937, {{"format.rate", "-48000"}}, 0, TU_SAMPLE_S16LE, 0, 2, nullptr},

        // PCM.
        {TU_ENCODING_PCM,
         {{"format.sample_format", "\"float32\""}, {"format.rate", "96000"}, {"format.channels", "6"},
          {"format.channel_map", "\"surround-51\""}},
         0, TU_SAMPLE_FLOAT32NE, 96000, 6, "front-left,front-right,rear-left,rear-right,front-center,lfe"},
        {TU_ENCODING_PCM,
         {{"format.sample_format", "\"S16BE\""}, {"format.rate", "8000"}, {"format.channels", "1"}},
         0, TU_SAMPLE_S16BE, 8000, 1, ""},
        // A channel map that is not a string leaves the map empty and is no error.
        {TU_ENCODING_PCM,
         {{"format.sample_format", "\"u8\""}, {"format.rate", "8000"}, {"format.channels", "2"},
          {"format.channel_map", "[\"front-left\", \"front-right\"]"}},
         0, TU_SAMPLE_U8, 8000, 2, ""},
        {TU_ENCODING_PCM,
         {{"format.sample_format", "\"u8\""}, {"format.rate", "8000"}, {"format.channels", "2"},
          {"format.channel_map", "\"left,nowhere\""}},
         INV, TU_SAMPLE_U8, 8000, 2, ""},
        // Not validated, but never wrapped into a plausible value.
        {TU_ENCODING_PCM,
         {{"format.sample_format", "\"s16le\""}, {"format.rate", "0"}, {"format.channels", "258"}},
         0, TU_SAMPLE_S16LE, 0, 255, ""},
        {TU_ENCODING_PCM,
         {{"format.sample_format", "\"s16le\""}, {"format.rate", "-1"}, {"format.channels", "-254"}},
         0, TU_SAMPLE_S16LE, 0, 0, ""},
        // An unknown format name marks the format invalid.
        {TU_ENCODING_PCM,
         {{"format.sample_format", "\"s17le\""}, {"format.rate", "8000"}, {"format.channels", "2"}},
         INV, TU_SAMPLE_INVALID, 1234, 9, nullptr},
    };
    for (const auto &r : rows) {
        format_ptr f = make(r.encoding, r.p);
        // The start values show what was written and what was not. For the unknown format name
        // s17le the format becomes TU_SAMPLE_INVALID while 1234 and 9 remain, so that failure
        // comes before the rate and channels are stored.
        tu_sample_spec ss{TU_SAMPLE_ALAW, 1234, 9};
        tu_channel_map m;
        tu_channel_map_init_mono(&m);
        EXPECT_EQ(tu_format_info_to_sample_spec(f.get(), &ss, &m), r.rc) << print(f.get());
        EXPECT_EQ(ss.format, r.format) << print(f.get());
        EXPECT_EQ(ss.rate, r.rate) << print(f.get());
        EXPECT_EQ(ss.channels, r.channels) << print(f.get());
        if (r.map) {
            // The channel count is tested first so that an empty map is compared as an empty text
            // instead of being handed to the printer.
            EXPECT_EQ(m.channels ? map_text(&m) : "", r.map) << print(f.get());
        } else if (r.encoding != TU_ENCODING_PCM) {
            // The map was set to mono above, and a compressed format must leave it that way: the
            // caller's map is neither cleared nor replaced by a stereo one.
            EXPECT_EQ(map_text(&m), "mono") << print(f.get());
        }
    }

    // Missing or mistyped PCM properties: -TU_ERR_INVALID, nothing logged, the map untouched.
    const props full = {{"format.sample_format", "\"s16le\""}, {"format.rate", "44100"}, {"format.channels", "2"}};
    // Goes through the three required properties one at a time, each once left out and once given
    // the wrong JSON type, six cases in all. The other two stay good, so the failure can only come
    // from the chosen one.
    for (size_t drop = 0; drop < full.size(); drop++) {
        for (bool mistype : {false, true}) {
            props p;
            for (size_t i = 0; i < full.size(); i++)
                if (i != drop)
                    p.push_back(full[i]);
                else if (mistype)
                    p.emplace_back(full[i].first, i == 0 ? "[\"s16le\"]" : "\"44100\"");
            format_ptr f = make(TU_ENCODING_PCM, p);
            tu_sample_spec ss{TU_SAMPLE_ALAW, 1234, 9};
            tu_channel_map m;
            tu_channel_map_init_mono(&m);
            EXPECT_EQ(tu_format_info_to_sample_spec(f.get(), &ss, &m), INV) << print(f.get());
            // The format keeps its start value even when only the channels are bad, so the
            // function has to read all three properties before it stores the format. This differs
            // from an unknown format name, which does overwrite it.
            EXPECT_EQ(ss.format, TU_SAMPLE_ALAW);
            EXPECT_EQ(map_text(&m), "mono");
        }
    }

    // A bad map text does not matter when no map is asked for.
    format_ptr f = make(TU_ENCODING_PCM, {{"format.sample_format", "\"s16le\""},
                                          {"format.rate", "44100"},
                                          {"format.channels", "2"},
                                          {"format.channel_map", "\"nowhere\""}});
    tu_sample_spec ss;
    // With a null map pointer the channel map property plays no part in the result, so the same
    // record that would fail with a map converts without error.
    EXPECT_EQ(tu_format_info_to_sample_spec(f.get(), &ss, nullptr), 0);
    EXPECT_EQ(ss.rate, 44100u);
}

TEST(FormatInfoSpec, CompressedWithoutRateLogsTheSoftCheck) {
    // The cast gives null the type of the other elements, which the braced list needs. The three
    // cases are no rate, a rate stored as a string, and a list that has just one rate, which is
    // not taken as a single value.
    for (const char *rate : {static_cast<const char *>(nullptr), "\"48000\"", "[48000]"}) {
        auto r = tu_test::run_logged({}, [rate] {
            tu_log_set_level(TU_LOG_DEBUG);
            format_ptr f = make(TU_ENCODING_AC3_IEC61937);
            if (rate)
                tu_proplist_sets(f->plist, TU_PROP_FORMAT_RATE, rate);
            tu_sample_spec ss{TU_SAMPLE_ULAW, 1234, 9};
            // The child reports by exit status: 1 means a wrong return code, 2 means the spec was
            // not left in the expected state.
            if (tu_format_info_to_sample_spec(f.get(), &ss, nullptr) != -TU_ERR_INVALID)
                return 1;
            // The carrier is set at once; the rate is left as it was.
            return ss.format == TU_SAMPLE_S16LE && ss.channels == 2 && ss.rate == 1234 ? 0 : 2;
        });
        EXPECT_EQ(r.exit_status, 0) << (rate ? rate : "absent");
        // The message quotes the whole getter call from format.cc, so renaming its variable or
        // splitting the call there makes this search fail even when the behaviour is unchanged.
        EXPECT_NE(r.err.find("Assertion 'tu_format_info_get_prop_int(f, TU_PROP_FORMAT_RATE, &rate) == 0' failed at "
                             "common/audio/format.cc:"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("function tu_format_info_to_sample_spec.\n"), std::string::npos) << r.err;
    }
}

// --- broken calls --------------------------------------------------------------------------

TEST(FormatInfoDeathTest, BrokenCalls) {
    // In this style googletest starts the test program afresh for each death check instead of only
    // forking, which is slower but does not depend on what other threads were doing at the time of
    // the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    format_ptr f = make(TU_ENCODING_PCM);
    char buf[8];

    // A size of 0 leaves no room even for the terminator, so it is treated as a caller's error and
    // not as an extreme case of truncation.
    EXPECT_DEATH(tu_format_info_snprint(buf, 0, f.get()), "Assertion 'l > 0' failed at");
    EXPECT_DEATH(tu_format_info_from_string(nullptr), "Assertion 'str' failed at");
    EXPECT_DEATH(tu_encoding_from_string(nullptr), "Assertion 'encoding' failed at");
    // The key k does not exist in this record, so the output pointer must be checked before the
    // lookup; otherwise the call would return -TU_ERR_NOENTITY and not die.
    EXPECT_DEATH(tu_format_info_get_prop_int(f.get(), "k", nullptr), "Assertion 'v' failed at");
    EXPECT_DEATH(tu_format_info_set_prop_string(f.get(), "k", nullptr), "Assertion 'value' failed at");
    // The null stands in second place, so the check has to look at each element and not only at
    // the array pointer or its first string. The brackets in the expected message are escaped
    // because it is matched as a regular expression.
    const char *with_null[] = {"a", nullptr};
    EXPECT_DEATH(tu_format_info_set_prop_string_array(f.get(), "k", with_null, 2), "Assertion 'values\\[i\\]' failed at");
    // TU_SAMPLE_MAX has no name, so the assertion that fires is the one on the looked-up name and
    // not one on the argument.
    EXPECT_DEATH(tu_format_info_set_sample_format(f.get(), TU_SAMPLE_MAX), "Assertion 'name' failed at");

    // Only the rate of 0 is wrong here. Converting to a spec lets such a rate through, but
    // building a format from one demands a valid spec.
    tu_sample_spec bad{TU_SAMPLE_S16LE, 0, 2};
    EXPECT_DEATH(tu_format_info_from_sample_spec(&bad, nullptr), "Assertion 'tu_sample_spec_valid\\(ss\\)' failed at");
    tu_sample_spec good{TU_SAMPLE_S16LE, 44100, 2};
    tu_channel_map empty;
    // An initialised map without channels is not the same as no map: null is accepted and leaves
    // the property out, while an empty map fails the validity check. A caller without a map must
    // therefore pass null.
    tu_channel_map_init(&empty);
    EXPECT_DEATH(tu_format_info_from_sample_spec(&good, &empty),
                 "Assertion '!map \\|\\| tu_channel_map_valid\\(map\\)' failed at");
}

} // namespace
