// Any text as the key monitor's password settings and as the CLI configuration they are
// written into: the rewrite never leaves a temporary file behind and never loses the file.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sandbox.h"
#include "fuzz/fuzz_support.h"
#include "keymon/restore.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::put_file("/etc/default/keymond.conf", in.chunk(2048));
    fuzz::put_file("/mnt/qkcli/qkcli.conf", in.rest());
    if (restore_cli_passwords() != 0) std::abort();  // both files are there and writable

    DIR* dir = ::opendir(appliance::sandbox_path("/mnt/qkcli").c_str());
    if (!dir) std::abort();
    int entries = 0;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++entries;
    ::closedir(dir);
    if (entries != 1) std::abort();
    return 0;
}
