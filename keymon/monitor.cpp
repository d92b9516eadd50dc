#include "keymon/monitor.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/command.h"
#include "common/kvconf.h"
#include "common/sandbox.h"
#include "keymon/restore.h"

namespace {

class LibcSmiBus final : public SmiBus {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int ioctl(int fd, unsigned long request, smi_arg_t* arg) override {
        return ::ioctl(fd, request, arg);
    }
    int close(int fd) override { return ::close(fd); }
};

LibcSmiBus g_libc_bus;
std::atomic<SmiBus*> g_bus{&g_libc_bus};

constexpr int kWindowPasses = 20;
// The seventh consecutive pressed sample finds the count above this: about three seconds held.
constexpr unsigned kLongPressCount = 4;

// Leading blanks, an optional sign and digits; the rest is ignored, no digits gives 0.
int parse_flag(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void window_update(key_monitor_t& m) {
    if (m.reboot_only_window > 0) {
        --m.reboot_only_window;
        return;
    }
    m.reboot_flag = 0;
    getOltRebootFlag(&m.reboot_flag);
    if (m.reboot_flag == 1) m.reboot_only_window = kWindowPasses;
}

void set_led(key_monitor_t& m, uint32_t level) {
    m.arg.value = level;
    smi_bus().ioctl(m.fd, SMI_SET_LED, &m.arg);
}

// Waits for the release without touching the LED, then restores the factory settings. A failed
// read is not a release: the wait goes on. True when the restore has asked for the reboot.
bool long_press(key_monitor_t& m) {
    for (;;) {
        int rc = smi_bus().ioctl(m.fd, SMI_READ_KEY, &m.arg);
        appliance::sleep_ms(300);
        if (rc >= 0 && m.arg.value != 0) break;
    }
    return do_key_restore();
}

// One sample with LED level `led`. Returns 1 after a long press, else 0.
int sample(key_monitor_t& m, uint32_t led) {
    // A failed read is neither a press nor a release: the press state stays as it is, and the
    // LED goes on with the pattern of that state, so the pace of the loop is kept.
    if (smi_bus().ioctl(m.fd, SMI_READ_KEY, &m.arg) >= 0) {
        const uint32_t value = m.reboot_only_window > 0 ? 1 : m.arg.value;
        if (value == 0) {
            if (!m.pressed) {
                m.pressed = true;
                m.press_count = 0;
            } else if (m.press_count > kLongPressCount) {
                if (long_press(m)) return 1;
                // The restore could not be done: the key is released, the monitor goes on.
                m.pressed = false;
                m.press_count = 0;
            } else {
                ++m.press_count;
            }
        } else if (m.pressed) {
            do_key_reset();
            m.pressed = false;
            m.press_count = 0;
        }
    }
    if (m.pressed) {
        for (int i = 0; i < 5; ++i) {
            set_led(m, (i % 2 == 0) ? led : 1 - led);
            appliance::sleep_ms(100);
        }
    } else {
        set_led(m, led);
        appliance::sleep_ms(500);
    }
    return 0;
}

}  // namespace

SmiBus& smi_bus() { return *g_bus.load(std::memory_order_acquire); }

void set_smi_bus(SmiBus* bus) { g_bus.store(bus ? bus : &g_libc_bus, std::memory_order_release); }

int open_driver() {
    const std::string path = appliance::sandbox_path("/dev/smi_bus");
    int fd = smi_bus().open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("driver failed.%s\n", std::strerror(errno));
        return -1;
    }
    std::printf("driver success,%d\n", fd);
    return fd;
}

int monitor_pass(key_monitor_t& m) {
    window_update(m);
    if (sample(m, 0)) return 1;
    return sample(m, 1);
}

int run_monitor(key_monitor_t& m) {
    while (monitor_pass(m) == 0) {
    }
    smi_bus().close(m.fd);
    m.fd = -1;
    return 0;
}

int getOltRebootFlag(int* flag) {
    if (!flag) return -1;
    char value[128] = {};
    const std::string path = appliance::sandbox_path("/tmp/ry6200.conf");
    if (ovrin_read_config_param(path.c_str(), "rebootoltonly", value, sizeof value) == 0) {
        *flag = parse_flag(value);
        ::unlink(path.c_str());
    }
    return 0;
}

void do_key_reset() {
    std::printf("do_key_reset\r\n");
    std::fflush(stdout);
    appliance::run_command("/sbin/reboot");
}
