/*
 * Turns the bytes of each connection into made-up packets and appends them to a capture file.
 * opened() creates the connection's Link and writes the handshake, data() cuts payload into
 * segments, and closed() writes the ending and erases the Link. They all go through segment(),
 * which builds one packet in the shared packet_ buffer and advances the sender's sequence number.
 * Without an open file, or for an id that opened() has not seen, the calls do nothing.
 */
#include "sim/console/pcap.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace console {

namespace {

// Header sizes without options. The 0x45 and 5 << 4 in segment() state the same lengths in 32-bit
// words (5 x 4 = 20), so they must change together.
constexpr size_t kEthernet = 14, kIpv4 = 20, kTcp = 20;

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}
// The file header and record headers are in the writer's byte order, which the magic tells.
void write_host32(std::FILE* f, uint32_t v) { std::fwrite(&v, 4, 1, f); }

// The Internet checksum of the bytes, added to `sum` (folded at the end).
uint32_t ones_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    // Sums big-endian 16-bit words; an odd last byte counts as the high half of a word padded with
    // zero. The largest segment, 65040 bytes, cannot overflow 32 bits.
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}
// Adds the carries back until none is left, since one pass may produce another: 0x2FFFF gives
// 0x10001, then 2, and the result is 0xFFFD.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Starting sequence numbers that differ per connection and per side, as a real stack's do.
uint32_t initial_seq(unsigned id, bool agent) { return 0x10000000u * (id % 15 + 1) + (agent ? 0x1000u : 0x8000u); }

}  // namespace

PcapWriter::~PcapWriter() {
    if (file_) std::fclose(file_);
}

bool PcapWriter::open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    write_host32(file_, 0xa1b2c3d4);  // microsecond timestamps
    const uint16_t version[2] = {2, 4};
    std::fwrite(version, 2, 2, file_);
    write_host32(file_, 0);      // time zone
    write_host32(file_, 0);      // accuracy
    write_host32(file_, 65535);  // snapshot length
    write_host32(file_, 1);      // Ethernet
    std::fflush(file_);
    return true;
}

void PcapWriter::segment(Link& l, bool agent_sends, uint8_t flags, const uint8_t* data, size_t n) {
    Side& from = agent_sends ? l.agent : l.server;
    const Side& to = agent_sends ? l.server : l.agent;
    const size_t total = kEthernet + kIpv4 + kTcp + n;
    // Zeroing the reused buffer matters: both checksums are computed with their own field still
    // zero.
    packet_.assign(total, 0);
    // Ethernet: locally administered addresses, one per side, IPv4.
    const uint8_t agent_mac[6] = {0x02, 0, 0, 0, 0, 0x01}, server_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(&packet_[0], agent_sends ? server_mac : agent_mac, 6);
    std::memcpy(&packet_[6], agent_sends ? agent_mac : server_mac, 6);
    put16(packet_, 12, 0x0800);

    const size_t ip = kEthernet;
    packet_[ip] = 0x45;
    // The length field has 16 bits; kMaxSegment keeps it at 65040 at most, and the whole frame
    // under the snapshot length.
    put16(packet_, ip + 2, static_cast<uint16_t>(kIpv4 + kTcp + n));
    put16(packet_, ip + 6, 0x4000);  // don't fragment
    packet_[ip + 8] = 64;
    packet_[ip + 9] = IPPROTO_TCP;
    // Addresses are already in network order and are copied as they are; ports were converted to
    // host order in opened(), so put16 swaps them back.
    std::memcpy(&packet_[ip + 12], &from.addr, 4);
    std::memcpy(&packet_[ip + 16], &to.addr, 4);
    put16(packet_, ip + 10, fold(ones_sum(&packet_[ip], kIpv4)));

    const size_t tcp = ip + kIpv4;
    put16(packet_, tcp, from.port);
    put16(packet_, tcp + 2, to.port);
    put32(packet_, tcp + 4, from.seq);
    // The other side's next sequence number is the acknowledgement, so each segment acknowledges
    // everything written before it in the other direction.
    put32(packet_, tcp + 8, flags & kAck ? to.seq : 0);
    packet_[tcp + 12] = 5 << 4;
    packet_[tcp + 13] = flags;
    put16(packet_, tcp + 14, 65535);
    if (n) std::memcpy(&packet_[tcp + kTcp], data, n);
    // TCP's checksum also covers a pseudo header: both addresses (8 adjacent bytes of the IP
    // header), the protocol and the TCP length.
    uint32_t pseudo = ones_sum(&packet_[ip + 12], 8);
    pseudo += IPPROTO_TCP + static_cast<uint32_t>(kTcp + n);
    put16(packet_, tcp + 16, fold(ones_sum(&packet_[tcp], kTcp + n, pseudo)));

    // SYN and FIN each take up one sequence number besides the payload. It is advanced only after
    // the header is filled in, which needs the old value.
    from.seq += static_cast<uint32_t>(n) + ((flags & (kSyn | kFin)) ? 1 : 0);

    timeval now{};
    gettimeofday(&now, nullptr);
    write_host32(file_, static_cast<uint32_t>(now.tv_sec));
    write_host32(file_, static_cast<uint32_t>(now.tv_usec));
    // Captured and original length are equal because no packet is cut short.
    write_host32(file_, static_cast<uint32_t>(total));
    write_host32(file_, static_cast<uint32_t>(total));
    std::fwrite(packet_.data(), 1, total, file_);
}

