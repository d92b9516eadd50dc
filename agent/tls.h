// The link's optional TLS. The library (mbedTLS) is loaded only when the settings ask for TLS, so
// a plain agent maps none of it. Each connection gets one session: the handshake on the connected
// socket (TLS 1.2 at least, the server's chain and name verified), then every frame as one record.
// The connection loop starts and ends the session around the link's threads; send_thread and
// receive_thread write through frame_write (under the send lock), receive_thread reads. The
// session's own lock, taken last of all (locks.h), serialises them: the library's context serves
// one caller at a time. While the session runs, its socket is non-blocking and every wait on it
// also watches the wake-up pipe, so a link that a signal ended never waits for the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "agent/settings.h"

// A server that does not finish the handshake within this long is a failed connection.
constexpr int kTlsHandshakeTimeoutMs = 30000;

// At start, once: keeps the settings and, when they ask for TLS, loads the library. Returns 0
// when connections can be made (plain TCP, or TLS with its library), -1 when TLS is asked for and
// cannot be had (logged): every connection attempt then fails without connecting.
int tls_setup(const tls_settings_t& settings);
// The settings ask for TLS, whether or not it can be had.
bool tls_wanted();
// Plain TCP, or TLS that can be tried.
bool tls_ready();

// After each TCP connect with TLS wanted: the handshake. Returns 0 with a verified session;
// -1 otherwise, the reason logged unless a signal ended the link. The socket is non-blocking from
// here on.
int tls_link_start(int fd);
// After the link's threads have been joined, before the socket is closed: a close_notify when it
// can go out at once, then the session is freed. Nothing without a session.
void tls_link_end();
// A session runs (between tls_link_start and tls_link_end; read without a lock, since both run
// while no other thread of the link does).
bool tls_link_active();

// One whole frame as one record. A record once begun is sent to its end, whatever signal cuts
// into it, unless the link has ended. Writing on a connection that the server closed raises
// SIGPIPE, as a plain send does. Returns 0, or -1 with errno set.
int tls_link_write(const uint8_t* data, size_t length);
// The bytes of one record (at most cap): > 0; 0 at the end of the stream; -1 with errno EAGAIN
// when no whole record has arrived, or another errno after an error.
ssize_t tls_link_read(uint8_t* buf, size_t cap);
// A record that has already been taken off the socket waits in the session: poll would not
// show it.
bool tls_link_pending();

// Test seam: the handshake's time limit; 0 restores kTlsHandshakeTimeoutMs.
void tls_set_handshake_timeout_ms(int ms);
