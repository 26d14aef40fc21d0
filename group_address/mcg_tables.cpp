// Name tables of the DVB codes, in the library's own code values.
//
// Names and values are part of the interface: the values are the library's
// own codes, which differ from current Linux headers for the FEC codes above
// 9 and the modulation codes 9 and 10 (mcg(3), DESCRIPTION, Name tables),
// and every capability name ends in ": ", the last one in ":  " with two
// spaces (the public header mcg.h says so).
#include "mcg.h"

extern "C" {

// The tables keep one entry a line.
// clang-format off
const dvb_code_name dvb_caps_names[DVB_CAPS_NAMES_COUNT] = {
    {"Stupid: ", 0x0},
    {"FE_CAN_INVERSION_AUTO: ", 0x1},
    {"CAN_FEC_1_2: ", 0x2},
    {"CAN_FEC_2_3: ", 0x4},
    {"CAN_FEC_3_4: ", 0x8},
    {"CAN_FEC_4_5: ", 0x10},
    {"CAN_FEC_6_7: ", 0x40},
    {"CAN_FEC_7_8: ", 0x80},
    {"CAN_FEC_8_9: ", 0x100},
    {"CAN_FEC_AUTO: ", 0x200},
    {"FE_CAN_QPSK: ", 0x400},
    {"FE_CAN_QAM_16: ", 0x800},
    {"FE_CAN_QAM_32: ", 0x1000},
    {"FE_CAN_QAM_64: ", 0x2000},
    {"FE_CAN_QAM_128: ", 0x4000},
    {"FE_CAN_QAM_256: ", 0x8000},
    {"FE_CAN_QAM_AUTO: ", 0x10000},
    {"FE_CAN_TRANSMISSION_MODE_AUTO: ", 0x20000},
    {"FE_CAN_BANDWIDTH_AUTO: ", 0x40000},
    {"FE_CAN_GUARD_INTERVAL_AUTO: ", 0x80000},
    {"FE_CAN_HIERARCHY_AUTO: ", 0x100000},
    {"FE_CAN_MUTE_TS:  ", 0x80000000},
};

const dvb_code_name dvb_inversion_names[DVB_INVERSION_NAMES_COUNT] = {
    {"INVERSION_OFF", 0},
    {"INVERSION_ON", 1},
    {"INVERSION_AUTO", 2},
};

const dvb_code_name dvb_bandwidth_names[DVB_BANDWIDTH_NAMES_COUNT] = {
    {"BANDWIDTH_6_MHZ", 2},
    {"BANDWIDTH_7_MHZ", 1},
    {"BANDWIDTH_8_MHZ", 0},
};

const dvb_code_name dvb_fec_names[DVB_FEC_NAMES_COUNT] = {
    {"FEC_1_2", 1},
    {"FEC_2_3", 2},
    {"FEC_3_4", 3},
    {"FEC_4_5", 4},
    {"FEC_5_6", 5},
    {"FEC_6_7", 6},
    {"FEC_7_8", 7},
    {"FEC_8_9", 8},
    {"FEC_AUTO", 9},
    {"FEC_NONE", 0},
    {"FEC_1_4", 10},
    {"FEC_1_3", 11},
    {"FEC_2_5", 12},
    {"FEC_9_10", 14},
};

const dvb_code_name dvb_modulation_names[DVB_MODULATION_NAMES_COUNT] = {
    {"QPSK", 0},
    {"QAM_128", 4},
    {"QAM_16", 1},
    {"QAM_256", 5},
    {"QAM_32", 2},
    {"QAM_64", 3},
    {"QPSK_S2", 9},
    {"PSK8", 10},
};

const dvb_code_name dvb_guard_interval_names[DVB_GUARD_INTERVAL_NAMES_COUNT] = {
    {"GUARD_INTERVAL_1_16", 1},
    {"GUARD_INTERVAL_1_32", 0},
    {"GUARD_INTERVAL_1_4", 3},
    {"GUARD_INTERVAL_1_8", 2},
};

const dvb_code_name dvb_hierarchy_names[DVB_HIERARCHY_NAMES_COUNT] = {
    {"HIERARCHY_1", 1},
    {"HIERARCHY_2", 2},
    {"HIERARCHY_4", 3},
    {"HIERARCHY_NONE", 0},
};

}  // extern "C"
// clang-format on
