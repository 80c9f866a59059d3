// SIGBUS trap over mappings of peer segments.
//
// Every trap is linked into two lists at once (one pair of links per list). The signal handler,
// which may run in any thread at any moment, reads the list a tu_aupdate names as current and
// never takes a lock; writers, serialised by a static mutex, change the list readers do not use,
// swap (which waits until no reader uses the other one), and change the other list the same way.
// Every field the handler reads is written before the trap is linked into a list the handler can
// reach, and the swap orders those writes before the handler's reads.

#include "audio/memtrap.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include <tunra/xmalloc.h>

#include "runtime/atomic.h"
#include "runtime/aupdate.h"
#include "runtime/macros.h"
#include "runtime/mutex.h"
#include "runtime/once.h"

struct tu_memtrap {
    void *start; // page-aligned
    size_t size; // whole pages
    tu_atomic_t bad;
    tu_memtrap *next[2];
    tu_memtrap *prev[2];
};

namespace {

tu_memtrap *memtraps[2] = {nullptr, nullptr};
tu_atomic_ptr_t aupdate = TU_ATOMIC_PTR_INIT(nullptr);
tu_once aupdate_once = TU_ONCE_INIT;
tu_static_mutex write_mutex = TU_STATIC_MUTEX_INIT;

tu_aupdate *get_aupdate() {
    tu_run_once(&aupdate_once, [] { tu_atomic_ptr_store(&aupdate, tu_aupdate_new()); });
    return static_cast<tu_aupdate *>(tu_atomic_ptr_load(&aupdate));
}

tu_mutex *get_mutex() {
    return tu_static_mutex_get(&write_mutex, false, true);
}

size_t page_size() {
    static const size_t ps = [] {
        long r = sysconf(_SC_PAGESIZE);
        return r > 0 ? (size_t) r : (size_t) 4096;
    }();
    return ps;
}

// Widens [start, start + size) to whole pages.
void page_range(const void *start, size_t size, void **ret_start, size_t *ret_size) {
    size_t ps = page_size();
    uintptr_t s = (uintptr_t) start / ps * ps;
    uintptr_t e = ((uintptr_t) start + size + ps - 1) / ps * ps;
    *ret_start = (void *) s;
    *ret_size = e - s;
}

void write_stderr(const char *s) {
    ssize_t r = write(STDERR_FILENO, s, strlen(s));
    (void) r;
}

void link_trap(tu_memtrap *m, unsigned j) {
    m->prev[j] = nullptr;
    m->next[j] = memtraps[j];
    if (memtraps[j])
        memtraps[j]->prev[j] = m;
    memtraps[j] = m;
}

void unlink_trap(tu_memtrap *m, unsigned j) {
    if (m->next[j])
        m->next[j]->prev[j] = m->prev[j];
    if (m->prev[j])
        m->prev[j]->next[j] = m->next[j];
    else
        memtraps[j] = m->next[j];
}

// Runs in whatever thread touched the lost page, as a signal handler: only async-signal-safe
// calls (the list walk is lock-free).
void signal_handler(int sig, siginfo_t *si, void *context) {
    (void) sig;
    (void) context;

    auto *a = static_cast<tu_aupdate *>(tu_atomic_ptr_load(&aupdate));
    if (a) {
        unsigned j = tu_aupdate_read_begin(a);

        tu_memtrap *m;
        for (m = memtraps[j]; m; m = m->next[j])
            if ((uint8_t *) si->si_addr >= (uint8_t *) m->start &&
                (uint8_t *) si->si_addr < (uint8_t *) m->start + m->size)
                break;

        if (m) {
            tu_atomic_store(&m->bad, 1);

            // Put zeroed private memory over the whole range; returning repeats the faulting
            // access, which now reads zeros.
            void *r = mmap(m->start, m->size, PROT_READ | PROT_WRITE,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (r != MAP_FAILED) {
                tu_assert(r == m->start);
                tu_aupdate_read_end(a);
                return;
            }
            write_stderr("mmap() failed.\n");
        }

        tu_aupdate_read_end(a);
    }

    write_stderr("Failed to handle SIGBUS.\n");
    abort();
}

} // namespace

void tu_memtrap_install(void) {
    get_aupdate();

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = signal_handler;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);

    tu_assert_se(sigaction(SIGBUS, &sa, nullptr) == 0);
}

tu_memtrap *tu_memtrap_add(const void *start, size_t size) {
    tu_assert(start);
    tu_assert(size > 0);

    auto *m = new (tu_xmalloc(sizeof(tu_memtrap))) tu_memtrap;
    page_range(start, size, &m->start, &m->size);
    tu_atomic_store(&m->bad, 0);
    m->next[0] = m->next[1] = m->prev[0] = m->prev[1] = nullptr;

    tu_aupdate *a = get_aupdate();
    tu_mutex *mx = get_mutex();

    tu_mutex_lock(mx);
    unsigned j = tu_aupdate_write_begin(a);
    link_trap(m, j);
    j = tu_aupdate_write_swap(a);
    link_trap(m, j);
    tu_aupdate_write_end(a);
    tu_mutex_unlock(mx);

    return m;
}

void tu_memtrap_remove(tu_memtrap *m) {
    tu_assert(m);

    tu_aupdate *a = get_aupdate();
    tu_mutex *mx = get_mutex();

    tu_mutex_lock(mx);
    unsigned j = tu_aupdate_write_begin(a);
    unlink_trap(m, j);
    j = tu_aupdate_write_swap(a);
    unlink_trap(m, j);
    tu_aupdate_write_end(a);
    tu_mutex_unlock(mx);

    tu_xfree(m);
}

tu_memtrap *tu_memtrap_update(tu_memtrap *m, const void *start, size_t size) {
    tu_assert(m);
    tu_assert(start);
    tu_assert(size > 0);

    void *new_start;
    size_t new_size;
    page_range(start, size, &new_start, &new_size);

    tu_aupdate *a = get_aupdate();
    tu_mutex *mx = get_mutex();

    tu_mutex_lock(mx);

    if (m->start == new_start && m->size == new_size) {
        tu_mutex_unlock(mx);
        return m;
    }

    // Readers see the trap either with its old range or with its new one, never half-changed:
    // take it out of the list readers will use next, switch them to that list, change the
    // fields while no reader can see the trap in it, and switch them back to the other list,
    // which still holds the trap, now with its new range.
    unsigned j = tu_aupdate_write_begin(a);
    unlink_trap(m, j);
    tu_aupdate_write_swap(a);

    m->start = new_start;
    m->size = new_size;
    tu_atomic_store(&m->bad, 0);

    tu_assert_se(tu_aupdate_write_swap(a) == j);
    link_trap(m, j);
    tu_aupdate_write_end(a);

    tu_mutex_unlock(mx);
    return m;
}

tu_bool_t tu_memtrap_is_good(tu_memtrap *m) {
    tu_assert(m);
    return !tu_atomic_load(&m->bad);
}
