/* mcg - DVB service streams named by IPv6 multicast group addresses. */
#ifndef MCG_H
#define MCG_H

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Overwrites addr with the base group address of streaming_group. */
void mcg_base_group_init(struct in6_addr *addr, int streaming_group);

#ifdef __cplusplus
}
#endif

#endif /* MCG_H */
