#ifndef TU_TRANSPORT_PARSEADDR_H
#define TU_TRANSPORT_PARSEADDR_H

// Server address strings, as clients name a server:
//
//   ["{" machine-id "}"] ( "/" path | "unix:" path | ["tcp:" | "tcp4:" | "tcp6:"] host-part )
//   host-part = "[" host "]" [":" port] | host [":" port]
//
// A machine-id prefix restricts the address to the machine with that id; on any other machine the
// string is refused. "tcp:" means IPv4; without a prefix the family is chosen by resolution. An
// IPv6 literal needs brackets when it is followed by a port or contains ':' (without them the text
// after its last ':' is read as the port). A port that does not fit in 16 bits is refused.
//
// Safe from any thread.

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

typedef enum tu_parsed_address_type {
    TU_PARSED_ADDRESS_UNIX = 0,
    TU_PARSED_ADDRESS_TCP4 = 1,
    TU_PARSED_ADDRESS_TCP6 = 2,
    TU_PARSED_ADDRESS_TCP_AUTO = 3,
} tu_parsed_address_type_t;

typedef struct tu_parsed_address {
    tu_parsed_address_type_t type;
    char *path_or_host; // owned by the caller (tu_xfree()); null after a failure
    uint16_t port;      // 0 when the string names none
} tu_parsed_address;

// Fills *ret_p: 0, or -1 when the string is not a valid address (then path_or_host is null).
TU_EXPORT int tu_parse_address(const char *name, tu_parsed_address *ret_p);

// True when a is a numeric IPv6 or IPv4 address.
TU_EXPORT tu_bool_t tu_is_ip_address(const char *a);

#endif
