// Directories and paths: the state and runtime directories, the configuration file search and the
// path helpers.

#include "runtime/dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/env.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/machine.h"
#include "runtime/macros.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace {

struct xfree_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, xfree_deleter>;

// While a "<link>.tmp" exists, another process is between making it and renaming it over the link,
// which takes it a moment, or it died there and left it behind. How often to wait 10 ms for it
// before taking it for such a leftover.
constexpr unsigned max_tmp_link_waits = 100;

constexpr char random_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t random_alphabet_size = sizeof(random_alphabet) - 1;

// Fills s with n characters drawn evenly from the alphabet. A byte of 248 or more is dropped rather
// than folded, so that no character is more likely than another (248 = 4 * 62).
int fill_random_name(char *s, size_t n) {
    constexpr unsigned limit = 256 - 256 % random_alphabet_size;
    uint8_t pool[32];
    size_t avail = 0;

    for (size_t i = 0; i < n;) {
        if (avail == 0) {
            if (tu_random(pool, sizeof(pool)) < 0)
                return -1;
            avail = sizeof(pool);
        }

        uint8_t b = pool[--avail];
        if (b >= limit)
            continue;

        s[i++] = random_alphabet[b % random_alphabet_size];
    }

    return 0;
}

// Creates a new private directory with a random name in the temporary directory and a symbolic link
// k to it; the directory's name goes to *dir when dir is given. On failure nothing of it is left and
// errno is that of the failing step, so the caller sees EEXIST when somebody else made k first.
int make_random_dir_and_link(const char *k, owned_str *dir = nullptr) {
    static constexpr char x12[] = "XXXXXXXXXXXX";
    owned_str rd(tu_sprintf_malloc("%s/tunra-%s", tu_get_temp_dir(), x12));
    char *tail = rd.get() + strlen(rd.get()) - (sizeof(x12) - 1);

    for (;;) {
        // The name must not be guessable: another local user could otherwise make it first (a
        // directory of theirs, or a link) and wait for our sockets.
        if (fill_random_name(tail, sizeof(x12) - 1) < 0) {
            tu_log_error("Failed to create random directory %s: %s", rd.get(), tu_cstrerror(errno));
            return -1;
        }

        mode_t u = umask(0077);
        int r = mkdir(rd.get(), 0700);
        int saved = errno;
        umask(u);

        if (r >= 0)
            break;

        if (saved != EEXIST) {
            tu_log_error("Failed to create random directory %s: %s", rd.get(), tu_cstrerror(saved));
            errno = saved;
            return -1;
        }
    }

    if (symlink(rd.get(), k) < 0) {
        int saved = errno;

        if (saved != EEXIST)
            tu_log_error("Failed to symlink %s to %s: %s", k, rd.get(), tu_cstrerror(saved));

        rmdir(rd.get());
        errno = saved;
        return -1;
    }

    if (dir)
        *dir = std::move(rd);
    return 0;
}

enum class tmp_link_verdict { retry_now, wait, fail };

// Called when "<link>.tmp" already exists. It is either another process's, between making it and
// renaming it over the link (a moment), or a leftover of a process that died there. A link whose
// target is gone is a leftover for sure (a reboot cleaned the temporary directory); anything else
// is given max_tmp_link_waits waits of 10 ms before it counts as one. A leftover is removed.
tmp_link_verdict drop_stale_tmp_link(const char *t, unsigned *waits) {
    bool stale = false;

    owned_str target(tu_readlink(t));
    if (target) {
        struct stat st;
        stale = lstat(target.get(), &st) < 0 && errno == ENOENT;
    } else if (errno == ENOENT) {
        return tmp_link_verdict::retry_now;  // gone already
    }

    if (!stale && ++*waits < max_tmp_link_waits)
        return tmp_link_verdict::wait;

    *waits = 0;
    tu_log_debug("Removing stale temporary link %s.", t);

    // Another process may have judged the same leftover and replaced it already; then this unlink
    // takes its fresh link, its rename fails with ENOENT and it looks again.
    if (unlink(t) < 0 && errno != ENOENT) {
        tu_log_error("Failed to remove %s: %s", t, tu_cstrerror(errno));
        return tmp_link_verdict::fail;
    }

    return tmp_link_verdict::retry_now;
}

