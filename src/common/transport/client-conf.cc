// The client configuration: defaults, "client.conf", environment and the cookie they name.

#include "transport/client-conf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <tunra/xmalloc.h>

#include "runtime/conf-parser.h"
#include "runtime/core-error.h"
#include "runtime/dirs.h"
#include "runtime/fdutil.h"
#include "runtime/i18n.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "transport/authkey.h"

namespace {

// Builds a client configuration record in layers, each overwriting the fields it names: constants
// first, then one parsed file, then environment variables. A file load that gets through parsing,
// or finds no file, goes on to fetch the cookie from whatever cookie_file names by then. The
// environment step fetches it again only when it changes that name. The strings are heap copies
// owned by the record, and cookie_valid tells callers whether the cookie bytes may be used.
constexpr char DEFAULT_CLIENT_CONFIG_FILE[] = "/etc/tunra/client.conf";
constexpr char DEFAULT_CLIENT_CONFIG_FILE_USER[] = "client.conf";
constexpr char ENV_CLIENT_CONFIG_FILE[] = "TUNRA_CLIENTCONFIG";

constexpr char DEFAULT_DAEMON_BINARY[] = "/usr/bin/ombrix";
constexpr char DEFAULT_EXTRA_ARGUMENTS[] = "--log-target=syslog";
constexpr char DEFAULT_COOKIE_FILE[] = ".tunra-cookie";

struct xfree_deleter {
    void operator()(char *p) const {
        tu_xfree(p);
    }
};
using owned_str = std::unique_ptr<char, xfree_deleter>;

// unique_ptr does not call its deleter for null, so fclose() is not reached when no file was
// opened.
struct file_closer {
    void operator()(FILE *f) const {
        fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Replaces the string in *field with a copy of value.
void set_string(char **field, const char *value) {
    // A field that was never set is null, which tu_xfree() accepts. value must not point into the
    // old string, which is gone before the copy is made.
    tu_xfree(*field);
    *field = tu_xstrdup(value);
}

} // namespace

tu_client_conf *tu_client_conf_new(void) {
    tu_client_conf *c = tu_xnew0(tu_client_conf, 1);

    // Copies rather than the constants themselves, because set_string() and tu_client_conf_free()
    // pass these fields to tu_xfree().
    c->daemon_binary = tu_xstrdup(DEFAULT_DAEMON_BINARY);
    c->extra_arguments = tu_xstrdup(DEFAULT_EXTRA_ARGUMENTS);
    c->cookie_file = tu_xstrdup(DEFAULT_COOKIE_FILE);
    c->autospawn = true;
    c->disable_shm = false;
    c->auto_connect_localhost = false;
    c->auto_connect_display = false;
    c->cookie_valid = false;
    c->shm_size = 0;

    return c;
}

void tu_client_conf_free(tu_client_conf *c) {
    tu_assert(c);

    tu_xfree(c->daemon_binary);
    tu_xfree(c->extra_arguments);
    tu_xfree(c->default_sink);
    tu_xfree(c->default_source);
    tu_xfree(c->default_server);
    tu_xfree(c->default_dbus_server);
    tu_xfree(c->cookie_file);
    tu_xfree(c);
}

int tu_client_conf_parse(tu_client_conf *c, const char *filename, FILE *f) {
    tu_assert(c);
    tu_assert(filename);
    tu_assert(f);

    // "disable-shm" and "enable-shm" write the same field; the later line wins.
    const tu_config_item table[] = {
        {"daemon-binary", tu_config_parse_string, &c->daemon_binary, nullptr},
        {"extra-arguments", tu_config_parse_string, &c->extra_arguments, nullptr},
        {"default-sink", tu_config_parse_string, &c->default_sink, nullptr},
        {"default-source", tu_config_parse_string, &c->default_source, nullptr},
        {"default-server", tu_config_parse_string, &c->default_server, nullptr},
        {"default-dbus-server", tu_config_parse_string, &c->default_dbus_server, nullptr},
        {"autospawn", tu_config_parse_bool, &c->autospawn, nullptr},
        {"cookie-file", tu_config_parse_string, &c->cookie_file, nullptr},
        {"disable-shm", tu_config_parse_bool, &c->disable_shm, nullptr},
        {"enable-shm", tu_config_parse_not_bool, &c->disable_shm, nullptr},
        {"shm-size-bytes", tu_config_parse_size, &c->shm_size, nullptr},
        {"auto-connect-localhost", tu_config_parse_bool, &c->auto_connect_localhost, nullptr},
        {"auto-connect-display", tu_config_parse_bool, &c->auto_connect_display, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };

    return tu_config_parse(filename, f, table, nullptr);
}

int tu_client_conf_load(tu_client_conf *c, const char *filename) {
    tu_assert(c);

    // Both owners clean up on each return path. found has to live until parsing ends, because
    // filename may point into it.
    file_ptr f;
    owned_str found;

    if (filename) {
        f.reset(tu_fopen_cloexec(filename, "r"));
        if (!f) {
            // Saved first, since setting up and looking up the translation may change errno before
            // the message is formatted.
            const int err = errno;
            tu_init_i18n();
            tu_log_error(_("Failed to open configuration file '%s': %s"), filename, tu_cstrerror(err));
            return -1;
        }
    } else {
        char *fn = nullptr;
        f.reset(tu_open_config_file(DEFAULT_CLIENT_CONFIG_FILE, DEFAULT_CLIENT_CONFIG_FILE_USER,
                                    ENV_CLIENT_CONFIG_FILE, &fn));
        found.reset(fn);
        if (!f) {
            // Nothing to read is the normal case; whatever else went wrong the search reported.
            if (errno == ENOENT)
                return tu_client_conf_load_cookie(c);
            return -1;
        }
        filename = found.get();
    }

    const int r = tu_client_conf_parse(c, filename, f.get());
    if (r != 0)
        return r;

    return tu_client_conf_load_cookie(c);
}

// A variable set to nothing still counts, as getenv() then returns an empty string and not null:
// an empty TUNRA_SERVER gives an empty default_server and turns autospawn off.
int tu_client_conf_env(tu_client_conf *c) {
    tu_assert(c);

    if (const char *e = getenv("TUNRA_SINK"))
        set_string(&c->default_sink, e);

    if (const char *e = getenv("TUNRA_SOURCE"))
        set_string(&c->default_source, e);

    if (const char *e = getenv("TUNRA_SERVER")) {
        set_string(&c->default_server, e);
        // A server named by the caller is the one to use: never start a local daemon instead.
        c->autospawn = false;
    }

    if (const char *e = getenv("TUNRA_BINARY"))
        set_string(&c->daemon_binary, e);

    if (const char *e = getenv("TUNRA_COOKIE")) {
        set_string(&c->cookie_file, e);
        // The bytes loaded earlier belong to the previous file name. If this load fails,
        // cookie_valid ends up false even when the earlier one succeeded.
        return tu_client_conf_load_cookie(c);
    }

    return 0;
}

// Loading can also write: a missing or empty cookie file is filled with 256 new random bytes.
int tu_client_conf_load_cookie(tu_client_conf *c) {
    tu_assert(c);

    if (!c->cookie_file)
        return -1;

    // Cleared before the attempt because a failed load may have overwritten part of the buffer: a
    // 100-byte file puts 100 bytes into cookie before it is refused for being shorter than 256.
    c->cookie_valid = false;
    if (tu_authkey_load_auto(c->cookie_file, c->cookie, sizeof(c->cookie)) < 0)
        return -1;

    c->cookie_valid = true;
    return 0;
}
