/*
 * Runs the server side of TLS over memory buffers and touches no socket. One TlsServer holds the
 * settings, which load() must have filled before links are made from it and which must outlive
 * them. Bytes read from a connection go into a link's take(), which first advances the handshake
 * and then appends decrypted data; seal() encrypts the other way. Whatever the library wants sent
 * gathers in the link until take_outgoing() hands it over for writing. Built without
 * APPLIANCE_TLS, the same interface exists but load(), take() and seal() fail.
 */
#include "sim/console/tls.h"

#if APPLIANCE_TLS

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace console {

namespace {

// Library codes are negative, so the sign is printed apart from the hex digits: -0x6900 ends as "
// (-0x6900)".
std::string error_text(int rc) {
    char text[160];
    mbedtls_strerror(rc, text, sizeof text);
    char code[16];
    std::snprintf(code, sizeof code, " (-0x%04x)", static_cast<unsigned>(-rc));
    return std::string(text) + code;
}

}  // namespace

// conf keeps pointers to the certificates, the key and drbg, and drbg one to entropy, so these
// stay together at one heap address.
struct TlsServer::State {
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert, ca;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

// Every context is initialised here, so the destructor can free them all even when load() stopped
// halfway or never ran.
TlsServer::TlsServer() : state_(std::make_unique<State>()) {
    State& s = *state_;
    mbedtls_ssl_config_init(&s.conf);
    mbedtls_x509_crt_init(&s.cert);
    mbedtls_x509_crt_init(&s.ca);
    mbedtls_pk_init(&s.key);
    mbedtls_entropy_init(&s.entropy);
    mbedtls_ctr_drbg_init(&s.drbg);
}

TlsServer::~TlsServer() {
    State& s = *state_;
    mbedtls_ssl_config_free(&s.conf);
    mbedtls_x509_crt_free(&s.cert);
    mbedtls_x509_crt_free(&s.ca);
    mbedtls_pk_free(&s.key);
    mbedtls_ctr_drbg_free(&s.drbg);
    mbedtls_entropy_free(&s.entropy);
}

bool TlsServer::load(const std::string& cert, const std::string& key, const std::string& ca, std::string& error) {
    State& s = *state_;
    int rc = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, nullptr, 0);
    if (rc != 0) {
        error = "no random numbers: " + error_text(rc);
        return false;
    }
    // A positive result counts the certificates that failed to parse; for the console's own chain
    // even one is refused.
    if ((rc = mbedtls_x509_crt_parse_file(&s.cert, cert.c_str())) != 0) {
        error = "cannot read the certificate " + cert + ": " + (rc < 0 ? error_text(rc) : "a certificate in it is bad");
        return false;
    }
    // No password is passed, so an encrypted key file fails here.
    if ((rc = mbedtls_pk_parse_keyfile(&s.key, key.c_str(), nullptr)) != 0) {
        error = "cannot read the key " + key + ": " + error_text(rc);
        return false;
    }
    mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    // Protocol number 3.3 is TLS 1.2; clients offering only older versions fail the handshake.
    mbedtls_ssl_conf_min_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
    if ((rc = mbedtls_ssl_conf_own_cert(&s.conf, &s.cert, &s.key)) != 0) {
        error = "the certificate and key do not go together: " + error_text(rc);
        return false;
    }
    // Without a CA, clients are not asked for a certificate.
    if (ca.empty()) {
        mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_NONE);
        return true;
    }
    rc = mbedtls_x509_crt_parse_file(&s.ca, ca.c_str());
    // Unlike above, a bundle with some bad entries passes: one bad of three gives rc 1. version is
    // still 0 only if none was parsed.
    if (rc < 0 || s.ca.version == 0) {
        error = "cannot read the CA " + ca + ": " + (rc < 0 ? error_text(rc) : "no certificate in it");
        return false;
    }
    mbedtls_ssl_conf_ca_chain(&s.conf, &s.ca, nullptr);
    mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    return true;
}

struct TlsLink::State {
    mbedtls_ssl_context ssl;
    std::vector<uint8_t> in;  // from the socket, not yet taken by the library
    // Bytes of `in` before this offset are already consumed.
    size_t in_at = 0;
    std::vector<uint8_t> out;  // for the socket
    bool established = false;

    // Accepts everything at once, so the library never reports WANT_WRITE and take() need not
    // handle it.
    static int send(void* ctx, const unsigned char* buf, size_t len) {
        auto& s = *static_cast<State*>(ctx);
        s.out.insert(s.out.end(), buf, buf + len);
        return static_cast<int>(len);
    }
    static int recv(void* ctx, unsigned char* buf, size_t len) {
        auto& s = *static_cast<State*>(ctx);
        const size_t left = s.in.size() - s.in_at;
        // Not 0, which the library would take for the end of the connection. With 3 bytes here and
        // 5 wanted, it gets 3, asks again and stops on this.
        if (left == 0) return MBEDTLS_ERR_SSL_WANT_READ;
        const size_t n = std::min(len, left);
        std::memcpy(buf, s.in.data() + s.in_at, n);
        s.in_at += n;
        return static_cast<int>(n);
    }
};

