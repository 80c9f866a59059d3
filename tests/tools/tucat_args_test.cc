// tucat's command line: the mode each program name implies and how options override it, the
// options' values and their refusals with the exact messages, the file format a recording is
// written in, and the help and version texts.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <tunra/channelmap.h>
#include <tunra/context.h>
#include <tunra/proplist.h>

#include "tucat-args.h"

namespace {

// Runs the parser over a private, writable copy of the words (getopt reorders argv), starting
// from the mode the program name gives.
struct parsed {
    // Only parse() gives this a value, so a test reads it after that call. Most tests check it
    // first, because the other fields matter only for the outcome it names.
    tu_tucat_parse_result result;
    tu_tucat_args args;
    std::string error;
    // The words live here and not in a local of parse(), so they outlast the call. The tests read
    // C strings such as args.filename later, and those may point into these words.
    std::vector<std::string> storage;
    // Each object owns its list and the destructor frees it. A copy of the struct would free the
    // same list twice, which is why parse() takes a pointer.
    tu_proplist *proplist = tu_proplist_new();
    ~parsed() { tu_proplist_free(proplist); }
};

// Builds argv from the words, lets the program name set mode and raw, then runs the real parser
// over the result. All outcomes land in p, so a test makes one parsed for each command line.
void parse(const char *progname, const std::vector<std::string> &words, parsed *p) {
    // The program name takes the place of argv[0], as in a real start, so the options begin at
    // index 1.
    p->storage = {progname};
    p->storage.insert(p->storage.end(), words.begin(), words.end());
    // The pointers are taken only once storage is complete. Adding a word later could move the
    // strings, and a short string keeps its characters inside the object, so earlier pointers
    // would dangle.
    std::vector<char *> argv;
    for (auto &s : p->storage)
        argv.push_back(s.data());
    // argv ends in a null pointer as it does for main(), but the count passed on leaves it out:
    // "tucat -r" gives a count of 2 and three entries.
    argv.push_back(nullptr);
    // This has to come before the parse, because options override what the name chose. With
    // "turecord -p" the name sets recording and raw false, then -p changes the mode and raw stays
    // false.
    tu_tucat_mode_from_name(progname, &p->args.mode, &p->args.raw);
    // getopt keeps its position in globals, and these tests parse many command lines in one
    // process, so they also depend on each call starting its scan afresh.
    p->result = tu_tucat_parse((int) p->storage.size(), argv.data(), &p->args, p->proplist, &p->error);
}

TEST(TucatArgs, ProgramNamesAndDirectionOptions) {
    struct {
        const char *name;
        std::vector<std::string> words;
        tu_tucat_mode mode;
        bool raw;
    } cases[] = {
        {"tucat", {}, TU_TUCAT_PLAYBACK, true},
        {"tuplay", {}, TU_TUCAT_PLAYBACK, false},
        {"turecord", {}, TU_TUCAT_RECORD, false},
        {"turec", {}, TU_TUCAT_RECORD, true},
        {"tumon", {}, TU_TUCAT_RECORD, true},
        {"something-else", {}, TU_TUCAT_PLAYBACK, true},
        // "record" wins over "rec" and "cat" only by coming first.
        {"catrecord", {}, TU_TUCAT_RECORD, false},
        // -p on a recording name turns only the direction, not raw mode.
        {"turecord", {"-p"}, TU_TUCAT_PLAYBACK, false},
        {"turec", {"-p"}, TU_TUCAT_PLAYBACK, true},
        {"tucat", {"-r"}, TU_TUCAT_RECORD, true},
        {"tucat", {"--record", "--file-format"}, TU_TUCAT_RECORD, false},
        {"tuplay", {"--raw"}, TU_TUCAT_PLAYBACK, true},
    };
    // A fresh object for each row keeps mode, raw and properties of one command line from reaching
    // the next.
    for (const auto &c : cases) {
        parsed p;
        parse(c.name, c.words, &p);
        SCOPED_TRACE(c.name);
        // A refused row ends the whole test here, since mode and raw say nothing useful after a
        // failed parse. The parser's message is printed with the failure.
        ASSERT_EQ(p.result, TU_TUCAT_PARSE_RUN) << p.error;
        EXPECT_EQ(p.args.mode, c.mode);
        EXPECT_EQ(p.args.raw, c.raw);
    }
}

// Each row holds one bad command line and the whole message expected for it. The refused text is
// quoted back as typed, even when it is empty, as with "--volume=".
TEST(TucatArgs, RefusedCommandLines) {
    struct {
        std::vector<std::string> words;
        const char *error;
    } cases[] = {
        {{"a.wav", "b.wav"}, "Too many arguments."},
        {{"--latency=0"}, "Invalid latency specification '0'"},
        {{"--latency=soon"}, "Invalid latency specification 'soon'"},
        {{"--latency-msec=0"}, "Invalid latency specification '0'"},
        {{"--latency-msec=-3"}, "Invalid latency specification '-3'"},
        {{"--process-time=0"}, "Invalid process time specification '0'"},
        {{"--process-time-msec=0"}, "Invalid process time specification '0'"},
        // The volume stays within the range the help names; nothing is clamped or cut short.
        {{"--volume=65537"}, "Invalid volume '65537', the volume must be in range 0...65536"},
        {{"--volume=999999"}, "Invalid volume '999999', the volume must be in range 0...65536"},
        {{"--volume=-5"}, "Invalid volume '-5', the volume must be in range 0...65536"},
        {{"--volume=loud"}, "Invalid volume 'loud', the volume must be in range 0...65536"},
        {{"--volume=100x"}, "Invalid volume '100x', the volume must be in range 0...65536"},
        {{"--volume="}, "Invalid volume '', the volume must be in range 0...65536"},
        {{"--channel-map=left,middle"}, "Invalid channel map 'left,middle'"},
        {{"--property=noequals"}, "Invalid property 'noequals'"},
        {{"--property==value"}, "Invalid property '=value'"},
        {{"--file-format=nosuchformat"}, "Unknown file format nosuchformat."},
    };
    for (const auto &c : cases) {
        parsed p;
        parse("tucat", c.words, &p);
        // The first word labels the row in a failure, so every row of this table needs at least
        // one word.
        SCOPED_TRACE(c.words[0]);
        // These checks do not stop the loop, so one changed message does not hide the others.
        EXPECT_EQ(p.result, TU_TUCAT_PARSE_FAIL);
        EXPECT_EQ(p.error, c.error);
    }

    // An option getopt does not know fails without a message of ours (getopt has printed one).
    parsed p;
    // getopt writes its own complaint to standard error. Capturing it keeps the test log quiet,
    // and the text is thrown away because its wording belongs to the C library.
    testing::internal::CaptureStderr();
    parse("tucat", {"--frobnicate"}, &p);
    // Ends the capture and restores standard error. Without it the stream would stay redirected
    // for the tests that follow.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.result, TU_TUCAT_PARSE_FAIL);
    EXPECT_EQ(p.error, "");
}

// Gives many options in one command line to show that each reaches its own field, then checks the
// defaults, the upper volume limit and bad sample-spec values with separate objects.
TEST(TucatArgs, OptionValues) {
    parsed p;
    parse("tucat",
          {"-v", "-s", "unix:/x", "-d", "tsink", "--volume=0", "--rate=48000", "--format=float32le",
           "--channels=6", "--channel-map=surround-51", "--fix-format", "--fix-rate", "--fix-channels",
           "--no-remap", "--no-remix", "--passthrough", "--latency=4096", "--process-time=1024",
           "--latency-msec=20", "--process-time-msec=5", "--property=media.role=music", "-n", "client",
           "--stream-name=stream", "out.raw"},
          &p);
    ASSERT_EQ(p.result, TU_TUCAT_PARSE_RUN) << p.error;
    const tu_tucat_args &a = p.args;
    EXPECT_TRUE(a.verbose);
    EXPECT_STREQ(a.server, "unix:/x");
    EXPECT_STREQ(a.device, "tsink");
    // Zero is a valid volume, so the value alone cannot tell "--volume=0" from no option; the flag
    // does.
    EXPECT_TRUE(a.volume_set);
    EXPECT_EQ(a.volume, 0u);
    EXPECT_TRUE(a.sample_spec_set);
    EXPECT_EQ(a.sample_spec.rate, 48000u);
    EXPECT_EQ(a.sample_spec.format, TU_SAMPLE_FLOAT32LE);
    EXPECT_EQ(a.sample_spec.channels, 6);
    EXPECT_TRUE(a.channel_map_set);
    // surround-51 names six positions, five and the low-frequency one, which agrees with
    // --channels=6.
    EXPECT_EQ(a.channel_map.channels, 6);
    EXPECT_TRUE(a.fix_format && a.fix_rate && a.fix_channels && a.no_remap && a.no_remix && a.passthrough);
    // The plain and the -msec options fill separate fields: 4096 and 20 are both kept, and neither
    // replaces the other.
    EXPECT_EQ(a.latency, 4096u);
    EXPECT_EQ(a.process_time, 1024u);
    EXPECT_EQ(a.latency_msec, 20u);
    EXPECT_EQ(a.process_time_msec, 5u);
    EXPECT_STREQ(tu_proplist_gets(p.proplist, "media.role"), "music");
    // -n and --stream-name have no field checked in args; they arrive as properties in the
    // caller's list, beside the one set with --property.
    EXPECT_STREQ(tu_proplist_gets(p.proplist, "application.name"), "client");
    EXPECT_STREQ(tu_proplist_gets(p.proplist, "media.name"), "stream");
    EXPECT_STREQ(a.filename, "out.raw");

    // Defaults: nothing set, the volume at its norm, no file format.
    parsed d;
    // With no words argv holds just the program name, so what follows are the values the parser
    // itself starts from.
    parse("tucat", {}, &d);
    ASSERT_EQ(d.result, TU_TUCAT_PARSE_RUN);
    EXPECT_FALSE(d.args.sample_spec_set || d.args.channel_map_set || d.args.volume_set);
    EXPECT_EQ(d.args.sample_spec.format, TU_SAMPLE_S16LE);
    EXPECT_EQ(d.args.sample_spec.rate, 44100u);
    EXPECT_EQ(d.args.sample_spec.channels, 2);
    EXPECT_EQ(d.args.volume, TU_VOLUME_NORM);
    // -1 stands for no format chosen, the same value the RecordFileFormat rows pass to leave the
    // choice to the file name.
    EXPECT_EQ(d.args.file_format, -1);
    EXPECT_EQ(d.args.filename, nullptr);

    // --file-format with a name picks that format; the top of the volume range is taken.
    parsed f;
    // 65536 is the last volume accepted; 65537 is refused in RefusedCommandLines.
    parse("tucat", {"--file-format=flac", "--volume=65536"}, &f);
    ASSERT_EQ(f.result, TU_TUCAT_PARSE_RUN);
    EXPECT_EQ(f.args.file_format, SF_FORMAT_FLAC);
    // The name tucat starts with raw true, so naming a file format must also have turned raw off.
    EXPECT_FALSE(f.args.raw);
    EXPECT_EQ(f.args.volume, 65536u);

    // Sample-spec fields that are no number leave a spec that the start-up refuses.
    for (const char *w : {"--rate=fast", "--channels=two", "--channels=300", "--format=s17le"}) {
        parsed s;
        parse("tucat", {w}, &s);
        ASSERT_EQ(s.result, TU_TUCAT_PARSE_RUN) << w;
        // The flag is set even for a value that could not be used. The parse still succeeds, and
        // the bad value shows only in the validity check below.
        EXPECT_TRUE(s.args.sample_spec_set);
        EXPECT_FALSE(tu_sample_spec_valid(&s.args.sample_spec)) << w;
    }
}

// Options that ask for a text instead of a stream get their own result. "--latency=0" is refused
// by itself, yet after --help the result is still help, so the earlier option decides.
TEST(TucatArgs, ExitingOptions) {
    struct {
        std::vector<std::string> words;
        tu_tucat_parse_result result;
    } cases[] = {
        {{"-h"}, TU_TUCAT_PARSE_HELP},
        {{"--help", "--latency=0"}, TU_TUCAT_PARSE_HELP},
        {{"--version"}, TU_TUCAT_PARSE_VERSION},
        {{"--list-file-formats"}, TU_TUCAT_PARSE_LIST_FORMATS},
    };
    for (const auto &c : cases) {
        parsed p;
        parse("tucat", c.words, &p);
        EXPECT_EQ(p.result, c.result) << c.words[0];
    }
}

TEST(TucatArgs, RecordFileFormat) {
    // The specs differ only in channel count, so a change of expected format between rows comes
    // from the count, the map, the file name or the given format.
    const tu_sample_spec mono = {TU_SAMPLE_S16LE, 44100, 1}, stereo = {TU_SAMPLE_S16LE, 44100, 2},
                         six = {TU_SAMPLE_S16LE, 44100, 6};
    tu_channel_map mono_map, stereo_map, rear_map, six_map;
    tu_channel_map_init_mono(&mono_map);
    tu_channel_map_init_stereo(&stereo_map);
    // A two-channel map that is not plain left and right. It shows that the positions matter as
    // well as the count: stereo with this map needs WAVEX, with the standard map WAV.
    ASSERT_TRUE(tu_channel_map_parse(&rear_map, "rear-left,rear-right"));
    tu_channel_map_init_extend(&six_map, 6, TU_CHANNEL_MAP_DEFAULT);

    struct {
        // Null means standard output, which has no extension and falls back to WAV. In
        // "dir.x/out.au" the dot in the directory must not be mistaken for the start of the
        // extension.
        const char *file;
        int format;
        const tu_sample_spec *ss;
        const tu_channel_map *cm;
        int expected;
    } cases[] = {
        {"out.flac", -1, &stereo, nullptr, SF_FORMAT_FLAC},
        {"dir.x/out.au", -1, &stereo, nullptr, SF_FORMAT_AU},
        {"noextension", -1, &stereo, nullptr, SF_FORMAT_WAV},
        {"out.nosuchformat", -1, &stereo, nullptr, SF_FORMAT_WAV},
        {nullptr, -1, &stereo, nullptr, SF_FORMAT_WAV},
        // A format given wins over the extension.
        {"out.flac", SF_FORMAT_AU, &stereo, nullptr, SF_FORMAT_AU},
        // WAV cannot describe more than two channels or unusual maps.
        {"out.wav", -1, &six, nullptr, SF_FORMAT_WAVEX},
        {"out.wav", -1, &six, &six_map, SF_FORMAT_WAVEX},
        {nullptr, -1, &stereo, &rear_map, SF_FORMAT_WAVEX},
        {"out.wav", -1, &stereo, &stereo_map, SF_FORMAT_WAV},
        {"out.wav", -1, &mono, &mono_map, SF_FORMAT_WAV},
        {"out.wav", -1, &mono, nullptr, SF_FORMAT_WAV},
        // Other formats keep their own channel handling.
        {"out.flac", -1, &six, nullptr, SF_FORMAT_FLAC},
    };
    for (const auto &c : cases) {
        // Gives the rows without a file name a readable label in place of a null pointer.
        SCOPED_TRACE(c.file ? c.file : "(standard output)");
        EXPECT_EQ(tu_tucat_record_format(c.file, c.format, c.ss, c.cm), c.expected);
    }
}

TEST(TucatArgs, HelpAndVersionTexts) {
    std::string h = tu_tucat_help("tuplay");
    // rfind() with position 0 can match only at the very start, so the result is 0 when the help
    // begins with this text and npos otherwise.
    EXPECT_EQ(h.rfind("tuplay [options]\n\n"
                      "  -h, --help                            Show this help\n"
                      "      --version                         Show version\n"
                      "\n"
                      "  -r, --record                          Create a connection for recording\n"
                      "  -p, --playback                        Create a connection for playback\n"
                      "\n"
                      "  -v, --verbose                         Enable verbose operations\n"
                      "\n",
                      0),
              0u)
        << h;
    // Descriptions that continue do so at the column they started in; one keeps its trailing blank.
    for (const char *part : {
             "      --format=SAMPLEFORMAT             The sample type, one of s16le, s16be, u8, float32le,\n"
             "                                        float32be, ulaw, alaw, s32le, s32be, s24le, s24be,\n"
             "                                        s24-32le, s24-32be (defaults to s16ne)\n",
             "      --channels=CHANNELS               The number of channels, 1 for mono, 2 for stereo\n"
             "                                        (defaults to 2)\n",
             "      --property=PROPERTY=VALUE         Set the specified property to the specified value.\n",
             "      --passthrough                     passthrough data \n",
         })
        EXPECT_NE(h.find(part), std::string::npos) << part;
    // Pins the last line and its newline, so an option added after it in the help makes this fail.
    EXPECT_TRUE(h.ends_with("      --list-file-formats               List available file formats.\n")) << h;

    std::string v = tu_tucat_version();
    // The first two lines are literals and change with the version built; the linked version is
    // asked of the library at run time, so it may differ from the compiled one.
    EXPECT_EQ(v, std::string("tucat 1.98-dev-279-gd492\nCompiled with libtunra 1.98.0\nLinked with libtunra ") +
                     tu_get_library_version() + "\n");
}

} // namespace
