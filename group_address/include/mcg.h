/* mcg - DVB service streams named by IPv6 multicast group addresses.
 *
 * A group address (an "mcg") is a struct in6_addr in network byte order,
 * read as eight big-endian 16-bit words:
 *
 *   word 0        0xff18 (multicast, transient, organisation-local)
 *   word 1        bits 15-12 streaming group, 11-8 priority,
 *                 7-0 reception system (delivery system code, MCG_TYPE_*)
 *   word 2        CAM handling
 *   word 3        bits 15-12 polarisation (satellite only),
 *                 11-0 satellite position
 *   word 4        symbol rate word (per delivery system)
 *   word 5        modulation word (per delivery system; bits 15-14 inversion)
 *   word 6        frequency steps, bits 15-0
 *   word 7        bits 15-13 frequency steps 18-16, 12-0 PID
 *
 * A frequency step is 50 kHz for the satellite systems and 25000/12 Hz for
 * all others.  Every function works on the address bytes only, whatever the
 * host's byte order.  No function keeps state; one address must not be
 * changed by two threads at once.
 */
#ifndef MCG_H
#define MCG_H

#include <stdint.h>
#include <netinet/in.h>
#include <linux/dvb/frontend.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Delivery system codes: the reception system of an address and the
 * frontend type argument of the codec.  0 to 3 are the Linux DVB frontend
 * types FE_QPSK, FE_QAM, FE_OFDM and FE_ATSC. */
#define MCG_TYPE_SAT    0 /* satellite, qpsk parameters */
#define MCG_TYPE_CABLE  1 /* cable, qam parameters */
#define MCG_TYPE_TERR   2 /* terrestrial, ofdm parameters */
#define MCG_TYPE_ATSC   3 /* ATSC, vsb parameters */
#define MCG_TYPE_SAT_S2 4 /* satellite, second-generation modulation */

/* The only streaming group that mcg_decode_tuning accepts. */
#define MCG_TUNING_GROUP 3

/* Second-generation modulation codes, carried in bits 23-16 of the
 * satellite fec_inner (the FEC code itself is in bits 3-0). */
#define MCG_MOD_QPSK_S2 9
#define MCG_MOD_PSK8    10

/* ---- Field accessors ----------------------------------------------------
 * Setters change only their own field (mcg_streaming_group_set excepted).
 * Getters write through their output pointer and do nothing when it is
 * null.  None of them returns a result. */

/* Overwrites the whole address with the base group of streaming_group (its
 * low 4 bits): ff18:g100:: with priority 1, everything else 0. */
void mcg_base_group_init(struct in6_addr *addr, int streaming_group);

/* Sets the streaming group (low 4 bits), keeping priority and reception
 * system; also clears the CAM handling word and the PID (the top three
 * frequency bits in word 7 stay). */
void mcg_streaming_group_set(struct in6_addr *addr, int streaming_group);
/* Streaming group, 0-15. */
void mcg_streaming_group_get(const struct in6_addr *addr, int *streaming_group);

/* Sets the priority to priority & 0xf. */
void mcg_priority_set(struct in6_addr *addr, int priority);
/* Priority, 0-15. */
void mcg_priority_get(const struct in6_addr *addr, int *priority);

/* Sets the satellite position to position & 0xfff; polarisation stays. */
void mcg_sat_position_set(struct in6_addr *addr, int position);
/* Satellite position, 0-4095. */
void mcg_sat_position_get(const struct in6_addr *addr, int *position);

/* Sets the PID, which must be 0-8191 (it is not masked; a larger value
 * runs into the frequency bits of word 7). */
void mcg_pid_set(struct in6_addr *addr, int pid);
/* PID, 0-8191. */
void mcg_pid_get(const struct in6_addr *addr, int *pid);

/* Sets the CAM handling word to the low 16 bits of value. */
void mcg_cam_handling_set(struct in6_addr *addr, int value);
/* CAM handling word, 0-65535. */
void mcg_cam_handling_get(const struct in6_addr *addr, int *value);

/* ---- Tuning parameter codec --------------------------------------------- */

/* Satellite settings (types 0 and 4).  pol_high (bit 0), pol_mid (bit 0)
 * and pol_low (bits 1-0) make up the polarisation bits of word 3;
 * prefix_bytes is carried by the caller only (the decoder clears it). */
