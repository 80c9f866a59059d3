// The blocking interface without a server: arguments refused before any connection is tried, and a
// server that is not there. The interface against a real daemon is in simple_e2e_test.cc.

#include <gtest/gtest.h>

#include <string>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/simple.h>

#include "../common/runtime/child_process.h"

namespace {

constexpr tu_sample_spec STEREO = {TU_SAMPLE_S16LE, 44100, 2};

// Every argument that can be judged without a server is refused with INVALID before connecting:
// the server named is not there, so a call that went on to connect would fail differently.
TEST(Simple, BadArgumentsAreRefusedWithInvalidBeforeConnecting) {
    tu_test::temp_dir dir;
    const std::string absent = "unix:" + (dir / "native");

    tu_channel_map mono, stereo, broken;
    tu_channel_map_init_mono(&mono);
    tu_channel_map_init_stereo(&stereo);
    tu_channel_map_init_stereo(&broken);
    broken.map[1] = TU_CHANNEL_POSITION_INVALID;
    const tu_sample_spec no_rate = {TU_SAMPLE_S16LE, 0, 2};
    const tu_sample_spec no_channels = {TU_SAMPLE_S16LE, 44100, 0};
    const tu_sample_spec bad_format = {TU_SAMPLE_INVALID, 44100, 2};

    const struct {
        const char *what;
        const char *server;
        tu_stream_direction_t dir;
        const char *dev;
        const tu_sample_spec *ss;
        const tu_channel_map *map;
    } cases[] = {
        {"empty server", "", TU_STREAM_PLAYBACK, nullptr, &STEREO, nullptr},
        {"no direction", absent.c_str(), TU_STREAM_NODIRECTION, nullptr, &STEREO, nullptr},
        {"upload", absent.c_str(), TU_STREAM_UPLOAD, nullptr, &STEREO, nullptr},
        {"empty device", absent.c_str(), TU_STREAM_RECORD, "", &STEREO, nullptr},
        {"no sample spec", absent.c_str(), TU_STREAM_PLAYBACK, nullptr, nullptr, nullptr},
        {"rate 0", absent.c_str(), TU_STREAM_PLAYBACK, nullptr, &no_rate, nullptr},
        {"no channels", absent.c_str(), TU_STREAM_PLAYBACK, nullptr, &no_channels, nullptr},
        {"invalid format", absent.c_str(), TU_STREAM_RECORD, nullptr, &bad_format, nullptr},
        {"map of another channel count", absent.c_str(), TU_STREAM_PLAYBACK, nullptr, &STEREO, &mono},
        {"invalid map", absent.c_str(), TU_STREAM_RECORD, nullptr, &STEREO, &broken},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int error = -1;
        EXPECT_EQ(tu_simple_new(c.server, "test", c.dir, c.dev, "stream", c.ss, c.map, nullptr, &error), nullptr);
        EXPECT_EQ(error, TU_ERR_INVALID);
        // Without an error pointer the call fails the same way.
        EXPECT_EQ(tu_simple_new(c.server, "test", c.dir, c.dev, "stream", c.ss, c.map, nullptr, nullptr), nullptr);
    }

}

// With no daemon at the address, both directions fail with the connection's error: arguments
// like those refused above, with the faults taken out, get as far as connecting.
TEST(Simple, NoDaemonFailsWithConnectionRefused) {
    tu_test::temp_dir dir;
    const std::string absent = "unix:" + (dir / "native");
    tu_channel_map stereo;
    tu_channel_map_init_stereo(&stereo);

    for (const tu_channel_map *map : {(const tu_channel_map *) nullptr, (const tu_channel_map *) &stereo}) {
        for (tu_stream_direction_t d : {TU_STREAM_PLAYBACK, TU_STREAM_RECORD}) {
            SCOPED_TRACE(testing::Message() << "direction " << d << (map ? " with" : " without") << " a map");
            int error = -1;
            EXPECT_EQ(tu_simple_new(absent.c_str(), "test", d, nullptr, "stream", &STEREO, map, nullptr, &error),
                      nullptr);
            EXPECT_EQ(error, TU_ERR_CONNECTIONREFUSED);
        }
    }
}

}  // namespace
