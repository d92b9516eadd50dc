// Any text as console command lines: parsed, and each frame command built as it would go on the
// wire and read back by the console's own control-frame decoder. A control frame with a good CRC
// has its code's fixed length and checks out.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/console/command.h"
#include "sim/console/decode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const console::Mac device{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        console::Command cmd;
        std::string error;
        if (!console::parse_command(line, cmd, error)) {
            if (error.empty()) std::abort();
            continue;
        }
        if (cmd.kind != console::Command::kFrame) continue;
        console::needs_device_mac(cmd);
        const console::Bytes f = console::build_frame(cmd, device);
        const console::Decoded d = console::decode_control(f.data(), f.size());
        console::summary(d);
        console::fields(d);
        if (cmd.frame == console::Command::kControl && cmd.crc == console::Command::kGoodCrc) {
            const size_t want = cmd.ctrl == console::kCtrlOlt    ? console::kOltFrameLength
                                : cmd.ctrl == console::kCtrlCard ? console::kCardFrameLength
                                                                 : console::kOnuFrameLength;
            if (f.size() != want || !d.crc_ok) std::abort();
        }
    }
    return 0;
}
