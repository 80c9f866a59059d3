// The configuration-file parser and its standard value callbacks.

#include "runtime/conf-parser.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tunra/def.h>
#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// One line is read into this many bytes, so it holds at most 4095 characters; the rest of a
// longer physical line comes with the next read and counts as a line of its own.
constexpr size_t LINE_BUFFER_SIZE = 4096;

// Nesting limit for ".include", counting the outermost file. The recursion check below already
// refuses include cycles; the limit keeps a long chain of distinct files from holding an open
// file and a line buffer per level without end.
constexpr unsigned MAX_INCLUDE_DEPTH = 16;

const char WHITESPACE[] = " \t\n";
const char COMMENTS[] = "#;\n";

struct file_id {
    dev_t dev;
    ino_t ino;
};

struct parse_context {
    const tu_config_item *table;
    void *userdata;
    // The files being parsed, outermost first, by identity, so that a file reached again under
    // another name (a symbolic link, "./x", an absolute path) is still recognised. A stream
    // without a file behind it has no entry.
    std::vector<file_id> chain;
    unsigned depth = 0;
};

struct file_closer {
    void operator()(FILE *f) const {
        fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// 1 with the opened file in *f, 0 when the file does not exist (an empty file for the caller),
// -1 on any other error.
int open_config(const char *filename, file_ptr *f) {
    FILE *file = tu_fopen_cloexec(filename, "r");
    if (!file) {
        const int err = errno;
        if (err == ENOENT) {
            tu_log_debug("Failed to open configuration file '%s': %s", filename, tu_cstrerror(err));
            return 0;
        }
        tu_log_warn("Failed to open configuration file '%s': %s", filename, tu_cstrerror(err));
        return -1;
    }
    f->reset(file);
    return 1;
}

std::optional<file_id> identify(FILE *f) {
    const int fd = fileno(f);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0)
        return std::nullopt;
    return file_id{st.st_dev, st.st_ino};
}

int parse_stream(parse_context &ctx, const char *filename, FILE *f);

// The file named by an include line: absolute as it stands, else relative to the directory part
// of the including file's name (a name without one leaves it as it is).
std::string include_path(const char *filename, const char *name) {
    if (name[0] == '/')
        return name;
    const char *slash = strrchr(filename, '/');
    if (!slash)
        return name;
    return std::string(filename, static_cast<size_t>(slash - filename)) + "/" + name;
}

int include(parse_context &ctx, const char *filename, unsigned line, const char *name) {
    const std::string path = include_path(filename, name);

    file_ptr f;
    const int r = open_config(path.c_str(), &f);
    if (r <= 0)
        return r;

    const std::optional<file_id> id = identify(f.get());
    if (id) {
        for (const file_id &c : ctx.chain) {
            if (c.dev == id->dev && c.ino == id->ino) {
                tu_log_error("[%s:%u] Recursive inclusion of '%s'.", filename, line, path.c_str());
                return -1;
            }
        }
    }
    if (ctx.depth >= MAX_INCLUDE_DEPTH) {
        tu_log_error("[%s:%u] Too many nested includes (more than %u files), not including '%s'.",
                     filename, line, MAX_INCLUDE_DEPTH, path.c_str());
        return -1;
    }

    if (id)
        ctx.chain.push_back(*id);
    const int result = parse_stream(ctx, path.c_str(), f.get());
    if (id)
        ctx.chain.pop_back();
    return result;
}

int assign(parse_context &ctx, const char *filename, unsigned line, const char *section, char *text) {
    char *eq = strchr(text, '=');
    if (!eq) {
        tu_log_error("[%s:%u] Missing '='.", filename, line);
        return -1;
    }
    *eq = 0;
    const char *lvalue = tu_strip(text);
    const char *rvalue = tu_strip(eq + 1);

    for (const tu_config_item *item = ctx.table; item->parse; item++) {
        if (item->lvalue && strcmp(item->lvalue, lvalue) != 0)
            continue;
        if (item->section && (!section || strcmp(item->section, section) != 0))
            continue;
        return item->parse(filename, line, section, lvalue, rvalue, item->data, ctx.userdata) < 0 ? -1 : 0;
    }

    tu_log_error("[%s:%u] Unknown lvalue '%s' in section '%s'.", filename, line, lvalue,
                 section ? section : "n/a");
    return -1;
}

int parse_line(parse_context &ctx, const char *filename, unsigned line,
               std::optional<std::string> &section, char *l) {
    char *b = l + strspn(l, WHITESPACE);
    b[strcspn(b, COMMENTS)] = 0;

    if (!*b)
        return 0;

    if (tu_startswith(b, ".include "))
        return include(ctx, filename, line, tu_strip(b + strlen(".include ")));

    if (b[0] == '[') {
        const size_t k = strlen(b);
        if (b[k - 1] != ']') {
            tu_log_error("[%s:%u] Invalid section header.", filename, line);
            return -1;
        }
        section.emplace(b + 1, k - 2);
        return 0;
    }

    return assign(ctx, filename, line, section ? section->c_str() : nullptr, b);
}

int parse_stream(parse_context &ctx, const char *filename, FILE *f) {
    auto buffer = std::make_unique<char[]>(LINE_BUFFER_SIZE);
    std::optional<std::string> section;
    unsigned line = 0;

    ctx.depth++;
    int result = 0;
    for (;;) {
        errno = 0;
        if (!fgets(buffer.get(), LINE_BUFFER_SIZE, f)) {
            const int err = errno;
            if (ferror(f)) {
                tu_log_warn("Failed to read configuration file '%s': %s", filename,
                            tu_cstrerror(err ? err : EIO));
                result = -1;
            }
            break;
        }

        line++;
        if (parse_line(ctx, filename, line, section, buffer.get()) < 0) {
            result = -1;
            break;
        }
    }
    ctx.depth--;
    return result;
}

} // namespace

