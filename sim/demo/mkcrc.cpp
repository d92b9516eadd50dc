// appliance_mkcrc PROGRAM [CHECKFILE]: writes PROGRAM's check file ("%08x\n"), by default
// PROGRAM.crc beside it, with the checksum and writer that svcguard's start-up check reads.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/version.h"
#include "watchdog/crc32.h"
#include "watchdog/integrity.h"

int main(int argc, char** argv) {
    const char* usage = "usage: appliance_mkcrc PROGRAM [CHECKFILE]\n";
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::puts("appliance_mkcrc " SIM_VERSION);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string program = argv[1];
    const std::string check = argc == 3 ? argv[2] : program + ".crc";
    std::ifstream in(program, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "appliance_mkcrc: cannot read %s\n", program.c_str());
        return 1;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.size() > 0x7fffffffu) {
        std::fprintf(stderr, "appliance_mkcrc: cannot read %s\n", program.c_str());
        return 1;
    }
    const uint32_t crc = cs_crc32(bytes.data(), static_cast<int>(bytes.size()));
    if (qk_store_crc32_file(check.c_str(), crc) != 0) {
        std::fprintf(stderr, "appliance_mkcrc: cannot write %s\n", check.c_str());
        return 1;
    }
    return 0;
}
