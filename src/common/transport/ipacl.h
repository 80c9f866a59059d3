#ifndef TU_TRANSPORT_IPACL_H
#define TU_TRANSPORT_IPACL_H

// IP access lists: address prefixes written as "127.0.0.1;192.168.0.0/16;::1", used to admit TCP
// clients by their peer address. A list is immutable once parsed.
//
// IPv4 entries never match IPv6 peers and the reverse, so an IPv4-mapped IPv6 peer does not match
// an IPv4 entry. Main-loop thread only.

#include <tunra/cdecl.h>

typedef struct tu_ip_acl tu_ip_acl;

// Parses the list; an empty string gives an empty list, which admits nobody. Any malformed entry
// refuses the whole list: null after a warning. Bits set beyond an entry's prefix only warn.
TU_EXPORT tu_ip_acl *tu_ip_acl_new(const char *s);
TU_EXPORT void tu_ip_acl_free(tu_ip_acl *acl);

// 1 when the peer of the connected socket fd matches an entry, 0 when it matches none, and -1 when
// the peer address cannot be read or is neither IPv4 nor IPv6 (a UNIX socket gives -1). -1 is not
// a refusal by itself: callers must admit only on 1.
TU_EXPORT int tu_ip_acl_check(tu_ip_acl *acl, int fd);

#endif
