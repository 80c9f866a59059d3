// Opens one input as the file of a key-value database, read-only, and checks what was read against
// a plain model of the format: records of a 4-byte little-endian length and that many bytes,
// alternating key and value; a zero length, the end of the input or a length beyond it ends the
// data; a key without a value is dropped; a repeated key keeps its first value. The input lives in
// a memory file that the database file name links to, so no run touches the disk.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "runtime/log.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

entries model(const uint8_t *data, size_t size) {
    entries out;
    std::vector<std::string> records;
    size_t pos = 0;
    for (;;) {
        if (size - pos < 4)
            break;
        uint32_t l = (uint32_t) data[pos] | (uint32_t) data[pos + 1] << 8 | (uint32_t) data[pos + 2] << 16 |
                     (uint32_t) data[pos + 3] << 24;
        pos += 4;
        if (l == 0 || l > size - pos)
            break;
        records.emplace_back(reinterpret_cast<const char *>(data + pos), l);
        pos += l;
    }
    for (size_t i = 0; i + 1 < records.size(); i += 2) {
        bool seen = false;
        for (const auto &e : out)
            seen = seen || e.first == records[i];
        if (!seen)
            out.emplace_back(records[i], records[i + 1]);
    }
    return out;
}

std::string str(const tu_datum &d) {
    return d.size ? std::string(static_cast<const char *>(d.data), d.size) : std::string();
}

std::string dir;

void remove_dir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = -1;
    static std::string base;
    if (fd < 0) {
        tu_log_set_target(TU_LOG_NULL);
        fd = memfd_create("database", MFD_CLOEXEC);
        char t[] = "/tmp/fuzz-database-XXXXXX";
        if (fd < 0 || !mkdtemp(t))
            __builtin_trap();
        dir = t;
        atexit(remove_dir);
        base = dir + "/db";
        std::string target = "/proc/self/fd/" + std::to_string(fd);
        if (symlink(target.c_str(), (base + ".x86_64-unknown-linux-gnu.simple").c_str()) < 0)
            __builtin_trap();
    }
    if (size > (1 << 20))
        return 0;

    if (ftruncate(fd, 0) < 0 || pwrite(fd, data, size, 0) != (ssize_t) size)
        __builtin_trap();

    tu_database *db = tu_database_open(base.c_str(), false);
    if (!db)
        __builtin_trap();

    entries got;
    tu_datum k = {nullptr, 0}, v = {nullptr, 0};
    tu_datum *p = tu_database_first(db, &k, &v);
    while (p) {
        got.emplace_back(str(k), str(v));

        tu_datum g = {nullptr, 0};
        if (!tu_database_get(db, &k, &g) || str(g) != str(v))
            __builtin_trap();
        tu_datum_free(&g);

        tu_datum n = {nullptr, 0};
        tu_datum_free(&v);
        p = tu_database_next(db, &k, &n, &v);
        tu_datum_free(&k);
        k = n;
    }

    if (got != model(data, size) || got.size() != tu_database_size(db))
        __builtin_trap();

    tu_database_close(db);
    return 0;
}
