// The test-only file sink loaded into a core whose main loop the test iterates: a chunk played
// once through it lands in the file unchanged, after whatever silence the sink rendered before the
// stream came, and only silence follows once the player's stream is gone.

#include <ltdl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>

#include "audio/memblock.h"
#include "core/core.h"
#include "core/module.h"
#include "core/namereg.h"
#include "core/play-memchunk.h"
#include "core/sink.h"

namespace {

// Waits are bounded only against a hang: a loaded machine may be slow, never wrong.
constexpr auto HANG = std::chrono::minutes(5);

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The byte offset of the first frame of data that is not all zero, or data.size().
size_t first_sound(const std::vector<uint8_t> &data, size_t frame) {
    for (size_t off = 0; off + frame <= data.size(); off += frame)
        for (size_t k = 0; k < frame; k++)
            if (data[off + k] != 0)
                return off;
    return data.size();
}

TEST(FileSink, WritesThePlayedChunkBetweenSilences) {
    ASSERT_EQ(lt_dlinit(), 0);
    const char *path = lt_dlgetsearchpath();
    if (!path || !strstr(path, TU_TEST_MODULE_DIR)) {
        ASSERT_EQ(lt_dladdsearchdir(TU_TEST_MODULE_DIR), 0);
    }

    char dir[] = "/tmp/file-sink-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/out.raw";

    tu_mainloop *loop = tu_mainloop_new();
    tu_core *core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    const auto run = [&] {
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
    };

    const tu_sample_spec ss = {TU_SAMPLE_S16LE, 8000, 2};
    const size_t frame = tu_frame_size(&ss);
    const std::string argument = "file=" + file + " sink_name=out format=s16le rate=8000 channels=2";
    tu_module *m = tu_module_load(core, "module-test-file-sink", argument.c_str());
    ASSERT_NE(m, nullptr);
    tu_sink *sink = static_cast<tu_sink *>(tu_namereg_get(core, "out", TU_NAMEREG_SINK));
    ASSERT_NE(sink, nullptr);

    // A tenth of a second of a pattern whose every frame is sound, so that its start is the first
    // frame that is not silence, and whose samples differ so that a lost or doubled piece shows.
    std::vector<uint8_t> sound(800 * frame);
    for (size_t k = 0; k < sound.size() / 2; k++) {
        const uint16_t v = static_cast<uint16_t>(0x0101 + 7 * k);
        sound[2 * k] = static_cast<uint8_t>(v & 0xff);
        sound[2 * k + 1] = static_cast<uint8_t>(v >> 8);
    }
    tu_memchunk chunk;
    chunk.memblock = tu_memblock_new(core->mempool, sound.size());
    chunk.index = 0;
    chunk.length = sound.size();
    memcpy(tu_memblock_acquire(chunk.memblock), sound.data(), sound.size());
    tu_memblock_release(chunk.memblock);
    ASSERT_EQ(tu_play_memchunk(sink, &ss, nullptr, &chunk, nullptr, nullptr, 0, nullptr), 0);
    tu_memblock_unref(chunk.memblock);
    EXPECT_EQ(tu_sink_linked_by(sink), 1u);

    // The player removes its stream once the sink has taken everything.
    auto deadline = std::chrono::steady_clock::now() + HANG;
    while (tu_sink_linked_by(sink) > 0 && std::chrono::steady_clock::now() < deadline) {
        run();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(tu_sink_linked_by(sink), 0u);

    // The I/O thread may still be writing the last rendered block: wait until the file holds the
    // whole chunk and a frame after it.
    deadline = std::chrono::steady_clock::now() + HANG;
    for (;;) {
        const std::vector<uint8_t> data = read_file(file);
        const size_t start = first_sound(data, frame);
        if (start < data.size() && data.size() >= start + sound.size() + frame)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        run();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    tu_module_unload(core, m, true);
    run();

    const std::vector<uint8_t> data = read_file(file);
    ASSERT_EQ(data.size() % frame, 0u);
    const size_t start = first_sound(data, frame);
    ASSERT_GE(data.size(), start + sound.size() + frame);
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), data.begin() + start))
        << "the chunk at byte " << start << " differs from what was played";
    const auto trailing_sound =
        std::find_if(data.begin() + start + sound.size(), data.end(), [](uint8_t b) { return b != 0; });
    EXPECT_EQ(trailing_sound, data.end())
        << "sound at byte " << (trailing_sound - data.begin()) << " after the chunk";

    tu_object_unref(TU_OBJECT(core));
    tu_mainloop_free(loop);
    unlink(file.c_str());
    rmdir(dir);
}

} // namespace
