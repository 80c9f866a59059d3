#ifndef TU_AUDIO_SHM_H
#define TU_AUDIO_SHM_H

// The memory area of a pool: either private anonymous memory, or a POSIX shared-memory segment
// named "/tunra-shm-<id>" that its creator maps writable and peers map read-only.
//
// A shared segment is a file in /dev/shm of the data size (rounded up to whole pages) plus a
// 40-byte trailer: the marker 0xbeefcafe, the creator's process id (both 32-bit, host byte order)
// and 32 zero bytes. The trailer lets any process remove segments whose creator has died
// (tu_shm_cleanup()). The creator reserves every page of the file when it creates it, so that a
// full /dev/shm makes creation fail instead of raising SIGBUS on the first touch of a page, and
// names the file only once it is complete: a named segment always carries its trailer.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

typedef struct tu_shm {
    uint32_t id; // segment id; 0 for private memory
    void *ptr;   // the mapping
    size_t size; // usable bytes; for a shared segment the file length, trailer included
    bool do_unlink; // this process created the segment and removes its name when freeing it
    bool shared;    // a named shared segment rather than private anonymous memory
} tu_shm;

// The largest data size of a segment: 1 GiB.
#define TU_SHM_SIZE_MAX ((size_t) 1024 * 1024 * 1024)

// Creates the area (0 < size <= 1 GiB, mode at least 0600; a shared segment's file gets only the
// read bits of mode). Removes stale segments first. 0, or -1 after logging the error.
TU_EXPORT int tu_shm_create_rw(tu_shm *m, size_t size, tu_bool_t shared, mode_t mode);
// Maps a peer's segment read-only. 0, or -1 (silently when it does not exist or may not be read).
TU_EXPORT int tu_shm_attach_ro(tu_shm *m, unsigned id);
// Unmaps; removes the name when this process created the segment; clears the record.
TU_EXPORT void tu_shm_free(tu_shm *m);
// Gives the whole pages inside [offset, offset + size) back to the system; they read as zeros.
TU_EXPORT void tu_shm_punch(tu_shm *m, size_t offset, size_t size);
// Removes every segment whose trailer names a process that no longer exists. 0, or -1 when
// /dev/shm cannot be read.
TU_EXPORT int tu_shm_cleanup(void);

#endif
