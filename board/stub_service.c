/* Stand-in for a service program of the board (the SNMP agent, the web server): it puts itself
 * into the background as those daemons do, so that a shell starting it gets control back, and
 * then idles until it is killed. It is an ELF program like the real ones, so that the kernel keeps
 * it busy while it runs and a copy onto it fails. */
#include <signal.h>
#include <unistd.h>

int main(void) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;
    setsid();
    if (chdir("/") != 0) return 1;
    for (int fd = 0; fd < 3; ++fd) close(fd);
    for (;;) pause();
}
