/* mcg_show - show what a DVB group address names, or make one.
 *
 *   mcg_show ADDRESS        prints the address's fields and, for streaming
 *                           group 3, the tuning it carries
 *   mcg_show KEY=VALUE...   prints the address that the tuning encodes to
 *
 * Keys (numbers in C notation, 0x... for hexadecimal):
 *   group (default 3), type (0 satellite, 1 cable, 2 terrestrial, 3 ATSC,
 *   4 satellite second generation), frequency (kHz on satellite, Hz
 *   otherwise), inversion, pid;
 *   satellite: symbol_rate, fec, modulation (9 QPSK_S2, 10 PSK8),
 *              pol_high, pol_mid, pol_low;
 *   cable: symbol_rate, modulation;  ATSC: modulation;
 *   terrestrial: bandwidth, code_rate_hp, code_rate_lp, constellation,
 *                transmission_mode, guard_interval, hierarchy.
 *
 * The tuning is printed in the same KEY=VALUE form, so it can be fed back.
 */
#define _POSIX_C_SOURCE 200112L

#include <mcg.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char usage_text[] =
    "usage: mcg_show ADDRESS\n"
    "       mcg_show KEY=VALUE...\n"
    "keys: group type frequency inversion pid symbol_rate fec modulation\n"
    "      pol_high pol_mid pol_low bandwidth code_rate_hp code_rate_lp\n"
    "      constellation transmission_mode guard_interval hierarchy\n";

/* Every field is a long, so that arg_slot can hand out any of them as one pointer type and
   strtol's result fits unchanged. A new field also needs a row in arg_slot's table and a use in
   encode. */
struct tuning_args {
    long group, type, frequency, inversion, pid;
    long symbol_rate, fec, modulation, pol_high, pol_mid, pol_low;
    long bandwidth, code_rate_hp, code_rate_lp, constellation;
    long transmission_mode, guard_interval, hierarchy;
};

/* Finds the field for the first len bytes of key, which is not terminated there: it runs on into
   "=VALUE". The result points into a; NULL means an unknown key. */
static long *arg_slot(struct tuning_args *a, const char *key, size_t len)
{
    static const struct {
        const char *key;
        size_t offset;
    } keys[] = {
        {"group", offsetof(struct tuning_args, group)},
        {"type", offsetof(struct tuning_args, type)},
        {"frequency", offsetof(struct tuning_args, frequency)},
        {"inversion", offsetof(struct tuning_args, inversion)},
        {"pid", offsetof(struct tuning_args, pid)},
        {"symbol_rate", offsetof(struct tuning_args, symbol_rate)},
        {"fec", offsetof(struct tuning_args, fec)},
        {"modulation", offsetof(struct tuning_args, modulation)},
        {"pol_high", offsetof(struct tuning_args, pol_high)},
        {"pol_mid", offsetof(struct tuning_args, pol_mid)},
        {"pol_low", offsetof(struct tuning_args, pol_low)},
        {"bandwidth", offsetof(struct tuning_args, bandwidth)},
        {"code_rate_hp", offsetof(struct tuning_args, code_rate_hp)},
        {"code_rate_lp", offsetof(struct tuning_args, code_rate_lp)},
        {"constellation", offsetof(struct tuning_args, constellation)},
        {"transmission_mode", offsetof(struct tuning_args, transmission_mode)},
        {"guard_interval", offsetof(struct tuning_args, guard_interval)},
        {"hierarchy", offsetof(struct tuning_args, hierarchy)},
    };
    size_t i;

    for (i = 0; i < sizeof keys / sizeof keys[0]; i++) {
        /* The length test makes the match exact: strncmp alone would take "pol" for pol_high. An
           empty key, as in "=5", matches nothing. */
        if (strlen(keys[i].key) == len && strncmp(keys[i].key, key, len) == 0) {
            return (long *)((char *)a + keys[i].offset);
        }
    }
    return NULL;
}

