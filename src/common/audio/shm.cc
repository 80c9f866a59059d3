// Shared-memory segments and private pool memory.

#include "audio/shm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "runtime/core-error.h"
#include "runtime/macros.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace {

constexpr uint32_t SHM_MARKER = 0xbeefcafeu;

// Where shm_open() keeps its segments on Linux.
constexpr char SHM_DIR[] = "/dev/shm/";

// The record after the data of a shared segment.
struct shm_marker {
    std::atomic<uint32_t> marker; // SHM_MARKER once the creator has written its process id
    std::atomic<uint32_t> pid;
    uint64_t unused[4];
};

static_assert(sizeof(shm_marker) == 40);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

constexpr size_t SHM_MARKER_SIZE = sizeof(shm_marker);

size_t page_size() {
    static const size_t ps = [] {
        long r = sysconf(_SC_PAGESIZE);
        return r > 0 ? (size_t) r : (size_t) 4096;
    }();
    return ps;
}

size_t page_align(size_t l) {
    size_t ps = page_size();
    return (l + ps - 1) / ps * ps;
}

void segment_name(char *fn, size_t l, unsigned id) {
    snprintf(fn, l, "/tunra-shm-%u", id);
}

int privatemem_create(tu_shm *m, size_t size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        tu_log_error("mmap() failed: %s", tu_cstrerror(errno));
        return -1;
    }

    m->id = 0;
    m->ptr = p;
    m->size = size;
    m->do_unlink = false;
    m->shared = false;
    return 0;
}

