// Any sequence of answers from the reset-key driver (key levels, failed requests) and any flag
// file, through the key monitor's passes up to a long press and its factory restore (commands
// recorded, never run). The monitor's counters stay in their ranges and the LED is only ever
// driven to level 0 or 1.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "keymon/monitor.h"

namespace {

fuzz::Input* g_in = nullptr;

class ScriptedDriver final : public SmiBus {
public:
    int open(const char*, int) override { return 3; }
    int ioctl(int, unsigned long request, smi_arg_t* arg) override {
        if (request == SMI_SET_LED) {
            if (arg->value > 1) std::abort();
            return 0;
        }
        // Once the script ends the key reads as released, so that a long press ends too.
        const uint8_t b = g_in && !g_in->empty() ? g_in->byte() : 1;
        if (b & 0x80) return -1;
        arg->value = b & 0x7f;
        return 0;
    }
    int close(int) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    fuzz::instant_clock();
    fuzz::fake_commands();
    static ScriptedDriver driver;
    set_smi_bus(&driver);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    g_in = &in;
    fuzz::put_file("/tmp/ry6200.conf", in.chunk(64));
    key_monitor_t m;
    m.fd = open_driver();
    for (int pass = 0; pass < 200 && !in.empty(); ++pass) {
        const int rc = monitor_pass(m);
        if (m.press_count > 5 || m.reboot_only_window < 0 || m.reboot_only_window > 20) std::abort();
        if (rc != 0) break;
    }
    fuzz::remove_file("/tmp/ry6200.conf");
    g_in = nullptr;
    return 0;
}
