// Puts one input in /dev/shm as a peer's shared-memory segment and attaches it read-only the ways
// this process does: directly, through an importer asked for a block of it, and through the
// clean-up of segments whose creator has died.
//
// Input: the file length (32-bit big-endian; 0 means the length of the contents), the offset and
// the size of the block to import (32-bit big-endian each), then the contents, which end the
// file (what comes before them reads as zeros); so short inputs set the trailer. Checked:
// - the attach succeeds exactly for a length above 0, at most 1 GiB and the trailer, and a
//   multiple of 8, and then maps the file as it is;
// - an imported block lies inside the segment and holds the file's bytes;
// - the clean-up removes the segment exactly when its trailer carries the marker and the id of a
//   process that does not exist.
//
// Runs in a mount namespace of its own with an empty /dev/shm where it may (as root), so that the
// clean-up sees only this segment; elsewhere it uses the machine's /dev/shm, removes its segment
// after every input and leaves the clean-up out, which would touch other programs' segments.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/memblock.h"
#include "audio/shm.h"
#include "runtime/log.h"
#include "fuzz_check.h"

namespace {

constexpr uint32_t MARKER = 0xbeefcafeu;
constexpr size_t TRAILER = 40;

using tu_fuzz::check;

struct fixture {
    bool private_dir = false;
    uint32_t id;
    std::string path;
    tu_mempool *pool;

    fixture() {
        tu_log_set_target(TU_LOG_NULL);
        private_dir = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
        id = 0x7f000000u + (uint32_t) getpid();
        path = "/dev/shm/tunra-shm-" + std::to_string(id);
        pool = tu_mempool_new(false, 0);
    }
};

uint32_t be32(const uint8_t *p) {
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fixture f;
    if (size < 12)
        return 0;
    const uint32_t word = be32(data);
    const size_t offset = be32(data + 4);
    const size_t length = be32(data + 8);
    const uint8_t *contents = data + 12;
    const size_t n = size - 12;
    const uint64_t file_size = word ? word : n;

    // The file: zeros, then the contents at its end (their start only, when they are longer).
    const uint64_t at = file_size > n ? file_size - n : 0;
    const size_t written = (size_t) std::min<uint64_t>(n, file_size);
    int fd = open(f.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t) file_size) < 0 ||
        (written > 0 && pwrite(fd, contents, written, (off_t) at) != (ssize_t) written))
        abort();
    close(fd);
    const auto byte_at = [&](uint64_t pos) -> uint8_t { return pos >= at && pos - at < written ? contents[pos - at] : 0; };

    const bool valid = file_size > 0 && file_size <= TU_SHM_SIZE_MAX + TRAILER && file_size % 8 == 0;

    tu_shm m{};
    const int r = tu_shm_attach_ro(&m, f.id);
    check((r == 0) == valid, "a segment is attached exactly when its length is valid");
    if (r == 0) {
        check(m.size == file_size && m.shared && !m.do_unlink && m.id == f.id, "the record describes the file");
        auto *p = static_cast<const uint8_t *>(m.ptr);
        check(p[0] == byte_at(0) && p[m.size - 1] == byte_at(m.size - 1), "the mapping holds the file");
        for (size_t k = 0; k < written; k++)
            check(p[at + k] == contents[k], "the mapping holds the file");
        tu_shm_free(&m);
    }

    tu_memimport *imp = tu_memimport_new(f.pool, [](tu_memimport *, uint32_t, void *) {}, nullptr);
    tu_memblock *b = tu_memimport_get(imp, 1, f.id, offset, length);
    check(!b || (valid && length > 0 && (uint64_t) offset + length <= file_size), "an imported block lies inside");
    if (b) {
        check(tu_memblock_get_length(b) == length, "an imported block has the size asked for");
        auto *p = static_cast<const uint8_t *>(tu_memblock_acquire(b));
        // Both ends, and the part that came from the input: reading a whole gigabyte per input
        // would only slow the search down.
        for (size_t k = 0; k < std::min<size_t>(length, 4096); k++)
            check(p[k] == byte_at(offset + k), "an imported block holds the file");
        for (size_t k = length > 4096 ? length - 4096 : 0; k < length; k++)
            check(p[k] == byte_at(offset + k), "an imported block holds the file");
        tu_memblock_release(b);
        tu_memblock_unref(b);
    }
    tu_memimport_free(imp);

    if (f.private_dir) {
        uint32_t marker = 0, pid = 0;
        if (valid && file_size >= TRAILER) {
            uint8_t t[8];
            for (int k = 0; k < 8; k++)
                t[k] = byte_at(file_size - TRAILER + k);
            memcpy(&marker, t, 4);
            memcpy(&pid, t + 4, 4);
        }
        const bool dead = marker == MARKER && pid != 0 && kill((pid_t) pid, 0) < 0 && errno == ESRCH;
        tu_shm_cleanup();
        struct stat st;
        const bool there = stat(f.path.c_str(), &st) == 0;
        check(there != dead, "the clean-up removes exactly a dead creator's segment");
    }
    unlink(f.path.c_str());
    return 0;
}
