// Any text as a virtual OLT model file: parsed or refused with a line number, and a parsed
// model answers the agent's three get requests for every slot and PON.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/vold/olt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vold::model m;
    std::string error;
    if (!vold::parse_model(std::string(reinterpret_cast<const char*>(data), size), m, error)) {
        if (error.rfind("line ", 0) != 0) std::abort();
        return 0;
    }
    vold::olt olt(std::move(m));
    std::string log;
    const uint8_t sys_info[7] = {0, vold::req_sys_info, 0, 0, 0, 0, 0};
    olt.answer(sys_info, sizeof sys_info, log);
    for (uint8_t slot = 0; slot < vold::kSlots; ++slot) {
        const uint8_t card[7] = {slot, vold::req_olt_info, 0, 0, 0, 0, 0};
        olt.answer(card, sizeof card, log);
        for (uint8_t pon = 0; pon < vold::kPons; ++pon) {
            const uint8_t table[8] = {slot, vold::req_onu_table, 0, 0, 0, 1, 0, pon};
            olt.answer(table, sizeof table, log);
        }
    }
    return 0;
}