char *get_config_home_dir() {
    owned_str home(tu_get_home_dir_malloc());
    if (!home) {
        tu_log_error("Failed to get home directory.");
        return nullptr;
    }

    struct stat st;
    if (stat(home.get(), &st) < 0) {
        tu_log_error("Failed to stat home directory %s: %s", home.get(), tu_cstrerror(errno));
        return nullptr;
    }

    if (st.st_uid != getuid()) {
        tu_log_error("Home directory %s not ours.", home.get());
        errno = EACCES;
        return nullptr;
    }

    return tu_sprintf_malloc("%s/.tunra", home.get());
}

template <typename Get>
char *grow_until_fits(Get get) {
    for (size_t l = 128;; l *= 2) {
        owned_str buf(tu_xnew(char, l));
        if (!get(buf.get(), l))
            return nullptr;

        // A result that fills the buffer may have been cut.
        if (strlen(buf.get()) < l - 1)
            return buf.release();
    }
}

char *path_in_dir(char *dir, const char *fn) {
    owned_str d(dir);
    if (!d)
        return nullptr;
    if (!fn)
        return d.release();
    return tu_sprintf_malloc("%s/%s", d.get(), fn);
}

}  // namespace

int tu_make_secure_dir(const char *dir, mode_t m, uid_t uid, gid_t gid) {
    tu_assert(dir);

    mode_t u = umask((~m) & 0777);
    int r = mkdir(dir, m);
    int saved = errno;
    umask(u);

    if (r < 0 && saved != EEXIST) {
        errno = saved;
        return -1;
    }

    // Only what this call made may be taken back: an empty directory that was there before is
    // somebody else's (a failing check must not delete it).
    const bool created = r >= 0;
    int fd = -1;
    struct stat st;

    auto fail = [&]() {
        int e = errno;
        if (fd >= 0)
            tu_close(fd);
        if (created)
            rmdir(dir);
        errno = e;
        return -1;
    };

    fd = open(dir, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail();

    if (fstat(fd, &st) < 0)
        return fail();

    if (!S_ISDIR(st.st_mode)) {
        errno = EEXIST;
        return fail();
    }

    if (uid == (uid_t) -1)
        uid = getuid();
    if (gid == (gid_t) -1)
        gid = getgid();

    if (fchown(fd, uid, gid) < 0)
        return fail();

    (void) fchmod(fd, m);

    tu_assert_se(tu_close(fd) >= 0);
    fd = -1;

    if (lstat(dir, &st) < 0)
        return fail();

    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || st.st_gid != gid || (st.st_mode & 0777) != m) {
        errno = EACCES;
        return fail();
    }

    return 0;
}

int tu_make_secure_parent_dir(const char *fn, mode_t m, uid_t uid, gid_t gid) {
    owned_str dir(tu_parent_dir(fn));
    if (!dir)
        return -1;

    return tu_make_secure_dir(dir.get(), m, uid, gid);
}

char *tu_get_state_dir(void) {
    owned_str d;
    if (const char *e = getenv("TUNRA_STATE_PATH"))
        d.reset(tu_xstrdup(e));
    else
        d.reset(get_config_home_dir());

    if (!d)
        return nullptr;

    if (tu_make_secure_dir(d.get(), 0700, (uid_t) -1, (gid_t) -1) < 0) {
        tu_log_error("Failed to create secure directory: %s", tu_cstrerror(errno));
        return nullptr;
    }

    return d.release();
}

