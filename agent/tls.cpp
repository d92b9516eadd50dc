#include "agent/tls.h"

#include <cerrno>

#include "agent/agent_state.h"

#if APPLIANCE_TLS
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "agent/link.h"
#include "common/sandbox.h"
#endif

namespace {

tls_settings_t g_settings;   // written once by tls_setup, before any thread runs
bool g_ready = true;         // likewise
bool g_active = false;       // the connection loop's, see tls_link_active
int g_handshake_timeout_ms = kTlsHandshakeTimeoutMs;

}  // namespace

bool tls_wanted() { return g_settings.enabled; }
bool tls_ready() { return g_ready; }
bool tls_link_active() { return g_active; }
void tls_set_handshake_timeout_ms(int ms) { g_handshake_timeout_ms = ms > 0 ? ms : kTlsHandshakeTimeoutMs; }

#if APPLIANCE_TLS

namespace {

// Every library function the agent calls, looked up once at start. Their types come from the
// library's own headers, so that a call through the table is checked like a direct one.
#define TLS_FUNCTIONS(X)                                                                           \
    X(mbedtls_ssl_init) X(mbedtls_ssl_free) X(mbedtls_ssl_setup) X(mbedtls_ssl_set_hostname)       \
    X(mbedtls_ssl_set_bio) X(mbedtls_ssl_handshake) X(mbedtls_ssl_write) X(mbedtls_ssl_read)      \
    X(mbedtls_ssl_close_notify) X(mbedtls_ssl_check_pending) X(mbedtls_ssl_get_verify_result)     \
    X(mbedtls_ssl_get_version) X(mbedtls_ssl_get_ciphersuite) X(mbedtls_ssl_config_init)          \
    X(mbedtls_ssl_config_free) X(mbedtls_ssl_config_defaults) X(mbedtls_ssl_conf_authmode)        \
    X(mbedtls_ssl_conf_ca_chain) X(mbedtls_ssl_conf_rng) X(mbedtls_ssl_conf_min_version)          \
    X(mbedtls_ssl_conf_own_cert) X(mbedtls_x509_crt_init) X(mbedtls_x509_crt_free)                \
    X(mbedtls_x509_crt_parse_file) X(mbedtls_x509_crt_verify_info) X(mbedtls_pk_init)             \
    X(mbedtls_pk_free) X(mbedtls_pk_parse_keyfile) X(mbedtls_ctr_drbg_init)                       \
    X(mbedtls_ctr_drbg_seed) X(mbedtls_ctr_drbg_random) X(mbedtls_entropy_init)                   \
    X(mbedtls_entropy_func) X(mbedtls_strerror)

struct tls_library_t {
#define TLS_MEMBER(name) decltype(&::name) name;
    TLS_FUNCTIONS(TLS_MEMBER)
#undef TLS_MEMBER
};
tls_library_t lib;

// One session, in static storage that a plain agent never touches.
struct tls_session_t {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt own_cert;
    mbedtls_pk_context own_key;
    int fd;
    bool handshaking;  // sends then suppress SIGPIPE: a failed handshake is a failed connection
    int send_errno;    // errno of the latest failed send or receive, for the caller's message
};
tls_session_t g_session;
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
bool g_seeded = false;
std::mutex g_tls_mutex;

int load_library() {
    void* handle = dlopen(APPLIANCE_TLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        agent_log("tls: cannot load %s: %s: no connection is made\n", APPLIANCE_TLS_LIBRARY, dlerror());
        return -1;
    }
#define TLS_LOOKUP(name)                                                                          \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                         \
    if (!lib.name) {                                                                              \
        agent_log("tls: %s has no %s: no connection is made\n", APPLIANCE_TLS_LIBRARY, #name);    \
        return -1;                                                                                \
    }
    TLS_FUNCTIONS(TLS_LOOKUP)
#undef TLS_LOOKUP
    return 0;
}

// The library's text for an error code, and the code.
std::string error_text(int rc) {
    char text[160];
    lib.mbedtls_strerror(rc, text, sizeof text);
    char code[16];
    std::snprintf(code, sizeof code, " (-0x%04x)", static_cast<unsigned>(-rc));
    return std::string(text) + code;
}

int bio_send(void* ctx, const unsigned char* buf, size_t len) {
    const int fd = *static_cast<const int*>(ctx);
    const ssize_t n = g_session.handshaking ? send(fd, buf, len, MSG_NOSIGNAL) : link_send_once(fd, buf, len);
    if (n >= 0) return static_cast<int>(n);
    g_session.send_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* ctx, unsigned char* buf, size_t len) {
    const int fd = *static_cast<const int*>(ctx);
    const ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<int>(n);
    g_session.send_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

// Waits until the socket can go on with what the library asked for (a WANT_READ or WANT_WRITE
// result), up to timeout_ms (-1: no limit). 1 when it can, 0 at the time limit, -1 when the link
// has ended (the wake-up pipe) or termination was asked for (the exit pipe).
int wait_socket(int want, int timeout_ms) {
    pollfd fds[3] = {{g_session.fd, static_cast<short>(want == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0},
                     {link_wake_fd(), POLLIN, 0},
                     {exit_wake_fd(), POLLIN, 0}};
    for (;;) {
        if (!g_link_running.load()) return -1;
        // Without the pipe (it could not be created) the flag is looked at every 100 ms.
        const int wait = link_wake_fd() < 0 && (timeout_ms < 0 || timeout_ms > 100) ? 100 : timeout_ms;
        const int n = poll(fds, 3, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents || fds[2].revents) return -1;
        if (n > 0) return 1;
        if (wait == timeout_ms) return 0;
        if (timeout_ms > 0) timeout_ms -= wait;
    }
}

std::string mapped(const char* path) { return appliance::sandbox_path(path); }

// Reads the trust anchors and the optional own certificate and key, then sets up the session;
// what cannot be read is logged. Every attempt reads them again, so that files put right later
// are taken without a restart.
int prepare(int fd) {
    tls_session_t& s = g_session;
    lib.mbedtls_ssl_init(&s.ssl);
    lib.mbedtls_ssl_config_init(&s.conf);
    lib.mbedtls_x509_crt_init(&s.ca);
    lib.mbedtls_x509_crt_init(&s.own_cert);
    lib.mbedtls_pk_init(&s.own_key);
    s.fd = fd;
    s.handshaking = true;
    if (!g_seeded) {
        lib.mbedtls_entropy_init(&g_entropy);
        lib.mbedtls_ctr_drbg_init(&g_drbg);
        if (const int rc = lib.mbedtls_ctr_drbg_seed(&g_drbg, lib.mbedtls_entropy_func, &g_entropy, nullptr, 0)) {
            agent_log("tls: no random numbers: %s\n", error_text(rc).c_str());
            return -1;
        }
        g_seeded = true;
    }
    // A file whose every certificate fails still returns a count, and leaves the chain empty.
    int rc = lib.mbedtls_x509_crt_parse_file(&s.ca, mapped(g_settings.ca_file).c_str());
    if (rc < 0 || s.ca.version == 0) {
        agent_log("tls: cannot read the CA file %s: %s\n", g_settings.ca_file,
                  rc < 0 ? error_text(rc).c_str() : "no certificate in it");
        return -1;
    }
    lib.mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    lib.mbedtls_ssl_conf_min_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    lib.mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    lib.mbedtls_ssl_conf_ca_chain(&s.conf, &s.ca, nullptr);
    lib.mbedtls_ssl_conf_rng(&s.conf, lib.mbedtls_ctr_drbg_random, &g_drbg);
    if (g_settings.cert_file[0]) {
        rc = lib.mbedtls_x509_crt_parse_file(&s.own_cert, mapped(g_settings.cert_file).c_str());
        if (rc != 0) {
            agent_log("tls: cannot read the certificate file %s: %s\n", g_settings.cert_file,
                      rc < 0 ? error_text(rc).c_str() : "a certificate in it is bad");
            return -1;
        }
        rc = lib.mbedtls_pk_parse_keyfile(&s.own_key, mapped(g_settings.key_file).c_str(), nullptr);
        if (rc != 0) {
            agent_log("tls: cannot read the key file %s: %s\n", g_settings.key_file, error_text(rc).c_str());
            return -1;
        }
        rc = lib.mbedtls_ssl_conf_own_cert(&s.conf, &s.own_cert, &s.own_key);
        if (rc != 0) {
            agent_log("tls: the certificate and key do not go together: %s\n", error_text(rc).c_str());
            return -1;
        }
    }
    if ((rc = lib.mbedtls_ssl_setup(&s.ssl, &s.conf)) != 0 ||
        (rc = lib.mbedtls_ssl_set_hostname(&s.ssl, g_settings.server_name)) != 0) {
        agent_log("tls: cannot set up a session: %s\n", error_text(rc).c_str());
        return -1;
    }
    lib.mbedtls_ssl_set_bio(&s.ssl, &s.fd, bio_send, bio_recv, nullptr);
    return 0;
}

void release() {
    tls_session_t& s = g_session;
    lib.mbedtls_ssl_free(&s.ssl);
    lib.mbedtls_ssl_config_free(&s.conf);
    lib.mbedtls_x509_crt_free(&s.ca);
    lib.mbedtls_x509_crt_free(&s.own_cert);
    lib.mbedtls_pk_free(&s.own_key);
    s.fd = -1;
}

// The reasons of a refused certificate, one text per reason, joined on one line.
std::string verify_reasons(uint32_t flags) {
    char info[512];
    if (lib.mbedtls_x509_crt_verify_info(info, sizeof info, "", flags) < 0) return "unknown reason";
    std::string text;
    for (const char* p = info; *p; ++p) {
        if (*p != '\n') text += *p;
        else if (p[1]) text += "; ";
    }
    return text;
}

}  // namespace

int tls_setup(const tls_settings_t& settings) {
    g_settings = settings;
    g_ready = true;
    if (!settings.enabled) return 0;
    g_ready = settings.usable && load_library() == 0;
    return g_ready ? 0 : -1;
}

int tls_link_start(int fd) {
    if (!g_ready) return -1;
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || prepare(fd) != 0) {
        release();
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_handshake_timeout_ms);
    for (;;) {
        const int rc = lib.mbedtls_ssl_handshake(&g_session.ssl);
        if (rc == 0) break;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int ready = left.count() > 0 ? wait_socket(rc, static_cast<int>(left.count())) : 0;
            if (ready > 0) continue;
            if (ready == 0) {
                agent_log("tls: handshake failed: no answer within %d s\n", (g_handshake_timeout_ms + 999) / 1000);
            }
            release();
            return -1;
        }
        if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
            agent_log("tls: server certificate refused: %s\n",
                      verify_reasons(lib.mbedtls_ssl_get_verify_result(&g_session.ssl)).c_str());
        } else {
            agent_log("tls: handshake failed: %s\n", error_text(rc).c_str());
        }
        release();
        return -1;
    }
    g_session.handshaking = false;
    g_active = true;
    agent_log("tls: %s %s, certificate of %s verified\n", lib.mbedtls_ssl_get_version(&g_session.ssl),
              lib.mbedtls_ssl_get_ciphersuite(&g_session.ssl), g_settings.server_name);
    return 0;
}