void PcapWriter::opened(unsigned id, const sockaddr_in& agent, const sockaddr_in& server) {
    if (!file_) return;
    Link& l = links_[id];
    l.agent = {agent.sin_addr.s_addr, ntohs(agent.sin_port), initial_seq(id, true)};
    l.server = {server.sin_addr.s_addr, ntohs(server.sin_port), initial_seq(id, false)};
    segment(l, true, kSyn, nullptr, 0);
    segment(l, false, kSyn | kAck, nullptr, 0);
    segment(l, true, kAck, nullptr, 0);
    std::fflush(file_);
}

void PcapWriter::data(unsigned id, bool agent_sends, const uint8_t* data, size_t n) {
    auto it = links_.find(id);
    if (!file_ || it == links_.end()) return;
    Link& l = it->second;
    // 150000 bytes become segments of 65000, 65000 and 20000; zero bytes write nothing.
    for (size_t at = 0; at < n; at += kMaxSegment) {
        const size_t len = std::min(kMaxSegment, n - at);
        segment(l, agent_sends, kPsh | kAck, data + at, len);
    }
    std::fflush(file_);
}

void PcapWriter::from_agent(unsigned id, const uint8_t* d, size_t n) { data(id, true, d, n); }
void PcapWriter::to_agent(unsigned id, const uint8_t* d, size_t n) { data(id, false, d, n); }

void PcapWriter::closed(unsigned id, const std::string& how) {
    auto it = links_.find(id);
    if (!file_ || it == links_.end()) return;
    Link& l = it->second;
    if (how == "reset") {
        segment(l, true, kRst | kAck, nullptr, 0);
    } else if (how == "console-reset") {
        segment(l, false, kRst | kAck, nullptr, 0);
    } else if (how == "peer") {
        segment(l, true, kFin | kAck, nullptr, 0);
        segment(l, false, kFin | kAck, nullptr, 0);
        segment(l, true, kAck, nullptr, 0);
    } else {
        // Any other word, such as the "console" that Server::run() passes at exit, has the console
        // send its FIN first.
        segment(l, false, kFin | kAck, nullptr, 0);
        segment(l, true, kFin | kAck, nullptr, 0);
        segment(l, false, kAck, nullptr, 0);
    }
    links_.erase(it);
    std::fflush(file_);
}

}  // namespace console
