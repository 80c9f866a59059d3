// Loads one input as the contents of a cookie file, through each reader of such files: the
// loader itself, the core's shared cookie (the native protocol's and the ESOUND key), and the
// client configuration's cookie. The first byte chooses the length asked for: the native cookie,
// the ESOUND key, or 1 to 64 bytes. Properties checked on a memory file:
// - an empty file is filled with exactly the length asked for, and that is what was loaded;
// - a file shorter than asked for, but not empty, is refused and left as it was;
// - a longer or exact file gives its first bytes and is left as it was;
// - the core's cookie holds what the loader holds; a second size of a held file is refused;
// - a cookie saved and loaded back is what was saved, and the file's tail stays.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "core/auth-cookie.h"
#include "core/core.h"
#include "core/protocol-esound.h"
#include "runtime/log.h"
#include "transport/authkey.h"
#include "transport/client-conf.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

struct fixture {
    tu_mainloop *loop;
    tu_core *core;
    int fd;
    std::string path;

    fixture() {
        tu_log_set_target(TU_LOG_NULL);
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        // A memory file, opened by its /proc name as any file is: a disk file system would spend
        // most of the time on truncating.
        fd = memfd_create("fuzz-cookie", MFD_CLOEXEC);
        if (fd < 0)
            abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }

    void write_file(const uint8_t *data, size_t size) {
        if (ftruncate(fd, 0) < 0 || (size > 0 && pwrite(fd, data, size, 0) != (ssize_t) size))
            abort();
    }

    std::vector<uint8_t> read_file() {
        std::vector<uint8_t> b;
        uint8_t buf[4096];
        ssize_t r;
        while ((r = pread(fd, buf, sizeof(buf), (off_t) b.size())) > 0)
            b.insert(b.end(), buf, buf + r);
        return b;
    }
};

// What a load of length bytes from a file holding content must give: the loaded bytes, and the
// file afterwards.
void check_load(int r, const std::vector<uint8_t> &content, const uint8_t *loaded, size_t length,
                const std::vector<uint8_t> &after) {
    if (content.empty()) {
        check(r == 0, "an empty file is filled");
        check(after.size() == length, "a filled file holds the length asked for");
        check(memcmp(after.data(), loaded, length) == 0, "a filled file holds what was loaded");
    } else if (content.size() < length) {
        check(r < 0, "a short file is refused");
        check(after == content, "a refused file is left as it was");
    } else {
        check(r == 0, "a long enough file loads");
        check(memcmp(content.data(), loaded, length) == 0, "the first bytes of the file are loaded");
        check(after == content, "a loaded file is left as it was");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fixture f;
    if (size < 1)
        return 0;
    size_t length;
    switch (data[0] % 4) {
    case 0:
        length = TU_NATIVE_COOKIE_LENGTH;
        break;
    case 1:
        length = TU_ESOUND_KEY_LEN;
        break;
    default:
        length = (size_t) (data[0] >> 2) + 1;
        break;
    }
    const std::vector<uint8_t> content(data + 1, data + size);
    std::vector<uint8_t> loaded(length);

    // The loader.
    f.write_file(content.data(), content.size());
    int r = tu_authkey_load(f.path.c_str(), loaded.data(), length);
    check_load(r, content, loaded.data(), length, f.read_file());

    // The core's shared cookie, as the protocols hold it.
    f.write_file(content.data(), content.size());
    tu_auth_cookie *c = tu_auth_cookie_get(f.core, f.path.c_str(), length);
    const std::vector<uint8_t> after = f.read_file();
    check_load(c ? 0 : -1, content, c ? tu_auth_cookie_read(c, length) : nullptr, length, after);
    if (c) {
        tu_auth_cookie *again = tu_auth_cookie_get(f.core, f.path.c_str(), length);
        check(again == c, "a held cookie is shared");
        tu_auth_cookie_unref(again);
        check(tu_auth_cookie_get(f.core, f.path.c_str(), length + 1) == nullptr,
              "a held cookie is not given at another size");
        tu_auth_cookie_unref(c);
    }

    // The client's cookie.
    f.write_file(content.data(), content.size());
    tu_client_conf *conf = tu_client_conf_new();
    tu_xfree(conf->cookie_file);
    conf->cookie_file = tu_xstrdup(f.path.c_str());
    r = tu_client_conf_load_cookie(conf);
    check((r == 0) == (bool) conf->cookie_valid, "the client's cookie is valid when it was loaded");
    if (content.empty() || content.size() >= TU_NATIVE_COOKIE_LENGTH)
        check_load(r, content, conf->cookie, TU_NATIVE_COOKIE_LENGTH, f.read_file());
    else
        check(r < 0, "a short file is refused");
    tu_client_conf_free(conf);

    // Saved, then loaded back: the saved bytes, and whatever followed them in the file.
    f.write_file(content.data(), content.size());
    std::vector<uint8_t> saved(length);
    for (size_t k = 0; k < length; k++)
        saved[k] = (uint8_t) (k * 7 + size);
    check(tu_authkey_save(f.path.c_str(), saved.data(), length) == 0, "a cookie can be saved");
    std::vector<uint8_t> file = f.read_file();
    check(file.size() == std::max(length, content.size()), "a saved file keeps its length or grows");
    check(memcmp(file.data(), saved.data(), length) == 0, "a saved file starts with the cookie");
    check(std::equal(file.begin() + length, file.end(), content.begin() + std::min(length, content.size())),
          "a saved file keeps its tail");
    check(tu_authkey_load(f.path.c_str(), loaded.data(), length) == 0 && loaded == saved,
          "a saved cookie loads back");

    return 0;
}