TlsLink::TlsLink(TlsServer& server) : state_(std::make_unique<State>()) {
    mbedtls_ssl_init(&state_->ssl);
    mbedtls_ssl_setup(&state_->ssl, &server.state().conf);
    // The library keeps this State pointer for its callbacks, so State must not move.
    mbedtls_ssl_set_bio(&state_->ssl, state_.get(), State::send, State::recv, nullptr);
}

TlsLink::~TlsLink() { mbedtls_ssl_free(&state_->ssl); }

// Outgoing bytes may be waiting after any result, handshake replies and alerts included. `plain`
// is appended to, and may have gained data even when the result is kClosed or kFailed.
TlsLink::Status TlsLink::take(const uint8_t* in, size_t n, std::vector<uint8_t>& plain, std::string& error) {
    State& s = *state_;
    if (s.in_at == s.in.size()) {
        s.in.clear();
        s.in_at = 0;
    }
    s.in.insert(s.in.end(), in, in + n);
    Status status = Status::kGoing;
    if (!s.established) {
        // Each call resumes the handshake where the last one ran out of bytes.
        const int rc = mbedtls_ssl_handshake(&s.ssl);
        if (rc == MBEDTLS_ERR_SSL_WANT_READ) return Status::kGoing;
        if (rc != 0) {
            error = "handshake failed: " + error_text(rc);
            if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
                char info[256];
                mbedtls_x509_crt_verify_info(info, sizeof info, "", mbedtls_ssl_get_verify_result(&s.ssl));
                // The library writes one line per reason; only the first is kept.
                error = "client certificate refused: " + std::string(info, strcspn(info, "\n"));
            }
            return Status::kFailed;
        }
        s.established = true;
        // Reading goes on below, since the client's first data may have come right behind its last
        // handshake message.
        status = Status::kEstablished;
    }
    uint8_t buf[16384];
    // Read until the library runs dry: records left inside it would not make the socket readable
    // again.
    for (;;) {
        const int rc = mbedtls_ssl_read(&s.ssl, buf, sizeof buf);
        if (rc > 0) {
            plain.insert(plain.end(), buf, buf + rc);
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ) return status;
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return Status::kClosed;
        error = "record refused: " + error_text(rc);
        return Status::kFailed;
    }
}

// One call makes one record, so a frame over the record limit is cut and reported as a failure,
// with its first part already in `out`.
bool TlsLink::seal(const uint8_t* frame, size_t n, std::string& error) {
    const int rc = mbedtls_ssl_write(&state_->ssl, frame, n);
    if (rc == static_cast<int>(n)) return true;
    error = rc < 0 ? error_text(rc) : "record cut at " + std::to_string(rc) + " bytes";
    return false;
}

// Leaves `out` empty, so each byte is handed over once; records must reach the socket in this
// order, as TLS numbers them implicitly.
std::vector<uint8_t> TlsLink::take_outgoing() { return std::exchange(state_->out, {}); }

bool TlsLink::established() const { return state_->established; }

std::string TlsLink::description() const {
    const mbedtls_ssl_context& ssl = state_->ssl;
    std::string d = std::string("version=") + mbedtls_ssl_get_version(&ssl) + " cipher=" + mbedtls_ssl_get_ciphersuite(&ssl);
    // Present only when the client sent a certificate, which needs a CA in load().
    if (const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl)) {
        char dn[256];
        if (mbedtls_x509_dn_gets(dn, sizeof dn, &peer->subject) > 0) d += std::string(" client=\"") + dn + "\"";
    }
    return d;
}

}  // namespace console

#else  // built without TLS

namespace console {

// Empty, but complete types are needed for the unique_ptr members to be made and destroyed.
struct TlsServer::State {};
struct TlsLink::State {};
TlsServer::TlsServer() : state_(std::make_unique<State>()) {}
TlsServer::~TlsServer() = default;
bool TlsServer::load(const std::string&, const std::string&, const std::string&, std::string& error) {
    error = "this console is built without TLS";
    return false;
}
TlsLink::TlsLink(TlsServer&) : state_(std::make_unique<State>()) {}
TlsLink::~TlsLink() = default;
TlsLink::Status TlsLink::take(const uint8_t*, size_t, std::vector<uint8_t>&, std::string& error) {
    error = "no TLS";
    return Status::kFailed;
}
bool TlsLink::seal(const uint8_t*, size_t, std::string& error) {
    error = "no TLS";
    return false;
}
std::vector<uint8_t> TlsLink::take_outgoing() { return {}; }
bool TlsLink::established() const { return false; }
std::string TlsLink::description() const { return ""; }

}  // namespace console

#endif
