/* binfmt_misc handler of cmake/with-binfmt.sh. The kernel calls it as "handler PROGRAM ARGS...".
 * It runs qemu (QEMU, fixed when compiled) on PROGRAM with the target's libraries from SYSROOT, and:
 * - is linked statically and hands a preload to the emulated program alone (QEMU_SET_ENV), so that
 *   a preload meant for it (the key monitor's driver stand-in, an ARM library) never reaches a host
 *   loader, which would print an error into the program's output;
 * - gives qemu PROGRAM as its argv[0], so that a process list shows "PROGRAM PROGRAM ARGS...",
 *   which the tools that look for a program by its command line recognise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "binfmt-handler: no program\n");
        return 127;
    }
    char** args = calloc((size_t)argc + 2, sizeof *args);
    if (!args) return 127;
    setenv("QEMU_LD_PREFIX", SYSROOT, 1);
    const char* preload = getenv("LD_PRELOAD");
    if (preload) {
        static const char key[] = "LD_PRELOAD=";
        char* setting = malloc(sizeof key + strlen(preload));
        if (!setting) return 127;
        strcpy(setting, key);
        strcat(setting, preload);
        setenv("QEMU_SET_ENV", setting, 1);
        unsetenv("LD_PRELOAD");
    }
    args[0] = argv[1];
    for (int i = 1; i < argc; ++i) args[i] = argv[i];
    args[argc] = NULL;
    execv(QEMU, args);
    perror(QEMU);
    return 127;
}
