// The reset-key monitor: the key/LED driver requests, the sampling loop with its press counting
// and reboot-only window, the flag file reader and the reboot action. Called by keymond's main()
// and by the factory restore (do_key_reset). Single-threaded; the state lives in key_monitor_t.
#pragma once

#include <cstddef>
#include <cstdint>

// Argument block of both driver requests, passed by address.
struct smi_arg_t {
    uint32_t word0;  // zeroed once at start, never written afterwards
    uint32_t word1;  // zeroed once at start, never written afterwards
    uint32_t value;  // key level after SMI_READ_KEY (0 pressed), LED level before SMI_SET_LED
};
static_assert(sizeof(smi_arg_t) == 12);
static_assert(offsetof(smi_arg_t, value) == 8);

constexpr unsigned long SMI_READ_KEY = 6;
constexpr unsigned long SMI_SET_LED = 7;

// The driver calls, kept behind a seam so that unit tests can script the key. The real one goes
// straight to the C library's open, ioctl and close, so that a preloaded library can stand in
// for the driver.
class SmiBus {
public:
    virtual ~SmiBus() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, smi_arg_t* arg) = 0;
    virtual int close(int fd) = 0;
};

SmiBus& smi_bus();
// Binds the seam; nullptr restores the C library.
void set_smi_bus(SmiBus* bus);

// All zero when made, the argument block included (its first two words are never written again).
struct key_monitor_t {
    smi_arg_t arg{};
    int fd = -1;
    bool pressed = false;        // a press has been seen and not yet ended
    unsigned press_count = 0;    // further pressed samples since the press began (0 to 5)
    int reboot_only_window = 0;  // passes left in which the key reads as released (0 to 20)
    int reboot_flag = 0;         // value last read by getOltRebootFlag
};

// Opens /dev/smi_bus (not inherited by the commands the monitor runs) and prints the outcome.
// Returns the descriptor, or -1.
int open_driver();

// One pass of the main loop: window update, a sample with LED level 0, one with level 1.
// Returns 0 to go on, 1 once a long press has ended in the factory restore and its reboot; a
// restore that could not be done ends the press, and the monitor goes on.
int monitor_pass(key_monitor_t& m);

// Passes until a long press has restored the factory settings; then closes the driver and
// returns 0.
int run_monitor(key_monitor_t& m);

// Reads "rebootoltonly" from /tmp/ry6200.conf; on a successful read stores its integer value in
// *flag and deletes the file. Returns -1 when flag is null, else 0.
int getOltRebootFlag(int* flag);

// Prints "do_key_reset" and runs /sbin/reboot; returns when the command does.
void do_key_reset();
