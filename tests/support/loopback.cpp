/*
 * Probes addresses under a prefix by binding a TCP socket to the fixed port and closing it at
 * once, so the answer holds only for that moment.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

std::string free_loopback_address(const std::string& prefix) {
    const unsigned first = static_cast<unsigned>(getpid()) % 230;
    for (unsigned i = 0; i < 230; ++i) {
        // With pid 1000, first is 80: the probe starts at .100, reaches .249 at i = 149 and wraps
        // to .20 at i = 150.
        const std::string address = prefix + "." + std::to_string(20 + (first + i) % 230);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(1126);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        if (free) return address;
    }
    return prefix + ".20";
}

}  // namespace testing_support