// Gives the complete segment behind fd its name, under a fresh random id. 0 with *id set, or
// -1 after logging the error.
int publish_segment(int fd, uint32_t *id) {
    char fd_path[32];
    snprintf(fd_path, sizeof(fd_path), "/proc/self/fd/%d", fd);

    // A clash with a live segment's id only costs another draw.
    for (int attempt = 0; attempt < 16; attempt++) {
        if (tu_random(id, sizeof(*id)) < 0) {
            tu_log_error("Failed to get random segment id: %s", tu_cstrerror(errno));
            return -1;
        }

        char fn[32], path[48];
        segment_name(fn, sizeof(fn), *id);
        snprintf(path, sizeof(path), "%s%s", SHM_DIR, fn + 1);

        // Linking by the descriptor alone needs CAP_DAC_READ_SEARCH on older kernels; linking
        // the descriptor's entry in /proc needs nothing.
        int r = linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
        if (r < 0 && errno != EEXIST)
            r = linkat(AT_FDCWD, fd_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
        if (r == 0)
            return 0;
        if (errno != EEXIST) {
            tu_log_error("linkat() failed: %s", tu_cstrerror(errno));
            return -1;
        }
    }

    tu_log_error("Failed to find a free shared memory segment id");
    return -1;
}

// The segment is built as an unnamed file and gets its name only once its pages are reserved
// and its trailer names us. Whoever finds the name therefore finds the trailer too: a creator
// killed at any moment leaves either nothing (the kernel drops an unnamed file with its last
// descriptor) or a segment that tu_shm_cleanup() recognises as a dead process's.
int sharedmem_create(tu_shm *m, size_t size, mode_t mode) {
    int fd = open(SHM_DIR, O_TMPFILE | O_RDWR | O_CLOEXEC, mode & 0444);
    if (fd < 0) {
        tu_log_error("open(%s, O_TMPFILE) failed: %s", SHM_DIR, tu_cstrerror(errno));
        return -1;
    }

    size_t file_size = size + SHM_MARKER_SIZE;
    void *p = MAP_FAILED;
    uint32_t id = 0;

    if (ftruncate(fd, (off_t) file_size) < 0) {
        tu_log_error("ftruncate() failed: %s", tu_cstrerror(errno));
        goto fail;
    }

    // Reserve every page now. A segment on a full /dev/shm would otherwise be created and
    // mapped without complaint, and the first touch of a page the file system cannot back
    // raises SIGBUS in our own pool, which no trap covers.
    if (int r = posix_fallocate(fd, 0, (off_t) file_size); r != 0) {
        tu_log_error("posix_fallocate() failed: %s", tu_cstrerror(r));
        goto fail;
    }

    p = mmap(nullptr, page_align(file_size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
             fd, 0);
    if (p == MAP_FAILED) {
        tu_log_error("mmap() failed: %s", tu_cstrerror(errno));
        goto fail;
    }

    {
        // Whoever sees the marker also sees the process id: each store is a full barrier.
        auto *marker = reinterpret_cast<shm_marker *>(static_cast<uint8_t *>(p) + size);
        marker->pid.store((uint32_t) getpid());
        marker->marker.store(SHM_MARKER);
    }

    if (publish_segment(fd, &id) < 0)
        goto fail;

    tu_assert_se(close(fd) == 0);

    m->id = id;
    m->ptr = p;
    m->size = file_size;
    m->do_unlink = true;
    m->shared = true;
    return 0;

fail:
    if (p != MAP_FAILED)
        munmap(p, page_align(file_size));
    close(fd);
    return -1;
}

} // namespace

int tu_shm_create_rw(tu_shm *m, size_t size, tu_bool_t shared, mode_t mode) {
    tu_assert(m);
    tu_assert(size > 0);
    tu_assert(size <= TU_SHM_SIZE_MAX);
    tu_assert(!(mode & ~0777));
    tu_assert(mode >= 0600);

    // Each creation is a good moment to get rid of what dead processes left behind.
    tu_shm_cleanup();

    size = page_align(size);

    if (!shared)
        return privatemem_create(m, size);
    return sharedmem_create(m, size, mode);
}

int tu_shm_attach_ro(tu_shm *m, unsigned id) {
    tu_assert(m);

    char fn[32];
    segment_name(fn, sizeof(fn), id);
    m->id = id;

    int fd = shm_open(fn, O_RDONLY, 0);
    if (fd < 0) {
        if (errno != EACCES && errno != ENOENT)
            tu_log_error("shm_open() failed: %s", tu_cstrerror(errno));
        return -1;
    }

    struct stat st;
    void *p;

    if (fstat(fd, &st) < 0) {
        tu_log_error("fstat() failed: %s", tu_cstrerror(errno));
        goto fail;
    }

    // Only our own user's segments are mapped: a reference from a peer may name any segment of the
    // machine, and another user's could change under us or be unrelated to that peer. Quietly, as
    // for a segment we may not open: the clean-up of stale segments meets other users' too.
    if (st.st_uid != geteuid()) {
        tu_log_debug("Shared memory segment %s belongs to another user", fn);
        goto fail;
    }

    if (st.st_size <= 0 || (uint64_t) st.st_size > TU_SHM_SIZE_MAX + SHM_MARKER_SIZE ||
        st.st_size % 8 != 0) {
        tu_log_error("Invalid shared memory segment size");
        goto fail;
    }

    p = mmap(nullptr, page_align((size_t) st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        tu_log_error("mmap() failed: %s", tu_cstrerror(errno));
        goto fail;
    }

    m->ptr = p;
    m->size = (size_t) st.st_size;
    m->do_unlink = false;
    m->shared = true;

    tu_assert_se(close(fd) == 0);
    return 0;

fail:
    close(fd);
    return -1;
}

void tu_shm_free(tu_shm *m) {
    tu_assert(m);
    tu_assert(m->ptr);
    tu_assert(m->size > 0);

    if (m->shared) {
        if (munmap(m->ptr, page_align(m->size)) < 0)
            tu_log_error("munmap() failed: %s", tu_cstrerror(errno));

        if (m->do_unlink) {
            char fn[32];
            segment_name(fn, sizeof(fn), m->id);
            if (shm_unlink(fn) < 0)
                tu_log_error(" shm_unlink(%s) failed: %s", fn, tu_cstrerror(errno));
        }
    } else {
        if (munmap(m->ptr, m->size) < 0)
            tu_log_error("munmap() failed: %s", tu_cstrerror(errno));
    }

    m->id = 0;
    m->ptr = nullptr;
    m->size = 0;
    m->do_unlink = false;
    m->shared = false;
}

void tu_shm_punch(tu_shm *m, size_t offset, size_t size) {
    tu_assert(m);
    tu_assert(m->ptr);
    tu_assert(m->size > 0);
    tu_assert(offset + size <= m->size);

    // Only whole pages can be given back: start at the first page boundary inside the range
    // and drop the partial page at its end.
    uintptr_t start = (uintptr_t) m->ptr + offset;
    size_t ps = page_size();
    uintptr_t aligned = (start + ps - 1) / ps * ps;
    size_t skip = aligned - start;
    if (skip >= size)
        return;
    size = (size - skip) / ps * ps;
    if (size == 0)
        return;

    // MADV_REMOVE frees the backing store of shared memory; private memory only knows
    // MADV_DONTNEED. Either way the pages read as zeros afterwards.
    if (madvise((void *) aligned, size, MADV_REMOVE) >= 0)
        return;
    madvise((void *) aligned, size, MADV_DONTNEED);
}

int tu_shm_cleanup(void) {
    DIR *d = opendir(SHM_DIR);
    if (!d) {
        tu_log_warn("Failed to read %s: %s", SHM_DIR, tu_cstrerror(errno));
        return -1;
    }

    static constexpr char prefix[] = "tunra-shm-";

    while (struct dirent *de = readdir(d)) {
        if (strncmp(de->d_name, prefix, sizeof(prefix) - 1) != 0)
            continue;

        uint32_t id;
        if (tu_atou(de->d_name + sizeof(prefix) - 1, &id) < 0)
            continue;

        // Our segments are complete before they have a name: one of no size is not ours (a
        // program of another kind may be filling it right now), and it is left alone quietly.
        struct stat st;
        if (fstatat(dirfd(d), de->d_name, &st, 0) < 0 || st.st_size == 0)
            continue;

        tu_shm seg;
        if (tu_shm_attach_ro(&seg, id) < 0)
            continue;

        if (seg.size < SHM_MARKER_SIZE) {
            tu_shm_free(&seg);
            continue;
        }

        auto *marker = reinterpret_cast<shm_marker *>(static_cast<uint8_t *>(seg.ptr) + seg.size -
                                                      SHM_MARKER_SIZE);
        if (marker->marker.load() != SHM_MARKER) {
            tu_shm_free(&seg);
            continue;
        }

        pid_t pid = (pid_t) marker->pid.load();
        if (pid == 0) {
            tu_shm_free(&seg);
            continue;
        }

        if (kill(pid, 0) == 0 || errno != ESRCH) {
            tu_shm_free(&seg);
            continue;
        }

        tu_shm_free(&seg);

        // The owner is gone: the name may go too.
        char fn[32];
        segment_name(fn, sizeof(fn), id);
        if (shm_unlink(fn) < 0 && errno != EACCES && errno != ENOENT)
            tu_log_warn("Failed to remove SHM segment %s: %s\n", fn, tu_cstrerror(errno));
    }

    closedir(d);
    return 0;
}
