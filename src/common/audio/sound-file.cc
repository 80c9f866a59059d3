/*
 * Loads a whole sound file into one memory block, or tells beforehand whether it would fit. Both
 * entry points open the file, derive the in-memory sample spec and apply the same size limit to
 * the header's frame count. Loading then allocates the block, reads everything in one call and
 * hands the chunk over only if the read was complete.
 */
#include "audio/sound-file.h"

#include <fcntl.h>
#include <string.h>

#include <memory>

#include "audio/sndfile-util.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// Covers every early return below; closing the handle also closes the descriptor given to
// libsndfile.
struct sndfile_closer {
    void operator()(SNDFILE *sf) const { sf_close(sf); }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer>;

// True when frames of frame_size bytes fit TU_SOUND_FILE_MAX_SIZE. The header's count is
// compared before it is multiplied: whatever a header claims, no size is computed that could wrap.
bool fits(sf_count_t frames, size_t frame_size) {
    tu_assert(frame_size > 0);
    // The division rounds down: 6-byte frames allow 2796202 frames (16777212 bytes), and one more
    // would pass 16777216. Negative counts are refused before the cast could make them huge.
    return frames >= 0 && (uint64_t) frames <= TU_SOUND_FILE_MAX_SIZE / frame_size;
}

} // namespace

int tu_sound_file_load(tu_mempool *pool, const char *fname, tu_sample_spec *ss, tu_channel_map *map,
                       tu_memchunk *chunk, tu_proplist *p) {
    tu_assert(fname);
    tu_assert(ss);
    tu_assert(chunk);

    tu_memchunk_reset(chunk);

    SF_INFO sfi;
    sndfile_ptr sf(tu_sndfile_open_read(fname, false, &sfi));
    if (!sf)
        return -1;

    if (tu_sndfile_read_sample_spec(sf.get(), ss) < 0) {
        tu_log_error("Failed to determine file sample format.");
        return -1;
    }

    if (map && tu_sndfile_read_channel_map(sf.get(), map) < 0) {
        // Mono and stereo files commonly carry no map, so only larger layouts are worth a message.
        if (ss->channels > 2)
            tu_log_error("Failed to determine file channel map, synthesizing one.");
        tu_channel_map_init_extend(map, ss->channels, TU_CHANNEL_MAP_DEFAULT);
    }

    if (p)
        tu_sndfile_init_proplist(sf.get(), p);

    // Measures frames as held in memory, not on disk: 8-bit stereo is read as S16NE and counts 4
    // bytes per frame.
    size_t fs = tu_frame_size(ss);
    if (!fits(sfi.frames, fs)) {
        tu_log_error("File too large");
        return -1;
    }

    // A block is never empty: a file without a single frame has nothing to load.
    if (sfi.frames == 0) {
        tu_log_error("No sample data in file %s", fname);
        return -1;
    }

    size_t size = (size_t) sfi.frames * fs;
    tu_sndfile_readf_t readf_function = tu_sndfile_readf_function(ss);

    tu_memchunk c;
    c.memblock = tu_memblock_new(pool, size);
    c.index = 0;
    c.length = size;

    void *data = tu_memblock_acquire(c.memblock);
    bool complete;
    // The typed readers count frames, sf_read_raw counts bytes, so each result is compared with
    // its own unit.
    if (readf_function)
        complete = readf_function(sf.get(), data, sfi.frames) == sfi.frames;
    else
        complete = sf_read_raw(sf.get(), data, (sf_count_t) size) == (sf_count_t) size;
    tu_memblock_release(c.memblock);

    // A header promising more frames than the file holds ends here; the partial block is dropped
    // and chunk stays empty.
    if (!complete) {
        tu_log_error("Premature file end");
        tu_memblock_unref(c.memblock);
        return -1;
    }

    *chunk = c;
    return 0;
}

int tu_sound_file_too_big_to_cache(const char *fname) {
    tu_assert(fname);

    int fd = tu_open_cloexec(fname, O_RDONLY, 0);
    if (fd < 0) {
        tu_log_error("Failed to open file %s", fname);
        return -1;
    }

    // libsndfile closes the descriptor also when it fails.
    SF_INFO sfi;
    memset(&sfi, 0, sizeof(sfi));
    sndfile_ptr sf(sf_open_fd(fd, SFM_READ, &sfi, SF_TRUE));
    if (!sf) {
        tu_log_error("Failed to open file %s", fname);
        return -1;
    }

    tu_sample_spec ss;
    if (tu_sndfile_read_sample_spec(sf.get(), &ss) < 0) {
        tu_log_error("Failed to determine file sample format.");
        return -1;
    }

    // A negative frame count also yields 1, while a file with no frames yields 0 even though
    // tu_sound_file_load refuses it.
    if (!fits(sfi.frames, tu_frame_size(&ss))) {
        tu_log_error("File too large: %s", fname);
        return 1;
    }

    return 0;
}
