// The console's stream splitter per MiB: reports in step against streams that start no frame,
// among them one where every other offset is the head of the longest report type, so that each
// of them is a candidate to check. Fed in 64 KiB reads as the event loop does.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sim/console/crc16.h"
#include "sim/console/splitter.h"
#include "sim/console/wire.h"

namespace {

using console::Bytes;

constexpr size_t kRead = 64 * 1024;

// Every uplink type in turn, each with a good CRC.
Bytes valid_stream(size_t size) {
    const uint16_t types[] = {0xA001, 0xA002, 0xA003, 0xA004, 0xA005, 0xA006, 0xA009};
    std::mt19937 rng(1);
    Bytes out;
    for (size_t k = 0; out.size() < size; ++k) {
        const console::UplinkType* t = console::find_uplink(types[k % 7]);
        Bytes f(t->length);
        for (auto& b : f) b = static_cast<uint8_t>(rng());
        f[0] = static_cast<uint8_t>(t->type >> 8);
        f[1] = static_cast<uint8_t>(t->type);
        console::put_crc(f.data(), f.size());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

Bytes junk_stream(int kind, size_t size) {
    Bytes out(size);
    std::mt19937 rng(2);
    for (size_t i = 0; i < size; ++i) {
        switch (kind) {
        case 0: out[i] = i == 0 ? 0x00 : (i % 2 ? 0xA0 : 0x03); break;  // 00 a0 03 a0 03 ...
        case 1: out[i] = static_cast<uint8_t>(rng()); break;
        default: out[i] = 0xA0; break;  // a0 a0 ...: a head byte everywhere, no known type
        }
    }
    return out;
}

void split(benchmark::State& state, const Bytes& stream) {
    size_t pieces = 0;
    for (auto _ : state) {
        console::Splitter s;
        for (size_t at = 0; at < stream.size(); at += kRead) {
            s.feed(stream.data() + at, std::min(kRead, stream.size() - at));
            while (auto p = s.next()) pieces += p->bytes.size() > 0;
        }
        while (auto p = s.flush()) ++pieces;
    }
    benchmark::DoNotOptimize(pieces);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_Splitter_ValidFrames(benchmark::State& state) {
    static const Bytes stream = valid_stream(4u << 20);
    split(state, stream);
}

void BM_Splitter_Junk(benchmark::State& state) {
    const Bytes stream = junk_stream(static_cast<int>(state.range(0)), 1u << 20);
    split(state, stream);
    const char* names[] = {"00 a0 03 a0 03 ...", "random bytes", "a0 a0 ..."};
    state.SetLabel(names[state.range(0)]);
}

void BM_Crc16(benchmark::State& state) {
    static const Bytes frame = valid_stream(442);
    for (auto _ : state) benchmark::DoNotOptimize(console::crc16(frame.data(), 440));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 440));
}

}  // namespace

BENCHMARK(BM_Splitter_ValidFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Splitter_Junk)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc16);

BENCHMARK_MAIN();
