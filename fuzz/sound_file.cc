// Feeds one input, as the bytes of a sound file, to the loader of the sample cache and to the
// size check before it. The input is written into a memory file and opened by its /proc path, the
// way any file is opened. Inputs above 1 MiB are skipped; what the loader may allocate is bounded
// by its own 16 MiB limit.
//
// Every loaded chunk is read in full, so a chunk longer than its block shows up, and its length
// must be whole frames of the sample format and channel count that came with it.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <tunra/channelmap.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "audio/sound-file.h"
#include "runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static tu_mempool *pool;
    static int fd = -1;
    static char path[64];
    if (!pool) {
        tu_log_set_target(TU_LOG_NULL);
        pool = tu_mempool_new(false, 0);
        fd = memfd_create("sound-file", MFD_CLOEXEC);
        if (fd < 0)
            __builtin_trap();
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    }
    if (size > (1 << 20))
        return 0;

    if (ftruncate(fd, 0) < 0 || pwrite(fd, data, size, 0) != (ssize_t) size)
        __builtin_trap();

    tu_sample_spec ss;
    tu_channel_map map;
    tu_memchunk chunk;
    tu_proplist *p = tu_proplist_new();

    if (tu_sound_file_load(pool, path, &ss, &map, &chunk, p) == 0) {
        if (!tu_sample_spec_valid(&ss) || !tu_channel_map_valid(&map) || map.channels != ss.channels)
            __builtin_trap();
        if (!chunk.memblock || chunk.length == 0 || chunk.length > TU_SOUND_FILE_MAX_SIZE ||
            chunk.length % tu_frame_size(&ss) != 0 ||
            chunk.index + chunk.length > tu_memblock_get_length(chunk.memblock))
            __builtin_trap();

        unsigned sum = 0;
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk.memblock)) + chunk.index;
        for (size_t i = 0; i < chunk.length; i++)
            sum += d[i];
        tu_memblock_release(chunk.memblock);
        tu_memblock_unref(chunk.memblock);
        (void) sum;
    } else if (chunk.memblock || chunk.length != 0)
        __builtin_trap();

    tu_proplist_free(p);

    int r = tu_sound_file_too_big_to_cache(path);
    if (r < -1 || r > 1)
        __builtin_trap();

    return 0;
}
