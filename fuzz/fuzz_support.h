// Shared pieces of the fuzz targets: the entry point declarations, a reader that cuts one fuzz
// input into the values a target needs, and a private sandbox root per process, so that the
// readers of the appliance's fixed paths read what the fuzzer wrote and nothing of the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Takes values from the front of the input; once it is used up every value reads as zero/empty,
// so any input is a valid one.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    size_t left() const { return n_; }
    uint8_t byte() {
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    uint16_t le16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    bool flag() { return byte() & 1; }
    // Up to `max` bytes, the length taken from the input first.
    std::string_view chunk(size_t max) {
        size_t want = le16();
        return take(max ? want % (max + 1) : 0);
    }
    std::string_view take(size_t want) {
        if (want > n_) want = n_;
        std::string_view out(reinterpret_cast<const char*>(p_), want);
        p_ += want;
        n_ -= want;
        return out;
    }
    std::string_view rest() { return take(n_); }

private:
    const uint8_t* p_;
    size_t n_;
};

// Binds the time seam to a clock whose pauses return at once (now moves on by the pause), so a
// target never waits out a program's real pauses.
void instant_clock();

// Binds the command seam to a runner that starts nothing: run() succeeds, open_read() gives a
// stream of `listing()`, the text that the target set last.
void fake_commands();
std::string& listing();

// Makes a fresh directory, sets APPLIANCE_ROOT to it and removes it at exit. On tmpfs where the
// machine has one, so that a reader that syncs its output does not wait for a disk. Returns it.
const std::string& sandbox();
// Creates the folders of `fixed` under the sandbox and writes `content` there (replacing it).
void put_file(std::string_view fixed, std::string_view content);
// Removes the file of `fixed` from the sandbox, if there.
void remove_file(std::string_view fixed);

}  // namespace fuzz
