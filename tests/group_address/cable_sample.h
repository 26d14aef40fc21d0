// A cable tuning as the encoder writes it into a group address, and the text
// that shows the address (mcg_dump, and the mcg_show example after it).
#ifndef MCGRAB_TEST_CABLE_SAMPLE_H
#define MCGRAB_TEST_CABLE_SAMPLE_H

#include <string>

namespace mcgtest {

constexpr const char kCableAddress[] = "ff18:3001:0:fff:86c4:3:2dc0:7fff";

// The field lines of kCableAddress.
constexpr const char kCableFields[] = "Streaming Group - 0x3 \n"
                                      "Priority - 0x0 \n"
                                      "Reception System - 0x1 \n"
                                      "CAM Handling - 0x0 \n"
                                      "Polarisation - 0x0 \n"
                                      "SATPosition - 0xfff \n"
                                      "Symbol Rate - 0x86c4 \n"
                                      "Modulation - 0x3 \n"
                                      "Frequency (0x32dc0) - 433930560 / 6457920\n"
                                      "\n"
                                      "PID - 0x1fff \n";

// What mcg_dump prints for the address addr (text) with these field lines.
inline std::string dump_text(const char *addr, const char *fields)
{
    return std::string("MCG: ") + addr + "\n\nTS-Streaming group\n-----------------------------\n" +
           fields;
}

}  // namespace mcgtest

#endif
