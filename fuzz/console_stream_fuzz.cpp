// Any byte stream from an agent through the console's splitter, fed in reads of any sizes, with
// some control frames expected back, and every piece through the decoder and its printed forms.
// The pieces together are the stream: no byte lost, none doubled, order kept.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/console/decode.h"
#include "sim/console/splitter.h"

namespace {

void show(const console::Piece& p) {
    console::Decoded d;
    if (p.kind == console::Piece::kUplink) d = console::decode_uplink(p.bytes.data(), p.bytes.size());
    else if (p.kind == console::Piece::kReturned || p.kind == console::Piece::kChanged)
        d = console::decode_control(p.bytes.data(), p.bytes.size());
    else return;
    const std::string line = console::summary(d) + console::fields(d);
    if (line.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    console::Splitter s;
    for (int n = in.byte() % 4; n > 0; --n) {
        const std::string_view f = in.chunk(128);
        s.expect(static_cast<uint64_t>(n), console::Bytes(f.begin(), f.end()));
    }
    const uint8_t step = in.byte();
    const std::string_view stream = in.rest();

    console::Bytes out;
    auto take = [&](const console::Piece& p) {
        if (p.bytes.empty()) std::abort();
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        show(p);
    };
    const size_t chunk = step ? step : stream.size() + 1;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        const size_t n = std::min(chunk, stream.size() - at);
        s.feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, n);
        while (auto p = s.next()) take(*p);
    }
    // What is left at the end may be two pieces: a held skipped run, then an incomplete rest.
    while (auto p = s.flush()) take(*p);
    if (s.next()) std::abort();
    if (out.size() != stream.size() || !std::equal(out.begin(), out.end(), stream.begin(),
                                                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        std::abort();
    return 0;
}