/* Reads all arguments before encoding, so a bad one leaves standard output empty. Returns the exit
   status: 2 for a bad argument, 1 when the address cannot be turned into text. When a key is
   repeated, the last value wins. */
static int encode(int argc, char **argv)
{
    struct tuning_args a;
    struct dvb_frontend_parameters p;
    mcg_sat_settings sat;
    struct in6_addr addr;
    char text[INET6_ADDRSTRLEN];
    int i;

    /* Keys that are not given stay 0, which makes satellite the default type; only the group has
       another default. */
    memset(&a, 0, sizeof a);
    a.group = MCG_TUNING_GROUP;
    for (i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        char *end;
        /* An argument without '=' gets no slot either, and so ends in the same message as an
           unknown key. */
        long *slot = eq ? arg_slot(&a, argv[i], (size_t)(eq - argv[i])) : NULL;

        if (!slot) {
            fprintf(stderr, "mcg_show: unknown key in \"%s\"\n", argv[i]);
            return 2;
        }
        /* strtol reports overflow through errno but does not clear it on success, so an old value
           would look like a bad number. */
        errno = 0;
        *slot = strtol(eq + 1, &end, 0);
        /* Refuses an overflow, "pid=" (no digits) and "pid=12x" (text left over). Base 0 also
           reads octal: "pid=010" is 8. */
        if (errno || end == eq + 1 || *end) {
            fprintf(stderr, "mcg_show: bad number in \"%s\"\n", argv[i]);
            return 2;
        }
    }

    /* p.u is a union, of which the switch fills just the member for the type; clearing it first
       keeps stack garbage out of whatever is not set. sat is passed for every type, so it is
       cleared too. */
    memset(&p, 0, sizeof p);
    memset(&sat, 0, sizeof sat);
    p.frequency = (__u32)a.frequency;
    p.inversion = (fe_spectral_inversion_t)a.inversion;
    switch (a.type) {
    case MCG_TYPE_SAT:
    case MCG_TYPE_SAT_S2:
        p.u.qpsk.symbol_rate = (__u32)a.symbol_rate;
        /* Two values share fec_inner: the FEC in bits 0-3, the modulation in bits 16-23. With
           fec=3 and modulation=9 it becomes 0x90003. print_tuning splits it the same way, so
           change both together. */
        p.u.qpsk.fec_inner = (fe_code_rate_t)((a.fec & 0xf) | (a.modulation & 0xff) << 16);
        sat.pol_high = (int32_t)a.pol_high;
        sat.pol_mid = (int32_t)a.pol_mid;
        sat.pol_low = (int32_t)a.pol_low;
        break;
    case MCG_TYPE_CABLE:
        p.u.qam.symbol_rate = (__u32)a.symbol_rate;
        p.u.qam.modulation = (fe_modulation_t)a.modulation;
        break;
    case MCG_TYPE_TERR:
        p.u.ofdm.bandwidth = (fe_bandwidth_t)a.bandwidth;
        p.u.ofdm.code_rate_HP = (fe_code_rate_t)a.code_rate_hp;
        p.u.ofdm.code_rate_LP = (fe_code_rate_t)a.code_rate_lp;
        p.u.ofdm.constellation = (fe_modulation_t)a.constellation;
        p.u.ofdm.transmission_mode = (fe_transmit_mode_t)a.transmission_mode;
        p.u.ofdm.guard_interval = (fe_guard_interval_t)a.guard_interval;
        p.u.ofdm.hierarchy_information = (fe_hierarchy_t)a.hierarchy;
        break;
    case MCG_TYPE_ATSC:
        p.u.vsb.modulation = (fe_modulation_t)a.modulation;
        break;
    /* An unlisted type is not refused here: it goes to mcg_encode_tuning with the union all zero. */
    default:
        break;
    }

    mcg_encode_tuning(&addr, (int)a.group, (int)a.type, &sat, &p, (int)a.pid);
    if (!inet_ntop(AF_INET6, &addr, text, sizeof text)) {
        perror("inet_ntop");
        return 1;
    }
    printf("%s\n", text);
    return 0;
}

