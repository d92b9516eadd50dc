// The console's event logs: the cost of a turn in which one of N logs was written to, with the
// watch telling which log to read, beside reading every log at such a turn (the console's way
// before each log had a watch of its own), and of a turn in which nothing was logged.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/console/log_tail.h"

namespace {

const char kLine[] = "7 1797882304.815353 +0.201 00:1c:3d:62:00:07 churn onu offline 1/2 5c:1c:3d:62:01:03\n";

// N logs in a folder of their own, each with a writer.
struct Logs {
    explicit Logs(int n) {
        char tmpl[] = "/tmp/logtailXXXXXX";
        dir = mkdtemp(tmpl);
        for (int i = 0; i < n; ++i) {
            paths.push_back(dir + "/events-" + std::to_string(i) + ".log");
            writers.push_back(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        }
    }
    ~Logs() {
        for (int fd : writers) ::close(fd);
        std::filesystem::remove_all(dir);
    }
    void write(int i) const { benchmark::DoNotOptimize(::write(writers[static_cast<size_t>(i)], kLine, sizeof kLine - 1)); }
    std::string dir;
    std::vector<std::string> paths;
    std::vector<int> writers;
};

void one_written_watched(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Logs logs(n);
    console::LogTails tails;
    std::string error;
    for (const auto& p : logs.paths)
        if (!tails.add(p, error)) state.SkipWithError(error.c_str());
    std::vector<std::string> lines, notes;
    tails.poll(true, lines, notes);
    int i = 0;
    for (auto _ : state) {
        logs.write(i);
        i = (i + 7) % n;
        lines.clear();
        tails.poll(true, lines, notes);
    }
    state.SetItemsProcessed(state.iterations());
}

// One watch for all logs, drained at a turn with news, then every log read: N reads, of which one
// finds the line.
void one_written_all_read(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Logs logs(n);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::vector<int> readers;
    for (const auto& p : logs.paths) {
        readers.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        inotify_add_watch(watch, p.c_str(), IN_MODIFY);
    }
    alignas(inotify_event) char buf[65536];
    int i = 0;
    for (auto _ : state) {
        logs.write(i);
        i = (i + 7) % n;
        while (::read(watch, buf, sizeof buf) > 0) {
        }
        for (int fd : readers)
            while (::read(fd, buf, sizeof buf) > 0) {
            }
    }
    for (int fd : readers) ::close(fd);
    ::close(watch);
    state.SetItemsProcessed(state.iterations());
}

void nothing_logged(benchmark::State& state) {
    Logs logs(static_cast<int>(state.range(0)));
    console::LogTails tails;
    std::string error;
    for (const auto& p : logs.paths) tails.add(p, error);
    std::vector<std::string> lines, notes;
    tails.poll(true, lines, notes);
    for (auto _ : state) tails.poll(false, lines, notes);
}

BENCHMARK(one_written_watched)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(one_written_all_read)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(nothing_logged)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
