// The addresses of the command line (groups and sources): socket addresses
// whose family is a property of each one.  The command line takes IPv6
// addresses only; the family is kept with every address all the same, so
// that the code that uses them names the family it handles.
#ifndef MCGRAB_NET_ADDRESS_H
#define MCGRAB_NET_ADDRESS_H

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

// Reads text as an IPv6 address into *a (port and scope 0).  Returns
// address_text::address, or another form with *a of family AF_UNSPEC.
address_text address_from_text(const char *text, net_address *a);

// The length of a's socket address for the system calls: 0 for none.
socklen_t address_length(const net_address &a);

// True when a is a multicast group address.
bool address_is_multicast(const net_address &a);

// True when a is an address that can send: not multicast, not the
// unspecified address, not an IPv4 address in IPv6 form.
bool address_is_unicast_source(const net_address &a);

// True when a and the socket address b are the same host address, of the
// same family (the ports aside).
bool address_same_host(const net_address &a, const struct sockaddr *b);

#endif
