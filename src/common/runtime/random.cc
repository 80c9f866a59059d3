// Random bytes from the kernel.

#include "runtime/random.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>

#include "runtime/core-error.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// getrandom() without flags blocks until the kernel's generator is seeded and then never fails
// for lack of entropy; it may return fewer bytes than asked (large requests, signals).
int fill_from_kernel(void *data, size_t length) {
    auto *p = static_cast<uint8_t *>(data);
    while (length > 0) {
        ssize_t r = getrandom(p, length, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0) {
            errno = EIO;
            return -1;
        }
        p += r;
        length -= (size_t) r;
    }
    return 0;
}

} // namespace

int tu_random(void *data, size_t length) {
    tu_assert(data);
    tu_assert(length > 0);

    if (fill_from_kernel(data, length) < 0) {
        int saved = errno;
        tu_log_error("getrandom(): %s", tu_cstrerror(saved));
        errno = saved;
        return -1;
    }
    return 0;
}

void tu_random_seed(void) {
    static std::atomic<bool> warned{false};
    unsigned seed;

    if (fill_from_kernel(&seed, sizeof(seed)) < 0) {
        if (!warned.exchange(true))
            tu_log_warn("Failed to get proper entropy. Falling back to seeding with current time.");
        seed = (unsigned) time(nullptr);
    }
    srand(seed);
}