char *tu_get_runtime_dir(void) {
    const mode_t m = tu_in_system_mode() ? 0755 : 0700;

    if (const char *d = getenv("TUNRA_RUNTIME_PATH")) {
        if (tu_make_secure_dir(d, m, (uid_t) -1, (gid_t) -1) < 0) {
            tu_log_error("Failed to create secure directory: %s", tu_cstrerror(errno));
            return nullptr;
        }
        return tu_xstrdup(d);
    }

    owned_str home(get_config_home_dir());
    if (!home)
        return nullptr;

    if (tu_make_secure_dir(home.get(), m, (uid_t) -1, (gid_t) -1) < 0) {
        tu_log_error("Failed to create secure directory: %s", tu_cstrerror(errno));
        return nullptr;
    }

    owned_str mid(tu_machine_id());
    if (!mid)
        return nullptr;

    owned_str k(tu_sprintf_malloc("%s/%s-runtime", home.get(), mid.get()));
    owned_str t(tu_sprintf_malloc("%s.tmp", k.get()));
    unsigned tmp_link_waits = 0;

    for (;;) {
        owned_str p(tu_readlink(k.get()));

        if (!p) {
            if (errno != ENOENT) {
                tu_log_error("Failed to stat runtime directory %s: %s", k.get(), tu_cstrerror(errno));
                return nullptr;
            }

            if (make_random_dir_and_link(k.get()) >= 0)
                return k.release();

            // Another process made the link first: use it.
            if (errno == EEXIST)
                continue;

            return nullptr;
        }

        if (!tu_is_path_absolute(p.get())) {
            tu_log_error("Path %s in link %s is not absolute.", p.get(), k.get());
            errno = ENOENT;
            return nullptr;
        }

        struct stat st;
        if (lstat(p.get(), &st) < 0) {
            if (errno != ENOENT) {
                tu_log_error("Failed to stat runtime directory %s: %s", p.get(), tu_cstrerror(errno));
                return nullptr;
            }
        } else {
            if (S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700)
                return k.release();

            tu_log_info("Hmm, runtime path exists, but points to an invalid directory. Changing runtime directory.");
        }

        // Replace the link atomically: make the new one under a temporary name, then rename it
        // over the old one, so that nobody ever sees the link missing.
        owned_str ours;
        if (make_random_dir_and_link(t.get(), &ours) < 0) {
            if (errno != EEXIST) {
                tu_log_error("Failed to symlink %s: %s", t.get(), tu_cstrerror(errno));
                return nullptr;
            }

            switch (drop_stale_tmp_link(t.get(), &tmp_link_waits)) {
                case tmp_link_verdict::retry_now:
                    break;
                case tmp_link_verdict::wait:
                    tu_msleep(10);
                    break;
                case tmp_link_verdict::fail:
                    return nullptr;
            }
            continue;
        }

        if (rename(t.get(), k.get()) < 0) {
            int saved = errno;

            // Somebody took our temporary link for a leftover and removed it, or renamed it over
            // the link for us. Drop our directory unless the link leads to it, and look again.
            if (saved == ENOENT) {
                owned_str now(tu_readlink(k.get()));
                if (!now || strcmp(now.get(), ours.get()) != 0)
                    rmdir(ours.get());
                continue;
            }

            tu_log_error("Failed to rename %s to %s: %s", t.get(), k.get(), tu_cstrerror(saved));
            errno = saved;
            return nullptr;
        }

        return k.release();
    }
}

char *tu_state_path(const char *fn, bool prepend_machine_id) {
    if (fn && tu_is_path_absolute(fn))
        return tu_xstrdup(fn);

    owned_str d(tu_get_state_dir());
    if (!d)
        return nullptr;

    if (!fn)
        return d.release();

    if (!prepend_machine_id)
        return tu_sprintf_malloc("%s/%s", d.get(), fn);

    owned_str mid(tu_machine_id());
    if (!mid)
        return nullptr;

    return tu_sprintf_malloc("%s/%s-%s", d.get(), mid.get(), fn);
}

char *tu_runtime_path(const char *fn) {
    if (fn && tu_is_path_absolute(fn))
        return tu_xstrdup(fn);

    return path_in_dir(tu_get_runtime_dir(), fn);
}

