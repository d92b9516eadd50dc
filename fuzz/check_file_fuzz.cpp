// Any check file and program bytes through the integrity check: the number parser, the check of
// one program, the writer and the checker agreeing on a check file the watchdog wrote itself,
// and the start-up check with its restore decisions (commands recorded, never run).
#include <cstdlib>
#include <string>

#include "common/sandbox.h"
#include "fuzz/fuzz_support.h"
#include "watchdog/crc32.h"
#include "watchdog/integrity.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sandbox();
    fuzz::instant_clock();
    fuzz::fake_commands();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();

    const std::string number(in.chunk(64));
    const char* end = nullptr;
    simple_strtoul(number.c_str(), &end, in.byte() % 17);
    if (end < number.c_str() || end > number.c_str() + number.size()) std::abort();

    const std::string_view program = in.chunk(4096);
    fuzz::put_file("/mnt/bin/snmpd", program);
    if (mode & 1) {
        const uint32_t crc = cs_crc32(reinterpret_cast<const unsigned char*>(program.data()),
                                      static_cast<int>(program.size()));
        const std::string check = appliance::sandbox_path("/mnt/bin/snmpd.crc");
        if (qk_store_crc32_file(check.c_str(), crc) != 0) std::abort();
        if (qk_app_crc_check_only("/mnt/bin", "snmpd") != 1) std::abort();
    } else {
        fuzz::put_file("/mnt/bin/snmpd.crc", in.chunk(300));
        const int state = qk_app_crc_check_only("/mnt/bin", "snmpd");
        if (state < 0 || state > 2) std::abort();
    }

    // The start-up check over both programs and their backup copies.
    for (const char* fixed : {"/mnt/bin/back/snmpd", "/mnt/bin/back/snmpd.crc", "/mnt/bin/httpd_qn",
                              "/mnt/bin/httpd_qn.crc", "/mnt/bin/back/httpd_qn", "/mnt/bin/back/httpd_qn.crc"}) {
        if (mode & 2) fuzz::put_file(fixed, in.chunk(512));
        else fuzz::remove_file(fixed);
    }
    qk_app_check();
    return 0;
}