int tu_config_parse(const char *filename, FILE *f, const tu_config_item *t, void *userdata) {
    tu_assert(filename);
    tu_assert(t);

    file_ptr owned;
    if (!f) {
        const int r = open_config(filename, &owned);
        if (r <= 0)
            return r;
        f = owned.get();
    }

    parse_context ctx{t, userdata, {}};
    if (const std::optional<file_id> id = identify(f))
        ctx.chain.push_back(*id);

    return parse_stream(ctx, filename, f);
}

int tu_config_parse_int(const char *filename, unsigned line, const char *, const char *lvalue,
                        const char *rvalue, void *data, void *) {
    tu_assert(filename);
    tu_assert(lvalue);
    tu_assert(rvalue);
    tu_assert(data);

    int32_t k;
    if (tu_atoi(rvalue, &k) < 0) {
        tu_log_error("[%s:%u] Failed to parse numeric value: %s", filename, line, rvalue);
        return -1;
    }
    *static_cast<int32_t *>(data) = k;
    return 0;
}

int tu_config_parse_unsigned(const char *filename, unsigned line, const char *, const char *lvalue,
                             const char *rvalue, void *data, void *) {
    tu_assert(filename);
    tu_assert(lvalue);
    tu_assert(rvalue);
    tu_assert(data);

    uint32_t k;
    if (tu_atou(rvalue, &k) < 0) {
        tu_log_error("[%s:%u] Failed to parse numeric value: %s", filename, line, rvalue);
        return -1;
    }
    *static_cast<uint32_t *>(data) = k;
    return 0;
}

int tu_config_parse_size(const char *filename, unsigned line, const char *, const char *lvalue,
                         const char *rvalue, void *data, void *) {
    tu_assert(filename);
    tu_assert(lvalue);
    tu_assert(rvalue);
    tu_assert(data);

    uint32_t k;
    if (tu_atou(rvalue, &k) < 0) {
        tu_log_error("[%s:%u] Failed to parse numeric value: %s", filename, line, rvalue);
        return -1;
    }
    *static_cast<size_t *>(data) = k;
    return 0;
}

namespace {

int parse_bool(const char *filename, unsigned line, const char *lvalue, const char *rvalue,
               void *data, bool negate) {
    tu_assert(filename);
    tu_assert(lvalue);
    tu_assert(rvalue);
    tu_assert(data);

    const int k = tu_parse_boolean(rvalue);
    if (k < 0) {
        tu_log_error("[%s:%u] Failed to parse boolean value: %s", filename, line, rvalue);
        return -1;
    }
    *static_cast<tu_bool_t *>(data) = negate ? !k : !!k;
    return 0;
}

} // namespace

int tu_config_parse_bool(const char *filename, unsigned line, const char *, const char *lvalue,
                         const char *rvalue, void *data, void *) {
    return parse_bool(filename, line, lvalue, rvalue, data, false);
}

int tu_config_parse_not_bool(const char *filename, unsigned line, const char *, const char *lvalue,
                             const char *rvalue, void *data, void *) {
    return parse_bool(filename, line, lvalue, rvalue, data, true);
}

int tu_config_parse_string(const char *filename, unsigned, const char *, const char *lvalue,
                           const char *rvalue, void *data, void *) {
    tu_assert(filename);
    tu_assert(lvalue);
    tu_assert(rvalue);
    tu_assert(data);

    char **s = static_cast<char **>(data);
    tu_xfree(*s);
    *s = *rvalue ? tu_xstrdup(rvalue) : nullptr;
    return 0;
}
