// tuctl's output texts from hand-made records: devices with and without decibel volumes, ports
// and formats, cards with profiles and ports, streams and samples with missing values, the short
// forms scripts parse, statistics, server information and event lines.

#include <string>

#include <gtest/gtest.h>

#include <tunra/introspect.h>
#include <tunra/proplist.h>

#include "tuctl-print.h"

namespace {

// Builds tunra records by hand, passes them to the tuctl formatters and compares the returned
// text, so every space, tab and line order below is part of the expected output. The tests run
// without a server: each record is filled in place, usually zeroed first, so a field left out also
// tests how a missing value prints. Formatters take a flag that picks the full text (false) or the
// one-line tab-separated form (true). proplist_ptr owns one property list and frees it at scope
// end; records only borrow its p, so it is declared before them and must not be copied, as both
// copies would free the list.
struct proplist_ptr {
    proplist_ptr() : p(tu_proplist_new()) {}
    ~proplist_ptr() { tu_proplist_free(p); }
    tu_proplist *p;
};

// All three fields are assigned because ss starts uninitialised. The tests see the result as
// "s16le 2ch 44100Hz".
tu_sample_spec stereo_spec() {
    tu_sample_spec ss;
    ss.format = TU_SAMPLE_S16LE;
    ss.rate = 44100;
    ss.channels = 2;
    return ss;
}

// Gives a complete sink without ports or formats: s{} leaves their counts at zero and their
// pointers null, so the text has no such sections until a test adds them. The list p is borrowed,
// not copied, and must outlive the returned record.
tu_sink_info make_sink(tu_proplist *p) {
    tu_sink_info s{};
    s.name = "speakers";
    s.index = 3;
    s.description = "Speakers";
    s.sample_spec = stereo_spec();
    tu_channel_map_init_stereo(&s.channel_map);
    s.owner_module = 7;
    s.volume.channels = 2;
    // The two channels differ on purpose. 0x10000 is 100% and 0x8000 is half of it, 50%, which
    // makes the balance lean left: 0.5 / 1.0 - 1 = -0.50. With equal channels the balance would
    // read 0.00.
    s.volume.values[0] = 0x10000;
    s.volume.values[1] = 0x8000;
    s.mute = 0;
    s.monitor_source = 4;
    s.monitor_source_name = "speakers.monitor";
    s.latency = 1500;
    s.driver = "module-null-sink.cc";
    s.flags = 0x2; // LATENCY
    s.proplist = p;
    s.configured_latency = 20000;
    s.base_volume = 0x10000;
    s.state = 2;
    return s;
}

TEST(TuctlPrint, SinkWithAndWithoutDecibelVolume) {
    proplist_ptr p;
    tu_proplist_sets(p.p, "device.description", "Speakers");
    tu_proplist_sets(p.p, "device.class", "abstract");
    tu_sink_info s = make_sink(p.p);

    // The head and the properties are kept apart from the middle because the flags change only
    // what stands between them. Both full-text checks reuse them, so a difference points at the
    // volume, latency or flag lines.
    const std::string head = "Sink #3\n"
                             "\tState: SUSPENDED\n"
                             "\tName: speakers\n"
                             "\tDescription: Speakers\n"
                             "\tDriver: module-null-sink.cc\n"
                             "\tSample Specification: s16le 2ch 44100Hz\n"
                             "\tChannel Map: front-left,front-right\n"
                             "\tOwner Module: 7\n"
                             "\tMute: no\n";
    // The properties are expected in the order they were set, not sorted: device.class would come
    // first alphabetically.
    const std::string props = "\tProperties:\n"
                              "\t\tdevice.description = \"Speakers\"\n"
                              "\t\tdevice.class = \"abstract\"\n";

    // Only 0x2 is set here, so neither volume line has a dB text below it. Each flag word is
    // followed by a space, including the last, hence "LATENCY " before the line end.
    EXPECT_EQ(tu_tuctl_format_sink(&s, false), head +
                                                   "\tVolume: 0: 100% 1:  50%\n"
                                                   "\t        balance -0.50\n"
                                                   "\tBase Volume: 100%\n"
                                                   "\tMonitor Source: speakers.monitor\n"
                                                   "\tLatency: 1500 usec, configured 20000 usec\n"
                                                   "\tFlags: LATENCY \n" +
                                                   props);

    // With decibel volumes, the dB texts follow on continuation lines; the flag words keep their
    // order whatever the bits.
    s.flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x100;
    // The halved channel reads -18.06 dB because the volume scale is cubic: 0.5 cubed is 0.125,
    // and 20 * log10(0.125) is about -18.06. LATENCY shows the fixed word order: its bit, 0x2, is
    // the second lowest of the seven set, yet its word comes sixth.
    EXPECT_EQ(tu_tuctl_format_sink(&s, false), head +
                                                   "\tVolume: 0: 100% 1:  50%\n"
                                                   "\t        0: 0.00 dB 1: -18.06 dB\n"
                                                   "\t        balance -0.50\n"
                                                   "\tBase Volume: 100%\n"
                                                   "\t             0.00 dB\n"
                                                   "\tMonitor Source: speakers.monitor\n"
                                                   "\tLatency: 1500 usec, configured 20000 usec\n"
                                                   "\tFlags: HARDWARE NETWORK HW_MUTE_CTRL HW_VOLUME_CTRL "
                                                   "DECIBEL_VOLUME LATENCY SET_FORMATS \n" +
                                                   props);

    // The short form has five tab-separated fields: index, name, driver, sample specification and
    // state. The flags set above leave no trace in it.
    EXPECT_EQ(tu_tuctl_format_sink(&s, true), "3\tspeakers\tmodule-null-sink.cc\ts16le 2ch 44100Hz\tSUSPENDED\n");
}

// Covers the optional device sections and then a source full of missing values. The ports differ
// in their last number, the availability: 0 adds nothing to the line, 1 adds "not available" and 2
// adds "available".
TEST(TuctlPrint, DevicePortsFormatsAndSourceMonitor) {
    proplist_ptr p;
    tu_sink_port_info a{"analog-output", "Analog Output", 9900, 0};
    tu_sink_port_info b{"headphones", "Headphones", 9000, 1};
    tu_sink_port_info c{"hdmi", "HDMI", 100, 2};
    // The port array ends in a null pointer besides being counted by n_ports. The formats array
    // below has no such end mark, so n_formats must match its length exactly.
    tu_sink_port_info *ports[] = {&a, &b, &c, nullptr};
    tu_format_info *f = tu_format_info_new();
    f->encoding = TU_ENCODING_AC3_IEC61937;
    tu_format_info *formats[] = {f};

    tu_sink_info s = make_sink(p.p);
    s.n_ports = 3;
    s.ports = ports;
    s.active_port = &b;
    s.n_formats = 1;
    s.formats = formats;
    std::string out = tu_tuctl_format_sink(&s, false);
    // Searching for one unbroken run of text also fixes the order of the sections: properties,
    // ports, active port, formats. The empty property list still gives a line holding just the two
    // tabs.
    EXPECT_NE(out.find("\tProperties:\n\t\t\n"
                       "\tPorts:\n"
                       "\t\tanalog-output: Analog Output (priority: 9900)\n"
                       "\t\theadphones: Headphones (priority: 9000, not available)\n"
                       "\t\thdmi: HDMI (priority: 100, available)\n"
                       "\tActive Port: headphones\n"
                       "\tFormats:\n"
                       "\t\tac3-iec61937\n"),
              std::string::npos)
        << out;
    // f is freed only after the text has been made, and s.formats must not be used from here on.
    // The check above is an EXPECT, which lets the test go on after a failure, so this line is
    // still reached.
    tu_format_info_free(f);

    // A source that monitors no sink says so; an unknown state is "n/a", a missing driver "(null)".
    tu_source_info src{};
    src.name = "mic";
    src.index = 1;
    src.sample_spec = stereo_spec();
    tu_channel_map_init_stereo(&src.channel_map);
    tu_cvolume_set(&src.volume, 2, 0x10000);
    // UINT32_MAX stands for "no index" throughout these records. Zero would not do, since it is a
    // valid index, as the card and the sample in later tests show.
    src.monitor_of_sink = UINT32_MAX;
    src.flags = 0x100; // not a source flag: not printed
    src.proplist = p.p;
    src.base_volume = 0x10000;
    src.state = 7;
    out = tu_tuctl_format_source(&src, false);
    EXPECT_NE(out.find("Source #1\n\tState: n/a\n\tName: mic\n\tDescription: (null)\n\tDriver: (null)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\tMonitor of Sink: n/a\n\tLatency: 0 usec, configured 0 usec\n\tFlags: \n"), std::string::npos)
        << out;
    // The short form keeps its five columns when values are missing: the null driver prints as
    // "(null)" and the unknown state as "n/a", so a script can still split on tabs.
    EXPECT_EQ(tu_tuctl_format_source(&src, true), "1\tmic\t(null)\ts16le 2ch 44100Hz\tn/a\n");
}

TEST(TuctlPrint, Card) {
    proplist_ptr p;
    tu_proplist_sets(p.p, "device.bus", "pci");
    // The profiles are an array of structs closed by an entry with a null name, and n_profiles
    // counts only the two real ones. The active profile and the port's list point into this array,
    // so it has to live as long as the card.
    tu_card_profile_info profiles[] = {
        {"output:stereo", "Stereo Output", 1, 0, 6500},
        {"off", "Off", 0, 0, 0},
        {nullptr, nullptr, 0, 0, 0},
    };
    tu_card_profile_info *port_profiles[] = {&profiles[0], &profiles[1], nullptr};
    tu_card_port_info port1{"out", "Line Out", 90, 2, 1, 2, port_profiles, nullptr};
    // This port has a null profile list, so its "Part of profile(s)" line is left out altogether.
    // The other port refers to both profiles and gets their names joined by a comma and a space.
    tu_card_port_info port2{"in", "Line In", 80, 0, 2, 0, nullptr, nullptr};
    tu_card_port_info *ports[] = {&port1, &port2, nullptr};

    tu_card_info c{};
    c.index = 0;
    c.name = "test_card";
    c.owner_module = UINT32_MAX;
    c.driver = "module-test.cc";
    c.n_profiles = 2;
    c.profiles = profiles;
    c.active_profile = &profiles[0];
    c.proplist = p.p;
    c.n_ports = 2;
    c.ports = ports;

    // The comparison is exact down to punctuation: profiles print "priority. 6500" with a period,
    // ports print "priority 90" without one.
    EXPECT_EQ(tu_tuctl_format_card(&c, false), "Card #0\n"
                                               "\tName: test_card\n"
                                               "\tDriver: module-test.cc\n"
                                               "\tOwner Module: n/a\n"
                                               "\tProperties:\n"
                                               "\t\tdevice.bus = \"pci\"\n"
                                               "\tProfiles:\n"
                                               "\t\toutput:stereo: Stereo Output (sinks: 1, sources: 0, priority. 6500)\n"
                                               "\t\toff: Off (sinks: 0, sources: 0, priority. 0)\n"
                                               "\tActive Profile: output:stereo\n"
                                               "\tPorts:\n"
                                               "\t\tout: Line Out (priority 90)\n"
                                               "\t\t\tPart of profile(s): output:stereo, off\n"
                                               "\t\tin: Line In (priority 80)\n");
    EXPECT_EQ(tu_tuctl_format_card(&c, true), "0\ttest_card\tmodule-test.cc\n");

    // Without profiles, an active profile or ports, only the head is printed.
    c.n_profiles = 0;
    c.active_profile = nullptr;
    // c.profiles and c.ports still point at their arrays, so it is the zero counts that make those
    // sections disappear. The active profile has no count and is dropped by its null pointer
    // instead.
    c.n_ports = 0;
    EXPECT_EQ(tu_tuctl_format_card(&c, false),
              "Card #0\n\tName: test_card\n\tDriver: module-test.cc\n\tOwner Module: n/a\n\tProperties:\n"
              "\t\tdevice.bus = \"pci\"\n");
}

// Runs the remaining record types through both forms, sharing one property list. The list holds
// application.process.binary because the client's short form reads it.
TEST(TuctlPrint, StreamsModulesClientsAndSamples) {
    proplist_ptr p;
    tu_proplist_sets(p.p, "application.process.binary", "player");

    tu_sink_input_info si{};
    si.index = 5;
    si.owner_module = UINT32_MAX;
    si.client = UINT32_MAX;
    si.sink = 3;
    si.sample_spec = stereo_spec();
    tu_channel_map_init_stereo(&si.channel_map);
    tu_cvolume_set(&si.volume, 2, 0x10000);
    si.buffer_usec = 1000;
    si.sink_usec = 2000;
    si.driver = "protocol-native.cc";
    si.mute = 1;
    si.proplist = p.p;
    tu_format_info *pcm = tu_format_info_new();
    pcm->encoding = TU_ENCODING_PCM;
    si.format = pcm;
    // The dB line appears although no flag asks for it, unlike with sinks. The null
    // resample_method prints as "n/a", as do the owner module and client set to UINT32_MAX.
    EXPECT_EQ(tu_tuctl_format_sink_input(&si, false), "Sink Input #5\n"
                                                      "\tDriver: protocol-native.cc\n"
                                                      "\tOwner Module: n/a\n"
                                                      "\tClient: n/a\n"
                                                      "\tSink: 3\n"
                                                      "\tSample Specification: s16le 2ch 44100Hz\n"
                                                      "\tChannel Map: front-left,front-right\n"
                                                      "\tFormat: pcm\n"
                                                      "\tMute: yes\n"
                                                      "\tVolume: 0: 100% 1: 100%\n"
                                                      "\t        0: 0.00 dB 1: 0.00 dB\n"
                                                      "\t        balance 0.00\n"
                                                      "\tBuffer Latency: 1000 usec\n"
                                                      "\tSink Latency: 2000 usec\n"
                                                      "\tResample method: n/a\n"
                                                      "\tProperties:\n"
                                                      "\t\tapplication.process.binary = \"player\"\n");
    si.client = 2;
    si.resample_method = "trivial";
    EXPECT_NE(tu_tuctl_format_sink_input(&si, false).find("\tClient: 2\n"), std::string::npos);
    EXPECT_EQ(tu_tuctl_format_sink_input(&si, true), "5\t3\t2\tprotocol-native.cc\ts16le 2ch 44100Hz\n");
    // A stream without a client prints "-" in the short form but "n/a" in the full one. The column
    // stays filled either way.
    si.client = UINT32_MAX;
    EXPECT_EQ(tu_tuctl_format_sink_input(&si, true), "5\t3\t-\tprotocol-native.cc\ts16le 2ch 44100Hz\n");

    tu_source_output_info so{};
    so.index = 6;
    so.owner_module = 1;
    so.client = 4;
    so.source = 2;
    so.sample_spec = stereo_spec();
    tu_channel_map_init_stereo(&so.channel_map);
    tu_cvolume_set(&so.volume, 2, 0x10000);
    so.driver = "x";
    so.proplist = p.p;
    // The same pcm format serves both streams. It is freed once, after the last call that reads
    // either record.
    so.format = pcm;
    std::string out = tu_tuctl_format_source_output(&so, false);
    EXPECT_NE(out.find("Source Output #6\n\tDriver: x\n\tOwner Module: 1\n\tClient: 4\n\tSource: 2\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\tSource Latency: 0 usec\n"), std::string::npos) << out;
    EXPECT_EQ(tu_tuctl_format_source_output(&so, true), "6\t2\t4\tx\ts16le 2ch 44100Hz\n");
    tu_format_info_free(pcm);

    tu_module_info m{9, "module-null-sink", nullptr, UINT32_MAX, 0, p.p};
    EXPECT_EQ(tu_tuctl_format_module(&m, false), "Module #9\n\tName: module-null-sink\n\tArgument: \n"
                                                 "\tUsage counter: n/a\n\tProperties:\n"
                                                 "\t\tapplication.process.binary = \"player\"\n");
    // A null argument leaves its column empty, and the line ends in a tab whether or not there is
    // an argument.
    EXPECT_EQ(tu_tuctl_format_module(&m, true), "9\tmodule-null-sink\t\t\n");
    m.argument = "sink_name=a";
    m.n_used = 2;
    EXPECT_NE(tu_tuctl_format_module(&m, false).find("\tArgument: sink_name=a\n\tUsage counter: 2\n"),
              std::string::npos);
    EXPECT_EQ(tu_tuctl_format_module(&m, true), "9\tmodule-null-sink\tsink_name=a\t\n");

    tu_client_info cl{4, "player", UINT32_MAX, "protocol-native.cc", p.p};
    EXPECT_EQ(tu_tuctl_format_client(&cl, false), "Client #4\n\tDriver: protocol-native.cc\n\tOwner Module: n/a\n"
                                                  "\tProperties:\n\t\tapplication.process.binary = \"player\"\n");
    EXPECT_EQ(tu_tuctl_format_client(&cl, true), "4\tprotocol-native.cc\tplayer\n");
    // A second, empty list shows where the client's last column comes from. cl.name is still
    // "player", yet the short form now prints "(null)", so the column is the
    // application.process.binary property and not the name.
    proplist_ptr empty;
    cl.proplist = empty.p;
    EXPECT_EQ(tu_tuctl_format_client(&cl, true), "4\tprotocol-native.cc\t(null)\n");

    // A lazy sample whose audio is not loaded has no valid spec.
    tu_sample_info sa{};
    sa.index = 0;
    sa.name = "bell";
    tu_cvolume_set(&sa.volume, 1, 0x10000);
    // The duration is in microseconds: 1250000 prints as "1.2s" in the full text, with one
    // decimal, and as "1.250" in the short form. Likewise 2048 bytes / 1024 gives "2.0 KiB".
    sa.duration = 1250000;
    sa.bytes = 2048;
    sa.lazy = 1;
    sa.proplist = empty.p;
    EXPECT_EQ(tu_tuctl_format_sample(&sa, false), "Sample #0\n\tName: bell\n\tSample Specification: n/a\n"
                                                  "\tChannel Map: n/a\n\tVolume: 0: 100%\n\t        0: 0.00 dB\n"
                                                  "\t        balance 0.00\n\tDuration: 1.2s\n\tSize: 2.0 KiB\n"
                                                  "\tLazy: yes\n\tFilename: n/a\n\tProperties:\n\t\t\n");
    EXPECT_EQ(tu_tuctl_format_sample(&sa, true), "0\tbell\t-\t1.250\n");
    // Only the specification becomes valid and the channel map stays zeroed, which is enough here
    // because the short form does not print the map.
    sa.sample_spec = stereo_spec();
    EXPECT_EQ(tu_tuctl_format_sample(&sa, true), "0\tbell\ts16le 2ch 44100Hz\t1.250\n");
}

TEST(TuctlPrint, StatServerAndEvents) {
    // The values fill the struct by position, as pairs of block count and byte size, then the
    // cache size. 4096 bytes print as 4.0 KiB and 1048576 as 1.0 MiB, while plain bytes get no
    // decimal: "0 B".
    tu_stat_info st{3, 4096, 10, 1048576, 0};
    EXPECT_EQ(tu_tuctl_format_stat(&st), "Currently in use: 3 blocks containing 4.0 KiB bytes total.\n"
                                         "Allocated during whole lifetime: 10 blocks containing 1.0 MiB bytes total.\n"
                                         "Sample cache size: 0 B\n");

    tu_server_info si{};
    si.user_name = "root";
    si.host_name = "box";
    si.server_version = "1.98.0";
    si.server_name = "ombrix";
    si.sample_spec = stereo_spec();
    tu_channel_map_init_stereo(&si.channel_map);
    si.default_sink_name = "speakers";
    si.default_source_name = nullptr;
    // The cookie prints as two groups of four hex digits, upper 16 bits first. The low half 0x0007
    // is chosen to show that leading zeros are kept.
    si.cookie = 0x12ab0007;
    tu_tuctl_connection_info ci{"/run/x/native", 26, 26, true, 8, 65496};
    EXPECT_EQ(tu_tuctl_format_server_info(ci, &si), "Server String: /run/x/native\n"
                                                    "Library Protocol Version: 26\n"
                                                    "Server Protocol Version: 26\n"
                                                    "Is Local: yes\n"
                                                    "Client Index: 8\n"
                                                    "Tile Size: 65496\n"
                                                    "User Name: root\n"
                                                    "Host Name: box\n"
                                                    "Server Name: ombrix\n"
                                                    "Server Version: 1.98.0\n"
                                                    "Default Sample Specification: s16le 2ch 44100Hz\n"
                                                    "Default Channel Map: front-left,front-right\n"
                                                    "Default Sink: speakers\n"
                                                    "Default Source: (null)\n"
                                                    "Cookie: 12ab:0007\n");

    // Each type joins an operation in the 0x30 bits with an object kind in the low four bits: 0x10
    // | 4 is "change" on "module". Kinds 8 and 15 and operation 0x30 have no name and print
    // "unknown", while 9 is a card, so the known kinds are not contiguous.
    struct {
        unsigned type;
        uint32_t idx;
        const char *line;
    } events[] = {
        {0x00 | 0, 1, "Event 'new' on sink #1\n"},
        {0x10 | 1, 2, "Event 'change' on source #2\n"},
        {0x20 | 2, 3, "Event 'remove' on sink-input #3\n"},
        {0x00 | 3, 4, "Event 'new' on source-output #4\n"},
        {0x10 | 4, 5, "Event 'change' on module #5\n"},
        {0x10 | 5, 6, "Event 'change' on client #6\n"},
        {0x20 | 6, 7, "Event 'remove' on sample-cache #7\n"},
        {0x10 | 7, 0, "Event 'change' on server #0\n"},
        {0x10 | 8, 9, "Event 'change' on unknown #9\n"},
        {0x10 | 9, 2, "Event 'change' on card #2\n"},
        {0x10 | 15, 2, "Event 'change' on unknown #2\n"},
        {0x30 | 0, 4, "Event 'unknown' on sink #4\n"},
    };
    for (const auto &e : events)
        EXPECT_EQ(tu_tuctl_format_event((tu_subscription_event_type_t) e.type, e.idx), e.line);
}

} // namespace