typedef struct mcg_sat_settings {
    unsigned char prefix_bytes[8];
    int32_t pol_high;
    int32_t pol_mid;
    int32_t pol_low;
} mcg_sat_settings;

#define MCG_AUX_SLOTS 8

/* The decoded contents of one address. */
typedef struct mcg_tuning_record {
    struct in6_addr mcg;  /* copy of the address */
    int32_t type;         /* frontend type, MCG_TYPE_* */
    mcg_sat_settings sat; /* zero for non-satellite types */
    int32_t pid;          /* 0-8191 */
    struct dvb_frontend_parameters params;
    int32_t sat_position;                /* 0-4095 */
    int32_t aux_slots[MCG_AUX_SLOTS][3]; /* set to (-1, 0, 0) on decode */
} mcg_tuning_record;

/* Writes all 16 bytes of addr for a tuning: streaming group (low 4 bits),
 * frontend type (MCG_TYPE_*, or any other number), satellite settings
 * (read for types 0 and 4 only, where they are required; may be null
 * otherwise), frontend parameters (required; the union variant of the
 * type is read) and PID.  Frequencies are rounded to the nearest step; the
 * satellite fec_inner may carry MCG_MOD_QPSK_S2 or MCG_MOD_PSK8 in bits
 * 23-16.  Values are not range-checked beyond the bit widths above. */
void mcg_encode_tuning(struct in6_addr *addr, int streaming_group, int type,
                       const mcg_sat_settings *sat, const struct dvb_frontend_parameters *params,
                       int pid);

/* Decodes an address of streaming group 3 into its frontend type,
 * satellite settings, frontend parameters and PID.  Any output may be null
 * and is then not written; the sat and params outputs are cleared first.
 * Returns 0, or -1 (writing nothing) when the streaming group is not 3. */
int mcg_decode_tuning(const struct in6_addr *addr, int *type, mcg_sat_settings *sat,
                      struct dvb_frontend_parameters *params, int *pid);

/* Fills record (required) from addr: the address copy, then the fields of
 * mcg_decode_tuning, the satellite position and the aux slots.  Returns 0,
 * or -1 when the streaming group is not 3; the record then holds only the
 * address copy and is otherwise unchanged. */
int mcg_decode_tuning_record(const struct in6_addr *addr, mcg_tuning_record *record);

/* ---- Name tables ---------------------------------------------------------
 * The library's own codes (they differ from current Linux headers for the
 * FEC codes above 9 and the modulation codes 9 and 10).  Rows are scanned
 * in order. */

typedef struct dvb_code_name {
    const char *name;
    uint32_t value;
} dvb_code_name;

#define DVB_CAPS_NAMES_COUNT           22
#define DVB_INVERSION_NAMES_COUNT      3
#define DVB_BANDWIDTH_NAMES_COUNT      3
#define DVB_FEC_NAMES_COUNT            14
#define DVB_MODULATION_NAMES_COUNT     8
#define DVB_GUARD_INTERVAL_NAMES_COUNT 4
#define DVB_HIERARCHY_NAMES_COUNT      4

/* Capability flags; each name ends in ": " (the last in ":  "). */
extern const dvb_code_name dvb_caps_names[DVB_CAPS_NAMES_COUNT];
extern const dvb_code_name dvb_inversion_names[DVB_INVERSION_NAMES_COUNT];
extern const dvb_code_name dvb_bandwidth_names[DVB_BANDWIDTH_NAMES_COUNT];
extern const dvb_code_name dvb_fec_names[DVB_FEC_NAMES_COUNT];
extern const dvb_code_name dvb_modulation_names[DVB_MODULATION_NAMES_COUNT];
extern const dvb_code_name dvb_guard_interval_names[DVB_GUARD_INTERVAL_NAMES_COUNT];
extern const dvb_code_name dvb_hierarchy_names[DVB_HIERARCHY_NAMES_COUNT];

/* ---- Diagnostic printers (to standard output) ---------------------------- */

/* Prints a frontend info record and its capability flags one by one. */
void dvb_dump_frontend_info(const struct dvb_frontend_info *info);

/* Prints frontend parameters as terrestrial (ofdm) settings with code
 * names; a code without a name prints no line. */
void dvb_dump_frontend_settings(const struct dvb_frontend_parameters *params);

/* Prints a group address and its fields. */
void mcg_dump(const struct in6_addr *addr);

#ifdef __cplusplus
}
#endif

#endif /* MCG_H */
