// The program's own name.

#include <tunra/util.h>

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>

#include <tunra/xmalloc.h>

#include "runtime/core-util.h"
#include "runtime/macros.h"

// Derives the program's name from the /proc/self/exe link, else from the calling thread's name;
// the path helper returns a pointer into its argument, not a copy.
char *tu_path_get_filename(const char *p) {
    if (!p)
        return nullptr;

    if (const char *fn = strrchr(p, '/'))
        return const_cast<char *>(fn + 1);
    return const_cast<char *>(p);
}

char *tu_get_binary_name(char *s, size_t l) {
    tu_assert(s);
    tu_assert(l > 0);

    if (char *rp = tu_readlink("/proc/self/exe")) {
        // The copy must precede the free: the file name points into rp.
        tu_strlcpy(s, tu_path_get_filename(rp), l);
        tu_xfree(rp);
        return s;
    }

    char tcomm[17] = {};
    if (prctl(PR_GET_NAME, (unsigned long) tcomm, 0, 0, 0) == 0) {
        tu_strlcpy(s, tcomm, l);
        return s;
    }

    errno = ENOENT;
    return nullptr;
}
