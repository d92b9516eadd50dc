// Stand-in for the reset-key driver, preloaded into keymond (LD_PRELOAD). It takes over open of
// D/dev/smi_bus (D = APPLIANCE_ROOT, trailing slashes ignored; on the emulated board, where no root
// is set and APPLIANCE_BOARD=1, the plain /dev/smi_bus) and requests 6 and 7 on that descriptor:
//   request 6 (read key): value from D/dev/smi_bus.key -- "0" pressed, "1" released, "e..." the
//     request fails with EIO; a missing file reads released, an empty one repeats the last level
//     (a writer that truncates first is never seen as a release);
//   request 7 (set LED): appends "<monotonic seconds>.<microseconds> <level>" to D/dev/smi_bus.led.
// The device file itself must exist, so that a sandbox without it shows a missing driver. Every
// other call goes on to the C library. It removes LD_PRELOAD from the environment as it loads, so
// that the shell and tools keymond starts run without it.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "sim/smi_driver/open_mode.h"

namespace {

struct smi_arg {
    uint32_t word0;
    uint32_t word1;
    uint32_t value;
};

using open_fn = int (*)(const char*, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

int g_bus_fd = -1;
uint32_t g_last_key = 1;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void drop_preload() { unsetenv("LD_PRELOAD"); }

// D/dev/smi_bus followed by suffix; false when neither a root nor the board is set.
bool sandbox_file(char* out, size_t size, const char* suffix) {
    const char* root = getenv("APPLIANCE_ROOT");
    size_t len = root ? strlen(root) : 0;
    if (len == 0) {
        const char* board = getenv("APPLIANCE_BOARD");
        if (!board || strcmp(board, "1") != 0) return false;
        root = "";
    }
    while (len > 0 && root[len - 1] == '/') --len;
    int n = snprintf(out, size, "%.*s/dev/smi_bus%s", static_cast<int>(len), root, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool is_bus(const char* path) {
    char bus[4096];
    return path && sandbox_file(bus, sizeof bus, "") && strcmp(path, bus) == 0;
}

int read_key(smi_arg* arg) {
    char path[4096];
    char text[16] = {};
    if (sandbox_file(path, sizeof path, ".key")) {
        if (FILE* f = fopen(path, "r")) {
            if (!fgets(text, sizeof text, f)) text[0] = '\0';
            fclose(f);
        } else {
            text[0] = '1';
        }
    }
    if (text[0] == 'e' || text[0] == 'E') {
        errno = EIO;
        return -1;
    }
    if (text[0] == '0' || text[0] == '1') g_last_key = static_cast<uint32_t>(text[0] - '0');
    arg->value = g_last_key;
    return 0;
}

int set_led(const smi_arg* arg) {
    char path[4096];
    if (!sandbox_file(path, sizeof path, ".led")) return 0;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (FILE* f = fopen(path, "a")) {
        fprintf(f, "%ld.%06ld %u\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000L,
                static_cast<unsigned>(arg->value));
        fclose(f);
    }
    return 0;
}

int open_common(const char* real, const char* path, int flags, va_list ap) {
    mode_t mode = 0;
    if (open_takes_mode(flags)) mode = static_cast<mode_t>(va_arg(ap, int));
    int fd = next<open_fn>(real)(path, flags, mode);
    if (fd >= 0 && is_bus(path)) g_bus_fd = fd;
    return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_common("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_common("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fd >= 0 && fd == g_bus_fd && (request == 6 || request == 7)) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        auto* block = static_cast<smi_arg*>(arg);
        return request == 6 ? read_key(block) : set_led(block);
    }
    return next<ioctl_fn>("ioctl")(fd, request, arg);
}

int close(int fd) {
    if (fd >= 0 && fd == g_bus_fd) g_bus_fd = -1;
    return next<close_fn>("close")(fd);
}

}  // extern "C"
