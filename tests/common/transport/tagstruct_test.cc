// Tagged structures: the exact bytes of every value type, reading them back, refusal of every
// malformed or truncated input without moving the read position, buffer growth, and the argument
// lists.

#include <string.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/channelmap.h>
#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>
#include <tunra/xmalloc.h>

#include "transport/tagstruct.h"

namespace {

using bytes = std::vector<uint8_t>;

// Copies the writer's content into a vector, so the result stays usable after the writer is freed.
// tu_tagstruct_data() gives null for a writer that holds nothing, and that case becomes an empty
// vector.
bytes writer_bytes(tu_tagstruct *t) {
    size_t l;
    const uint8_t *d = tu_tagstruct_data(t, &l);
    return d ? bytes(d, d + l) : bytes();
}

// Runs put on a fresh writer and returns the bytes it produced. Passing null and 0 is what makes
// the tagstruct a writer; the bytes are copied out before the free because the buffer still
// belongs to the tagstruct.
bytes written(const std::function<void(tu_tagstruct *)> &put) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    put(t);
    bytes b = writer_bytes(t);
    tu_tagstruct_free(t);
    return b;
}

// Joins the parts in the order given; an empty part adds nothing, which lets a refusal test append
// an empty body to the prefix.
bytes cat(std::initializer_list<bytes> parts) {
    bytes r;
    for (const bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Owns a property list for the length of a test.
struct plist {
    tu_proplist *p = tu_proplist_new();
    plist() = default;
    // Copying is deleted because two owners of one list would free it twice. Pass pl.p to the
    // functions that need the list.
    plist(const plist &) = delete;
    plist &operator=(const plist &) = delete;
    ~plist() { tu_proplist_free(p); }
};

// Owns one format info until the end of the scope. The destructor also runs when a failing
// ASSERT_* returns early from the function.
struct format_info {
    tu_format_info *f = tu_format_info_new();
    format_info() = default;
    format_info(const format_info &) = delete;
    format_info &operator=(const format_info &) = delete;
    ~format_info() { tu_format_info_free(f); }
};

// Fills a map straight from integers with no validity check, so tests can build empty maps or maps
// with invalid positions. The loop has no bound of its own: the list must fit the map's array,
// which holds 32 positions on the evidence of the full-map test.
tu_channel_map make_map(std::initializer_list<int> positions) {
    tu_channel_map m;
    tu_channel_map_init(&m);
    m.channels = (uint8_t) positions.size();
    unsigned i = 0;
    for (int p : positions)
        m.map[i++] = (tu_channel_position_t) p;
    return m;
}

// The volume counterpart of make_map(): the count comes from the length of the list, the values
// are stored unchecked, and the list must fit the array.
tu_cvolume make_cvolume(std::initializer_list<tu_volume_t> values) {
    tu_cvolume v;
    tu_cvolume_init(&v);
    v.channels = (uint8_t) values.size();
    unsigned i = 0;
    for (tu_volume_t x : values)
        v.values[i++] = x;
    return v;
}

// One value: how it is written, its exact bytes, and how reading them back is checked (the check
// runs on a reader over exactly these bytes and must consume them all).
struct golden {
    // Shown through SCOPED_TRACE, so a failure inside a shared loop names the value it belongs to.
    const char *name;
    std::function<void(tu_tagstruct *)> put;
    // Written by hand and used twice: as the expected output of put and as the input of check.
    // Reader and writer are thus measured against the same fixed bytes, and matching mistakes in
    // the two cannot cancel out.
    bytes wire;
    std::function<void(tu_tagstruct *)> check;
};

// Builds the table shared by the single-value test and the one-buffer test. A check may compare
// pointers with t->data, so it must be given a reader whose data starts at the first byte of the
// value. A new entry has to keep to that as well.
std::vector<golden> golden_values() {
    std::vector<golden> g;

    // A string is the tag 't' (0x74), its characters and a terminating NUL, so "ab" takes 4 bytes.
    // There is no length field; the NUL alone marks the end.
    g.push_back({"string", [](tu_tagstruct *t) { tu_tagstruct_puts(t, "ab"); }, {0x74, 'a', 'b', 0x00},
                 [](tu_tagstruct *t) {
                     const char *s = nullptr;
                     ASSERT_EQ(tu_tagstruct_gets(t, &s), 0);
                     EXPECT_STREQ(s, "ab");
                     // A pointer into the reader's buffer, not a copy.
                     EXPECT_EQ((const void *) s, (const void *) (t->data + 1));
                 }});
    // An empty string keeps its tag and NUL and reads back as a non-null pointer, which keeps it
    // distinct from the null string in the next entry.
    g.push_back({"empty string", [](tu_tagstruct *t) { tu_tagstruct_puts(t, ""); }, {0x74, 0x00},
                 [](tu_tagstruct *t) {
                     const char *s = nullptr;
                     ASSERT_EQ(tu_tagstruct_gets(t, &s), 0);
                     ASSERT_NE(s, nullptr);
                     EXPECT_STREQ(s, "");
                 }});
    // Null has a tag of its own, 'N' (0x4E), with nothing after it, and the same getter accepts
    // it.
    g.push_back({"null string", [](tu_tagstruct *t) { tu_tagstruct_puts(t, nullptr); }, {0x4E},
                 [](tu_tagstruct *t) {
                     // Starts non-null, so the null seen below must have been stored by the
                     // getter.
                     const char *s = "x";
                     ASSERT_EQ(tu_tagstruct_gets(t, &s), 0);
                     EXPECT_EQ(s, nullptr);
                 }});
    // Integers travel most significant byte first. Four different bytes make any swap visible.
    g.push_back({"u32", [](tu_tagstruct *t) { tu_tagstruct_putu32(t, 0x01020304); }, {0x4C, 1, 2, 3, 4},
                 [](tu_tagstruct *t) {
                     uint32_t v = 0;
                     ASSERT_EQ(tu_tagstruct_getu32(t, &v), 0);
                     EXPECT_EQ(v, 0x01020304u);
                 }});
    // All ones is an ordinary value here: the getter returns 0 for success and hands the number
    // over, so its result code and the value cannot be confused.
    g.push_back({"u32 all ones", [](tu_tagstruct *t) { tu_tagstruct_putu32(t, UINT32_MAX); },
                 {0x4C, 0xFF, 0xFF, 0xFF, 0xFF}, [](tu_tagstruct *t) {
                     uint32_t v = 0;
                     ASSERT_EQ(tu_tagstruct_getu32(t, &v), 0);
                     EXPECT_EQ(v, UINT32_MAX);
                 }});
    g.push_back({"u8", [](tu_tagstruct *t) { tu_tagstruct_putu8(t, 0xAB); }, {0x42, 0xAB},
                 [](tu_tagstruct *t) {
                     uint8_t v = 0;
                     ASSERT_EQ(tu_tagstruct_getu8(t, &v), 0);
                     EXPECT_EQ(v, 0xAB);
                 }});
    // Eight different bytes show both a wrong byte order and two exchanged 32-bit halves.
    g.push_back({"u64", [](tu_tagstruct *t) { tu_tagstruct_putu64(t, 0x0102030405060708ULL); },
                 {0x52, 1, 2, 3, 4, 5, 6, 7, 8}, [](tu_tagstruct *t) {
                     uint64_t v = 0;
                     ASSERT_EQ(tu_tagstruct_getu64(t, &v), 0);
                     EXPECT_EQ(v, 0x0102030405060708ULL);
                 }});
    // Signed values travel as two's complement under their own tag, so -2 becomes seven 0xFF bytes
    // and a final 0xFE.
    g.push_back({"s64 negative", [](tu_tagstruct *t) { tu_tagstruct_puts64(t, -2); },
                 {0x72, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, [](tu_tagstruct *t) {
                     int64_t v = 0;
                     ASSERT_EQ(tu_tagstruct_gets64(t, &v), 0);
                     EXPECT_EQ(v, -2);
                 }});
    // The smallest value has only the top bit set and no positive counterpart, so an encoding that
    // went through the absolute value would fail here.
    g.push_back({"s64 smallest", [](tu_tagstruct *t) { tu_tagstruct_puts64(t, INT64_MIN); },
                 {0x72, 0x80, 0, 0, 0, 0, 0, 0, 0}, [](tu_tagstruct *t) {
                     int64_t v = 0;
                     ASSERT_EQ(tu_tagstruct_gets64(t, &v), 0);
                     EXPECT_EQ(v, INT64_MIN);
                 }});
    // A time has the same eight-byte layout as a u64 but its own tag, 'U' (0x55). The value has 1
    // in the high half and 2 in the low half, so losing or exchanging a half shows.
    g.push_back({"usec", [](tu_tagstruct *t) { tu_tagstruct_put_usec(t, 0x0000000100000002ULL); },
                 {0x55, 0, 0, 0, 1, 0, 0, 0, 2}, [](tu_tagstruct *t) {
                     tu_usec_t v = 0;
                     ASSERT_EQ(tu_tagstruct_get_usec(t, &v), 0);
                     EXPECT_EQ(v, 0x0000000100000002ULL);
                 }});
    // The invalid time is all ones and passes through like any other value. The getter reports
    // success, so a caller must compare with TU_USEC_INVALID itself.
    g.push_back({"usec invalid", [](tu_tagstruct *t) { tu_tagstruct_put_usec(t, TU_USEC_INVALID); },
                 {0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, [](tu_tagstruct *t) {
                     tu_usec_t v = 0;
                     ASSERT_EQ(tu_tagstruct_get_usec(t, &v), 0);
                     EXPECT_EQ(v, TU_USEC_INVALID);
                 }});
    // A volume is a 32-bit number under the tag 'V' (0x56); the bytes 00 01 00 00 are 0x10000, the
    // value of TU_VOLUME_NORM.
    g.push_back({"volume", [](tu_tagstruct *t) { tu_tagstruct_put_volume(t, TU_VOLUME_NORM); },
                 {0x56, 0x00, 0x01, 0x00, 0x00}, [](tu_tagstruct *t) {
                     tu_volume_t v = 0;
                     ASSERT_EQ(tu_tagstruct_get_volume(t, &v), 0);
                     EXPECT_EQ(v, TU_VOLUME_NORM);
                 }});
    // The tag itself is the value: '1' (0x31) for true, '0' (0x30) for false, with no byte after
    // it. The argument 7 shows that any nonzero input is written as plain true.
    g.push_back({"boolean true", [](tu_tagstruct *t) { tu_tagstruct_put_boolean(t, 7); }, {0x31},
                 [](tu_tagstruct *t) {
                     tu_bool_t b = false;
                     ASSERT_EQ(tu_tagstruct_get_boolean(t, &b), 0);
                     EXPECT_TRUE(b);
                 }});
    g.push_back({"boolean false", [](tu_tagstruct *t) { tu_tagstruct_put_boolean(t, false); }, {0x30},
                 [](tu_tagstruct *t) {
                     // Starts as the opposite of the expected result, so a getter that returned 0
                     // without storing anything would be caught.
                     tu_bool_t b = true;
                     ASSERT_EQ(tu_tagstruct_get_boolean(t, &b), 0);
                     EXPECT_FALSE(b);
                 }});
    // The order on the wire is format, channels, rate, while the struct initialiser gives format,
    // rate, channels. The rate takes four bytes: 0x0000AC44 is 172 * 256 + 68 = 44100.
    g.push_back({"sample spec",
                 [](tu_tagstruct *t) {
                     tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
                     tu_tagstruct_put_sample_spec(t, &ss);
                 },
                 {0x61, 0x03, 0x02, 0x00, 0x00, 0xAC, 0x44}, [](tu_tagstruct *t) {
                     tu_sample_spec ss = {TU_SAMPLE_INVALID, 0, 0};
                     ASSERT_EQ(tu_tagstruct_get_sample_spec(t, &ss), 0);
                     EXPECT_EQ(ss.format, TU_SAMPLE_S16LE);
                     EXPECT_EQ(ss.channels, 2);
                     EXPECT_EQ(ss.rate, 44100u);
                 }});
    g.push_back({"sample spec unchecked",
                 [](tu_tagstruct *t) {
                     // Not validated either way: an invalid format travels as its low byte.
                     tu_sample_spec ss = {(tu_sample_format_t) 200, 0, 0};
                     tu_tagstruct_put_sample_spec(t, &ss);
                 },
                 {0x61, 200, 0x00, 0x00, 0x00, 0x00, 0x00}, [](tu_tagstruct *t) {
                     tu_sample_spec ss;
                     ASSERT_EQ(tu_tagstruct_get_sample_spec(t, &ss), 0);
                     EXPECT_EQ((int) ss.format, 200);
                     // The read succeeded although the spec is not valid, so code that takes a
                     // spec from the wire has to call tu_sample_spec_valid() before relying on it.
                     EXPECT_FALSE(tu_sample_spec_valid(&ss));
                 }});
    // Seconds and microseconds follow as two 32-bit numbers, most significant byte first; 999999
    // is 0x000F423F.
    g.push_back({"timeval",
                 [](tu_tagstruct *t) {
                     struct timeval tv = {0x12345678, 999999};
                     tu_tagstruct_put_timeval(t, &tv);
                 },
                 {0x54, 0x12, 0x34, 0x56, 0x78, 0x00, 0x0F, 0x42, 0x3F}, [](tu_tagstruct *t) {
                     struct timeval tv = {0, 0};
                     ASSERT_EQ(tu_tagstruct_get_timeval(t, &tv), 0);
                     EXPECT_EQ(tv.tv_sec, 0x12345678);
                     EXPECT_EQ(tv.tv_usec, 999999);
                 }});
    g.push_back({"timeval seconds truncated to 32 bits, zero-extended",
                 [](tu_tagstruct *t) {
                     // The value needs 33 bits. Cutting it to 32 drops the top bit and leaves
                     // 0xFFFFFFFE on the wire, which must read back as 4294967294 and not as -2.
                     // This relies on a time_t wider than 32 bits.
                     struct timeval tv = {(time_t) 0x1FFFFFFFELL, 1};
                     tu_tagstruct_put_timeval(t, &tv);
                 },
                 {0x54, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01}, [](tu_tagstruct *t) {
                     struct timeval tv = {0, 0};
                     ASSERT_EQ(tu_tagstruct_get_timeval(t, &tv), 0);
                     EXPECT_EQ(tv.tv_sec, (time_t) 0xFFFFFFFELL);
                     EXPECT_EQ(tv.tv_usec, 1);
                 }});
    // One count byte, then one byte per position without tags of their own. The invalid position
    // is -1, whose low byte is 0xFF.
    g.push_back({"channel map",
                 [](tu_tagstruct *t) {
                     tu_channel_map m = make_map({TU_CHANNEL_POSITION_FRONT_LEFT, TU_CHANNEL_POSITION_FRONT_RIGHT,
                                                  TU_CHANNEL_POSITION_INVALID});
                     tu_tagstruct_put_channel_map(t, &m);
                 },
                 {0x6D, 0x03, 0x01, 0x02, 0xFF}, [](tu_tagstruct *t) {
                     tu_channel_map m;
                     ASSERT_EQ(tu_tagstruct_get_channel_map(t, &m), 0);
                     ASSERT_EQ(m.channels, 3);
                     EXPECT_EQ(m.map[0], TU_CHANNEL_POSITION_FRONT_LEFT);
                     EXPECT_EQ(m.map[1], TU_CHANNEL_POSITION_FRONT_RIGHT);
                     EXPECT_EQ(m.map[2], TU_CHANNEL_POSITION_INVALID); // 0xFF sign-extends to -1
                 }});
    g.push_back({"channel map empty",
                 [](tu_tagstruct *t) {
                     tu_channel_map m = make_map({});
                     tu_tagstruct_put_channel_map(t, &m);
                 },
                 {0x6D, 0x00}, [](tu_tagstruct *t) {
                     // Starts with one channel, so the count of 0 checked below must have come
                     // from the wire.
                     tu_channel_map m = make_map({1});
                     ASSERT_EQ(tu_tagstruct_get_channel_map(t, &m), 0);
                     EXPECT_EQ(m.channels, 0);
                 }});
    // One count byte, then four bytes per volume, again without tags of their own: 2 + 2 * 4 = 10
    // bytes for two channels.
    g.push_back({"cvolume",
                 [](tu_tagstruct *t) {
                     tu_cvolume v = make_cvolume({0x10000, 0x8000});
                     tu_tagstruct_put_cvolume(t, &v);
                 },
                 {0x76, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}, [](tu_tagstruct *t) {
                     tu_cvolume v;
                     ASSERT_EQ(tu_tagstruct_get_cvolume(t, &v), 0);
                     ASSERT_EQ(v.channels, 2);
                     EXPECT_EQ(v.values[0], 0x10000u);
                     EXPECT_EQ(v.values[1], 0x8000u);
                 }});
    // Raw bytes carry a 32-bit length in front. The reader passes the length it expects, here 3,
    // and a different length on the wire is refused.
    g.push_back({"arbitrary",
                 [](tu_tagstruct *t) {
                     const uint8_t d[] = {1, 2, 3};
                     tu_tagstruct_put_arbitrary(t, d, sizeof(d));
                 },
                 {0x78, 0, 0, 0, 3, 1, 2, 3}, [](tu_tagstruct *t) {
                     const void *p = nullptr;
                     ASSERT_EQ(tu_tagstruct_get_arbitrary(t, &p, 3), 0);
                     // The pointer leads into the reader's buffer, past the tag and the four
                     // length bytes, so it is usable only as long as that buffer is.
                     EXPECT_EQ(p, (const void *) (t->data + 5));
                     EXPECT_EQ(memcmp(p, "\1\2\3", 3), 0);
                 }});
    // Passes "" and not null because tu_tagstruct_put_arbitrary() asserts on a null pointer even
    // when the length is 0.
    g.push_back({"arbitrary empty", [](tu_tagstruct *t) { tu_tagstruct_put_arbitrary(t, "", 0); },
                 {0x78, 0, 0, 0, 0}, [](tu_tagstruct *t) {
                     const void *p = nullptr;
                     ASSERT_EQ(tu_tagstruct_get_arbitrary(t, &p, 0), 0);
                 }});
    // A list is 'P', then for each entry the key as a string value, the length as a u32 value and
    // the data as an arbitrary value, and finally 'N'. The length therefore appears twice. Here
    // that makes 1 + 3 + 5 + 8 + 1 = 18 bytes.
    g.push_back({"proplist with one raw value",
                 [](tu_tagstruct *t) {
                     plist pl;
                     // A failing ASSERT_* inside a lambda leaves only that lambda. The test that
                     // called it goes on and compares whatever was written up to then.
                     ASSERT_EQ(tu_proplist_set(pl.p, "k", "\1\2\3", 3), 0);
                     tu_tagstruct_put_proplist(t, pl.p);
                 },
                 {0x50, 0x74, 0x6B, 0x00, 0x4C, 0x00, 0x00, 0x00, 0x03, 0x78, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02,
                  0x03, 0x4E},
                 [](tu_tagstruct *t) {
                     plist pl;
                     ASSERT_EQ(tu_tagstruct_get_proplist(t, pl.p), 0);
                     const void *d;
                     size_t l;
                     ASSERT_EQ(tu_proplist_get(pl.p, "k", &d, &l), 0);
                     ASSERT_EQ(l, 3u);
                     EXPECT_EQ(memcmp(d, "\1\2\3", 3), 0);
                     EXPECT_EQ(tu_proplist_size(pl.p), 1u);
                 }});
    // "b" is set before "a" so that insertion order and sorted order differ. The stored lengths
    // include the NUL: 2 for "x" and 1 for the empty string.
    g.push_back({"proplist in insertion order, string values with their NUL",
                 [](tu_tagstruct *t) {
                     plist pl;
                     ASSERT_EQ(tu_proplist_sets(pl.p, "b", "x"), 0);
                     ASSERT_EQ(tu_proplist_sets(pl.p, "a", ""), 0);
                     tu_tagstruct_put_proplist(t, pl.p);
                 },
                 {0x50, 0x74, 'b', 0x00, 0x4C, 0, 0, 0, 2, 0x78, 0, 0, 0, 2, 'x', 0x00,
                  0x74, 'a', 0x00, 0x4C, 0, 0, 0, 1, 0x78, 0, 0, 0, 1, 0x00, 0x4E},
                 [](tu_tagstruct *t) {
                     plist pl;
                     ASSERT_EQ(tu_tagstruct_get_proplist(t, pl.p), 0);
                     EXPECT_STREQ(tu_proplist_gets(pl.p, "b"), "x");
                     EXPECT_STREQ(tu_proplist_gets(pl.p, "a"), "");
                     // A null state starts the iteration at the first entry; each call moves it
                     // on, so the order of these two calls matters.
                     void *state = nullptr;
                     EXPECT_STREQ(tu_proplist_iterate(pl.p, &state), "b");
                     EXPECT_STREQ(tu_proplist_iterate(pl.p, &state), "a");
                 }});
    // With no entries the terminator follows the tag directly.
    g.push_back({"proplist empty",
                 [](tu_tagstruct *t) {
                     plist pl;
                     tu_tagstruct_put_proplist(t, pl.p);
                 },
                 {0x50, 0x4E}, [](tu_tagstruct *t) {
                     plist pl;
                     ASSERT_EQ(tu_tagstruct_get_proplist(t, pl.p), 0);
                     EXPECT_TRUE(tu_proplist_isempty(pl.p));
                 }});
    // A format info is its own tag 'f' (0x66) followed by two complete values: the encoding as a
    // tagged u8 and a property list with its own 'P' and 'N'. A reader that skipped the inner 0x42
    // would be off by one byte.
    g.push_back({"format info",
                 [](tu_tagstruct *t) {
                     format_info f;
                     f.f->encoding = TU_ENCODING_AC3_IEC61937;
                     ASSERT_EQ(tu_proplist_sets(f.f->plist, "r", "1"), 0);
                     tu_tagstruct_put_format_info(t, f.f);
                 },
                 {0x66, 0x42, 0x02, 0x50, 0x74, 'r', 0x00, 0x4C, 0, 0, 0, 2, 0x78, 0, 0, 0, 2, '1', 0x00, 0x4E},
                 [](tu_tagstruct *t) {
                     format_info f;
                     ASSERT_EQ(tu_tagstruct_get_format_info(t, f.f), 0);
                     EXPECT_EQ(f.f->encoding, TU_ENCODING_AC3_IEC61937);
                     EXPECT_STREQ(tu_proplist_gets(f.f->plist, "r"), "1");
                 }});
    g.push_back({"format info with the invalid encoding",
                 [](tu_tagstruct *t) {
                     format_info f;
                     f.f->encoding = TU_ENCODING_INVALID;
                     tu_tagstruct_put_format_info(t, f.f);
                 },
                 {0x66, 0x42, 0xFF, 0x50, 0x4E}, [](tu_tagstruct *t) {
                     format_info f;
                     // Set to a valid encoding first, so the invalid one expected below has to be
                     // the result of reading 0xFF.
                     f.f->encoding = TU_ENCODING_PCM;
                     ASSERT_EQ(tu_tagstruct_get_format_info(t, f.f), 0);
                     EXPECT_EQ(f.f->encoding, TU_ENCODING_INVALID);
                 }});
    return g;
}

// Takes the table entry by entry, with a writer and a reader of its own for each, so a failure in
// one value does not disturb the next.
TEST(Tagstruct, GoldenBytesOfEveryValueTypeAndReadBack) {
    for (const golden &g : golden_values()) {
        SCOPED_TRACE(g.name);
        bytes w = written(g.put);
        EXPECT_EQ(w, g.wire);

        // The reader runs over the literal bytes and not over w, so a writer fault does not also
        // show up as a reader fault. It borrows g.wire, which stays alive until the reader is
        // freed.
        tu_tagstruct *t = tu_tagstruct_new(g.wire.data(), g.wire.size());
        EXPECT_FALSE(tu_tagstruct_eof(t));
        g.check(t);
        // The position must stop exactly behind the value. This also catches a check that returned
        // early without reading, since the position would then still be 0.
        EXPECT_EQ(t->rindex, g.wire.size());
        EXPECT_TRUE(tu_tagstruct_eof(t));
        tu_tagstruct_free(t);
    }
}

// Covers what single values cannot: a writer that regrows while it already holds data, and readers
// that must stop at the end of a value although more bytes follow. The table comes to a little
// over 200 bytes, more than the first allocation provides.
TEST(Tagstruct, ValuesFollowEachOtherInOneBuffer) {
    // Every golden value written into one writer, then read back in order from one reader.
    auto all = golden_values();
    bytes expected;
    tu_tagstruct *w = tu_tagstruct_new(nullptr, 0);
    for (const golden &g : all) {
        g.put(w);
        expected.insert(expected.end(), g.wire.begin(), g.wire.end());
    }
    size_t l = 0;
    // Hands the buffer to the test and ends the writer, so there is no tu_tagstruct_free(w); data
    // is released at the end of the test.
    uint8_t *data = tu_tagstruct_free_data(w, &l);
    ASSERT_EQ(bytes(data, data + l), expected);

    tu_tagstruct *r = tu_tagstruct_new(data, l);
    size_t pos = 0;
    for (const golden &g : all) {
        SCOPED_TRACE(g.name);
        // The checks compare pointers against the start of the value.
        tu_tagstruct shifted = *r;
        // Makes the copy a view that begins at the current value, as the pointer checks require.
        // It shares r's buffer and is a local struct, so it must not be passed to
        // tu_tagstruct_free().
        shifted.data = r->data + pos;
        shifted.length = shifted.allocated = r->length - pos;
        shifted.rindex = 0;
        g.check(&shifted);
        // An ASSERT because each later value starts where this one ended; after one wrong length,
        // all further failures would be noise.
        ASSERT_EQ(shifted.rindex, g.wire.size());
        pos += g.wire.size();
        // The checks move only the copy, so the position of r is advanced by hand. "string" takes
        // 4 bytes and puts "empty string" at 4, whose 2 bytes put "null string" at 6.
        r->rindex = pos;
    }
    EXPECT_TRUE(tu_tagstruct_eof(r));
    // The reader only borrowed data, so freeing it leaves the buffer for tu_xfree() below.
    tu_tagstruct_free(r);
    tu_xfree(data);
}

// Feeds bytes directly to the reader to cover the two narrow fields whose type in memory is wider
// than one byte.
TEST(Tagstruct, WideTypesTruncateAndWidenOnTheWire) {
    // A channel position travels as a signed byte: every byte reads back sign-extended.
    for (int byte : {0x00, 0x7F, 0x80, 0xFF}) {
        const uint8_t wire[] = {0x6D, 0x01, (uint8_t) byte};
        tu_tagstruct *t = tu_tagstruct_new(wire, sizeof(wire));
        tu_channel_map m;
        ASSERT_EQ(tu_tagstruct_get_channel_map(t, &m), 0);
        // 0x7F stays 127, 0x80 becomes -128 and 0xFF becomes -1. The getter does not refuse
        // positions that name nothing; checking them is left to the caller.
        EXPECT_EQ((int) m.map[0], (int) (int8_t) byte);
        tu_tagstruct_free(t);
    }

    // Encoding bytes that name no encoding read as the invalid one; the known ones as themselves.
    for (int byte = 0; byte < 256; byte++) {
        // The shortest complete format info: the encoding byte under test and an empty property
        // list. All 256 bytes must be accepted, and only the resulting encoding differs.
        const uint8_t wire[] = {0x66, 0x42, (uint8_t) byte, 0x50, 0x4E};
        tu_tagstruct *t = tu_tagstruct_new(wire, sizeof(wire));
        format_info f;
        ASSERT_EQ(tu_tagstruct_get_format_info(t, f.f), 0);
        if (byte < TU_ENCODING_MAX)
            EXPECT_EQ((int) f.f->encoding, byte);
        else
            EXPECT_EQ(f.f->encoding, TU_ENCODING_INVALID) << byte;
        tu_tagstruct_free(t);
    }
}

// 32 is the largest count accepted; 33 is refused in MalformedValuesAreRefused. The entries all
// differ, so a shifted or repeated one changes the bytes.
TEST(Tagstruct, FullChannelMapAndVolume) {
    bytes map_wire = {0x6D, 32};
    bytes vol_wire = {0x76, 32};
    for (unsigned i = 0; i < 32; i++) {
        map_wire.push_back((uint8_t) i);
        // Each volume is i as a 32-bit number, so only the last of its four bytes differs from 0.
        vol_wire.insert(vol_wire.end(), {0, 0, 0, (uint8_t) i});
    }

    tu_tagstruct *t = tu_tagstruct_new(map_wire.data(), map_wire.size());
    tu_channel_map m;
    ASSERT_EQ(tu_tagstruct_get_channel_map(t, &m), 0);
    EXPECT_EQ(m.channels, 32);
    EXPECT_EQ(m.map[31], (tu_channel_position_t) 31);
    EXPECT_TRUE(tu_tagstruct_eof(t));
    tu_tagstruct_free(t);
    // Writes the struct that was just read. Equality with the original bytes covers all 32
    // entries, although only the last one is compared directly above.
    EXPECT_EQ(written([&](tu_tagstruct *w) { tu_tagstruct_put_channel_map(w, &m); }), map_wire);

    t = tu_tagstruct_new(vol_wire.data(), vol_wire.size());
    tu_cvolume v;
    ASSERT_EQ(tu_tagstruct_get_cvolume(t, &v), 0);
    EXPECT_EQ(v.channels, 32);
    EXPECT_EQ(v.values[31], 31u);
    EXPECT_TRUE(tu_tagstruct_eof(t));
    tu_tagstruct_free(t);
    EXPECT_EQ(written([&](tu_tagstruct *w) { tu_tagstruct_put_cvolume(w, &v); }), vol_wire);
}

// ---------------------------------------------------------------------------------------------
// Refusals. Every malformed input sits behind a valid 'L' value that is read first, so the read
// position before the refused value is not 0 and the empty input is one of the cases.

using getter = std::function<int(tu_tagstruct *)>;

struct getter_case {
    const char *name;
    // Returns the getter's result, 0 or -1. The target is a local of the lambda and is thrown
    // away, so these cases judge only the result and the read position.
    getter get;
    bytes valid; // one well-formed value: every proper prefix of it must be refused
};

// One case per getter, plus one that goes through the argument list. The first byte of valid must
// be the tag, since EveryGetterRefusesTheOtherTags compares valid[0] between cases.
std::vector<getter_case> getters() {
    return {
        {"gets", [](tu_tagstruct *t) { const char *s; return tu_tagstruct_gets(t, &s); }, {0x74, 'a', 'b', 0}},
        {"getu32", [](tu_tagstruct *t) { uint32_t v; return tu_tagstruct_getu32(t, &v); }, {0x4C, 0, 0, 1, 0}},
        {"getu8", [](tu_tagstruct *t) { uint8_t v; return tu_tagstruct_getu8(t, &v); }, {0x42, 9}},
        {"getu64", [](tu_tagstruct *t) { uint64_t v; return tu_tagstruct_getu64(t, &v); },
         {0x52, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"gets64", [](tu_tagstruct *t) { int64_t v; return tu_tagstruct_gets64(t, &v); },
         {0x72, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"get_usec", [](tu_tagstruct *t) { tu_usec_t v; return tu_tagstruct_get_usec(t, &v); },
         {0x55, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"get_volume", [](tu_tagstruct *t) { tu_volume_t v; return tu_tagstruct_get_volume(t, &v); },
         {0x56, 0, 1, 0, 0}},
        {"get_boolean", [](tu_tagstruct *t) { tu_bool_t v; return tu_tagstruct_get_boolean(t, &v); }, {0x31}},
        {"get_sample_spec", [](tu_tagstruct *t) { tu_sample_spec v; return tu_tagstruct_get_sample_spec(t, &v); },
         {0x61, 3, 2, 0, 0, 0xAC, 0x44}},
        {"get_timeval", [](tu_tagstruct *t) { struct timeval v; return tu_tagstruct_get_timeval(t, &v); },
         {0x54, 0, 0, 0, 1, 0, 0, 0, 2}},
        {"get_channel_map", [](tu_tagstruct *t) { tu_channel_map v; return tu_tagstruct_get_channel_map(t, &v); },
         {0x6D, 2, 1, 2}},
        {"get_cvolume", [](tu_tagstruct *t) { tu_cvolume v; return tu_tagstruct_get_cvolume(t, &v); },
         {0x76, 1, 0, 1, 0, 0}},
        {"get_arbitrary", [](tu_tagstruct *t) { const void *p; return tu_tagstruct_get_arbitrary(t, &p, 2); },
         {0x78, 0, 0, 0, 2, 7, 7}},
        {"get_proplist", [](tu_tagstruct *t) { plist pl; return tu_tagstruct_get_proplist(t, pl.p); },
         {0x50, 0x74, 'k', 0, 0x4C, 0, 0, 0, 1, 0x78, 0, 0, 0, 1, 9, 0x4E}},
        {"get_format_info", [](tu_tagstruct *t) { format_info f; return tu_tagstruct_get_format_info(t, f.f); },
         {0x66, 0x42, 1, 0x50, 0x4E}},
        // One value through the argument list (values before a refusal stay consumed there, see
        // ArgumentListStopsAtTheFirstRefusal).
        {"get (argument list)",
         [](tu_tagstruct *t) {
             // The list alternates a type tag and its target and ends with TU_TAG_INVALID. With a
             // single value in it, a refusal leaves the position where it was, just as with the
             // direct getters.
             struct timeval tv;
             return tu_tagstruct_get(t, TU_TAG_TIMEVAL, &tv, TU_TAG_INVALID);
         },
         {0x54, 0, 0, 0, 1, 0, 0, 0, 2}},
    };
}

// A complete u32 of value 0, five bytes long, so a refused value must leave the position at 5.
const bytes prefix = {0x4C, 0, 0, 0, 0};

// Reads the prefix, then expects get to refuse body and to leave the position after the prefix.
void expect_refused(const getter &get, const bytes &body, const std::string &what) {
    SCOPED_TRACE(what);
    // Kept in a local because the reader borrows the bytes and uses them until it is freed.
    bytes wire = cat({prefix, body});
    tu_tagstruct *t = tu_tagstruct_new(wire.data(), wire.size());
    uint32_t skip;
    ASSERT_EQ(tu_tagstruct_getu32(t, &skip), 0);
    EXPECT_EQ(get(t), -1);
    // A getter that reset the position to 0 instead of to its own starting point would pass
    // without the prefix and fails here.
    EXPECT_EQ(t->rindex, prefix.size());
    tu_tagstruct_free(t);
}

// The full value is read first. This proves that the bytes are well formed, so the refusals that
// follow are due to the missing bytes alone.
TEST(Tagstruct, EveryGetterAcceptsItsValueAndRefusesEveryTruncation) {
    for (const getter_case &c : getters()) {
        SCOPED_TRACE(c.name);
        bytes wire = cat({prefix, c.valid});
        tu_tagstruct *t = tu_tagstruct_new(wire.data(), wire.size());
        uint32_t skip;
        ASSERT_EQ(tu_tagstruct_getu32(t, &skip), 0);
        EXPECT_EQ(c.get(t), 0);
        EXPECT_TRUE(tu_tagstruct_eof(t));
        tu_tagstruct_free(t);

        // n stops one short of the full size. With n = 0 the reader is already at its end; the
        // largest n lacks a single byte, which for the property list is the closing 'N' after a
        // complete entry.
        for (size_t n = 0; n < c.valid.size(); n++)
            expect_refused(c.get, bytes(c.valid.begin(), c.valid.begin() + (long) n),
                           "prefix of " + std::to_string(n) + " bytes");
    }
}

// Values with the same payload layout, such as u64, s64 and time, must still be refused for one
// another, because the tag alone tells them apart.
TEST(Tagstruct, EveryGetterRefusesTheOtherTags) {
    // Each getter against a well-formed value of every other type. 't' and 'N' both satisfy gets,
    // '0' and '1' both satisfy get_boolean; the argument list reads a time value.
    auto all = getters();
    const bytes null_string = {0x4E}, boolean_false = {0x30};
    for (const getter_case &c : all) {
        // Starts with the two forms that no getter_case has as its valid value: the null string
        // and boolean false.
        std::vector<bytes> others = {null_string, boolean_false};
        for (const getter_case &o : all)
            others.push_back(o.valid);
        for (const bytes &o : others) {
            uint8_t own = c.valid[0], other = o[0];
            // Skips pairs the getter rightly accepts. Equal tags also cover get_timeval against
            // the argument list case, both of which read 0x54.
            bool same = own == other || (own == 't' && other == 'N') || (own == '1' && other == '0');
            if (same)
                continue;
            expect_refused(c.get, o, std::string(c.name) + " on tag " + std::string(1, (char) other));
        }
    }
}

// Bodies that truncation and foreign tags do not produce: bad counts, disagreeing lengths,
// unusable keys and broken nested values. In each case the position must return to the start of
// the outermost value.
TEST(Tagstruct, MalformedValuesAreRefused) {
    const getter gets = [](tu_tagstruct *t) { const char *s; return tu_tagstruct_gets(t, &s); };
    const getter boolean = [](tu_tagstruct *t) { tu_bool_t b; return tu_tagstruct_get_boolean(t, &b); };
    const getter map = [](tu_tagstruct *t) { tu_channel_map m; return tu_tagstruct_get_channel_map(t, &m); };
    const getter cvol = [](tu_tagstruct *t) { tu_cvolume v; return tu_tagstruct_get_cvolume(t, &v); };
    // Builds a getter for a given expected length. The length is captured by value because the
    // getter is called long after this lambda has returned.
    auto arbitrary = [](size_t expect) {
        return getter([expect](tu_tagstruct *t) { const void *p; return tu_tagstruct_get_arbitrary(t, &p, expect); });
    };
    // Uses a new list for each call, so entries accepted before the refusal cannot leak into
    // another case.
    const getter proplist = [](tu_tagstruct *t) { plist pl; return tu_tagstruct_get_proplist(t, pl.p); };
    const getter format = [](tu_tagstruct *t) { format_info f; return tu_tagstruct_get_format_info(t, f.f); };

    // Count 33 with all 33 entries present: the only reason left to refuse is the limit of 32, not
    // a lack of bytes.
    bytes long_count_map = {0x6D, 33};
    bytes long_count_vol = {0x76, 33};
    for (int i = 0; i < 33; i++) {
        long_count_map.push_back(1);
        long_count_vol.insert(long_count_vol.end(), {0, 1, 0, 0});
    }

    // The two huge expected lengths are chosen for 64-bit size_t. SIZE_MAX - 2 has the low 32 bits
    // 0xFFFFFFFD, equal to the length on the wire, and adding the 5 header bytes to it would wrap
    // round to 2. 1 << 32 has low bits of 0, again equal to the wire. Comparing only 32 bits, or
    // adding before checking, would accept them.
    struct {
        const char *name;
        getter get;
        bytes body;
    } cases[] = {
        {"string without its NUL", gets, {0x74, 'a', 'b', 'c'}},
        {"boolean as u8", boolean, {0x42, 1}},
        {"boolean with a stray byte", boolean, {0x02}},
        {"channel map of 33 with all bytes present", map, long_count_map},
        {"channel map of 255", map, {0x6D, 0xFF, 1, 2, 3}},
        {"channel map short of its positions", map, {0x6D, 3, 1, 2}},
        {"cvolume of 33 with all bytes present", cvol, long_count_vol},
        {"cvolume short of its last volume", cvol, {0x76, 2, 0, 1, 0, 0, 0, 1, 0}},
        {"arbitrary longer than expected", arbitrary(2), {0x78, 0, 0, 0, 3, 1, 2, 3}},
        {"arbitrary shorter than expected", arbitrary(3), {0x78, 0, 0, 0, 2, 1, 2, 3}},
        {"arbitrary whose length says more than is there", arbitrary(4), {0x78, 0, 0, 0, 4, 1, 2, 3}},
        {"arbitrary with an expected length near SIZE_MAX", arbitrary(SIZE_MAX - 2), {0x78, 0xFF, 0xFF, 0xFF, 0xFD}},
        {"arbitrary with an expected length beyond 32 bits", arbitrary((size_t) 1 << 32), {0x78, 0, 0, 0, 0}},
        {"proplist value of 65537 bytes", proplist, {0x50, 0x74, 'k', 0, 0x4C, 0, 1, 0, 1}},
        {"proplist value whose two lengths differ", proplist,
         {0x50, 0x74, 'k', 0, 0x4C, 0, 0, 0, 1, 0x78, 0, 0, 0, 2, 1, 2, 0x4E}},
        {"proplist with an empty key", proplist, {0x50, 0x74, 0, 0x4C, 0, 0, 0, 1, 0x78, 0, 0, 0, 1, 1, 0x4E}},
        {"proplist with a key outside ASCII", proplist,
         {0x50, 0x74, 0xC3, 0xA9, 0, 0x4C, 0, 0, 0, 1, 0x78, 0, 0, 0, 1, 1, 0x4E}},
        {"proplist key followed by no length", proplist, {0x50, 0x74, 'k', 0, 0x4E}},
        {"proplist ended by something else than N", proplist, {0x50, 0x42, 0}},
        {"format info without encoding", format, {0x66, 0x50, 0x4E}},
        {"format info without property list", format, {0x66, 0x42, 1}},
        {"format info with a broken property list", format, {0x66, 0x42, 1, 0x50, 0x74, 'k', 0, 0x4E}},
    };
    for (const auto &c : cases)
        expect_refused(c.get, c.body, c.name);
}

// A refusal restores the read position but not the target. The count is stored before it is
// checked, so after -1 the struct may claim more channels than its array holds and must not be
// used.
TEST(Tagstruct, RefusedCountIsAlreadyStored) {
    const uint8_t map_wire[] = {0x6D, 33};
    tu_tagstruct *t = tu_tagstruct_new(map_wire, sizeof(map_wire));
    // Starts with a count of 2, so the 33 found below can only have come from the wire.
    tu_channel_map m = make_map({1, 2});
    EXPECT_EQ(tu_tagstruct_get_channel_map(t, &m), -1);
    EXPECT_EQ(m.channels, 33);
    EXPECT_EQ(t->rindex, 0u);
    tu_tagstruct_free(t);

    const uint8_t vol_wire[] = {0x76, 40};
    t = tu_tagstruct_new(vol_wire, sizeof(vol_wire));
    tu_cvolume v = make_cvolume({1});
    EXPECT_EQ(tu_tagstruct_get_cvolume(t, &v), -1);
    // Volumes behave the same way: the refused 40 replaces the 1 set above.
    EXPECT_EQ(v.channels, 40);
    tu_tagstruct_free(t);
}

TEST(Tagstruct, ProplistValueLimitAndPartialEntries) {
    // 65536 bytes is the largest value accepted.
    bytes big(65536, 'v');
    // Both lengths are 00 01 00 00, which is 65536. The case table refuses 65537, so the two tests
    // together fix the limit exactly.
    bytes ok = cat({{0x50, 0x74, 'k', 0, 0x4C, 0, 1, 0, 0, 0x78, 0, 1, 0, 0}, big, {0x4E}});
    tu_tagstruct *t = tu_tagstruct_new(ok.data(), ok.size());
    plist pl;
    ASSERT_EQ(tu_tagstruct_get_proplist(t, pl.p), 0);
    const void *d;
    size_t l;
    ASSERT_EQ(tu_proplist_get(pl.p, "k", &d, &l), 0);
    EXPECT_EQ(l, 65536u);
    tu_tagstruct_free(t);

    // An entry before the broken one stays in the list; the position returns to the 'P'.
    bytes broken = {0x50, 0x74, 'a', 0, 0x4C, 0, 0, 0, 1, 0x78, 0, 0, 0, 1, 5,
                    0x74, 'b', 0, 0x4C, 0, 1, 0, 1};
    t = tu_tagstruct_new(broken.data(), broken.size());
    plist pl2;
    // "a" is complete with the value 5, then "b" announces 0x00010001 = 65537 bytes and is
    // refused.
    EXPECT_EQ(tu_tagstruct_get_proplist(t, pl2.p), -1);
    EXPECT_EQ(t->rindex, 0u);
    // Only the position is rolled back, not the list. A caller that wants all entries or none
    // should read into a fresh list and use it only on success.
    EXPECT_EQ(tu_proplist_contains(pl2.p, "a"), 1);
    EXPECT_EQ(tu_proplist_contains(pl2.p, "b"), 0);
    tu_tagstruct_free(t);

    // Entries are added to what the list already holds; a repeated key keeps the last value.
    bytes twice = {0x50, 0x74, 'a', 0, 0x4C, 0, 0, 0, 1, 0x78, 0, 0, 0, 1, 1,
                   0x74, 'a', 0, 0x4C, 0, 0, 0, 1, 0x78, 0, 0, 0, 1, 2, 0x4E};
    t = tu_tagstruct_new(twice.data(), twice.size());
    plist pl3;
    ASSERT_EQ(tu_proplist_sets(pl3.p, "z", "old"), 0);
    ASSERT_EQ(tu_tagstruct_get_proplist(t, pl3.p), 0);
    // "z" from before the read plus "a", which is sent twice but counted once, makes 2. The value
    // 2 checked below is the later of the two sent.
    EXPECT_EQ(tu_proplist_size(pl3.p), 2u);
    ASSERT_EQ(tu_proplist_get(pl3.p, "a", &d, &l), 0);
    EXPECT_EQ(*(const uint8_t *) d, 2);
    tu_tagstruct_free(t);
}

// Follows one u32 through three states: complete, already consumed and one byte short.
TEST(Tagstruct, ShortU32AndEnd) {
    const uint8_t wire[] = {'L', 0x00, 0x00, 0x01, 0x00};
    uint32_t v = 0;

    tu_tagstruct *t = tu_tagstruct_new(wire, 5);
    ASSERT_EQ(tu_tagstruct_getu32(t, &v), 0);
    // The bytes 00 00 01 00 are 256; read in the opposite order they would be 65536.
    EXPECT_EQ(v, 256u);
    EXPECT_TRUE(tu_tagstruct_eof(t));
    EXPECT_EQ(tu_tagstruct_getu32(t, &v), -1);
    tu_tagstruct_free(t);

    // The same bytes with the length given as 4: the tag matches, but one of the four value bytes
    // lies outside the reader.
    t = tu_tagstruct_new(wire, 4);
    EXPECT_EQ(tu_tagstruct_getu32(t, &v), -1);
    EXPECT_EQ(t->rindex, 0u);
    // The refused value still counts as unread, so eof is false although no further read of this
    // type can succeed. A loop that runs until eof must also stop on an error.
    EXPECT_FALSE(tu_tagstruct_eof(t));
    tu_tagstruct_free(t);
}

// Pins the growth rule: when a value does not fit, the capacity becomes the length needed plus
// 100, and otherwise it stays as it is. The numbers below depend on this exact sequence of writes.
TEST(Tagstruct, BufferGrowth) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    EXPECT_EQ(t->length, 0u);
    EXPECT_EQ(t->allocated, 0u);
    // Starts at 1, so the 0 below shows that the length is stored even when the pointer returned
    // is null.
    size_t l = 1;
    EXPECT_EQ(tu_tagstruct_data(t, &l), nullptr);
    EXPECT_EQ(l, 0u);

    tu_tagstruct_putu8(t, 1); // 2 bytes
    EXPECT_EQ(t->length, 2u);
    EXPECT_EQ(t->allocated, 102u);

    // Values that fit the slack leave the capacity alone.
    for (int i = 0; i < 20; i++)
        tu_tagstruct_putu32(t, (uint32_t) i); // up to 102 bytes
    // 2 + 20 * 5 = 102 fills the buffer to the last byte without growing it, so this also catches
    // a fit test that is off by one.
    EXPECT_EQ(t->length, 102u);
    EXPECT_EQ(t->allocated, 102u);

    // One more byte grows to exactly what is needed plus 100.
    tu_tagstruct_put_boolean(t, true);
    // The boolean needs 103 bytes, and 103 + 100 = 203.
    EXPECT_EQ(t->allocated, 203u);

    bytes big(1000, 1);
    tu_tagstruct_put_arbitrary(t, big.data(), big.size());
    // The value is a tag, four length bytes and 1000 data bytes, 1005 in all, on top of the 103
    // already there.
    EXPECT_EQ(t->length, 103u + 1005u);
    EXPECT_EQ(t->allocated, 103u + 1005u + 100u);

    uint8_t *data = tu_tagstruct_free_data(t, &l);
    EXPECT_EQ(l, 1108u);
    // The first byte, and the byte just past the original 102, must both have survived the later
    // regrowth.
    EXPECT_EQ(data[0], 0x42);
    EXPECT_EQ(data[102], 0x31);
    tu_xfree(data);
}

// Writes the same sixteen values once through the single writers and once through one argument
// list, compares the bytes, and then reads them all back with one list.
TEST(Tagstruct, ArgumentListsMatchTheSingleWriters) {
    tu_sample_spec ss = {TU_SAMPLE_FLOAT32BE, 48000, 6};
    tu_channel_map map = make_map({1, 2, 3});
    tu_cvolume vol = make_cvolume({1, 2});
    struct timeval tv = {5, 6};
    plist pl;
    ASSERT_EQ(tu_proplist_sets(pl.p, "media.name", "x"), 0);
    const uint8_t blob[] = {9, 8, 7};

    bytes single = written([&](tu_tagstruct *t) {
        tu_tagstruct_puts(t, "s");
        tu_tagstruct_puts(t, nullptr);
        tu_tagstruct_putu32(t, 7);
        tu_tagstruct_putu8(t, 0x34);
        tu_tagstruct_putu64(t, 1ULL << 40);
        tu_tagstruct_put_boolean(t, true);
        tu_tagstruct_put_boolean(t, false);
        tu_tagstruct_put_boolean(t, true);
        tu_tagstruct_put_usec(t, 99);
        tu_tagstruct_put_volume(t, 12);
        tu_tagstruct_put_timeval(t, &tv);
        tu_tagstruct_put_sample_spec(t, &ss);
        tu_tagstruct_put_channel_map(t, &map);
        tu_tagstruct_put_cvolume(t, &vol);
        tu_tagstruct_put_proplist(t, pl.p);
        tu_tagstruct_put_arbitrary(t, blob, sizeof(blob));
    });
    // Some arguments differ from the single calls on purpose. 0x1234 is cut to the byte 0x34. The
    // three boolean tags all take their value from the argument, so TU_TAG_BOOLEAN_TRUE with 0
    // writes false and TU_TAG_BOOLEAN_FALSE with 1 writes true. The casts matter because a
    // variable argument list converts nothing to the width the callee expects.
    bytes listed = written([&](tu_tagstruct *t) {
        tu_tagstruct_put(t, TU_TAG_STRING, "s", TU_TAG_STRING_NULL, (const char *) nullptr, TU_TAG_U32,
                         (uint32_t) 7, TU_TAG_U8, 0x1234, TU_TAG_U64, (uint64_t) 1 << 40, TU_TAG_BOOLEAN, 3,
                         TU_TAG_BOOLEAN_TRUE, 0, TU_TAG_BOOLEAN_FALSE, 1, TU_TAG_USEC, (tu_usec_t) 99,
                         TU_TAG_VOLUME, (tu_volume_t) 12, TU_TAG_TIMEVAL, &tv, TU_TAG_SAMPLE_SPEC, &ss,
                         TU_TAG_CHANNEL_MAP, &map, TU_TAG_CVOLUME, &vol, TU_TAG_PROPLIST, pl.p, TU_TAG_ARBITRARY,
                         blob, sizeof(blob), TU_TAG_INVALID);
    });
    EXPECT_EQ(listed, single);

    tu_tagstruct *t = tu_tagstruct_new(single.data(), single.size());
    // s2 starts non-null and b2 below starts true, each the opposite of what is expected, so a
    // target that was skipped shows up.
    const char *s1 = nullptr, *s2 = "x";
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    uint64_t u64 = 0;
    tu_bool_t b1 = false, b2 = true, b3 = false;
    tu_usec_t usec = 0;
    tu_volume_t v = 0;
    struct timeval tv2 = {0, 0};
    tu_sample_spec ss2;
    tu_channel_map map2;
    tu_cvolume vol2;
    plist pl2;
    const void *blob2 = nullptr;
    // Most types take the address of one target. The property list is passed as the list itself,
    // and arbitrary data takes two arguments, the pointer's address and the expected length;
    // leaving one out would shift everything after it.
    ASSERT_EQ(tu_tagstruct_get(t, TU_TAG_STRING, &s1, TU_TAG_STRING_NULL, &s2, TU_TAG_U32, &u32, TU_TAG_U8, &u8,
                               TU_TAG_U64, &u64, TU_TAG_BOOLEAN, &b1, TU_TAG_BOOLEAN_FALSE, &b2, TU_TAG_BOOLEAN_TRUE,
                               &b3, TU_TAG_USEC, &usec, TU_TAG_VOLUME, &v, TU_TAG_TIMEVAL, &tv2, TU_TAG_SAMPLE_SPEC,
                               &ss2, TU_TAG_CHANNEL_MAP, &map2, TU_TAG_CVOLUME, &vol2, TU_TAG_PROPLIST, pl2.p,
                               TU_TAG_ARBITRARY, &blob2, sizeof(blob), TU_TAG_INVALID),
              0);
    EXPECT_TRUE(tu_tagstruct_eof(t));
    EXPECT_STREQ(s1, "s");
    EXPECT_EQ(s2, nullptr);
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(u8, 0x34);
    EXPECT_EQ(u64, 1ULL << 40);
    EXPECT_TRUE(b1);
    EXPECT_FALSE(b2);
    EXPECT_TRUE(b3);
    EXPECT_EQ(usec, 99u);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(tv2.tv_sec, 5);
    EXPECT_EQ(tv2.tv_usec, 6);
    EXPECT_TRUE(tu_sample_spec_equal(&ss, &ss2));
    EXPECT_TRUE(tu_channel_map_equal(&map, &map2));
    EXPECT_TRUE(tu_cvolume_equal(&vol, &vol2));
    EXPECT_TRUE(tu_proplist_equal(pl.p, pl2.p));
    // s1 and blob2 point into single, which the reader borrowed, so single must stay unchanged
    // until these comparisons are done.
    EXPECT_EQ(memcmp(blob2, blob, sizeof(blob)), 0);
    tu_tagstruct_free(t);
}

// The list is not read as a unit: values before the refusal stay consumed and stored. A caller
// that gets -1 cannot tell from the result how many targets were filled.
TEST(Tagstruct, ArgumentListStopsAtTheFirstRefusal) {
    const uint8_t wire[] = {0x4C, 0, 0, 0, 9};
    tu_tagstruct *t = tu_tagstruct_new(wire, sizeof(wire));
    uint32_t a = 0, b = 77;
    // The first u32 uses up all five bytes, so the second finds the end of the buffer; b keeps its
    // 77.
    EXPECT_EQ(tu_tagstruct_get(t, TU_TAG_U32, &a, TU_TAG_U32, &b, TU_TAG_INVALID), -1);
    EXPECT_EQ(a, 9u);
    EXPECT_EQ(b, 77u);
    EXPECT_EQ(t->rindex, 5u);
    tu_tagstruct_free(t);
}

TEST(Tagstruct, ReaderBorrowsAndWriterHandsOver) {
    // The reader reads the caller's bytes in place and leaves them to the caller.
    auto *data = static_cast<uint8_t *>(tu_xmalloc(2));
    data[0] = 0x42;
    data[1] = 5;
    tu_tagstruct *t = tu_tagstruct_new(data, 2);
    // The same address, not merely equal bytes: nothing was copied.
    EXPECT_EQ(t->data, data);
    EXPECT_EQ(t->allocated, 2u);
    // dynamic is what separates a writer from a reader. Here it is false, and freeing the
    // tagstruct leaves data alone, as the read of data[1] afterwards shows.
    EXPECT_FALSE(t->dynamic);
    tu_tagstruct_free(t);
    EXPECT_EQ(data[1], 5);
    tu_xfree(data);

    // The writer keeps its buffer through tu_tagstruct_data() and hands it over with free_data.
    t = tu_tagstruct_new(nullptr, 0);
    EXPECT_TRUE(t->dynamic);
    tu_tagstruct_puts(t, "x");
    size_t l = 0;
    // Kept only to compare addresses: the pointer handed over below must be this same buffer, not
    // a copy of it.
    const uint8_t *kept = tu_tagstruct_data(t, &l);
    EXPECT_EQ(l, 3u);
    // Takes the place of tu_tagstruct_free(): the tagstruct is gone afterwards, and the buffer is
    // the caller's to release with tu_xfree().
    uint8_t *owned = tu_tagstruct_free_data(t, &l);
    EXPECT_EQ(owned, kept);
    EXPECT_EQ(l, 3u);
    tu_xfree(owned);

    // An empty writer has nothing to hand over.
    t = tu_tagstruct_new(nullptr, 0);
    // No buffer was ever allocated, so the result is null with length 0 and there is nothing for
    // the caller to release.
    EXPECT_EQ(tu_tagstruct_free_data(t, &l), nullptr);
    EXPECT_EQ(l, 0u);
}

// Malformed input gives -1, but misuse by the calling code aborts. EXPECT_DEATH runs each
// statement in a child process, so the abort does not end the test run. The expected text is a
// regular expression, hence the escaped bars and parentheses.
TEST(TagstructDeathTest, ProgrammingErrorsAbort) {
    static const uint8_t one[] = {0x30};
    // Data with a length of 0 is neither a reader nor a writer: a reader needs at least one byte,
    // and a writer is requested with a null pointer.
    EXPECT_DEATH(tu_tagstruct_new(one, 0), "Assertion '!data \\|\\| \\(data && length\\)' failed");
    // A reader borrows its bytes, so writing to one must abort before the caller's buffer is
    // touched.
    EXPECT_DEATH(
        {
            tu_tagstruct *t = tu_tagstruct_new(one, 1);
            tu_tagstruct_putu8(t, 1);
        },
        "Assertion 't->dynamic' failed");
    // Signed 64-bit values have a writer of their own but are not supported in the argument list.
    EXPECT_DEATH(
        {
            tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
            tu_tagstruct_put(t, TU_TAG_S64, (int64_t) 1, TU_TAG_INVALID);
        },
        "Code should not be reached at .*, function tu_tagstruct_put\\(\\). Aborting.");
    // Likewise, a format info can be read only with its own getter. The abort comes from the
    // requested type, not from the byte in the buffer.
    EXPECT_DEATH(
        {
            tu_tagstruct *t = tu_tagstruct_new(one, 1);
            tu_format_info *f = nullptr;
            tu_tagstruct_get(t, TU_TAG_FORMAT_INFO, &f, TU_TAG_INVALID);
        },
        "Code should not be reached at .*, function tu_tagstruct_get\\(\\). Aborting.");
    // The byte is a valid boolean, so the missing target is the only thing wrong here.
    EXPECT_DEATH(
        {
            tu_tagstruct *t = tu_tagstruct_new(one, 1);
            tu_tagstruct_get_boolean(t, nullptr);
        },
        "Assertion 'b' failed");
    // A null pointer aborts even with length 0; an empty value needs some non-null pointer.
    EXPECT_DEATH(
        {
            tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
            tu_tagstruct_put_arbitrary(t, nullptr, 0);
        },
        "Assertion 'p' failed");
    // The same count of 33 that a reader refuses with -1 aborts in the writer, because there it
    // comes from the program itself and not from received data.
    EXPECT_DEATH(
        {
            tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
            tu_channel_map m = make_map({});
            m.channels = 33;
            tu_tagstruct_put_channel_map(t, &m);
        },
        "Assertion 'map->channels <= TU_CHANNELS_MAX' failed");
}

} // namespace
