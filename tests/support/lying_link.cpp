#include "tests/support/lying_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <optional>

namespace testing_support {

namespace {

// The report types and their lengths (docs/protocol.md, section 3).
size_t report_length(uint8_t type) {
    switch (type) {
    case 0x01: return 99;
    case 0x02: return 82;
    case 0x03: return 442;
    case 0x04:
    case 0x05: return 60;
    case 0x06: return 103;
    case 0x09: return 52;
    default: return 0;
    }
}

// CRC-16/MODBUS over all but the last two bytes, stored there low byte first.
void put_crc(std::vector<uint8_t>& f) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i + 2 < f.size(); ++i) {
        crc ^= f[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    f[f.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
    f[f.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

sockaddr_in address_of(const std::string& ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1126);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
}

bool send_all(int fd, const std::vector<uint8_t>& b) {
    for (size_t done = 0; done < b.size();) {
        const ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

const char* lie_name(Lie lie) {
    switch (lie) {
    case Lie::none: return "none";
    case Lie::drop_frames: return "drop_frames";
    case Lie::pon_never: return "pon_never";
    case Lie::every_other_onu: return "every_other_onu";
    case Lie::broken_agent: return "broken_agent";
    case Lie::duplicate: return "duplicate";
    case Lie::head_swapped: return "head_swapped";
    case Lie::onus_swapped: return "onus_swapped";
    case Lie::echo_dropped: return "echo_dropped";
    case Lie::junk_after_name: return "junk_after_name";
    case Lie::slot_unfilled: return "slot_unfilled";
    }
    return "?";
}

struct LyingLink::Pair {
    int agent = -1, console = -1;
    Bytes up;                  // from the agent, not yet a whole frame
    std::deque<Bytes> echoes;  // the console's writes, which the agent returns
    uint64_t count = 0;        // the frames the lie counts
    std::optional<Bytes> held;
};

LyingLink::LyingLink(const std::string& listen, const std::string& upstream, Lie lie) : upstream_(upstream), lie_(lie) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = address_of(listen);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
        pipe2(stop_fd_, O_CLOEXEC) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    listen_fd_ = fd;
    thread_ = std::thread([this] { run(); });
}

LyingLink::~LyingLink() {
    if (thread_.joinable()) {
        (void)!write(stop_fd_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_fd_[0], stop_fd_[1]})
        if (fd >= 0) close(fd);
}

std::vector<LyingLink::Bytes> LyingLink::tell(Pair& p, Bytes f) {
    const bool report = f[0] == 0xA0;
    const uint8_t type = report ? f[1] : 0;
    const bool onu = type == 0x02 || type == 0x06;
    const bool pon_1_2 = (type == 0x02 && f[15] == 1 && f[16] == 2) || (type == 0x06 && f[8] == 1 && f[9] == 2);
    auto lied = [&](std::vector<Bytes> out) {
        ++lies_;
        return out;
    };
    std::vector<Bytes> out;
    // A frame held back goes on before anything that is not the one it waits for.
    auto flush = [&] {
        if (p.held) out.push_back(std::move(*p.held));
        p.held.reset();
    };
    switch (lie_) {
    case Lie::none: break;
    case Lie::drop_frames:
        if (report && ++p.count % 23 == 0) return lied({});
        break;
    case Lie::pon_never:
        if (pon_1_2) return lied({});
        break;
    case Lie::every_other_onu:
        if (onu && ++p.count % 2 == 0) return lied({});
        break;
    case Lie::broken_agent:
        if (pon_1_2 || (onu && ++p.count % 2 == 0)) return lied({});
        break;
    case Lie::duplicate:
        if (type == 0x06 && ++p.count % 40 == 0) return lied({f, f});
        break;
    case Lie::head_swapped:
        if (type == 0x01) {
            flush();
            p.held = std::move(f);
            return out;
        }
        if (type == 0x03 && p.held) {
            out.push_back(std::move(f));
            flush();
            return lied(std::move(out));
        }
        flush();
        break;
    case Lie::onus_swapped:
        if (type == 0x06 && p.held) {
            const bool same_pon = (*p.held)[8] == f[8] && (*p.held)[9] == f[9];
            if (!same_pon) break;
            out.push_back(std::move(f));
            flush();
            return lied(std::move(out));
        }
        if (type == 0x06 && ++p.count % 25 == 0) {
            p.held = std::move(f);
            return out;
        }
        break;
    case Lie::echo_dropped:
        if (!report) return lied({});
        break;
    case Lie::junk_after_name:
        // The names are short: byte 78 lies after the name's end.
        if (type == 0x02 && ++p.count % 30 == 0 && f[78] == 0) {
            f[78] = 'J';
            put_crc(f);
            return lied({f});
        }
        break;
    case Lie::slot_unfilled:
        if (type == 0x01) {
            // As the agent sends a slot it holds no reply of: status 0, code "0000", no PONs.
            const uint8_t unfilled[11] = {0, '0', '0', '0', '0', 0, 0, 0, 0, 0, 0};
            std::copy(std::begin(unfilled), std::end(unfilled), f.begin() + 9);
            put_crc(f);
            return lied({f});
        }
        break;
    }
    flush();
    out.push_back(std::move(f));
    return out;
}

void LyingLink::run() {
    std::list<Pair> pairs;
    for (;;) {
        std::vector<pollfd> fds = {{stop_fd_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.agent, POLLIN, 0});
            fds.push_back({p.console, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        size_t i = 2;
        for (auto it = pairs.begin(); it != pairs.end(); i += 2) {
            Pair& p = *it;
            bool open = true;
            uint8_t buf[65536];
            if (fds[i + 1].revents) {
                // One write of the console's is one control frame: passed on in one write.
                const ssize_t n = recv(p.console, buf, sizeof buf, 0);
                if (n <= 0) open = false;
                else {
                    p.echoes.emplace_back(buf, buf + n);
                    if (p.echoes.size() > 64) p.echoes.pop_front();
                    open = send_all(p.agent, p.echoes.back());
                }
            }
            if (open && fds[i].revents) {
                const ssize_t n = recv(p.agent, buf, sizeof buf, 0);
                if (n <= 0) open = false;
                else p.up.insert(p.up.end(), buf, buf + n);
                for (;;) {
                    size_t length = 0;
                    auto echo = std::find_if(p.echoes.begin(), p.echoes.end(), [&](const Bytes& e) {
                        return p.up.size() >= e.size() && std::equal(e.begin(), e.end(), p.up.begin());
                    });
                    if (echo != p.echoes.end()) {
                        length = echo->size();
                        p.echoes.erase(echo);
                    } else if (std::any_of(p.echoes.begin(), p.echoes.end(), [&](const Bytes& e) {
                                   return std::equal(p.up.begin(), p.up.end(), e.begin(), e.begin() + static_cast<std::ptrdiff_t>(std::min(e.size(), p.up.size())));
                               }) && !p.up.empty() && p.up[0] != 0xA0) {
                        break;  // a return not yet whole
                    } else if (p.up.size() >= 2) {
                        length = p.up[0] == 0xA0 ? report_length(p.up[1]) : 0;
                        if (!length) length = 1;  // nothing this link knows: passed on as it is
                    }
                    if (!length || p.up.size() < length) break;
                    Bytes frame(p.up.begin(), p.up.begin() + static_cast<std::ptrdiff_t>(length));
                    p.up.erase(p.up.begin(), p.up.begin() + static_cast<std::ptrdiff_t>(length));
                    for (const Bytes& b : length > 1 ? tell(p, std::move(frame)) : std::vector<Bytes>{frame})
                        open = open && send_all(p.console, b);
                }
            }
            if (open) {
                ++it;
                continue;
            }
            close(p.agent);
            close(p.console);
            it = pairs.erase(it);
        }
        // After the pairs the poll covered, whose places in `fds` this one would shift.
        if (fds[1].revents & POLLIN) {
            Pair p;
            p.agent = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            p.console = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa = address_of(upstream_);
            if (p.agent >= 0 && connect(p.console, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                pairs.push_back(std::move(p));
            } else {
                for (int fd : {p.agent, p.console})
                    if (fd >= 0) close(fd);
            }
        }
    }
    for (Pair& p : pairs) {
        close(p.agent);
        close(p.console);
    }
}

}  // namespace testing_support
