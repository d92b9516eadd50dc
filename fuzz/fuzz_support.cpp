/*
 * Puts in-process replacements behind the time and command seams and keeps a temporary directory
 * as the root for the appliance's fixed paths. The root and the listing text are shared by the
 * whole process. Call sandbox() before put_file or remove_file, since it creates the root and sets
 * the variable that names it.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "common/command.h"
#include "common/sandbox.h"

namespace fuzz {
namespace {

std::string g_root;
std::string g_listing;

class InstantClock : public appliance::Clock {
public:
    // A pause of 500 only moves now_ from 1000000 to 1000500.
    void sleep_us(uint64_t us) override { now_ += us; }
    uint64_t now_us() override { return now_; }

private:
    uint64_t now_ = 1000000;
};

class FakeCommands : public appliance::CommandRunner {
public:
    int run(std::string_view) override { return 0; }
    // The stream reads straight from g_listing's buffer, so the text must not change while a
    // stream is open.
    FILE* open_read(std::string_view) override {
        // fmemopen wants a non-empty buffer; an empty listing is an empty stream all the same.
        return g_listing.empty() ? std::fopen("/dev/null", "r")
                                 : ::fmemopen(g_listing.data(), g_listing.size(), "r");
    }
    int close_read(FILE* stream) override { return std::fclose(stream); }
};

void remove_tree() {
    if (g_root.empty()) return;
    // FTW_DEPTH visits a folder's contents before the folder, which remove() needs to find empty.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(g_root.c_str(),
         [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

void make_parents(const std::string& path) {
    // Starts past the root and its slash: for /mnt/bin/snmpd below the root it makes mnt, then
    // mnt/bin. The last name has no slash after it and is left to the caller.
    for (size_t at = g_root.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at)
        ::mkdir(path.substr(0, at).c_str(), 0755);
}

}  // namespace

void instant_clock() {
    static InstantClock clock;
    appliance::set_clock(&clock);
}

void fake_commands() {
    static FakeCommands runner;
    appliance::set_commands(&runner);
}

std::string& listing() { return g_listing; }

const std::string& sandbox() {
    if (!g_root.empty()) return g_root;
    struct stat st{};
    std::string tmpl = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
                           ? "/dev/shm/fuzz.XXXXXX"
                           : "/tmp/fuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_root = tmpl;
    ::setenv("APPLIANCE_ROOT", g_root.c_str(), 1);
    // Exit handlers do not run on abort(), so a failed check leaves the tree on disk.
    std::atexit(remove_tree);
    return g_root;
}

void put_file(std::string_view fixed, std::string_view content) {
    const std::string path = appliance::sandbox_path(fixed);
    make_parents(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n <= 0) std::abort();
        content.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

void remove_file(std::string_view fixed) { ::unlink(appliance::sandbox_path(fixed).c_str()); }

}  // namespace fuzz
