// Feeds one input (up to its first NUL) to the server-address parser and to the IP-address test,
// and checks what a successful parse promises: a host or path, and for a UNIX address no port.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "transport/parseaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_target(TU_LOG_NULL);
        return true;
    }();
    (void) quiet;

    const std::string in(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

    tu_parsed_address a;
    if (tu_parse_address(in.c_str(), &a) == 0) {
        if (!a.path_or_host)
            abort();
        if (a.type == TU_PARSED_ADDRESS_UNIX && a.port != 0)
            abort();
        if (a.type != TU_PARSED_ADDRESS_UNIX && a.type != TU_PARSED_ADDRESS_TCP4 &&
            a.type != TU_PARSED_ADDRESS_TCP6 && a.type != TU_PARSED_ADDRESS_TCP_AUTO)
            abort();
        // The host or path is a piece of the input.
        if (in.find(a.path_or_host) == std::string::npos)
            abort();
        tu_xfree(a.path_or_host);
    } else if (a.path_or_host)
        abort();

    (void) tu_is_ip_address(in.c_str());
    return 0;
}
