// Feeds one input to the client configuration's key table as the contents of "client.conf", read
// from memory through a stream, and checks that the record it leaves is one the rest of the
// client can use: every string terminated and freeable, the booleans 0 or 1.
//
// Only the settings are parsed, never the cookie: a "cookie-file" line would otherwise make the
// fuzzer create and write files wherever the input points. Inputs that contain ".include" are
// skipped for the same reason: an include opens a file by name.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/log.h"
#include "transport/client-conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_target(TU_LOG_NULL);
        return true;
    }();
    (void) quiet;

    if (size == 0)
        return 0;
    const std::string in(reinterpret_cast<const char *>(data), size);
    if (in.find(".include") != std::string::npos)
        return 0;

    FILE *f = fmemopen(const_cast<char *>(in.data()), in.size(), "r");
    if (!f)
        return 0;

    tu_client_conf *c = tu_client_conf_new();
    (void) tu_client_conf_parse(c, "client.conf", f);
    fclose(f);

    // Reading every string to its end lets the sanitizer see one that is not terminated.
    size_t total = 0;
    for (const char *s : {c->daemon_binary, c->extra_arguments, c->default_sink, c->default_source,
                          c->default_server, c->default_dbus_server, c->cookie_file})
        if (s)
            total += strlen(s);
    (void) total;

    for (tu_bool_t b : {c->autospawn, c->disable_shm, c->auto_connect_localhost, c->auto_connect_display,
                        c->cookie_valid})
        if (b != 0 && b != 1)
            abort();
    if (c->cookie_valid)
        abort();

    tu_client_conf_free(c);
    return 0;
}
