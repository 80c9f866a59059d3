// Module argument strings: the syntax as a table of texts and what they give, and the typed getters
// with their ranges and with outputs that must stay untouched on failure.

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/channelmap.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/xmalloc.h>

#include "core/modargs.h"

namespace {

// Lets the smart pointer hand a parsed set back to tu_modargs_free(), so a test that leaves early
// at a failed ASSERT still releases it. unique_ptr does not call its deleter for null, which is
// what a failed parse gives.
struct modargs_deleter {
    void operator()(tu_modargs *ma) const { tu_modargs_free(ma); }
};
using modargs_ptr = std::unique_ptr<tu_modargs, modargs_deleter>;

// The property list in the Proplist test lives across several calls with an ASSERT between them,
// so it is freed by scope and not by a last statement.
struct proplist_deleter {
    void operator()(tu_proplist *p) const { tu_proplist_free(p); }
};
using proplist_ptr = std::unique_ptr<tu_proplist, proplist_deleter>;

using pairs = std::vector<std::pair<std::string, std::string>>;

// A null valid_keys puts no limit on the key names. The result is null when the text is refused,
// so callers check it before passing it on.
modargs_ptr parse(const char *text, const char *const *valid_keys = nullptr) {
    return modargs_ptr(tu_modargs_new(text, valid_keys));
}

// The keys in iteration order with their unescaped values.
pairs contents(tu_modargs *ma) {
    pairs r;
    // The iteration keeps its position in this pointer. It has to start as null, and the same
    // variable has to go into each call.
    void *state = nullptr;
    // The key was just handed out by the iteration, so its lookup must succeed and the null
    // default is not expected to come back. A std::string could not be built from null.
    while (const char *key = tu_modargs_iterate(ma, &state))
        r.emplace_back(key, tu_modargs_get_value(ma, key, nullptr));
    return r;
}

// The array is passed as a bare pointer without a length, so the closing nullptr is what marks its
// end.
const char *const sink_keys[] = {"sink_name", "rate", nullptr};
// Holding nothing but the terminator, this list allows no key at all, while a null list allows
// any. With it "a=1" is refused, but the empty text still parses.
const char *const no_keys[] = {nullptr};

TEST(Modargs, Syntax) {
    // Backslashes are doubled for the C++ literal, so the parser sees half of them. For example,
    // the row written with four after "name=" hands it two, and the value is one backslash: the
    // first escapes the second.
    const struct {
        const char *text;
        const char *const *valid_keys;
        // The optional keeps two outcomes apart: pairs{} is a successful parse with nothing in it,
        // nullopt is a refused text.
        std::optional<pairs> expected; // nullopt: the parse fails
    } cases[] = {
        // Empty texts give an empty set.
        {nullptr, nullptr, pairs{}},
        {"", nullptr, pairs{}},
        {" \t\n\v\f\r ", nullptr, pairs{}},
        {"", no_keys, pairs{}},

        // Valid keys, duplicates.
        {"sink_name=foo rate=44100", sink_keys, pairs{{"sink_name", "foo"}, {"rate", "44100"}}},
        {"sink_name=foo rate=44100 format=s16le", sink_keys, std::nullopt},
        {"a=1", no_keys, std::nullopt},
        {"rate=1 rate=2", nullptr, std::nullopt},
        {"rate=1 rate=1", sink_keys, std::nullopt},
        {"rate=1 rate=", nullptr, std::nullopt},

        // Every C-locale blank separates pairs; the order as written is kept.
        {"z=1\ta=2\nm=3\v\fb=4\r c=5", nullptr,
         pairs{{"z", "1"}, {"a", "2"}, {"m", "3"}, {"b", "4"}, {"c", "5"}}},
        {"  a=1  ", nullptr, pairs{{"a", "1"}}},

        // Empty values.
        {"a=", nullptr, pairs{{"a", ""}}},
        {"a= b=1", nullptr, pairs{{"a", ""}, {"b", "1"}}},
        {"a='' b=\"\"", nullptr, pairs{{"a", ""}, {"b", ""}}},

        // Keys: no blank inside, no '=' first, '=' required.
        {"a", nullptr, std::nullopt},
        {"a=1 b", nullptr, std::nullopt},
        {"=a", nullptr, std::nullopt},
        {"  =a", nullptr, std::nullopt},
        {"a=1 =b", nullptr, std::nullopt},
        {"a b=1", nullptr, std::nullopt},
        {"a =1", nullptr, std::nullopt},
        // Quotes and backslashes are ordinary key bytes.
        {"'a'=1 b\\c=2", nullptr, pairs{{"'a'", "1"}, {"b\\c", "2"}}},

        // Values: only the first '=' ends the key; quotes inside a bare value are bytes.
        {"a=b=c", nullptr, pairs{{"a", "b=c"}}},
        {"a=x'y\"z", nullptr, pairs{{"a", "x'y\"z"}}},

        // Quoted values keep blanks; the quotes are not part of the value.
        {"name='x y'", nullptr, pairs{{"name", "x y"}}},
        {"name=\"x y\" z='\"' w=\"'\"", nullptr, pairs{{"name", "x y"}, {"z", "\""}, {"w", "'"}}},
        {"a='line\nbreak'", nullptr, pairs{{"a", "line\nbreak"}}},

        // A closing quote ends the pair; the next byte may start a key at once.
        {"a='x'b=1", nullptr, pairs{{"a", "x"}, {"b", "1"}}},
        {"a=\"x\"b='y'c=z", nullptr, pairs{{"a", "x"}, {"b", "y"}, {"c", "z"}}},
        {"a='it''s'", nullptr, std::nullopt},

        // Escapes: the escaped byte is kept, its backslash dropped; it never ends the value.
        {"name=\"a\\\"b\"", nullptr, pairs{{"name", "a\"b"}}},
        {"name='it\\'s'", nullptr, pairs{{"name", "it's"}}},
        {"name=a\\ b", nullptr, pairs{{"name", "a b"}}},
        {"name=\\'x y=1", nullptr, pairs{{"name", "'x"}, {"y", "1"}}},
        {"name=\\\\", nullptr, pairs{{"name", "\\"}}},
        {"name=\"\\\\\" x=1", nullptr, pairs{{"name", "\\"}, {"x", "1"}}},
        {"name=a\\=b", nullptr, pairs{{"name", "a=b"}}},

        // Unfinished texts.
        {"a='x", nullptr, std::nullopt},
        {"a=\"x y", nullptr, std::nullopt},
        {"a='x\\'", nullptr, std::nullopt},
        {"a=x\\", nullptr, std::nullopt},
        {"a=\\", nullptr, std::nullopt},
        {"a=\"x\\", nullptr, std::nullopt},
    };

    for (const auto &c : cases) {
        // One row has a null text, so a label is chosen for it here.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        modargs_ptr ma = parse(c.text, c.valid_keys);
        // A row that must fail ends here, because contents() needs a set to walk through.
        if (!c.expected) {
            EXPECT_EQ(ma, nullptr);
            continue;
        }
        // ASSERT and not EXPECT: contents() below would otherwise go on with a null set.
        ASSERT_NE(ma, nullptr);
        // Comparing the vectors checks count, order and values at once. The row that starts with
        // "z=1" must come back as z, a, m, b, c, so a set that sorted its keys would fail.
        EXPECT_EQ(contents(ma.get()), *c.expected);
    }
}

TEST(Modargs, GetValueAndIterate) {
    // The three values are a bare one, an empty quoted one and one with an escaped blank. Without
    // the escape, the value of c would end at "x" and the lone "y" would make the parse fail for
    // want of a '='.
    modargs_ptr ma = parse("a=1 b='' c=x\\ y");
    ASSERT_NE(ma, nullptr);
    EXPECT_STREQ(tu_modargs_get_value(ma.get(), "a", "def"), "1");
    // An empty value counts as present, so the default is not used for it.
    EXPECT_STREQ(tu_modargs_get_value(ma.get(), "b", "def"), "");
    EXPECT_STREQ(tu_modargs_get_value(ma.get(), "c", "def"), "x y");
    EXPECT_STREQ(tu_modargs_get_value(ma.get(), "d", "def"), "def");
    // With a null default the caller can tell an absent key from an empty value.
    EXPECT_EQ(tu_modargs_get_value(ma.get(), "d", nullptr), nullptr);

    // The iteration ends and stays ended.
    void *state = nullptr;
    EXPECT_STREQ(tu_modargs_iterate(ma.get(), &state), "a");
    EXPECT_STREQ(tu_modargs_iterate(ma.get(), &state), "b");
    EXPECT_STREQ(tu_modargs_iterate(ma.get(), &state), "c");
    EXPECT_EQ(tu_modargs_iterate(ma.get(), &state), nullptr);
    // The second call past the end matters because null is also the state that starts an
    // iteration. If the end were stored as null, this call would begin again at "a".
    EXPECT_EQ(tu_modargs_iterate(ma.get(), &state), nullptr);
}

TEST(Modargs, Numbers) {
    // Neither 777 nor -777 is a value that a row could parse to, so any write on a failed or
    // absent key shows up.
    const uint32_t u_untouched = 777;
    const int32_t s_untouched = -777;
    // Each value goes through both getters, because the ranges differ. 4294967295 is the largest
    // uint32_t but lies above 2147483647, so the signed getter refuses it; -2147483648 is the
    // smallest int32_t and is refused by the unsigned one.
    const struct {
        const char *value; // null: the key is absent
        int u_result;
        uint32_t u;
        int s_result;
        int32_t s;
    } cases[] = {
        {nullptr, 0, u_untouched, 0, s_untouched},
        {"44100", 0, 44100, 0, 44100},
        {"0x10", 0, 16, 0, 16},
        {"4294967295", 0, 4294967295u, -1, s_untouched},
        {"4294967296", -1, u_untouched, -1, s_untouched},
        {"-2147483648", -1, u_untouched, 0, INT32_MIN},
        {"2147483648", 0, 2147483648u, -1, s_untouched},
        {"12abc", -1, u_untouched, -1, s_untouched},
        {"fast", -1, u_untouched, -1, s_untouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        // The quotes carry the value to the getter as one piece. For the absent case another key
        // is set, so the lookup of "n" fails in a set that is not empty.
        std::string text = c.value ? std::string("n='") + c.value + "'" : std::string("other=1");
        modargs_ptr ma = parse(text.c_str());
        ASSERT_NE(ma, nullptr);
        // Both outputs are set again for each row, so a value written for one row cannot pass for
        // the result of the next.
        uint32_t u = u_untouched;
        int32_t s = s_untouched;
        EXPECT_EQ(tu_modargs_get_value_u32(ma.get(), "n", &u), c.u_result);
        // An absent key gives result 0 and still leaves the output alone. The caller's default
        // therefore survives without a separate test for presence.
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(tu_modargs_get_value_s32(ma.get(), "n", &s), c.s_result);
        EXPECT_EQ(s, c.s);
    }
}

TEST(Modargs, Boolean) {
    // The output starts as true, so the spellings of false have to change it, while an absent or
    // refused value must leave it. An empty value is an error and does not count as false.
    const struct {
        const char *text;
        int result;
        bool value; // starts as true
    } cases[] = {
        {"other=0", 0, true},
        {"b=0", 0, false},
        {"b=off", 0, false},
        {"b=no", 0, false},
        {"b=1", 0, true},
        {"b=yes", 0, true},
        {"b=", -1, true},
        {"b=''", -1, true},
        {"b=maybe", -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        modargs_ptr ma = parse(c.text);
        ASSERT_NE(ma, nullptr);
        bool b = true;
        EXPECT_EQ(tu_modargs_get_value_boolean(ma.get(), "b", &b), c.result);
        EXPECT_EQ(b, c.value);
    }
}

TEST(Modargs, SampleSpec) {
    // A valid spec to start from: each argument replaces its own field and the others keep these
    // values. So "channels=1" gives s16le at 44100 with one channel.
    const tu_sample_spec start = {TU_SAMPLE_S16LE, 44100, 2};
    // The rows mark both ends of each range: 1 to 32 channels and rates from 1 to 192000, with the
    // neighbours 0, 33 and 192001 refused.
    const struct {
        const char *text;
        int result;
        tu_sample_spec expected;
    } cases[] = {
        {"", 0, start},
        {"rate=48000 channels=6 format=float32le", 0, {TU_SAMPLE_FLOAT32LE, 48000, 6}},
        {"format=s24be", 0, {TU_SAMPLE_S24BE, 44100, 2}},
        {"channels=1", 0, {TU_SAMPLE_S16LE, 44100, 1}},
        {"channels=32", 0, {TU_SAMPLE_S16LE, 44100, 32}},
        {"channels=33", -1, start},
        {"channels=0", -1, start},
        // 288 and 258 are 32 and 2 in the one-byte channels field: refused before that narrowing.
        {"channels=288", -1, start},
        {"channels=258", -1, start},
        {"channels=two", -1, start},
        {"rate=192000", 0, {TU_SAMPLE_S16LE, 192000, 2}},
        {"rate=1", 0, {TU_SAMPLE_S16LE, 1, 2}},
        {"rate=192001", -1, start},
        {"rate=0", -1, start},
        {"rate=", -1, start},
        {"rate=fast", -1, start},
        {"format=s17le", -1, start},
        // Nothing is written when a later part fails.
        {"rate=48000 channels=6 format=bogus", -1, start},
        {"rate=48000 channels=33", -1, start},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        modargs_ptr ma = parse(c.text);
        ASSERT_NE(ma, nullptr);
        // The getter reads its defaults from this variable and writes the result to it, so each
        // row needs a fresh copy of start.
        tu_sample_spec ss = start;
        EXPECT_EQ(tu_modargs_get_sample_spec(ma.get(), &ss), c.result);
        // After a refusal all three fields must still equal start. In the row with format=bogus
        // the rate and the channels are good by themselves and must not have been stored.
        EXPECT_EQ(ss.format, c.expected.format);
        EXPECT_EQ(ss.rate, c.expected.rate);
        EXPECT_EQ(ss.channels, c.expected.channels);
    }

    // The caller's sample spec must end up valid: an invalid start is completed by the arguments or refused.
    tu_sample_spec invalid;
    // The initialised spec carries TU_SAMPLE_INVALID as its format. It stands for a caller that
    // has no defaults of its own.
    tu_sample_spec_init(&invalid);
    {
        modargs_ptr ma = parse("rate=44100 channels=2");
        tu_sample_spec ss = invalid;
        // Rate and channels are good, but no argument supplies a format, so the combined spec is
        // still invalid and the call fails.
        EXPECT_EQ(tu_modargs_get_sample_spec(ma.get(), &ss), -1);
        EXPECT_EQ(ss.format, TU_SAMPLE_INVALID);
    }
    {
        modargs_ptr ma = parse("rate=44100 channels=2 format=u8");
        tu_sample_spec ss = invalid;
        // All three parts come from the arguments here, so nothing of the invalid start is left
        // and the call succeeds.
        EXPECT_EQ(tu_modargs_get_sample_spec(ma.get(), &ss), 0);
        EXPECT_EQ(ss.format, TU_SAMPLE_U8);
        EXPECT_EQ(ss.rate, 44100u);
        EXPECT_EQ(ss.channels, 2);
    }
}

TEST(Modargs, AlternateSampleRate) {
    // The accepted rates in these rows are multiples of 4000 or of 11025, up to 192000: 44000 is
    // 11 times 4000 and 44100 is 4 times 11025. 44101 is neither, and 196000 is 49 times 4000 but
    // above the limit.
    const struct {
        const char *text;
        uint32_t start;
        int result;
        uint32_t rate;
    } cases[] = {
        {"", 48000, 0, 48000},
        {"alternate_rate=44100", 48000, 0, 44100},
        {"alternate_rate=48000", 44100, 0, 48000},
        {"alternate_rate=8000", 48000, 0, 8000},
        {"alternate_rate=11025", 48000, 0, 11025},
        {"alternate_rate=44000", 48000, 0, 44000},
        {"alternate_rate=192000", 48000, 0, 192000},
        // Refused values stay in the output for the caller's message.
        {"alternate_rate=44101", 48000, -1, 44101},
        {"alternate_rate=196000", 48000, -1, 196000},
        {"alternate_rate=0", 48000, -1, 0},
        {"alternate_rate=fast", 48000, -1, 48000},
        // The caller's default is checked as well.
        {"", 0, -1, 0},
        {"", 44101, -1, 44101},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The empty text appears in three rows, so the start value is traced as well to tell them
        // apart.
        SCOPED_TRACE(c.start);
        modargs_ptr ma = parse(c.text);
        ASSERT_NE(ma, nullptr);
        uint32_t rate = c.start;
        EXPECT_EQ(tu_modargs_get_alternate_sample_rate(ma.get(), &rate), c.result);
        // Unlike the sample spec getter, this one writes the number before it judges it: 44101 is
        // refused and yet stored. "fast" gives no number at all, so the start value 48000 stays.
        EXPECT_EQ(rate, c.rate);
    }
}

// Turns a map into text so that a failed comparison prints channel names. The std::string copies
// the characters before the local buffer goes away, and an invalid map comes out as "(invalid)".
std::string map_text(const tu_channel_map &m) {
    char buf[TU_CHANNEL_MAP_SNPRINT_MAX];
    return tu_channel_map_snprint(buf, sizeof(buf), &m);
}

TEST(Modargs, ChannelMap) {
    tu_channel_map stereo, empty;
    tu_channel_map_init_stereo(&stereo);
    // This map has no valid channels yet. It is refused when the arguments leave it as it is and
    // accepted when they supply a full map.
    tu_channel_map_init(&empty);

    const struct {
        const char *text;
        // A null key means the default name "channel_map". With "map" given, a channel_map
        // argument in the same text is ignored.
        const char *key;
        const tu_channel_map *start;
        int result;
        const char *expected;
    } cases[] = {
        {"", nullptr, &stereo, 0, "front-left,front-right"},
        {"channel_map=mono", nullptr, &stereo, 0, "mono"},
        {"channel_map=front-left,front-right,lfe", nullptr, &stereo, 0, "front-left,front-right,lfe"},
        {"map=rear-left,rear-right channel_map=mono", "map", &stereo, 0, "rear-left,rear-right"},
        {"channel_map=mono", "map", &stereo, 0, "front-left,front-right"},
        {"channel_map=bogus", nullptr, &stereo, -1, "front-left,front-right"},
        {"channel_map=", nullptr, &stereo, -1, "front-left,front-right"},
        // The unchanged start must be valid too.
        {"", nullptr, &empty, -1, "(invalid)"},
        {"channel_map=stereo", nullptr, &empty, 0, "front-left,front-right"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        modargs_ptr ma = parse(c.text);
        ASSERT_NE(ma, nullptr);
        // The start maps are shared between rows through pointers, so the getter works on a copy.
        tu_channel_map map = *c.start;
        EXPECT_EQ(tu_modargs_get_channel_map(ma.get(), c.key, &map), c.result);
        // Checked after failures too: a bogus or empty map text must leave the stereo start in
        // place.
        EXPECT_EQ(map_text(map), c.expected);
    }
}

TEST(Modargs, SampleSpecAndChannelMap) {
    // This spec and the stereo map below agree on two channels, so the pair is consistent before
    // any argument is applied.
    const tu_sample_spec start = {TU_SAMPLE_S16LE, 44100, 2};
    tu_channel_map stereo, aiff6, alsa6, aux32;
    tu_channel_map_init_stereo(&stereo);
    tu_channel_map_init_auto(&aiff6, 6, TU_CHANNEL_MAP_AIFF);
    tu_channel_map_init_auto(&alsa6, 6, TU_CHANNEL_MAP_ALSA);
    tu_channel_map_init_extend(&aux32, 32, TU_CHANNEL_MAP_AIFF);
    // 32 is the largest channel count the arguments accept, so this map must really have been
    // filled to that size before it serves as an expected value.
    ASSERT_EQ(aux32.channels, 32);
    // If both families gave the same map for six channels, the two "channels=6" rows could not
    // show that the family is respected.
    ASSERT_FALSE(tu_channel_map_equal(&aiff6, &alsa6));

    const struct {
        const char *text;
        tu_channel_map_def_t family;
        int result;
        uint8_t channels;
        // Owned strings, because map_text() returns a temporary; a plain pointer into it would
        // dangle by the time the loop reads the table.
        std::string map;
    } cases[] = {
        {"", TU_CHANNEL_MAP_AIFF, 0, 2, map_text(stereo)},
        // A new channel count takes the family's standard map for it.
        {"channels=6", TU_CHANNEL_MAP_AIFF, 0, 6, map_text(aiff6)},
        {"channels=6", TU_CHANNEL_MAP_ALSA, 0, 6, map_text(alsa6)},
        {"channels=32", TU_CHANNEL_MAP_AIFF, 0, 32, map_text(aux32)},
        {"channels=3 channel_map=front-left,front-right,lfe", TU_CHANNEL_MAP_AIFF, 0, 3,
         "front-left,front-right,lfe"},
        {"channel_map=rear-left,rear-right", TU_CHANNEL_MAP_AIFF, 0, 2, "rear-left,rear-right"},
        // Counts that disagree, bad parts: nothing is written.
        {"channels=1 channel_map=stereo", TU_CHANNEL_MAP_AIFF, -1, 2, map_text(stereo)},
        {"channel_map=surround-51", TU_CHANNEL_MAP_AIFF, -1, 2, map_text(stereo)},
        {"channels=33", TU_CHANNEL_MAP_AIFF, -1, 2, map_text(stereo)},
        {"channels=6 channel_map=bogus", TU_CHANNEL_MAP_AIFF, -1, 2, map_text(stereo)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // "channels=6" is tried with two families, so the text by itself does not identify the
        // row.
        SCOPED_TRACE(c.family);
        modargs_ptr ma = parse(c.text);
        ASSERT_NE(ma, nullptr);
        tu_sample_spec ss = start;
        tu_channel_map map = stereo;
        EXPECT_EQ(tu_modargs_get_sample_spec_and_channel_map(ma.get(), &ss, &map, c.family), c.result);
        EXPECT_EQ(ss.channels, c.channels);
        // Spec and map must agree on the count whatever the result. After a refusal such as
        // "channels=1 channel_map=stereo" both still say 2.
        EXPECT_EQ(ss.channels, map.channels);
        EXPECT_EQ(map_text(map), c.map);
    }
}

// Joins the entries with blanks for a comparison of the whole list. The library's string is on the
// heap, so it is copied and then released with tu_xfree().
std::string proplist_text(const tu_proplist *p) {
    char *s = tu_proplist_to_string_sep(p, " ");
    std::string r = s;
    tu_xfree(s);
    return r;
}

TEST(Modargs, Proplist) {
    // The property-list text is read as written, so its own escaped quotes survive; the plain
    // value has lost those backslashes.
    modargs_ptr ma = parse("props='device.description=\"Say \\\"hi\\\"\" x=1' plain='a=b'");
    ASSERT_NE(ma, nullptr);
    // The argument parser has dropped one level of backslashes, so the inner quotes look like the
    // closing one. Parsing this value as a property list would break at them.
    EXPECT_STREQ(tu_modargs_get_value(ma.get(), "props", nullptr),
                 "device.description=\"Say \"hi\"\" x=1");

    proplist_ptr p(tu_proplist_new());
    // A value for x is set beforehand because the text also has an x; this makes the update modes
    // tell themselves apart.
    tu_proplist_sets(p.get(), "x", "old");
    // Merging adds device.description, which the list lacks, and leaves the existing x at "old".
    EXPECT_EQ(tu_modargs_get_proplist(ma.get(), "props", p.get(), TU_UPDATE_MERGE), 0);
    EXPECT_STREQ(tu_proplist_gets(p.get(), "device.description"), "Say \"hi\"");
    EXPECT_STREQ(tu_proplist_gets(p.get(), "x"), "old");

    // The same text with the replace mode overwrites x.
    EXPECT_EQ(tu_modargs_get_proplist(ma.get(), "props", p.get(), TU_UPDATE_REPLACE), 0);
    EXPECT_STREQ(tu_proplist_gets(p.get(), "x"), "1");

    // Without escapes the plain value is the text.
    EXPECT_EQ(tu_modargs_get_proplist(ma.get(), "plain", p.get(), TU_UPDATE_SET), 0);
    // A single entry is left: the set mode has removed device.description and x, which the earlier
    // updates had put there.
    EXPECT_EQ(proplist_text(p.get()), "a = \"b\"");

    // Absent: nothing changes; text that is not a property list: -1, nothing changes.
    EXPECT_EQ(tu_modargs_get_proplist(ma.get(), "absent", p.get(), TU_UPDATE_SET), 0);
    EXPECT_EQ(proplist_text(p.get()), "a = \"b\"");
    // Two levels of quoting: the single quotes close, so the argument text parses, but the
    // property list inside has an open double quote.
    modargs_ptr bad = parse("props='a=\"open'");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(tu_modargs_get_proplist(bad.get(), "props", p.get(), TU_UPDATE_SET), -1);
    // The set mode clears old entries, so this also shows that the text is checked before the list
    // is emptied.
    EXPECT_EQ(proplist_text(p.get()), "a = \"b\"");
}

} // namespace
