// Number, boolean and text helpers.

#include <errno.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/xmalloc.h>

#include "runtime/text.h"

namespace {

// Takes ownership of the heap string: its text is copied before the free, so callers can compare a
// plain value and leak nothing. A null result becomes "<null>", which shows up as a readable
// mismatch, where building a std::string from null would be undefined.
std::string take(char *s) {
    std::string r = s ? s : "<null>";
    tu_xfree(s);
    return r;
}

// --- numbers ---------------------------------------------------------------------------------

struct uint_case {
    const char *in;
    int ret;
    int err;  // errno on failure
    // Compared only when ret is 0; failing rows carry a 0 here that no check reads.
    uint32_t value;
};

TEST(Text, AtouTakesTheWholeStringWithBaseZero) {
    const uint_case cases[] = {
        {"0x10", 0, 0, 16},
        {"010", 0, 0, 8},  // a leading 0 is octal, kept for every configuration format
        {"42", 0, 0, 42},
        {" 12", 0, 0, 12},
        {"+7", 0, 0, 7},
        {"", 0, 0, 0},  // an empty string consumes every character: it is 0
        {"4294967295", 0, 0, UINT32_MAX},
        {"4294967296", -1, ERANGE, 0},
        {"99999999999999999999999", -1, ERANGE, 0},
        {"12 ", -1, EINVAL, 0},
        {"12a", -1, EINVAL, 0},
        {"08", -1, EINVAL, 0},
        {"x", -1, EINVAL, 0},
        {"-1", -1, ERANGE, 0},
        // strtoul() wraps this around to 1; a negative number never fits an unsigned result.
        {"-18446744073709551615", -1, ERANGE, 0},
        {"-0", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // No row expects 12345, so both a success that stores nothing and a failure that stores
        // something are noticed.
        uint32_t v = 12345;
        // Cleared for each row, because neighbouring rows expect the same error: after "12a" a
        // leftover EINVAL would satisfy the check for "08" even if that call set nothing.
        errno = 0;
        EXPECT_EQ(tu_atou(c.in, &v), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(v, c.value);
        } else {
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(v, 12345u) << "a failed parse leaves the output alone";
        }
    }
}

// Each text goes through both widths, so one row shows where they part: 2147483648 is INT32_MAX +
// 1, which tu_atol() accepts and tu_atoi() refuses with ERANGE. Malformed text such as "1.5" must
// give EINVAL from both.
TEST(Text, AtolAndAtoiRanges) {
    struct {
        const char *in;
        int ret_l, err_l;
        int64_t l;
        int ret_i, err_i;
        int32_t i;
    } const cases[] = {
        {"2147483648", 0, 0, 2147483648LL, -1, ERANGE, 0},
        {"2147483647", 0, 0, INT32_MAX, 0, 0, INT32_MAX},
        {"-2147483648", 0, 0, INT32_MIN, 0, 0, INT32_MIN},
        {"-2147483649", 0, 0, -2147483649LL, -1, ERANGE, 0},
        {"9223372036854775807", 0, 0, INT64_MAX, -1, ERANGE, 0},
        {"9223372036854775808", -1, ERANGE, 0, -1, ERANGE, 0},
        {"-0x10", 0, 0, -16, 0, 0, -16},
        {"010", 0, 0, 8, 0, 0, 8},
        {"", 0, 0, 0, 0, 0, 0},
        {"1.5", -1, EINVAL, 0, -1, EINVAL, 0},
        {" -3", 0, 0, -3, 0, 0, -3},
        {"-3 ", -1, EINVAL, 0, -1, EINVAL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // 77 is in no row's expected values, so it proves that a failed call left the output
        // untouched.
        int64_t l = 77;
        errno = 0;
        EXPECT_EQ(tu_atol(c.in, &l), c.ret_l);
        if (c.ret_l == 0)
            EXPECT_EQ(l, c.l);
        else {
            EXPECT_EQ(errno, c.err_l);
            EXPECT_EQ(l, 77);
        }

        int32_t i = 77;
        errno = 0;
        EXPECT_EQ(tu_atoi(c.in, &i), c.ret_i);
        if (c.ret_i == 0)
            EXPECT_EQ(i, c.i);
        else {
            EXPECT_EQ(errno, c.err_i);
            EXPECT_EQ(i, 77);
        }
    }
}

TEST(Text, AtodParses) {
    struct {
        const char *in;
        int ret;
        double value;
    } const cases[] = {
        {"0.5", 0, 0.5}, {"-2.25", 0, -2.25}, {"1e3", 0, 1000.0}, {"", 0, 0.0},
        {"0,5", -1, 0},  {"1.5x", -1, 0},     {"1e999", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        double d = 9.0;
        EXPECT_EQ(tu_atod(c.in, &d), c.ret);
        // Exact comparison is fine here, since 0.5, -2.25 and 1000 have exact binary
        // representations. A failed parse must leave the 9.0.
        EXPECT_EQ(d, c.ret == 0 ? c.value : 9.0);
    }
    double d;
    errno = 0;
    EXPECT_EQ(tu_atod("0,5", &d), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Runs body in a forked child under a locale with a decimal comma, made in a private directory
// when the system has none. The child keeps the test process free of the locale, of LOCPATH and
// of what the C library keeps allocated for them. Returns the child's exit code; 77 when no such
// locale can be had.
int with_comma_locale(int (*body)()) {
    // Stays empty when no private locale was attempted; then LOCPATH is not set and there is
    // nothing to remove.
    std::string dir;
    if (access("/usr/bin/localedef", X_OK) == 0 && access("/usr/share/i18n/locales/de_DE", R_OK) == 0) {
        char tmpl[] = "/tmp/tu-locale-XXXXXX";
        if (mkdtemp(tmpl)) {
            dir = tmpl;
            std::string cmd = "/usr/bin/localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
            // A non-zero exit from localedef counts as failure only if LC_NUMERIC cannot be read
            // either, as the tool may report problems and still write its output. The added
            // "/unusable" names a directory that does not exist: the second newlocale() then finds
            // nothing there, while dir stays non-empty so that the cleanup still runs.
            if (system(cmd.c_str()) != 0 && access((dir + "/de_DE.UTF-8/LC_NUMERIC").c_str(), R_OK) != 0)
                dir += "/unusable";
        }
    }

    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and could print it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The system's own locale is tried first, and only the numeric category is asked for, so
        // messages and character handling stay as they were.
        locale_t loc = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", (locale_t) 0);
        if (loc == (locale_t) 0 && !dir.empty()) {
            setenv("LOCPATH", dir.c_str(), 1);
            loc = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", (locale_t) 0);
        }
        if (loc == (locale_t) 0)
            _exit(77);
        uselocale(loc);
        // _exit() skips the exit handlers and stdio flushing inherited from the test process. The
        // body's result becomes the exit code, so it has to fit in 0 to 255 and must not be 77,
        // which means "no locale".
        _exit(body());
    }

    int status = 0;
    waitpid(pid, &status, 0);
    if (!dir.empty()) {
        // Cuts the "/unusable" marker off again so that the real temporary directory is deleted.
        // Without the marker find() gives npos and substr() keeps the whole path.
        std::string cmd = "rm -rf " + dir.substr(0, dir.find("/unusable"));
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // A child ended by a signal gives 128 plus its number, 134 for SIGABRT for instance, so a
    // crash cannot pass for success or for the skip code 77.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Text, AtodIgnoresTheLocaleDecimalSeparator) {
    // The body runs in the forked child, where a gtest expectation would not reach the parent's
    // results; each step therefore has its own return code, and the final EXPECT_EQ shows which
    // one failed.
    int r = with_comma_locale([] {
        // The locale really is in force: the plain C library reads a comma.
        if (strtod("0,5", nullptr) != 0.5)
            return 1;
        double d = 0;
        if (tu_atod("0.5", &d) != 0 || d != 0.5)
            return 2;
        if (tu_atod("0,5", &d) != -1)
            return 3;
        return 0;
    });
    if (r == 77)
        GTEST_SKIP() << "no locale with a decimal comma available";
    EXPECT_EQ(r, 0);
}

// --- booleans and regular expressions --------------------------------------------------------

TEST(Text, ParseBoolean) {
    // The word lists below hold for the C locale, so it is set explicitly. This changes the whole
    // process and remains in force after the test.
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    // "yippee" passes although it is no real word: a leading y is enough. "on" gets no such
    // freedom, as "onn" is among the rejected words below.
    for (const char *t : {"1", "yes", "True", "ON", "on", "yippee", "t", "Y"})
        EXPECT_EQ(tu_parse_boolean(t), 1) << t;
    for (const char *f : {"0", "no", "False", "off", "OFF", "n", "F"})
        EXPECT_EQ(tu_parse_boolean(f), 0) << f;
    // Unlike the number parsers, which accept " 12", a leading blank is an error here. "10" and
    // "01" show that a digit counts only when it stands alone.
    for (const char *bad : {"10", "maybe", "", "onn", " yes", "01"}) {
        errno = 0;
        EXPECT_EQ(tu_parse_boolean(bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
}

// Three outcomes are kept apart: 1 for a match, 0 for none, and -1 with EINVAL for a pattern that
// does not compile, such as the unclosed parenthesis.
TEST(Text, Match) {
    EXPECT_EQ(tu_match("^[yY]", "yes"), 1);
    EXPECT_EQ(tu_match("b+c", "abbbcd"), 1);  // extended syntax, anywhere in the string
    EXPECT_EQ(tu_match("^b", "abc"), 0);
    errno = 0;
    EXPECT_EQ(tu_match("(", "abc"), -1);
    EXPECT_EQ(errno, EINVAL);
}

// --- words and lines -------------------------------------------------------------------------

std::vector<std::string> split_all(const char *text, const char *delimiters) {
    std::vector<std::string> r;
    // Must be null before the first call; tu_split() keeps its position here between calls. An
    // empty word comes back as a non-null "" and so does not end the loop; only null does.
    const char *state = nullptr;
    while (char *f = tu_split(text, delimiters, &state))
        r.push_back(take(f));
    return r;
}

// A delimiter ends a word and does not start another one, so "a," gives one word and "a,," gives
// "a" and one empty word. Empty text gives none at all.
TEST(Text, Split) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_all("a,,b", ","), (V{"a", "", "b"}));
    EXPECT_EQ(split_all("a,", ","), (V{"a"}));
    EXPECT_EQ(split_all(",a", ","), (V{"", "a"}));
    EXPECT_EQ(split_all("a,,", ","), (V{"a", ""}));
    EXPECT_EQ(split_all("", ","), V{});
    EXPECT_EQ(split_all("abc", ","), (V{"abc"}));
    EXPECT_EQ(split_all("a;b,c", ",;"), (V{"a", "b", "c"}));
}

// Copies the words, then frees the array together with its strings. A null array gives an empty
// vector.
std::vector<std::string> strv(char **a) {
    std::vector<std::string> r;
    for (char **p = a; p && *p; p++)
        r.push_back(*p);
    tu_xfreev(a);
    return r;
}

TEST(Text, SplitSpacesStrv) {
    using V = std::vector<std::string>;
    // Compared directly with null, because strv() would turn null and an array without words into
    // the same empty vector.
    EXPECT_EQ(tu_split_spaces_strv(""), nullptr);
    EXPECT_EQ(strv(tu_split_spaces_strv("a  b\tc")), (V{"a", "b", "c"}));
    // Blanks at the end give one final empty word, as tu_split_spaces() does.
    EXPECT_EQ(strv(tu_split_spaces_strv("a b ")), (V{"a", "b", ""}));

    // More words than the first array holds: the array grows and stays null-ended.
    std::string many;
    V expected;
    for (int i = 0; i < 40; i++) {
        expected.push_back(std::to_string(i));
        many += std::to_string(i) + " ";
    }
    // Drops the blank after "39", which would otherwise produce a 41st, empty word.
    many.pop_back();
    EXPECT_EQ(strv(tu_split_spaces_strv(many.c_str())), expected);

    tu_xfreev(nullptr);
}

// Only whole words count: "bet" is not found inside "beta", and a needle containing a blank cannot
// equal one word. Null for either argument means not found.
TEST(Text, StrInListSpaces) {
    EXPECT_TRUE(tu_str_in_list_spaces("alpha beta\tgamma", "beta"));
    EXPECT_TRUE(tu_str_in_list_spaces("alpha beta gamma", "gamma"));
    EXPECT_FALSE(tu_str_in_list_spaces("alpha beta", "bet"));
    EXPECT_FALSE(tu_str_in_list_spaces("alpha beta", "alpha beta"));
    EXPECT_FALSE(tu_str_in_list_spaces(nullptr, "a"));
    EXPECT_FALSE(tu_str_in_list_spaces("a", nullptr));
}

// tu_strip() removes blanks and line ends at both ends but keeps those inside, while tu_strip_nl()
// cuts at the first \r or \n wherever it stands: "x\ry\nz" is unchanged by the one and becomes "x"
// with the other.
TEST(Text, StripAndPrefixes) {
    struct {
        const char *in, *strip, *strip_nl;
    } const cases[] = {
        {"  \t a b \r\n", "a b", "  \t a b "},
        {"abc", "abc", "abc"},
        {" \n\t\r ", "", " "},
        {"", "", ""},
        {"x\ry\nz", "x\ry\nz", "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Both functions work on writable text in place, so each gets its own copy; sharing one
        // would feed the second the first one's result.
        std::string a = c.in, b = c.in;
        EXPECT_STREQ(tu_strip(a.data()), c.strip);
        EXPECT_STREQ(tu_strip_nl(b.data()), c.strip_nl);
    }

    EXPECT_TRUE(tu_startswith("module-null", "module-"));
    EXPECT_TRUE(tu_startswith("abc", ""));
    EXPECT_FALSE(tu_startswith("mod", "module"));
    EXPECT_TRUE(tu_endswith("file.conf", ".conf"));
    EXPECT_TRUE(tu_endswith("abc", ""));
    EXPECT_FALSE(tu_endswith("conf", "a.conf"));
    EXPECT_FALSE(tu_endswith("file.conf", ".con"));
}

// Replaced text is not searched again: "$$$$" holds two pairs and becomes "$$", not "$".
TEST(Text, Replace) {
    struct {
        const char *s, *a, *b, *out;
    } const cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"aaa", "aa", "b", "ba"},  // left to right, no overlap
        {"hello", "l", "", "heo"},
        {"x", "x", "long replacement", "long replacement"},
        {"none here", "zz", "y", "none here"},
        {"", "a", "b", ""},
        {"$$$$", "$$", "$", "$$"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(tu_replace(c.s, c.a, c.b)), c.out) << c.s;
}

TEST(TextDeathTest, ReplaceWithEmptyPatternIsFatal) {
    // The threadsafe style runs the test binary afresh for the dying statement instead of
    // continuing in a bare fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tu_replace("abc", "", "x"), "Assertion '\\*a' failed");
}

TEST(Text, EscapeAndUnescape) {
    // The backslash is escaped even when it is not in the set, as the null set in the next check
    // shows; otherwise unescaping could not tell it from an added one.
    EXPECT_EQ(take(tu_escape("a b\\c", " ")), "a\\ b\\\\c");
    EXPECT_EQ(take(tu_escape("a\\b", nullptr)), "a\\\\b");
    EXPECT_EQ(take(tu_escape("", "x")), "");

    struct {
        // A backslash is dropped and the character after it kept literally, so "\\n" gives the
        // letter n and no newline. One left over at the end simply disappears: three backslashes
        // become one.
        const char *in, *out;
    } const cases[] = {
        {"a\\ b", "a b"}, {"\\\\", "\\"}, {"\\n", "n"}, {"abc\\", "abc"}, {"", ""}, {"\\\\\\", "\\"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        EXPECT_STREQ(tu_unescape(s.data()), c.out) << c.in;
    }

    // Escaping and unescaping give back the original, whatever the set.
    for (const char *orig : {"plain", "with space", "back\\slash\\", "\"quoted\" 'x'", ""}) {
        char *e = tu_escape(orig, " \"'");
        EXPECT_STREQ(tu_unescape(e), orig);
        tu_xfree(e);
    }
}

TEST(Text, TruncateUtf8) {
    struct {
        const char *in;
        // A limit in bytes, not characters. The two euro signs take 6 bytes; a limit of 5 cuts
        // into the second, so the result falls back to the first 3 bytes.
        size_t n;
        const char *out;
    } const cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"a\xc3\xa4" "b", 2, "a"},  // byte 2 falls inside a two-byte character
        {"a\xc3\xa4" "b", 3, "a\xc3\xa4"},
        {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
        {"\xf0\x9f\x8e\xb5x", 3, ""},
        {"abc", 0, ""},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        EXPECT_STREQ(tu_truncate_utf8(s.data(), c.n), c.out) << c.in << " " << c.n;
    }
}

TEST(TextDeathTest, TruncateOfInvalidUtf8IsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0xff can never occur in UTF-8. It lies beyond the limit of 1, which shows that the whole
    // input is checked and not just the part that is kept.
    std::string s = "a\xff";
    EXPECT_DEATH(tu_truncate_utf8(s.data(), 1), "Assertion 'tu_utf8_valid\\(c\\)' failed");
}

// --- hexadecimal -----------------------------------------------------------------------------

TEST(Text, Hexstr) {
    const uint8_t d[] = {0x01, 0xab, 0xf0};
    struct {
        // Each byte needs two digits and the text one terminator, so three bytes need 7. With 6,
        // only two pairs and the terminator fit, using 5; a pair is never split.
        size_t size;
        const char *out;
    } const cases[] = {
        {7, "01abf0"}, {6, "01ab"}, {5, "01ab"}, {4, "01"}, {3, "01"}, {2, ""}, {1, ""}, {100, "01abf0"},
    };
    for (const auto &c : cases) {
        char buf[100];
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(tu_hexstr(d, sizeof(d), buf, c.size), buf);
        EXPECT_STREQ(buf, c.out) << c.size;
        // Size 100 is the entire array, so there is no byte behind it to look at.
        if (c.size < sizeof(buf)) {
            EXPECT_EQ(buf[c.size], 'X') << "wrote past the buffer of " << c.size;
        }
    }
    char buf[4];
    EXPECT_STREQ(tu_hexstr(d, 0, buf, sizeof(buf)), "");
}

TEST(Text, Parsehex) {
    struct {
        const char *in;
        size_t size;
        // The number of bytes stored, or (size_t) -1 for an odd digit count or a non-hex
        // character.
        size_t ret;
        std::vector<uint8_t> bytes;
    } const cases[] = {
        {"ABcd", 8, 2, {0xab, 0xcd}},
        {"abc", 8, (size_t) -1, {}},
        {"0g", 8, (size_t) -1, {}},
        {"zz", 8, (size_t) -1, {}},
        {"", 8, 0, {}},
        {"0102", 0, 0, {}},
        {"010203", 2, 2, {0x01, 0x02}},  // stops when the buffer is full
        {"00ff7F", 8, 3, {0x00, 0xff, 0x7f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        uint8_t buf[8] = {};
        // Has to be an ASSERT: c.ret sets the range read from buf below, which is meaningful only
        // if the call returned just that count.
        ASSERT_EQ(tu_parsehex(c.in, buf, c.size), c.ret);
        if (c.ret != (size_t) -1) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.ret), c.bytes);
        }
    }
}

// --- formatting and arithmetic ---------------------------------------------------------------

TEST(Text, SprintfMalloc) {
    EXPECT_EQ(take(tu_sprintf_malloc("%s-%d", "x", 42)), "x-42");
    EXPECT_EQ(take(tu_sprintf_malloc("%s", "")), "");

    // Results around and far beyond the first 100-byte buffer.
    for (size_t n : {98u, 99u, 100u, 101u, 5000u}) {
        // With the terminator, 99 characters fill 100 bytes exactly and 100 characters are the
        // first to need more, so an off-by-one in the growth check shows here.
        std::string s(n, 'q');
        EXPECT_EQ(take(tu_sprintf_malloc("%s", s.c_str())), s);
    }
}

TEST(Text, GcdAndReduce) {
    EXPECT_EQ(tu_gcd(12, 18), 6u);
    EXPECT_EQ(tu_gcd(7, 0), 7u);
    EXPECT_EQ(tu_gcd(0, 7), 7u);
    EXPECT_EQ(tu_gcd(0, 0), 0u);
    EXPECT_EQ(tu_gcd(44100, 48000), 300u);

    // Both are divided in place by their common divisor 300: 44100 / 300 = 147 and 48000 / 300 =
    // 160.
    uint32_t n = 44100, d = 48000;
    tu_reduce(&n, &d);
    EXPECT_EQ(n, 147u);
    EXPECT_EQ(d, 160u);

    n = 0;
    d = 0;
    tu_reduce(&n, &d);  // gcd 0: left alone, no division by zero
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(d, 0u);
}

} // namespace
