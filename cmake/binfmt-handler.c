/* binfmt_misc handler of cmake/with-binfmt.sh, linked statically so that no host loader ever reads
 * a preload meant for the emulated program (the key monitor's driver stand-in). The kernel calls it
 * as "handler PROGRAM ARGS..."; it runs "QEMU -L SYSROOT [-E LD_PRELOAD=...] PROGRAM ARGS..." with
 * QEMU and SYSROOT fixed when it is compiled, and the preload removed from qemu's own environment. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char** args = calloc((size_t)argc + 6, sizeof *args);
    if (!args) return 127;
    int n = 0;
    args[n++] = QEMU;
    args[n++] = "-L";
    args[n++] = SYSROOT;
    const char* preload = getenv("LD_PRELOAD");
    if (preload) {
        static const char key[] = "LD_PRELOAD=";
        char* setting = malloc(sizeof key + strlen(preload));
        if (!setting) return 127;
        strcpy(setting, key);
        strcat(setting, preload);
        args[n++] = "-E";
        args[n++] = setting;
        unsetenv("LD_PRELOAD");
    }
    for (int i = 1; i < argc; ++i) args[n++] = argv[i];
    args[n] = NULL;
    execv(QEMU, args);
    perror(QEMU);
    return 127;
}
