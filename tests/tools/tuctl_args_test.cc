// tuctl's command line: the action words with their argument checks and messages, the volume
// texts in every unit and direction, the arithmetic of relative volumes, format lists, and the
// help and version texts.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/context.h>
#include <tunra/volume.h>

#include "tuctl-args.h"

namespace {

// Runs the parser over a private, writable copy of the words (getopt reorders argv).
struct parsed {
    // Holds the parser's return value. The tests check it before reading args, because the fields
    // are meaningful once it says RUN.
    tu_tuctl_parse_result result;
    // One object may be parsed into repeatedly. ActionArguments does this and expects a field left
    // over from one command line to be gone after the next.
    tu_tuctl_args args;
    std::string error;
    // The words the parser was given, program name first. They live beside args so that a C string
    // in args which points into them stays valid for as long as the object, or until the next
    // parse() into it.
    std::vector<std::string> storage;
};

// Builds an argv the way main() would receive it and stores all that comes back in p. words leaves
// out the program name, and an empty list stands for the tool started with no argument.
void parse(const std::vector<std::string> &words, parsed *p) {
    // Replaces the words of an earlier parse, so C strings taken from args before this call must
    // not be used after it.
    p->storage = {"tuctl"};
    p->storage.insert(p->storage.end(), words.begin(), words.end());
    std::vector<char *> argv;
    // The pointers are taken once storage has its final size, since growing the vector could move
    // the strings. Going by reference matters too: a copy would die at the end of each pass and
    // leave its pointer dangling.
    for (auto &s : p->storage)
        argv.push_back(s.data());
    // argv[argc] is a null pointer, as C promises main(). The count passed below comes from
    // storage and so does not include it: {"list", "short"} gives a count of 3 and four pointers.
    argv.push_back(nullptr);
    p->result = tu_tuctl_parse((int) p->storage.size(), argv.data(), &p->args, &p->error);
}

// The messages are compared whole, so changing a word in the tool means changing it here. The
// volume range message carries its own line end and the others do not. 3000000000 still fits an
// unsigned 32-bit integer, so that row shows the volume limit at work and not a number too big to
// read.
TEST(TuctlArgs, RefusedCommandLines) {
    // words are the arguments after the program name, and error is the complete text expected in
    // parsed::error.
    struct {
        std::vector<std::string> words;
        const char *error;
    } cases[] = {
        {{}, "No valid command specified."},
        {{"frobnicate"}, "No valid command specified."},
        {{"list", "sinks", "speakers"},
         "Specify nothing, or one of: modules, sinks, sources, sink-inputs, source-outputs, clients, samples, cards"},
        {{"remove-sample"}, "You have to specify a sample name to remove"},
        {{"play-sample", "a", "b", "c"}, "You have to specify a sample name to play"},
        {{"move-sink-input", "3"}, "You have to specify a sink input index and a sink"},
        {{"move-source-output", "1", "a", "b"}, "You have to specify a source output index and a source"},
        {{"load-module"}, "You have to specify a module name and arguments."},
        {{"unload-module"}, "You have to specify a module index"},
        {{"suspend-sink"}, "You may not specify more than one sink. You have to specify a boolean value."},
        {{"suspend-sink", "a", "b", "1"}, "You may not specify more than one sink. You have to specify a boolean value."},
        {{"suspend-source", "a", "b", "1"},
         "You may not specify more than one source. You have to specify a boolean value."},
        {{"set-card-profile", "card"}, "You have to specify a card name/index and a profile name"},
        {{"set-sink-port", "s"}, "You have to specify a sink name/index and a port name"},
        {{"set-source-port", "s", "p", "q"}, "You have to specify a source name/index and a port name"},
        {{"set-sink-volume", "s"}, "You have to specify a sink name/index and a volume"},
        {{"set-source-volume", "s", "loud"}, "Invalid volume specification"},
        {{"set-sink-volume", "s", "3000000000"}, "Volume outside permissible range.\n"},
        // The count is checked before the index, the index before the volume or the boolean.
        {{"set-sink-input-volume", "x"}, "You have to specify a sink input index and a volume"},
        {{"set-sink-input-volume", "x", "loud"}, "Invalid sink input index"},
        {{"set-source-output-volume", "--", "-1", "50%"}, "Invalid source output index"},
        {{"set-sink-mute", "s", "perhaps"}, "Invalid mute specification"},
        {{"set-source-mute", "s"}, "You have to specify a source name/index and a mute boolean"},
        {{"set-sink-input-mute", "x", "perhaps"}, "Invalid sink input index specification"},
        {{"set-sink-input-mute", "4", "perhaps"}, "Invalid mute specification"},
        {{"set-source-output-mute", "1"}, "You have to specify a source output index and a mute boolean"},
        {{"set-source-output-mute", "y", "1"}, "Invalid source output index specification"},
        {{"exit", "now"}, "The command exit takes no arguments"},
        {{"set-sink-formats", "x", "pcm"},
         "You have to specify a sink index and a semicolon-separated list of supported formats"},
        {{"set-sink-formats", "0"},
         "You have to specify a sink index and a semicolon-separated list of supported formats"},
        // Words that are no index never address object 0.
        {{"unload-module", "module-null-sink"}, "You have to specify a module index"},
        {{"move-sink-input", "first", "sink"}, "You have to specify a sink input index and a sink"},
    };
    for (const auto &c : cases) {
        // Names the command line in a failure message, since all the rows share the same checks.
        SCOPED_TRACE(testing::PrintToString(c.words));
        // A new object for each row starts with an empty error, so a message from the row before
        // cannot satisfy the check.
        parsed p;
        parse(c.words, &p);
        EXPECT_EQ(p.result, TU_TUCTL_PARSE_FAIL);
        EXPECT_EQ(p.error, c.error);
    }
}

// Help wins over a following action word, as the row with "list" shows. For unknown options just
// the result is checked, not the wording in p.error.
TEST(TuctlArgs, HelpVersionAndUnknownOptions) {
    struct {
        std::vector<std::string> words;
        tu_tuctl_parse_result result;
    } cases[] = {
        {{"help"}, TU_TUCTL_PARSE_HELP},
        {{"-h"}, TU_TUCTL_PARSE_HELP},
        {{"--help", "list"}, TU_TUCTL_PARSE_HELP},
        {{"--version"}, TU_TUCTL_PARSE_VERSION},
        {{"-x", "info"}, TU_TUCTL_PARSE_FAIL},
        {{"--no-such-option", "info"}, TU_TUCTL_PARSE_FAIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        parsed p;
        parse(c.words, &p);
        EXPECT_EQ(p.result, c.result);
    }
}

// For list, the type and "short" may come in either order. For stat, "short" counts as the very
// next word and nowhere else, which is why "stat long short" parses but stays in the long form.
TEST(TuctlArgs, ListTypesAndShortInEitherOrder) {
    struct {
        std::vector<std::string> words;
        // A null pointer means that no type was named, which args reports the same way.
        const char *type;
        bool short_form;
    } cases[] = {
        {{"list"}, nullptr, false},
        {{"list", "short"}, nullptr, true},
        {{"list", "short", "sinks"}, "sinks", true},
        {{"list", "sink-inputs", "short"}, "sink-inputs", true},
        {{"list", "sinks", "cards"}, "cards", false}, // the last type wins
        {{"stat"}, nullptr, false},
        {{"stat", "short"}, nullptr, true},
        {{"stat", "long", "short"}, nullptr, false}, // only the word after the action counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        parsed p;
        parse(c.words, &p);
        // Ends the whole test at the first row that does not parse, because the fields below would
        // then say nothing.
        ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN) << p.error;
        if (c.type)
            EXPECT_STREQ(p.args.list_type, c.type);
        else
            EXPECT_EQ(p.args.list_type, nullptr);
        EXPECT_EQ(p.args.short_form, c.short_form);
    }
}

// All the command lines go through the same object, so a field that the parser forgot to reset
// would show up in a later check.
TEST(TuctlArgs, ActionArguments) {
    parsed p;

    parse({"-s", "unix:/tmp/x", "-n", "mixer", "info"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_EQ(p.args.action, TU_TUCTL_INFO);
    EXPECT_STREQ(p.args.server, "unix:/tmp/x");
    // client_name compares by value. The C string fields need EXPECT_STREQ, because EXPECT_EQ
    // would compare addresses.
    EXPECT_EQ(p.args.client_name, "mixer");

    // Options may follow the action word.
    parse({"list", "--server=elsewhere"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_STREQ(p.args.server, "elsewhere");

    // Only a boolean as the last word: every sink; a word that is no boolean suspends.
    parse({"suspend-sink", "1"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    // A null name is how args says that no sink was named, which is different from an empty name.
    EXPECT_EQ(p.args.sink_name, nullptr);
    EXPECT_TRUE(p.args.suspend);
    parse({"suspend-sink", "speakers", "0"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_STREQ(p.args.sink_name, "speakers");
    EXPECT_FALSE(p.args.suspend);
    parse({"suspend-source", "mic", "sometimes"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_STREQ(p.args.source_name, "mic");
    // "sometimes" is no boolean, yet the parse succeeds and suspends. The mute actions differ
    // here: they refuse such a word with "Invalid mute specification".
    EXPECT_TRUE(p.args.suspend);

    // Module arguments are joined with single blanks; none at all is no argument string.
    parse({"load-module", "module-null-sink"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_STREQ(p.args.module_name, "module-null-sink");
    // The flag tells a missing argument string from one that was given, so callers need not guess
    // from the text in module_args.
    EXPECT_FALSE(p.args.module_args_given);
    parse({"load-module", "module-null-sink", "sink_name=a", "rate=8000"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_TRUE(p.args.module_args_given);
    EXPECT_EQ(p.args.module_args, "sink_name=a rate=8000");

    parse({"unload-module", "12"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_EQ(p.args.module_index, 12u);

    parse({"move-source-output", "5", "mic"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_EQ(p.args.source_output_idx, 5u);
    EXPECT_STREQ(p.args.source_name, "mic");

    parse({"set-sink-input-mute", "0x10", "yes"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    // Indices may be written in hexadecimal: 0x10 is 16.
    EXPECT_EQ(p.args.sink_input_idx, 16u);
    EXPECT_TRUE(p.args.mute);

    // Every mute action takes "toggle" besides the booleans; words that merely start with t are
    // still booleans.
    struct {
        // mute and toggle are the two fields expected after the parse. In the toggle rows mute
        // stays false, so code that acts on args has to look at mute_toggle first.
        std::vector<std::string> words;
        bool mute, toggle;
    } mutes[] = {
        {{"set-sink-mute", "s", "toggle"}, false, true},
        {{"set-source-mute", "s", "toggle"}, false, true},
        {{"set-sink-input-mute", "3", "toggle"}, false, true},
        {{"set-source-output-mute", "3", "toggle"}, false, true},
        {{"set-sink-mute", "s", "true"}, true, false},
        {{"set-sink-mute", "s", "t"}, true, false},
        {{"set-source-mute", "s", "0"}, false, false},
    };
    for (const auto &m : mutes) {
        SCOPED_TRACE(testing::PrintToString(m.words));
        // Reuses p on purpose: the "true" row follows four toggle rows and passes only if
        // mute_toggle was cleared again.
        parse(m.words, &p);
        ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN) << p.error;
        EXPECT_EQ(p.args.mute, m.mute);
        EXPECT_EQ(p.args.mute_toggle, m.toggle);
    }

    parse({"set-card-profile", "c", "off"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_STREQ(p.args.card_name, "c");
    EXPECT_STREQ(p.args.profile_name, "off");

    // A negative (relative) volume after "--" is no option.
    parse({"set-sink-volume", "speakers", "--", "-3dB"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN) << p.error;
    EXPECT_EQ(p.args.action, TU_TUCTL_SET_SINK_VOLUME);
    EXPECT_STREQ(p.args.sink_name, "speakers");
    // The sign makes the volume relative and the suffix gives the unit, so both flags are set
    // together. The cast gives both sides of the comparison the same unsigned type.
    EXPECT_EQ(p.args.volume_flags, (unsigned) (TU_TUCTL_VOL_DECIBEL | TU_TUCTL_VOL_RELATIVE));
    // For decibels the sign is already part of the factor: -3dB is stored as a volume below the
    // norm, to be multiplied with the current one.
    EXPECT_EQ(p.args.volume, tu_sw_volume_from_dB(-3.0));

    parse({"set-sink-formats", "--", "-1", "pcm; ac3-iec61937"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN) << p.error;
    // -1 is accepted here and wraps to the largest 32-bit index, 4294967295, while
    // set-source-output-volume refuses the same word as an index.
    EXPECT_EQ(p.args.sink_index_formats, UINT32_MAX);
    // The list is kept as typed, blanks included. Splitting it and checking the names is the work
    // of tu_tuctl_parse_formats, so a bad format name is not noticed at this stage.
    EXPECT_STREQ(p.args.formats, "pcm; ac3-iec61937");
}

// A leading sign makes a volume relative, and how the change is stored depends on the unit.
// Integers and percentages are stored as 65536 plus the change: -1000 becomes 64536, and +5%
// becomes 65536 * 1.05 = 68812.8, cut to 68812. Linear values are stored as the factor 1 plus the
// change, so +0.5 is 1.5. Decibel values are stored as the factor they stand for.
TEST(TuctlArgs, VolumeTexts) {
    constexpr unsigned REL = TU_TUCTL_VOL_RELATIVE;
    struct {
        const char *text;
        tu_volume_t volume;
        unsigned flags;
    } cases[] = {
        {"65536", 65536, TU_TUCTL_VOL_UINT},
        {"0", 0, TU_TUCTL_VOL_UINT},
        {"2147483647", 0x7fffffff, TU_TUCTL_VOL_UINT},
        {"150%", 98304, TU_TUCTL_VOL_PERCENT},
        {"1.5%", 983, TU_TUCTL_VOL_PERCENT}, // a percentage, not a decibel value
        {"0.5", tu_sw_volume_from_linear(0.5), TU_TUCTL_VOL_LINEAR},
        {"-6dB", tu_sw_volume_from_dB(-6.0), TU_TUCTL_VOL_DECIBEL | REL},
        {"+2.5db", tu_sw_volume_from_dB(2.5), TU_TUCTL_VOL_DECIBEL | REL},
        {"+5%", 68812, TU_TUCTL_VOL_PERCENT | REL},
        {"-100%", 0, TU_TUCTL_VOL_PERCENT | REL},
        {"-1000", 64536, TU_TUCTL_VOL_UINT | REL},
        {"+0.5", tu_sw_volume_from_linear(1.5), TU_TUCTL_VOL_LINEAR | REL},
        {"-0.5", tu_sw_volume_from_linear(0.5), TU_TUCTL_VOL_LINEAR | REL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Neither start value is an expected result, so a parser that reports success without
        // writing is caught, even in the row that expects 0.
        tu_volume_t v = 12345;
        unsigned f = 99;
        std::string error;
        ASSERT_EQ(tu_tuctl_parse_volume(c.text, &v, &f, &error), 0) << error;
        EXPECT_EQ(v, c.volume);
        EXPECT_EQ(f, c.flags);
    }

    // The limits are exact. 2147483647 passes above and one more is refused. -100% gives 0 and
    // passes, while -101% would give about -655 and is refused. "nan" is a text that strtod takes
    // for a number, so it needs a refusal of its own.
    struct {
        const char *text;
        const char *error;
    } refused[] = {
        {"", "Invalid volume specification"},
        {"%", "Invalid volume specification"},
        {"-dB", "Invalid volume specification"},
        {"loud", "Invalid volume specification"},
        {"50 %", "Invalid volume specification"},
        {"nan", "Invalid volume specification"},
        {"2147483648", "Volume outside permissible range.\n"},
        {"-70000", "Volume outside permissible range.\n"}, // 65536 - 70000 is below silence
        {"-101%", "Volume outside permissible range.\n"},
        {"1e12%", "Volume outside permissible range.\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.text);
        tu_volume_t v = 12345;
        unsigned f = 99;
        std::string error;
        EXPECT_EQ(tu_tuctl_parse_volume(c.text, &v, &f, &error), -1);
        EXPECT_EQ(error, c.error);
        // A refused text leaves the caller's volume as it was. The flags carry no such check.
        EXPECT_EQ(v, 12345u);
    }
}

// Shows how a parsed relative volume is applied to a current one. The two channels differ, which
// makes averaging them distinguishable from scaling them: their average is (32768 + 65536) / 2 =
// 49152.
TEST(TuctlArgs, RelativeVolumeArithmetic) {
    tu_cvolume cur;
    // Just the first two values are set below, because channels tells how many of them are in use.
    cur.channels = 2;
    cur.values[0] = 0x8000;
    cur.values[1] = 0x10000;

    // Integer and percent units move the average and give one channel.
    tu_cvolume r = tu_tuctl_relative_volume(cur, 68812, TU_TUCTL_VOL_PERCENT | TU_TUCTL_VOL_RELATIVE);
    EXPECT_EQ(r.channels, 1);
    // 68812 stands for a change of 68812 - 65536 = 3276, and 49152 + 3276 = 52428, which is
    // 0xcccc.
    EXPECT_EQ(r.values[0], 0xccccu);

    // A stored 0 is a change of -65536. Taken from the average 49152 that gives -16384, which must
    // be clamped before it becomes an unsigned volume.
    r = tu_tuctl_relative_volume(cur, 0, TU_TUCTL_VOL_UINT | TU_TUCTL_VOL_RELATIVE);
    EXPECT_EQ(r.channels, 1);
    EXPECT_EQ(r.values[0], 0u); // below silence is silence

    // The largest change on the largest volume does not wrap around to a quiet one.
    tu_cvolume loud;
    // Both channels are at the maximum, so the average is the maximum too. The change added to it
    // is 0x7fffffff - 65536 = 2147418111, and the result has to stop at the maximum.
    tu_cvolume_set(&loud, 2, TU_VOLUME_MAX);
    r = tu_tuctl_relative_volume(loud, 0x7fffffff, TU_TUCTL_VOL_UINT | TU_TUCTL_VOL_RELATIVE);
    EXPECT_EQ(r.values[0], TU_VOLUME_MAX);

    // Linear and decibel units scale every channel.
    tu_volume_t f = tu_sw_volume_from_dB(-3.0);
    r = tu_tuctl_relative_volume(cur, f, TU_TUCTL_VOL_DECIBEL | TU_TUCTL_VOL_RELATIVE);
    // Must hold before values[1] is read, since a one-channel result would not have set it.
    ASSERT_EQ(r.channels, 2);
    // The channels are multiplied one by one, so the balance between them is kept, unlike with the
    // averaging units above.
    EXPECT_EQ(r.values[0], tu_sw_volume_multiply(0x8000, f));
    EXPECT_EQ(r.values[1], tu_sw_volume_multiply(0x10000, f));
}

// The list is split at semicolons and blanks around a piece are dropped. On success the caller
// owns the infos and frees them one by one.
TEST(TuctlArgs, FormatLists) {
    std::vector<tu_format_info *> formats;
    std::string bad;
    ASSERT_EQ(tu_tuctl_parse_formats(" pcm ;ac3-iec61937", &formats, &bad), 0);
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0]->encoding, TU_ENCODING_PCM);
    EXPECT_EQ(formats[1]->encoding, TU_ENCODING_AC3_IEC61937);
    // The vector still holds the two freed pointers when it is passed in again below. The parser
    // must therefore drop old contents without reading or freeing them.
    for (tu_format_info *f : formats)
        tu_format_info_free(f);

    // A valid first piece is released once (the sanitizer sees a double free or a leak) when the
    // second does not parse.
    for (const char *text : {"pcm; bogus ", "pcm;;ac3-iec61937"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tu_tuctl_parse_formats(text, &formats, &bad), -1);
        // After a failure the vector is empty, so the caller has nothing to free, even though
        // "pcm" was parsed before the bad piece.
        EXPECT_TRUE(formats.empty());
    }
    // The last text of the loop fails at the empty piece between its two semicolons, so the
    // reported piece is empty as well.
    EXPECT_EQ(bad, "");
    tu_tuctl_parse_formats("pcm; bogus ", &formats, &bad);
    // The piece is reported without its surrounding blanks, ready to be put into a message.
    EXPECT_EQ(bad, "bogus");
}

// Both texts are compared byte for byte, including the double blanks after some action words.
TEST(TuctlArgs, HelpAndVersionTexts) {
    const std::string expected =
        "tuctl [options] stat [short]\n"
        "tuctl [options] info\n"
        "tuctl [options] list [short] [TYPE]\n"
        "tuctl [options] exit\n"
        "tuctl [options] upload-sample FILENAME [NAME]\n"
        "tuctl [options] play-sample  NAME [SINK]\n"
        "tuctl [options] remove-sample  NAME\n"
        "tuctl [options] load-module  NAME [ARGS ...]\n"
        "tuctl [options] unload-module  #N\n"
        "tuctl [options] move-(sink-input|source-output) #N SINK|SOURCE\n"
        "tuctl [options] suspend-(sink|source) NAME|#N 1|0\n"
        "tuctl [options] set-card-profile  CARD PROFILE\n"
        "tuctl [options] set-(sink|source)-port NAME|#N PORT\n"
        "tuctl [options] set-(sink|source)-volume NAME|#N VOLUME\n"
        "tuctl [options] set-(sink-input|source-output)-volume #N VOLUME\n"
        "tuctl [options] set-(sink|source)-mute NAME|#N 1|0\n"
        "tuctl [options] set-(sink-input|source-output)-mute #N 1|0\n"
        "tuctl [options] set-sink-formats #N FORMATS\n"
        "tuctl [options] subscribe\n"
        "\n"
        "  -h, --help                            Show this help\n"
        "      --version                         Show version\n"
        "\n"
        "  -s, --server=SERVER                   The name of the server to connect to\n"
        "  -n, --client-name=NAME                How to call this client on the server\n";
    // The argument is the program name that begins each usage line.
    EXPECT_EQ(tu_tuctl_help("tuctl"), expected);

    // The tool's own version and the one it was compiled with are literals here and change with a
    // version bump. The linked version is asked of the library at run time, because a shared
    // library can differ from the headers used in the build.
    EXPECT_EQ(tu_tuctl_version(), std::string("tuctl 1.98-dev-279-gd492\nCompiled with libtunra 1.98.0\n"
                                              "Linked with libtunra ") +
                                      tu_get_library_version() + "\n");
}

} // namespace
