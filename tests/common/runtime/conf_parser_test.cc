// Configuration-file parser: sections, comments, line pieces, includes (also cyclic and deeply
// nested ones), every error message with its file and line, and the standard value callbacks.
//
// Each case runs in a forked child whose standard error is the transcript: the recording
// callback writes one line per assignment it receives, the log writes its messages with their
// level letter, and the child ends with "=> <result>". The temporary directory reads as $D.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/def.h>
#include <tunra/xmalloc.h>

#include "log_capture.h"
#include "runtime/conf-parser.h"

namespace {

// Only its address matters: record() compares the pointer it receives with it and adds " wrong
// userdata" to the line on a mismatch, which breaks the expected transcript.
int marker;  // the userdata every case passes

// Prints data with %s, so each table entry that uses this callback needs a string there, never
// null. A null section prints as "-", which keeps "outside any section" apart from the empty name
// of a "[]" header.
int record(const char *filename, unsigned line, const char *section, const char *lvalue,
           const char *rvalue, void *data, void *userdata) {
    fprintf(stderr, "%s:%u [%s] %s=%s (%s)%s\n", filename, line, section ? section : "-", lvalue,
            rvalue, static_cast<const char *>(data), userdata == &marker ? "" : " wrong userdata");
    return 0;
}

// Writes its position before failing, so the transcript shows both that the parser called it and
// that its -1 became the result of the parse.
int failing(const char *filename, unsigned line, const char *, const char *, const char *, void *,
            void *) {
    fprintf(stderr, "failing at %s:%u\n", filename, line);
    return -1;
}

// A string literal does not convert to the non-const pointer that an item's data field takes. The
// cast holds as long as the callback only reads the text, as record() does.
char *tag(const char *t) {
    return const_cast<char *>(t);
}

// The fields are lvalue, callback, data and section. A null lvalue takes any key, a null section
// any section, and the entry with all fields null ends the table. The tag printed in parentheses
// tells which entry matched: "anything" in [w] comes out as "(wild)".
const tu_config_item table[] = {
    {"key", record, tag("key"), nullptr},
    {"in_s", record, tag("in_s"), "s"},
    {nullptr, record, tag("wild"), "w"},
    {"fail", failing, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// Both lvalue and section are null in the first entry, so only its callback tells it from the
// terminator.
const tu_config_item catch_all[] = {
    {nullptr, record, tag("all"), nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: it would be found at each
// position and the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// body() returns the result to print; the child's whole standard error comes back.
template <typename F>
std::string transcript(F &&body) {
    // The body runs in the child, so variables it changes keep their old values here; whatever a
    // test wants to check must be written to standard error. The child returns 0 even when the
    // body's result is -1, because that result is already in the text. Any other exit status
    // therefore means that the child did not reach its end.
    auto r = tu_test::run_logged({}, [&] {
        // The message about a missing file has level "D", so it would be absent from the
        // transcript at a less verbose level.
        tu_log_set_level(TU_LOG_DEBUG);
        tu_log_set_flags(TU_LOG_PRINT_LEVEL, TU_LOG_RESET);
        const int result = body();
        fprintf(stderr, "=> %d\n", result);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0);
    return r.err;
}

// The two members with defaults come last so that most cases can leave them out. A case that names
// another main file has to spell out the table as well, since the initialisers go by position.
struct file_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // written before the parse
    std::string expected;
    const tu_config_item *items = table;
    const char *main = "main.conf";  // the file parsed
};

// Gives each test a temporary directory and the helpers to fill it and parse from it. run() also
// calls SetUp() and TearDown() itself, so both must work repeatedly on one object.
class ConfParser : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the six X in place, so it needs the string's own writable buffer, and
        // the name is known only after the call.
        std::string t = (std::filesystem::temp_directory_path() / "conf-parser-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a directory that cannot be deleted
        // does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Writes a file below the directory, making its parent directories; "$D" in the text
    // becomes the directory.
    void write(const std::string &name, const std::string &text) {
        const std::filesystem::path path = std::filesystem::path(dir) / name;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the parser finds the complete file. Binary mode keeps "\r\n" in the test data as
        // written.
        std::ofstream(path, std::ios::binary) << replace_all(text, "$D", dir);
    }

    std::string parse(const std::string &name, const tu_config_item *items = table) {
        const std::string path = dir + "/" + name;
        // The null stream makes the parser open the path itself. The directory has a different
        // random name on each run, so it is turned back into "$D" before the comparison.
        return replace_all(transcript([&] { return tu_config_parse(path.c_str(), nullptr, items, &marker); }),
                           dir, "$D");
    }

    // Each case in a fresh directory.
    void run(const std::vector<file_case> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            for (const auto &[name, text] : c.files)
                write(name, text);
            EXPECT_EQ(parse(c.main, c.items), c.expected);
            // Without a new directory a sub.conf from one case would still be there for the next.
            // The last pass leaves an empty directory, which the framework's own TearDown()
            // removes.
            TearDown();
            SetUp();
        }
    }

    // Has no trailing slash and changes whenever SetUp() runs again, so a path built from it is
    // good for the current case only.
    std::string dir;
};


TEST_F(ConfParser, Structure) {
    const std::string x4089(4089, 'x'), y4089(4089, 'y');

    const std::vector<file_case> cases = {
        {"sections, comments and blanks",
         {{"main.conf", "# comment\n"
                        "; another\n"
                        "   \n"
                        "key = one\n"
                        " \t key=  two words  \n"
                        "key = three # a comment cuts the value\n"
                        "key = a;b\n"
                        "[s]\n"
                        "in_s = 1\n"
                        "key = in s\n"
                        "[w]\n"
                        "anything = x = y\n"
                        "other =\n"
                        "[]\n"
                        "key = empty section name\n"
                        "[ spaced ]\n"
                        "key = section name as it stands"}},
         "$D/main.conf:4 [-] key=one (key)\n"
         "$D/main.conf:5 [-] key=two words (key)\n"
         "$D/main.conf:6 [-] key=three (key)\n"
         "$D/main.conf:7 [-] key=a (key)\n"
         "$D/main.conf:9 [s] in_s=1 (in_s)\n"
         "$D/main.conf:10 [s] key=in s (key)\n"
         "$D/main.conf:12 [w] anything=x = y (wild)\n"
         "$D/main.conf:13 [w] other= (wild)\n"
         "$D/main.conf:15 [] key=empty section name (key)\n"
         "$D/main.conf:17 [ spaced ] key=section name as it stands (key)\n"
         "=> 0\n"},
        {"carriage returns are stripped from assignments",
         {{"main.conf", "key = v\r\n\tkey\r\t=\tw \r\n"}},
         "$D/main.conf:1 [-] key=v (key)\n"
         "$D/main.conf:2 [-] key=w (key)\n"
         "=> 0\n"},
        {"an entry without lvalue and section takes everything",
         {{"main.conf", "a = 1\n[s]\nb = 2\n"}},
         "$D/main.conf:1 [-] a=1 (all)\n"
         "$D/main.conf:3 [s] b=2 (all)\n"
         "=> 0\n",
         catch_all},
        {"a longer line is read in pieces that count as lines",
         {{"main.conf", "key = " + x4089 + "key = tail\nkey = last\n"}},
         "$D/main.conf:1 [-] key=" + x4089 + " (key)\n"
         "$D/main.conf:2 [-] key=tail (key)\n"
         "$D/main.conf:3 [-] key=last (key)\n"
         "=> 0\n"},
        {"a line of exactly 4095 characters leaves its newline for the next piece",
         {{"main.conf", "key = " + y4089 + "\nkey = z\n"}},
         "$D/main.conf:1 [-] key=" + y4089 + " (key)\n"
         "$D/main.conf:3 [-] key=z (key)\n"
         "=> 0\n"},
        {"the rest of a long line is parsed on its own",
         {{"main.conf", "key = " + x4089 + "no equals sign\n"}},
         "$D/main.conf:1 [-] key=" + x4089 + " (key)\n"
         "E: [$D/main.conf:2] Missing '='.\n"
         "=> -1\n"},

        // Errors: each stops the file at once.
        {"section header ending in a carriage return",
         {{"main.conf", "[s]\r\nkey = never\n"}},
         "E: [$D/main.conf:1] Invalid section header.\n=> -1\n"},
        {"section header followed by a blank",
         {{"main.conf", "key = 1\n[s] \nkey = never\n"}},
         "$D/main.conf:1 [-] key=1 (key)\nE: [$D/main.conf:2] Invalid section header.\n=> -1\n"},
        {"section header followed by a comment",
         {{"main.conf", "\n\n[s] # comment\n"}},
         "E: [$D/main.conf:3] Invalid section header.\n=> -1\n"},
        {"unclosed section header",
         {{"main.conf", "[s\n"}},
         "E: [$D/main.conf:1] Invalid section header.\n=> -1\n"},
        {"assignment without '='",
         {{"main.conf", "key = 1\njust words\nkey = never\n"}},
         "$D/main.conf:1 [-] key=1 (key)\nE: [$D/main.conf:2] Missing '='.\n=> -1\n"},
        {"include followed by a tab is no include",
         {{"main.conf", ".include\tsub.conf\n"}, {"sub.conf", "key = never\n"}},
         "E: [$D/main.conf:1] Missing '='.\n=> -1\n"},
        {"key no entry takes outside any section",
         {{"main.conf", "in_s = 1\n"}},
         "E: [$D/main.conf:1] Unknown lvalue 'in_s' in section 'n/a'.\n=> -1\n"},
        {"key no entry takes in a section",
         {{"main.conf", "[t]\nin_s = 1\n"}},
         "E: [$D/main.conf:2] Unknown lvalue 'in_s' in section 't'.\n=> -1\n"},
        {"failing callback",
         {{"main.conf", "key = 1\nfail = x\nkey = never\n"}},
         "$D/main.conf:1 [-] key=1 (key)\nfailing at $D/main.conf:2\n=> -1\n"},

        // Opening and reading.
        {"missing file is an empty file",
         {},
         "D: Failed to open configuration file '$D/none.conf': No such file or directory\n=> 0\n",
         table,
         "none.conf"},
        {"other opening errors fail",
         {{"main.conf", "key = 1\n"}},
         "W: Failed to open configuration file '$D/main.conf/x': Not a directory\n=> -1\n",
         table,
         "main.conf/x"},
        {"read error",
         {{"dir/sub.conf", ""}},
         "W: Failed to read configuration file '$D/dir': Is a directory\n=> -1\n",
         table,
         "dir"},
    };
    // Several files put "key = never" behind the faulty line. A parser that went on after an error
    // would add a line for it to the transcript and fail the comparison.
    run(cases);
}

TEST_F(ConfParser, Includes) {
    // The section belongs to the file being read: sub.conf starts at "[-]" although it is included
    // from within [s], which is also why its in_s is unknown there. Messages show the path as it
    // was joined, such as "$D/./main.conf", yet the file is recognised as the one already open, so
    // comparing names as text would not be enough. Including sub.conf twice in a row works because
    // the first reading has ended by then.
    const std::vector<file_case> cases = {
        {"the included file has no section; the includer keeps its own",
         {{"main.conf", "key = 1\n[s]\n.include sub.conf # comment\nin_s = after\n"},
          {"sub.conf", "key = in sub\n[w]\nx = y\n"}},
         "$D/main.conf:1 [-] key=1 (key)\n"
         "$D/sub.conf:1 [-] key=in sub (key)\n"
         "$D/sub.conf:3 [w] x=y (wild)\n"
         "$D/main.conf:4 [s] in_s=after (in_s)\n"
         "=> 0\n"},
        {"relative names follow the including file, absolute names stand",
         {{"main.conf", "  .include dir/a.conf\n.include  $D/abs.conf \t\n"},
          {"dir/a.conf", ".include b.conf\n"},
          {"dir/b.conf", "key = b\n"},
          {"abs.conf", "key = abs\n"}},
         "$D/dir/b.conf:1 [-] key=b (key)\n"
         "$D/abs.conf:1 [-] key=abs (key)\n"
         "=> 0\n"},
        {"a file may be included more than once, one after the other",
         {{"main.conf", ".include sub.conf\n.include sub.conf\n"}, {"sub.conf", "key = s\n"}},
         "$D/sub.conf:1 [-] key=s (key)\n"
         "$D/sub.conf:1 [-] key=s (key)\n"
         "=> 0\n"},
        {"a missing included file is skipped",
         {{"main.conf", ".include none.conf\nkey = 1\n"}},
         "D: Failed to open configuration file '$D/none.conf': No such file or directory\n"
         "$D/main.conf:2 [-] key=1 (key)\n"
         "=> 0\n"},
        {"an error in an included file fails the includer",
         {{"main.conf", "[s]\n.include sub.conf\nin_s = never\n"}, {"sub.conf", "key = 1\nin_s = 2\n"}},
         "$D/sub.conf:1 [-] key=1 (key)\n"
         "E: [$D/sub.conf:2] Unknown lvalue 'in_s' in section 'n/a'.\n"
         "=> -1\n"},
        {"a file including itself",
         {{"main.conf", "key = 1\n.include main.conf\nkey = never\n"}},
         "$D/main.conf:1 [-] key=1 (key)\n"
         "E: [$D/main.conf:2] Recursive inclusion of '$D/main.conf'.\n"
         "=> -1\n"},
        {"a file including itself under another name",
         {{"main.conf", ".include ./main.conf\n"}},
         "E: [$D/main.conf:1] Recursive inclusion of '$D/./main.conf'.\n=> -1\n"},
        {"a cycle through other files",
         {{"main.conf", ".include a.conf\n"}, {"a.conf", "key = a\n.include b.conf\n"}, {"b.conf", "\n.include main.conf\n"}},
         "$D/a.conf:1 [-] key=a (key)\n"
         "E: [$D/b.conf:2] Recursive inclusion of '$D/main.conf'.\n"
         "=> -1\n"},
    };

    run(cases);
}

TEST_F(ConfParser, IncludeNestingIsLimited) {
    // A chain of distinct files: sixteen files nest, the seventeenth is refused.
    for (int i = 0; i < 17; i++)
        write("f" + std::to_string(i) + ".conf", ".include f" + std::to_string(i + 1) + ".conf\n");
    write("f17.conf", "key = deep\n");
    // f2.conf to f17.conf are 16 files, exactly the limit, so the assignment at the end of the
    // chain is reached.
    EXPECT_EQ(parse("f2.conf"), "$D/f17.conf:1 [-] key=deep (key)\n=> 0\n");
    // f0.conf to f15.conf already make 16 open files, so f15.conf may not include f16.conf, and
    // the error carries the position of that include line.
    EXPECT_EQ(parse("f0.conf"), "E: [$D/f15.conf:1] Too many nested includes (more than 16 files), "
                                "not including '$D/f16.conf'.\n=> -1\n");
}

// Stores into the vector that userdata points to instead of printing, because its test parses in
// its own process and looks at the stream afterwards.
int collect(const char *filename, unsigned line, const char *, const char *lvalue, const char *rvalue,
            void *, void *userdata) {
    static_cast<std::vector<std::string> *>(userdata)->push_back(std::string(filename) + ":" +
                                                                  std::to_string(line) + " " + lvalue +
                                                                  "=" + rvalue);
    return 0;
}

// A stream given by the caller is read from where it stands, its lines counted from there, and
// it stays open (closing it here again would be a double close).
TEST(ConfParserStream, CallersStreamStaysOpen) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The last line checks that an include also works from a given stream; the missing file is
    // skipped and the result stays 0.
    fputs("skipped line\nkey = 2\n.include /nonexistent/x.conf\n", f);
    rewind(f);
    char first[64];
    ASSERT_NE(fgets(first, sizeof(first), f), nullptr);

    const tu_config_item items[] = {{"key", collect, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr}};
    std::vector<std::string> seen;
    EXPECT_EQ(tu_config_parse("given.conf", f, items, &seen), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"given.conf:1 key=2"});

    // Seeking and reading again succeed only while the stream is still open.
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
    ASSERT_NE(fgets(first, sizeof(first), f), nullptr);
    EXPECT_STREQ(first, "skipped line\n");
    fclose(f);
}

// --- standard callbacks ------------------------------------------------------------------------

enum class kind { INT, UNSIGNED, SIZE, BOOL, NOT_BOOL };

// Runs one callback on a fresh target and returns any error message, then the target's value, then
// the result: "0x10" as INT gives "16\n=> 0\n". The callbacks get the target through an untyped
// pointer, so each case must pass the variable of the matching type.
std::string call(kind k, const char *rvalue) {
    return transcript([&] {
        int32_t i = 7;
        uint32_t u = 7;
        size_t z = 7;
        // This works because tu_bool_t is an integer type that can hold 7; a C++ bool would turn
        // it into 1, and an untouched target could not be told from a true one.
        tu_bool_t b = 7;
        int r = -100;
        switch (k) {
        case kind::INT:
            r = tu_config_parse_int("f.conf", 12, "sec", "k", rvalue, &i, nullptr);
            fprintf(stderr, "%d\n", i);
            break;
        case kind::UNSIGNED:
            r = tu_config_parse_unsigned("f.conf", 12, "sec", "k", rvalue, &u, nullptr);
            fprintf(stderr, "%u\n", u);
            break;
        case kind::SIZE:
            r = tu_config_parse_size("f.conf", 12, "sec", "k", rvalue, &z, nullptr);
            fprintf(stderr, "%zu\n", z);
            break;
        case kind::BOOL:
            r = tu_config_parse_bool("f.conf", 12, nullptr, "k", rvalue, &b, nullptr);
            fprintf(stderr, "%d\n", b);
            break;
        case kind::NOT_BOOL:
            r = tu_config_parse_not_bool("f.conf", 12, nullptr, "k", rvalue, &b, nullptr);
            fprintf(stderr, "%d\n", b);
            break;
        }
        return r;
    });
}

TEST(ConfParserCallbacks, NumbersAndBooleans) {
    const std::string num = "E: [f.conf:12] Failed to parse numeric value: ";
    const std::string boo = "E: [f.conf:12] Failed to parse boolean value: ";
    // A failure leaves the old value, 7.
    const struct {
        kind k;
        const char *in;
        std::string expected;
    } cases[] = {
        {kind::INT, "42", "42\n=> 0\n"},
        {kind::INT, "-2147483648", "-2147483648\n=> 0\n"},
        {kind::INT, "0x10", "16\n=> 0\n"},
        {kind::INT, "2147483648", num + "2147483648\n7\n=> -1\n"},
        {kind::INT, "1.5", num + "1.5\n7\n=> -1\n"},
        {kind::INT, "ten", num + "ten\n7\n=> -1\n"},
        {kind::UNSIGNED, "4294967295", "4294967295\n=> 0\n"},
        {kind::UNSIGNED, "4294967296", num + "4294967296\n7\n=> -1\n"},
        {kind::UNSIGNED, "-1", num + "-1\n7\n=> -1\n"},
        {kind::SIZE, "65536", "65536\n=> 0\n"},
        {kind::SIZE, "4294967295", "4294967295\n=> 0\n"},
        {kind::SIZE, "4294967296", num + "4294967296\n7\n=> -1\n"},
        {kind::SIZE, "1k", num + "1k\n7\n=> -1\n"},
        {kind::BOOL, "yes", "1\n=> 0\n"},
        {kind::BOOL, "on", "1\n=> 0\n"},
        {kind::BOOL, "0", "0\n=> 0\n"},
        {kind::BOOL, "false", "0\n=> 0\n"},
        {kind::BOOL, "maybe", boo + "maybe\n7\n=> -1\n"},
        {kind::NOT_BOOL, "yes", "0\n=> 0\n"},
        {kind::NOT_BOOL, "off", "1\n=> 0\n"},
        {kind::NOT_BOOL, "maybe", boo + "maybe\n7\n=> -1\n"},
    };
    // The numbers sit on both sides of the limits: 2147483647 is the largest 32-bit signed value,
    // so 2147483648 fails. A size is held to 32 bits too, so 4294967296 fails even where size_t is
    // wider. "-1" as unsigned is refused and does not wrap round to 4294967295.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(call(c.k, c.in), c.expected);
    }
}

TEST(ConfParserCallbacks, StringReplacesAndEmptyClears) {
    // The test frees only the final string and leaves the replaced one to the callback, so the
    // target starts as a heap copy and not as a literal.
    char *s = tu_xstrdup("old");
    EXPECT_EQ(tu_config_parse_string("f.conf", 1, nullptr, "k", "new value", &s, nullptr), 0);
    EXPECT_STREQ(s, "new value");
    EXPECT_EQ(tu_config_parse_string("f.conf", 2, nullptr, "k", "", &s, nullptr), 0);
    // An empty value leaves a null pointer, not an empty string, so users of such a setting must
    // expect null.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(tu_config_parse_string("f.conf", 3, nullptr, "k", "again", &s, nullptr), 0);
    EXPECT_STREQ(s, "again");
    tu_xfree(s);
}

// Each call runs in a child process that has to die with the given text. The second call passes
// null for both the value and the target, so it also fixes the order: the value is checked first.
TEST(ConfParserCallbacks, MissingTargetIsFatal) {
    EXPECT_DEATH(tu_config_parse_int("f.conf", 1, nullptr, "k", "1", nullptr, nullptr),
                 "Assertion 'data' failed");
    EXPECT_DEATH(tu_config_parse_bool("f.conf", 1, nullptr, "k", nullptr, nullptr, nullptr),
                 "Assertion 'rvalue' failed");
}

// The callbacks as a configuration's table uses them, through a file.
TEST_F(ConfParser, TypedValuesThroughAFile) {
    // Each variable starts with something other than the result expected below, so a callback that
    // is never called shows up as a failure.
    int32_t nice = 0;
    uint32_t rate = 0;
    size_t size = 0;
    tu_bool_t flag = false, no_flag = true;
    char *name = tu_xstrdup("default"), *cleared = tu_xstrdup("set");

    // The first three keys are bound to [General]; the others have no section and match there as
    // well.
    const tu_config_item items[] = {
        {"nice-level", tu_config_parse_int, &nice, "General"},
        {"rate", tu_config_parse_unsigned, &rate, "General"},
        {"pool-size", tu_config_parse_size, &size, "General"},
        {"flag", tu_config_parse_bool, &flag, nullptr},
        {"disable-thing", tu_config_parse_not_bool, &no_flag, nullptr},
        {"name", tu_config_parse_string, &name, nullptr},
        {"cleared", tu_config_parse_string, &cleared, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };

    // The comment after 44100 is cut off before the number is parsed, and the blanks around "two
    // words" go while the inner one stays.
    write("typed.conf", "[General]\n"
                        "nice-level = -11\n"
                        "rate = 44100 ; samples per second\n"
                        "pool-size = 0x4000000\n"
                        "flag = yes\n"
                        "disable-thing = true\n"
                        "name =  two words \n"
                        "cleared =\n");
    // Parses directly and not through parse(), whose forked child would keep the changed variables
    // to itself.
    EXPECT_EQ(tu_config_parse((dir + "/typed.conf").c_str(), nullptr, items, nullptr), 0);
    EXPECT_EQ(nice, -11);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(size, 0x4000000u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(no_flag, 0);
    EXPECT_STREQ(name, "two words");
    EXPECT_EQ(cleared, nullptr);
    // Only name still owns a string here; cleared is null by now.
    tu_xfree(name);
}

} // namespace
