// The console's TLS side (mbedTLS, linked in when the build has APPLIANCE_TLS): TlsServer holds
// the certificate, key and, for servers that authenticate their agents, the CA that client
// certificates must chain to; one TlsLink per accepted connection is a filter between the
// socket's bytes and the frames. What the socket brought goes in and frames come out; a frame to
// send goes in as one record and the bytes to write come out, so that the event loop sends and
// queues them as it does plain bytes. Used by the loop's one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace console {

class TlsServer {
public:
    TlsServer();
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    // Reads the files; false with `error` set when one cannot be used (or the build has no TLS).
    bool load(const std::string& cert, const std::string& key, const std::string& ca, std::string& error);
    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

class TlsLink {
public:
    explicit TlsLink(TlsServer& server);
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    enum class Status { kGoing, kEstablished, kClosed, kFailed };
    // Takes bytes read from the socket: the frames' bytes are appended to `plain`. kEstablished
    // once, when this input finished the handshake; kClosed after the peer's close_notify;
    // kFailed with `error` set (the handshake or a record failed).
    Status take(const uint8_t* in, size_t n, std::vector<uint8_t>& plain, std::string& error);
    // One frame as one record; false (with `error`) when the link cannot carry it.
    bool seal(const uint8_t* frame, size_t n, std::string& error);
    // Bytes the link has made for the socket (handshake messages, alerts, records), taken away.
    std::vector<uint8_t> take_outgoing();
    bool established() const;
    // "version=TLSv1.2 cipher=… client=CN" once established.
    std::string description() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace console
