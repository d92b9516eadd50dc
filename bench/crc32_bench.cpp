// Check-file checksum throughput of each formulation on an 8 MiB buffer, and the whole start-up
// check of two 8 MiB programs beside the time to merely read them. Run with
// --benchmark_counters_tabular=true to see them side by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "watchdog/crc32.h"
#include "watchdog/integrity.h"

namespace {

// Times CRC-32 over one shared buffer of pseudo-random bytes, and the check of two program files
// made from that buffer. The per-formulation timings go through one runner that takes the function
// to measure, while the entry point in use has its own. The two file benchmarks each build a
// temporary tree for their own run and remove it afterwards, so setup stays outside the timed
// loops. Registration happens during static initialisation, before main runs the benchmarks.
constexpr size_t kProgramSize = 8u << 20;

// Filled once, on the first call, and then shared. The fixed seed gives the same bytes in every
// run, so results can be compared between runs.
const std::vector<unsigned char>& program_bytes() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kProgramSize);
        std::mt19937 rng(1);
        for (auto& b : d) b = static_cast<unsigned char>(rng());
        return d;
    }();
    return data;
}

// The buffer is fetched before the loop, so filling it is not timed. DoNotOptimize keeps the
// otherwise unused result from being optimised away.
void run_form(benchmark::State& state, crc32_fn fn) {
    const auto& data = program_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(fn(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Crc32_InUse(benchmark::State& state) {
    const auto& data = program_bytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(cs_crc32(data.data(), static_cast<int>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// A throw-away appliance root holding the two programs and their check files.
class Programs {
public:
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array.
    // The root is put in the environment here because the checks are later given only "/mnt/bin",
    // without it.
    Programs() {
        char tmpl[] = "/tmp/apbenchXXXXXX";
        root_ = mkdtemp(tmpl) ? tmpl : "";
        setenv("APPLIANCE_ROOT", root_.c_str(), 1);
        std::string bin = root_ + "/mnt/bin";
        mkdir((root_ + "/mnt").c_str(), 0755);
        mkdir(bin.c_str(), 0755);
        const auto& data = program_bytes();
        for (const char* name : {"snmpd", "httpd_qn"}) {
            std::string path = bin + "/" + name;
            FILE* f = std::fopen(path.c_str(), "wb");
            std::fwrite(data.data(), 1, data.size(), f);
            std::fclose(f);
            paths_.push_back(path);
            // The stored value comes from the byte step over the bytes in memory, not from reading
            // the file back.
            qk_store_crc32_file((path + ".crc").c_str(),
                                crc32_bytewise(0, data.data(), data.size()));
        }
    }
    ~Programs() {
        for (const auto& p : paths_) {
            unlink(p.c_str());
            unlink((p + ".crc").c_str());
        }
        // rmdir removes only empty directories, so the files go first and then the directories
        // from the innermost outwards.
        rmdir((root_ + "/mnt/bin").c_str());
        rmdir((root_ + "/mnt").c_str());
        rmdir(root_.c_str());
        unsetenv("APPLIANCE_ROOT");
    }
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::string root_;
    std::vector<std::string> paths_;
};

void BM_WholeCheckOfTwoPrograms(benchmark::State& state) {
    Programs programs;
    for (auto _ : state) {
        int a = qk_app_crc_check_only("/mnt/bin", "snmpd");
        int b = qk_app_crc_check_only("/mnt/bin", "httpd_qn");
        if (a != 1 || b != 1) state.SkipWithError("programs did not verify");
    }
    // Each iteration covers both files, 2 * 8388608 = 16777216 bytes, the same figure as in the
    // plain read, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kProgramSize));
}

// What the check cannot avoid: open, size, a buffer for the whole file, read it.
void BM_ReadTwoPrograms(benchmark::State& state) {
    Programs programs;
    for (auto _ : state) {
        for (const auto& path : programs.paths()) {
            int fd = open(path.c_str(), O_RDONLY);
            struct stat st{};
            fstat(fd, &st);
            auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(st.st_size)));
            size_t got = 0;
            // read may return fewer bytes than asked for, so it continues at the offset reached
            // until the size from fstat is met; end of file or an error ends it early.
            while (got < static_cast<size_t>(st.st_size)) {
                ssize_t r = read(fd, buf + got, static_cast<size_t>(st.st_size) - got);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            benchmark::DoNotOptimize(buf);
            std::free(buf);
            close(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kProgramSize));
}

// The byte step, every formulation this processor runs, then the dispatching entry point.
int register_forms() {
    benchmark::RegisterBenchmark("BM_Crc32/byte step", run_form, crc32_bytewise)
        ->Unit(benchmark::kMillisecond);
    // Forms not marked usable are never registered, so they are never called.
    for (const crc32_form_t& f : crc32_forms())
        if (f.usable)
            benchmark::RegisterBenchmark((std::string("BM_Crc32/") + f.name).c_str(), run_form, f.fn)
                ->Unit(benchmark::kMillisecond);
    return 0;
}
// The initialiser exists for its side effect. Initialisers run in file order, so these forms are
// registered ahead of the three benchmarks below.
const int g_registered = register_forms();

BENCHMARK(BM_Crc32_InUse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTwoPrograms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeCheckOfTwoPrograms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
