// Any sequence of request datagrams to the virtual OLT, on one of the real models, so that set
// requests change the model that later requests read. Every reply carries the request's slot,
// type and tag and a length that matches its payload.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"
#include "sim/vold/olt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::models();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const auto& models = fuzz::models();
    vold::olt olt(models[in.byte() % models.size()], in.byte() % 4);
    std::string log;
    while (!in.empty()) {
        const std::string_view req = in.chunk(512);
        const auto* p = reinterpret_cast<const uint8_t*>(req.data());
        const std::vector<uint8_t> reply = olt.answer(p, req.size(), log);
        uint8_t head[5] = {};
        std::copy_n(p, std::min<size_t>(req.size(), 5), head);
        if (reply.size() < 9 || !std::equal(head, head + 5, reply.begin())) std::abort();
        if (reply[5] + 256u * reply[6] != reply.size() - 9) std::abort();
    }
    return 0;
}
