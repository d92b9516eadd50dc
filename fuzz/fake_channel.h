// A local command daemon inside the fuzz target's own thread: bound at /tmp/cmd_daemon of the
// sandbox, and answered from the agent's reply-wait seam, so that each request the agent sends
// is answered (or not) before its wait looks for a reply, without a second thread or a pause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fuzz {

// What the daemon sends back for one request datagram: nothing (silent), or some datagrams.
using daemon_fn = std::function<std::vector<std::string>(const uint8_t* request, size_t n)>;

// Binds the daemon socket (the sandbox must be set up) and the wait seam; once per process.
void fake_channel_start();
// The answer rule from now on.
void fake_channel_answer(daemon_fn fn);
// Drops whatever still waits on either socket, so that no input sees the datagrams of another.
void fake_channel_drain();

}  // namespace fuzz