/* The reverse of encode: the type picks the union member to read, and the names printed for the
   tuning fields are those in arg_slot's table. */
static void print_tuning(const mcg_tuning_record *r)
{
    const struct dvb_frontend_parameters *p = &r->params;

    printf("Tuning:\n");
    printf("type=%d\n", (int)r->type);
    printf("frequency=%u\n", (unsigned)p->frequency);
    printf("inversion=%u\n", (unsigned)p->inversion);
    switch (r->type) {
    case MCG_TYPE_SAT:
    case MCG_TYPE_SAT_S2:
        printf("symbol_rate=%u\n", (unsigned)p->u.qpsk.symbol_rate);
        /* Undoes the packing in encode: 0x90003 gives fec 3 here and, shifted down by 16,
           modulation 9 below. */
        printf("fec=%u\n", (unsigned)p->u.qpsk.fec_inner & 0xfu);
        printf("modulation=%u\n", (unsigned)p->u.qpsk.fec_inner >> 16 & 0xffu);
        printf("pol_high=%d\n", (int)r->sat.pol_high);
        printf("pol_mid=%d\n", (int)r->sat.pol_mid);
        printf("pol_low=%d\n", (int)r->sat.pol_low);
        break;
    case MCG_TYPE_CABLE:
        printf("symbol_rate=%u\n", (unsigned)p->u.qam.symbol_rate);
        printf("modulation=%u\n", (unsigned)p->u.qam.modulation);
        break;
    case MCG_TYPE_TERR:
        printf("bandwidth=%u\n", (unsigned)p->u.ofdm.bandwidth);
        printf("code_rate_hp=%u\n", (unsigned)p->u.ofdm.code_rate_HP);
        printf("code_rate_lp=%u\n", (unsigned)p->u.ofdm.code_rate_LP);
        printf("constellation=%u\n", (unsigned)p->u.ofdm.constellation);
        printf("transmission_mode=%u\n", (unsigned)p->u.ofdm.transmission_mode);
        printf("guard_interval=%u\n", (unsigned)p->u.ofdm.guard_interval);
        printf("hierarchy=%u\n", (unsigned)p->u.ofdm.hierarchy_information);
        break;
    case MCG_TYPE_ATSC:
        printf("modulation=%u\n", (unsigned)p->u.vsb.modulation);
        break;
    default:
        break;
    }
    printf("pid=%d\n", (int)r->pid);
    printf("sat_position=%d\n", (int)r->sat_position);
    if (r->type == MCG_TYPE_TERR) {
        dvb_dump_frontend_settings(p);
    }
}

/* Prints the dump for any IPv6 address, and the tuning only when the decoder returns 0; record is
   not read otherwise. An address without a tuning still gives exit status 0. */
static int show(const char *text)
{
    struct in6_addr addr;
    mcg_tuning_record record;

    if (inet_pton(AF_INET6, text, &addr) != 1) {
        fprintf(stderr, "mcg_show: not an IPv6 address: \"%s\"\n", text);
        return 2;
    }
    mcg_dump(&addr);
    if (mcg_decode_tuning_record(&addr, &record) == 0) {
        printf("\n");
        print_tuning(&record);
    }
    return 0;
}

int main(int argc, char **argv)
{
    /* The argc test comes first, so that argv[1] is not compared when it is NULL. Usage that was
       asked for goes to standard output with status 0; a missing argument sends it to standard
       error with status 2. */
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fputs(usage_text, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    /* IPv6 text has no '=', so that character tells the two forms apart. Two addresses go to
       encode, which refuses the first as an unknown key. */
    if (argc == 2 && !strchr(argv[1], '=')) {
        return show(argv[1]);
    }
    return encode(argc, argv);
}
