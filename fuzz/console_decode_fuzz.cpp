// Any bytes as one uplink frame and as one control frame through the console's decoders and
// the text it prints for them.
#include "fuzz/fuzz_support.h"
#include "sim/console/decode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const console::Decoded& d : {console::decode_uplink(data, size), console::decode_control(data, size)}) {
        console::summary(d);
        console::fields(d);
    }
    return 0;
}
