/*
 * Parses a semicolon-separated list of address prefixes into a doubly linked list and tests the
 * peer address of a socket against it. tu_ip_acl_new() cuts the string into pieces, has
 * parse_entry() turn each into a stack record and append() copy that to the heap; the first bad
 * piece frees what was built so far. tu_ip_acl_check() then walks the list and compares only
 * entries of the peer's address family, up to the first match. Nothing changes the list between
 * creation and tu_ip_acl_free().
 */
#include "transport/ipacl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// family tells which of the two addresses is meaningful and which range bits has.
struct acl_entry {
    acl_entry *next, *prev;
    int family;                // AF_INET or AF_INET6
    struct in_addr address_ipv4; // network order
    struct in6_addr address_ipv6;
    int bits;                  // prefix length: 0 to 32, or 0 to 128
};

struct free_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, free_deleter>;

// The IPv4 netmask of a prefix length, in host order (bits 0 gives 0, 32 all ones).
uint32_t ipv4_mask(int bits) {
    // Shifting a 32-bit value by 32 is undefined, so 0 is handled apart; 24 shifts by 8 and gives
    // 0xFFFFFF00.
    return bits == 0 ? 0 : (uint32_t) (0xFFFFFFFFu << (32 - bits));
}

bool ipv4_match(const acl_entry *e, const struct in_addr *peer) {
    uint32_t mask = ipv4_mask(e->bits);
    // XOR leaves a 1 wherever the addresses differ, and the mask keeps only differences inside the
    // prefix, so host bits set in the entry play no part.
    return ((ntohl(e->address_ipv4.s_addr) ^ ntohl(peer->s_addr)) & mask) == 0;
}

bool ipv6_match(const acl_entry *e, const struct in6_addr *peer) {
    if (e->bits == 0)
        return true;

    if (e->bits == 128)
        return memcmp(&e->address_ipv6, peer, 16) == 0;

    // Whole bytes are compared first, then the partial one: a /20 prefix gives bytes 2 and rest 4,
    // so two bytes must be equal and mask 0xF0 checks the upper half of the third.
    int bytes = e->bits / 8;
    int rest = e->bits % 8;

    if (memcmp(&e->address_ipv6, peer, (size_t) bytes) != 0)
        return false;

    if (rest == 0)
        return true;

    uint8_t mask = (uint8_t) (0xFFu << (8 - rest));
    return ((e->address_ipv6.s6_addr[bytes] ^ peer->s6_addr[bytes]) & mask) == 0;
}

bool ipv6_host_bits_set(const struct in6_addr *a, int bits) {
    // Bit 0 is the top bit of byte 0. For ::1/127 only i = 127 is tried: byte 15 with mask 0x01,
    // which is set.
    for (int i = bits; i < 128; i++)
        if (a->s6_addr[i / 8] & (0x80u >> (i % 8)))
            return true;
    return false;
}

} // namespace

struct tu_ip_acl {
    // In the order written; the first match decides.
    acl_entry *entries, *last;
};

namespace {

// Keeps the written order by adding at the tail; the links copied from e are overwritten.
void append(tu_ip_acl *acl, const acl_entry &e) {
    acl_entry *n = tu_xnew(acl_entry, 1);
    *n = e;
    n->next = nullptr;
    n->prev = acl->last;
    if (acl->last)
        acl->last->next = n;
    else
        acl->entries = n;
    acl->last = n;
}

// Parses one entry into e: true, or false after a warning.
bool parse_entry(const char *a, acl_entry *e) {
    owned_str address;
    uint32_t bits = 0;
    bool have_bits = false;

    if (const char *slash = strchr(a, '/')) {
        const char *number = slash + 1;
        // An empty prefix length would read as 0 and admit every peer of the family.
        if (!*number || tu_atou(number, &bits) < 0) {
            tu_log_warn("Failed to parse number of bits: %s", number);
            return false;
        }
        have_bits = true;
        address.reset(tu_xstrndup(a, (size_t) (slash - a)));
    } else
        address.reset(tu_xstrdup(a));

    memset(e, 0, sizeof(*e));

    if (inet_pton(AF_INET, address.get(), &e->address_ipv4) > 0) {
        e->family = AF_INET;

        if (!have_bits)
            bits = 32;
        if (bits > 32) {
            // Clamped before the cast, so a huge value is not printed as a negative number.
            tu_log_warn("Number of bits out of range: %i", (int) TU_MIN(bits, (uint32_t) INT32_MAX));
            return false;
        }
        e->bits = (int) bits;

        if (ntohl(e->address_ipv4.s_addr) & ~ipv4_mask(e->bits))
            tu_log_warn("Host part of ACL entry '%s/%u' is not zero!", address.get(), (unsigned) bits);

        return true;
    }

    if (inet_pton(AF_INET6, address.get(), &e->address_ipv6) > 0) {
        e->family = AF_INET6;

        if (!have_bits)
            bits = 128;
        if (bits > 128) {
            tu_log_warn("Number of bits out of range: %i", (int) TU_MIN(bits, (uint32_t) INT32_MAX));
            return false;
        }
        e->bits = (int) bits;

        if (ipv6_host_bits_set(&e->address_ipv6, e->bits))
            tu_log_warn("Host part of ACL entry '%s/%u' is not zero!", address.get(), (unsigned) bits);

        return true;
    }

    tu_log_warn("Failed to parse address: %s", address.get());
    return false;
}

} // namespace

tu_ip_acl *tu_ip_acl_new(const char *s) {
    tu_assert(s);

    // Zeroed memory makes entries and last null, the empty list that append() and tu_ip_acl_free()
    // expect.
    tu_ip_acl *acl = tu_xnew0(tu_ip_acl, 1);
    const char *state = nullptr;

    while (char *a = tu_split(s, ";", &state)) {
        owned_str piece(a);
        acl_entry e;

        if (!parse_entry(piece.get(), &e)) {
            tu_ip_acl_free(acl);
            return nullptr;
        }

        append(acl, e);
    }

    return acl;
}

void tu_ip_acl_free(tu_ip_acl *acl) {
    tu_assert(acl);

    while (acl_entry *e = acl->entries) {
        // The head moves on before its record is freed, since next lies in that record.
        acl->entries = e->next;
        tu_xfree(e);
    }

    tu_xfree(acl);
}

int tu_ip_acl_check(tu_ip_acl *acl, int fd) {
    struct sockaddr_storage sa; // 128 bytes
    socklen_t salen = sizeof(sa);

    tu_assert(acl);

    if (getpeername(fd, (struct sockaddr *) &sa, &salen) < 0)
        return -1;

    // The length must fit the family exactly before the address is read through the cast below.
    if (sa.ss_family == AF_INET && salen != sizeof(struct sockaddr_in))
        return -1;
    if (sa.ss_family == AF_INET6 && salen != sizeof(struct sockaddr_in6))
        return -1;
    if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6)
        return -1;

    for (const acl_entry *e = acl->entries; e; e = e->next) {
        if (e->family != sa.ss_family)
            continue;

        if (e->family == AF_INET) {
            if (ipv4_match(e, &((const struct sockaddr_in *) &sa)->sin_addr))
                return 1;
        } else {
            if (ipv6_match(e, &((const struct sockaddr_in6 *) &sa)->sin6_addr))
                return 1;
        }
    }

    return 0;
}