void tls_link_end() {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    if (!g_active) return;
    // Told the end, the server closes at once; a close_notify that would have to wait is left out.
    g_session.handshaking = true;
    lib.mbedtls_ssl_close_notify(&g_session.ssl);
    release();
    g_active = false;
}

int tls_link_write(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    if (!g_active) {
        errno = ENOTCONN;
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        const int rc = lib.mbedtls_ssl_write(&g_session.ssl, data + done, length - done);
        if (rc > 0) {
            done += static_cast<size_t>(rc);
            continue;
        }
        // Once the library has sealed the record it must go out whole, or the server loses the
        // stream; a signal cutting into it (SIGINT) only means another wait.
        if ((rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) && wait_socket(rc, -1) > 0) continue;
        errno = rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ ? EPIPE
                : g_session.send_errno                                               ? g_session.send_errno
                                                                                     : EIO;
        return -1;
    }
    return 0;
}

ssize_t tls_link_read(uint8_t* buf, size_t cap) {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    if (!g_active) {
        errno = ENOTCONN;
        return -1;
    }
    const int rc = lib.mbedtls_ssl_read(&g_session.ssl, buf, cap);
    if (rc > 0) return rc;
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    errno = rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ? EAGAIN : EIO;
    return -1;
}

bool tls_link_pending() {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    return g_active && lib.mbedtls_ssl_check_pending(&g_session.ssl);
}

#else  // a plain-only build

int tls_setup(const tls_settings_t& settings) {
    g_settings = settings;
    g_ready = !settings.enabled;
    if (settings.usable) agent_log("tls on, but this agent is built without TLS: no connection is made\n");
    return g_ready ? 0 : -1;
}

int tls_link_start(int) { return -1; }
void tls_link_end() {}
int tls_link_write(const uint8_t*, size_t) {
    errno = ENOTCONN;
    return -1;
}
ssize_t tls_link_read(uint8_t*, size_t) {
    errno = ENOTCONN;
    return -1;
}
bool tls_link_pending() { return false; }

#endif
