// Authentication cookie files: name resolution, loading (creating a missing or empty file under
// the file lock), saving, and the constant-time comparison.

#include "transport/authkey.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/dirs.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace {

struct xfree_deleter {
    void operator()(char *p) const {
        tu_xfree(p);
    }
};
using owned_str = std::unique_ptr<char, xfree_deleter>;

constexpr mode_t COOKIE_MODE = S_IRUSR | S_IWUSR;

// The path of fn: as it is when absolute, else inside the home directory. Null when fn is
// relative and there is no home directory.
owned_str resolve(const char *fn) {
    if (tu_is_path_absolute(fn))
        return owned_str(tu_xstrdup(fn));

    owned_str home(tu_get_home_dir_malloc());
    if (!home) {
        tu_log_warn("Failed to find the home directory for cookie file '%s': %s", fn, tu_cstrerror(errno));
        return nullptr;
    }

    return owned_str(tu_sprintf_malloc("%s/%s", home.get(), fn));
}

// Fills an empty cookie file with length new random bytes, which are also left in data.
// 0, or -1 with errno set after logging.
int fill_empty(int fd, void *data, size_t length) {
    if (tu_random(data, length) < 0) {
        const int err = errno;
        tu_log_error("Failed to get random bytes for a new cookie: %s", tu_cstrerror(err));
        errno = err;
        return -1;
    }

    if (lseek(fd, 0, SEEK_SET) == (off_t) -1) {
        const int err = errno;
        tu_log_error("Failed to seek in cookie file: %s", tu_cstrerror(err));
        errno = err;
        return -1;
    }

    if (ftruncate(fd, 0) < 0) {
        const int err = errno;
        tu_log_error("Failed to truncate cookie file: %s", tu_cstrerror(err));
        errno = err;
        return -1;
    }

    const ssize_t w = tu_loop_write(fd, data, length, nullptr);
    if (w < 0 || static_cast<size_t>(w) != length) {
        const int err = w < 0 ? errno : EIO;
        tu_log_error("Failed to write cookie file: %s", tu_cstrerror(err));
        // The file was empty: leave it empty rather than holding part of a cookie, which every
        // later load would refuse as a foreign file.
        (void) !ftruncate(fd, 0);
        errno = err;
        return -1;
    }

    return 0;
}

// Reads the cookie from the open, locked file, filling the file when it is empty.
// 0, or -1 with errno set after logging.
int load_locked(int fd, const char *path, bool writable, void *data, size_t length) {
    const ssize_t r = tu_loop_read(fd, data, length, nullptr);
    if (r < 0) {
        const int err = errno;
        tu_log_error("Failed to read cookie file '%s': %s", path, tu_cstrerror(err));
        errno = err;
        return -1;
    }

    if (static_cast<size_t>(r) == length)
        return 0;

    tu_log_debug("Got %d bytes from cookie file '%s', expected %d", static_cast<int>(r), path,
                 static_cast<int>(length));

    // Only a missing (now created) or empty file is ours to fill. Anything else that is too short
    // may be whatever file a mistyped name points at: overwriting it would destroy its contents.
    if (r > 0) {
        tu_log_error("Cookie file '%s' holds %d bytes instead of %d; refusing to overwrite it. "
                     "Remove the file to have a new cookie made.",
                     path, static_cast<int>(r), static_cast<int>(length));
        errno = EINVAL;
        return -1;
    }

    if (!writable) {
        tu_log_warn("Unable to write cookie to read-only file");
        errno = EACCES;
        return -1;
    }

    return fill_empty(fd, data, length);
}

} // namespace

int tu_authkey_load(const char *path, void *data, size_t length) {
    tu_assert(path);
    tu_assert(data);
    tu_assert(length > 0);

    bool writable = true;
    int fd = tu_open_cloexec(path, O_RDWR | O_CREAT, COOKIE_MODE);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        // Readable perhaps (also on a read-only file system), but then it cannot be filled.
        writable = false;
        fd = tu_open_cloexec(path, O_RDONLY, 0);
    }
    if (fd < 0) {
        const int err = errno;
        tu_log_warn("Failed to open cookie file '%s': %s", path, tu_cstrerror(err));
        tu_log_warn("Failed to load authorization key '%s': %s", path, tu_cstrerror(err));
        return -1;
    }

    // Without the lock we still go on: the worst case is two processes making different cookies
    // for a new file, which the next load settles.
    const bool locked = tu_lock_fd(fd, 1) >= 0;

    int result = load_locked(fd, path, writable, data, length);
    int err = errno;

    if (locked)
        tu_lock_fd(fd, 0);

    if (tu_close(fd) < 0) {
        err = errno;
        tu_log_warn("Failed to close cookie file: %s", tu_cstrerror(err));
        result = -1;
    }

    if (result < 0) {
        tu_log_warn("Failed to load authorization key '%s': %s", path, tu_cstrerror(err));
        return -1;
    }

    return 0;
}

int tu_authkey_load_auto(const char *fn, void *data, size_t length) {
    tu_assert(fn);
    tu_assert(data);
    tu_assert(length > 0);

    owned_str p = resolve(fn);
    if (!p)
        return -2;

    return tu_authkey_load(p.get(), data, length);
}

int tu_authkey_save(const char *fn, const void *data, size_t length) {
    tu_assert(fn);
    tu_assert(data);
    tu_assert(length > 0);

    owned_str p = resolve(fn);
    if (!p)
        return -2;

    const int fd = tu_open_cloexec(p.get(), O_RDWR | O_CREAT, COOKIE_MODE);
    if (fd < 0) {
        tu_log_warn("Failed to open cookie file '%s': %s", fn, tu_cstrerror(errno));
        return -1;
    }

    const bool locked = tu_lock_fd(fd, 1) >= 0;

    int result = 0;
    const ssize_t w = tu_loop_write(fd, data, length, nullptr);
    if (w < 0 || static_cast<size_t>(w) != length) {
        tu_log_error("Failed to write cookie file '%s': %s", fn, tu_cstrerror(w < 0 ? errno : EIO));
        result = -1;
    }

    if (locked)
        tu_lock_fd(fd, 0);

    if (tu_close(fd) < 0) {
        tu_log_warn("Failed to close cookie file: %s", tu_cstrerror(errno));
        result = -1;
    }

    return result;
}

bool tu_authkey_equal(const void *a, const void *b, size_t length) {
    tu_assert(a);
    tu_assert(b);

    // Every byte is looked at and the differences only accumulate; reading through volatile keeps
    // the compiler from turning the loop into one that stops at the first difference.
    const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
    const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
    uint8_t d = 0;
    for (size_t i = 0; i < length; i++)
        d = static_cast<uint8_t>(d | (x[i] ^ y[i]));

    return d == 0;
}
