#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace testing_support {

namespace {

bool port_free(const std::string& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1126);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return free;
}

}  // namespace

std::string free_loopback_address(const std::string& prefix) {
    // A port found free is only taken when the program under test binds it, seconds later for a
    // demo: the choice is spread over 254 x 230 addresses, at random, so that suites running side
    // by side (each with tests in parallel) almost never pick the same one in that gap.
    const size_t dot = prefix.find('.', 4);
    const std::string third = dot == std::string::npos ? "0" : prefix.substr(dot + 1);
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> second(1, 254), last(20, 249);
    for (int tries = 0; tries < 1000; ++tries) {
        const std::string address = "127." + std::to_string(second(pick)) + "." + third + "." + std::to_string(last(pick));
        if (port_free(address)) return address;
    }
    return prefix + ".20";
}

}  // namespace testing_support
