// The addresses of the command line (groups and sources): socket addresses
// whose family is a property of each one.  The command line takes IPv6
// addresses and IPv4 addresses in dotted-quad form; an IPv4 address written
// in its v4-mapped IPv6 form (::ffff:a.b.c.d) reads as the IPv4 address, so
// that one host address has one form.
#ifndef MCGRAB_NET_ADDRESS_H
#define MCGRAB_NET_ADDRESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// An address as the socket calls take it, port 0.  sa.sa_family is
// AF_INET6 (in6), AF_INET (in), or AF_UNSPEC for no address.
union net_address {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
};

// What a text reads as.
enum class address_text {
    address,  // an address
    zoned,    // an IPv6 address followed by a zone ("fe80::1%eth0"), which names an interface
    none,     // no address
};

// Room for the canonical text of an address, terminator included.
constexpr int ADDRESS_TEXT_SIZE = INET6_ADDRSTRLEN;

// Reads text as an IPv4 (dotted quad) or IPv6 address into *a (port and
// scope 0; a v4-mapped IPv6 address as the IPv4 one).  Returns
// address_text::address, or another form with *a of family AF_UNSPEC.
address_text address_from_text(const char *text, net_address *a);

// The canonical text of a (inet_ntop: "239.255.0.1", "ff18:5100::") into
// out, of ADDRESS_TEXT_SIZE bytes; "" for no address.
void address_canonical(const net_address &a, char *out);

// a as an IPv6 address, the form the library's opens take: an IPv4 one
// v4-mapped (::ffff:a.b.c.d), none as the unspecified address.
struct in6_addr address_in6(const net_address &a);

// "IPv4" or "IPv6", the family of a as the messages name it.
const char *address_family_name(const net_address &a);

// The length of a's socket address for the system calls: 0 for none.
socklen_t address_length(const net_address &a);

// True when a is a multicast group address (IPv4: 224.0.0.0/4).
bool address_is_multicast(const net_address &a);

// True when a is an address that can send: not multicast, not the
// unspecified address, and for IPv4 not the broadcast address.
bool address_is_unicast_source(const net_address &a);

// True when a and the socket address b are the same host address (the
// ports aside).  An IPv4 address equals its v4-mapped IPv6 form, as the
// senders of a datagram received on an IPv6 socket show.
bool address_same_host(const net_address &a, const struct sockaddr *b);

#endif