namespace {

// The configuration file search shared by find (probe with access()) and open (fopen()). try_one
// returns true when the candidate can be used.
template <typename Try>
bool search_config_file(const char *global, const char *local, const char *env, const char *warning,
                        Try try_one, char **found) {
    if (env) {
        if (const char *fn = getenv(env)) {
            if (try_one(fn)) {
                *found = tu_xstrdup(fn);
                return true;
            }
            tu_log_warn(warning, fn, tu_cstrerror(errno));
            return false;
        }
    }

    if (local) {
        owned_str fn;
        if (const char *e = getenv("TUNRA_CONFIG_PATH"))
            fn.reset(tu_sprintf_malloc("%s/%s", e, local));
        else if (owned_str home(tu_get_home_dir_malloc()); home)
            fn.reset(tu_sprintf_malloc("%s/.tunra/%s", home.get(), local));
        // Without a home directory there is no per-user file: the system-wide one still counts.

        if (fn) {
            if (try_one(fn.get())) {
                *found = fn.release();
                return true;
            }

            // A file that is there but cannot be read is a mistake to report, not a reason to fall
            // back on the system-wide one.
            if (errno != ENOENT) {
                tu_log_warn(warning, fn.get(), tu_cstrerror(errno));
                return false;
            }
        }
    }

    if (global && try_one(global)) {
        *found = tu_xstrdup(global);
        return true;
    }

    errno = ENOENT;
    return false;
}

}  // namespace

char *tu_find_config_file(const char *global, const char *local, const char *env) {
    char *found = nullptr;
    auto readable = [](const char *fn) { return access(fn, R_OK) == 0; };

    if (!search_config_file(global, local, env, "Failed to access configuration file '%s': %s", readable, &found))
        return nullptr;

    return found;
}

FILE *tu_open_config_file(const char *global, const char *local, const char *env, char **result) {
    char *found = nullptr;
    FILE *f = nullptr;
    auto opens = [&f](const char *fn) {
        f = tu_fopen_cloexec(fn, "r");
        return f != nullptr;
    };

    if (!search_config_file(global, local, env, "Failed to open configuration file '%s': %s", opens, &found))
        return nullptr;

    if (result)
        *result = found;
    else
        tu_xfree(found);

    return f;
}

const char *tu_get_temp_dir(void) {
    for (const char *v : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char *t = getenv(v);
        if (t && tu_is_path_absolute(t))
            return t;
    }

    return "/tmp";
}

char *tu_get_home_dir_malloc(void) {
    return grow_until_fits([](char *b, size_t l) { return tu_get_home_dir(b, l) != nullptr; });
}

char *tu_get_binary_name_malloc(void) {
    return grow_until_fits([](char *b, size_t l) { return tu_get_binary_name(b, l) != nullptr; });
}

char *tu_getcwd(void) {
    for (size_t l = 128;; l *= 2) {
        owned_str p(tu_xnew(char, l));
        if (getcwd(p.get(), l))
            return p.release();

        if (errno != ERANGE)
            return nullptr;
    }
}

bool tu_is_path_absolute(const char *p) {
    tu_assert(p);
    return p[0] == '/';
}

char *tu_make_path_absolute(const char *p) {
    tu_assert(p);

    if (tu_is_path_absolute(p))
        return tu_xstrdup(p);

    owned_str cwd(tu_getcwd());
    if (!cwd)
        return tu_xstrdup(p);

    return tu_sprintf_malloc("%s/%s", cwd.get(), p);
}

char *tu_maybe_prefix_path(const char *path, const char *prefix) {
    tu_assert(path);

    if (tu_is_path_absolute(path))
        return tu_xstrdup(path);

    return tu_sprintf_malloc("%s/%s", prefix, path);
}

char *tu_parent_dir(const char *fn) {
    tu_assert(fn);

    const char *slash = strrchr(fn, '/');
    if (!slash) {
        errno = ENOENT;
        return nullptr;
    }

    return tu_xstrndup(fn, (size_t) (slash - fn));
}

char *tu_realpath(const char *path) {
    tu_assert(path);

    // Resolving a relative path would depend on the working directory of the moment.
    if (!tu_is_path_absolute(path)) {
        errno = EINVAL;
        return nullptr;
    }

    char *r = realpath(path, nullptr);
    if (!r)
        return nullptr;

    // The C library allocated it; hand out a string of our own allocator.
    char *t = tu_xstrdup(r);
    free(r);
    return t;
}
