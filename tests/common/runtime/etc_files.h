#ifndef TU_TESTS_RUNTIME_ETC_FILES_H
#define TU_TESTS_RUNTIME_ETC_FILES_H

// Gives the calling process its own versions of system files such as /etc/passwd, /etc/group
// and /etc/hosts: it enters a private mount namespace and bind-mounts a file with the given text
// over each. Only for forked children (the namespace cannot be left again). False when the
// system does not allow it (no CAP_SYS_ADMIN).

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace tu_test {

// The exit status a child uses to say that the files could not be replaced.
constexpr int etc_files_unavailable = 77;

inline bool replace_etc_files(std::initializer_list<std::pair<const char *, std::string>> files) {
    if (unshare(CLONE_NEWNS) < 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return false;

    for (const auto &[path, text] : files) {
        char tmp[] = "/tmp/tu-etc-XXXXXX";
        int fd = mkstemp(tmp);
        if (fd < 0)
            return false;
        bool ok = write(fd, text.data(), text.size()) == (ssize_t) text.size() && fchmod(fd, 0644) == 0;
        close(fd);
        ok = ok && mount(tmp, path, nullptr, MS_BIND, nullptr) == 0;
        unlink(tmp);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace tu_test

#endif
