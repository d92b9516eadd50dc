/* smi_probe: the board's checks of the smi_bus driver, run over the serial console.
 *   smi_probe requests   requests 6 and 7 as keymond makes them, a bad address, a block that can
 *                        be read but not written back, and unknown requests: one line per case,
 *                        "ok" or "WRONG", exit status 0 only when every case got its answer;
 *   smi_probe led SECONDS  samples the LED's brightness in sysfs every 2 ms and prints how long
 *                        each level lasted, in milliseconds.
 * Built both natively and, on the 64-bit board, as a 32-bit program (the driver's compat path). */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define LED "/sys/class/leds/smi_bus::status/brightness"
#define KEY "/sys/class/misc/smi_bus/key"

struct block {
    uint32_t word[3];
};

static int failures;

static void expect(const char *what, int rc, int want_errno) {
    int err = rc < 0 ? errno : 0;
    int ok = want_errno ? rc == -1 && err == want_errno : rc == 0;
    printf("%s %s: %s\n", ok ? "ok" : "WRONG", what, rc < 0 ? strerror(err) : "done");
    failures += !ok;
}

static int read_sysfs(const char *path) {
    char text[16] = "";
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? atoi(text) : -1;
}

static int requests(void) {
    int fd = open("/dev/smi_bus", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("WRONG open /dev/smi_bus: %s\n", strerror(errno));
        return 1;
    }
    struct block b = {{0xa5a5a5a5u, 0x5a5a5a5au, 7}};
    expect("request 6", ioctl(fd, 6, &b), 0);
    int key = read_sysfs(KEY);
    int same = b.word[0] == 0xa5a5a5a5u && b.word[1] == 0x5a5a5a5au && (int)b.word[2] == key;
    printf("%s request 6 block: %08x %08x %u, key attribute %d\n", same ? "ok" : "WRONG",
           b.word[0], b.word[1], b.word[2], key);
    failures += !same;
    int led = read_sysfs(LED);
    b.word[2] = led ? 0 : 1;
    expect("request 7", ioctl(fd, 7, &b), 0);
    printf("%s request 7 brightness: %d, then %d\n", read_sysfs(LED) == !led ? "ok" : "WRONG",
           led, read_sysfs(LED));
    failures += read_sysfs(LED) != !led;
    b.word[2] = led;
    ioctl(fd, 7, &b);

    expect("request 6 at address 0", ioctl(fd, 6, NULL), EFAULT);
    expect("request 7 at address 0", ioctl(fd, 7, NULL), EFAULT);
    /* Readable, so the copy in succeeds; the copy back out must fail. */
    long page = sysconf(_SC_PAGESIZE);
    void *ro = mmap(NULL, (size_t)page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ro == MAP_FAILED) {
        printf("WRONG mmap: %s\n", strerror(errno));
        return 1;
    }
    expect("request 6 into read-only memory", ioctl(fd, 6, ro), EFAULT);
    expect("request 7 from read-only memory", ioctl(fd, 7, ro), 0);
    /* The block's last word past the end of the mapping. */
    char *rw = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
    if (rw == MAP_FAILED || munmap(rw + page, (size_t)page) != 0) {
        printf("WRONG mmap: %s\n", strerror(errno));
        return 1;
    }
    expect("request 6 across the end of memory", ioctl(fd, 6, rw + page - 8), EFAULT);
    b.word[2] = led;
    ioctl(fd, 7, &b);

    expect("request 5", ioctl(fd, 5, &b), ENOTTY);
    expect("request 8", ioctl(fd, 8, &b), ENOTTY);
    expect("request 6 with size and direction bits", ioctl(fd, _IOWR('s', 6, struct block), &b),
           ENOTTY);
    close(fd);
    printf("%d wrong\n", failures);
    return failures != 0;
}

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int led(double seconds) {
    double end = now_ms() + seconds * 1e3;
    int level = read_sysfs(LED);
    if (level < 0) {
        printf("no LED at %s\n", LED);
        return 1;
    }
    double since = -1;
    printf("led");
    struct timespec pause = {0, 2000000};
    while (now_ms() < end) {
        nanosleep(&pause, NULL);
        int v = read_sysfs(LED);
        if (v == level || v < 0) continue;
        double t = now_ms();
        /* The first level was seen from its middle: only whole ones are printed. */
        if (since >= 0) printf(" %d:%.0f", level, t - since);
        since = t;
        level = v;
    }
    printf("\n");
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "requests") == 0) return requests();
    if (argc == 3 && strcmp(argv[1], "led") == 0) return led(atof(argv[2]));
    fprintf(stderr, "usage: smi_probe requests | smi_probe led SECONDS\n");
    return 2;
}
