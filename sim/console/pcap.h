// The console's own capture of the links it serves: a libpcap file with Ethernet, IPv4 and TCP
// headers made up around the bytes the console really read and wrote, with the connection's real
// addresses and ports and consistent sequence numbers, so that a protocol analyser reassembles the
// stream as it would from a capture on the interface. Needs no privilege. Used by the event loop
// (server.cpp) only, from its one thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace console {

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates the file and writes its header; false with `error` set when it cannot.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return file_ != nullptr; }

    // A connection was accepted: the three-way handshake, agent first.
    void opened(unsigned id, const sockaddr_in& agent, const sockaddr_in& server);
    // Bytes read from the agent / written to it, as one or more segments.
    void from_agent(unsigned id, const uint8_t* data, size_t n);
    void to_agent(unsigned id, const uint8_t* data, size_t n);
    // The connection ended: "peer" (the agent's FIN), "reset" (the agent's RST), "console-reset"
    // (the console's RST); anything else is the console's FIN.
    void closed(unsigned id, const std::string& how);

    // Largest payload of one synthetic segment; longer writes become several.
    static constexpr size_t kMaxSegment = 65000;

private:
    struct Side {
        uint32_t addr = 0;  // network order, as in sockaddr_in
        uint16_t port = 0;
        uint32_t seq = 0;   // next sequence number this side sends
    };
    struct Link {
        Side agent, server;
    };
    enum Flags : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };

    void segment(Link& l, bool agent_sends, uint8_t flags, const uint8_t* data, size_t n);
    void data(unsigned id, bool agent_sends, const uint8_t* data, size_t n);

    std::FILE* file_ = nullptr;
    std::map<unsigned, Link> links_;
    std::vector<uint8_t> packet_;
};

}  // namespace console
