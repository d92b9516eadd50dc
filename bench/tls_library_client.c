/* The client half of bench/tls_libraries.sh: one TLS library's cost for the agent's link, built
 * once per library (-DLIB_MBEDTLS, -DLIB_WOLFSSL, -DLIB_OPENSSL, or none for plain TCP). It
 * connects, verifies the server's chain and name as the agent must, then writes report frames of
 * the agent's sizes one record each, and prints the CPU time of the handshake and per frame. It
 * then waits for standard input to close, so that the script can read its resident memory first.
 *
 *   tls_library_client ADDRESS PORT CA_FILE SERVER_NAME FRAMES TLS12_ONLY
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static double cpu_us(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

static void die(const char* what) {
    fprintf(stderr, "tls_library_client: %s\n", what);
    exit(1);
}

#if defined(LIB_MBEDTLS)
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
static mbedtls_ssl_context ssl;
static mbedtls_ssl_config conf;
static mbedtls_x509_crt ca;
static mbedtls_entropy_context entropy;
static mbedtls_ctr_drbg_context drbg;
static mbedtls_net_context net;
static const char* lib_name(void) { return "mbedTLS " MBEDTLS_VERSION_STRING; }
static void lib_connect(int fd, const char* ca_file, const char* name, int tls12) {
    (void)tls12; /* 2.28 has no TLS 1.3 */
    char err[160];
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ca);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, NULL, 0)) die("drbg");
    if (mbedtls_x509_crt_parse_file(&ca, ca_file)) die("ca file");
    mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf, &ca, NULL);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    if (mbedtls_ssl_setup(&ssl, &conf)) die("setup");
    mbedtls_ssl_set_hostname(&ssl, name);
    net.fd = fd;
    mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, NULL);
    int rc = mbedtls_ssl_handshake(&ssl);
    if (rc) {
        mbedtls_strerror(rc, err, sizeof err);
        die(err);
    }
}
static const char* lib_version(void) { return mbedtls_ssl_get_version(&ssl); }
static const char* lib_cipher(void) { return mbedtls_ssl_get_ciphersuite(&ssl); }
static int lib_write(const unsigned char* b, size_t n) { return mbedtls_ssl_write(&ssl, b, n) == (int)n; }
#elif defined(LIB_WOLFSSL)
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/version.h>
static WOLFSSL_CTX* ctx;
static WOLFSSL* ssl;
static const char* lib_name(void) { return "wolfSSL " LIBWOLFSSL_VERSION_STRING; }
static void lib_connect(int fd, const char* ca_file, const char* name, int tls12) {
    wolfSSL_Init();
    ctx = wolfSSL_CTX_new(tls12 ? wolfTLSv1_2_client_method() : wolfSSLv23_client_method());
    if (!ctx) die("ctx");
    wolfSSL_CTX_SetMinVersion(ctx, WOLFSSL_TLSV1_2);
    if (wolfSSL_CTX_load_verify_locations(ctx, ca_file, NULL) != WOLFSSL_SUCCESS) die("ca file");
    wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, NULL);
    ssl = wolfSSL_new(ctx);
    wolfSSL_check_domain_name(ssl, name);
    wolfSSL_UseSNI(ssl, WOLFSSL_SNI_HOST_NAME, name, (unsigned short)strlen(name));
    wolfSSL_set_fd(ssl, fd);
    if (wolfSSL_connect(ssl) != WOLFSSL_SUCCESS) {
        char err[80];
        die(wolfSSL_ERR_error_string(wolfSSL_get_error(ssl, 0), err));
    }
}
static const char* lib_version(void) { return wolfSSL_get_version(ssl); }
static const char* lib_cipher(void) { return wolfSSL_get_cipher(ssl); }
static int lib_write(const unsigned char* b, size_t n) { return wolfSSL_write(ssl, b, (int)n) == (int)n; }
#elif defined(LIB_OPENSSL)
#include <openssl/err.h>
#include <openssl/ssl.h>
static SSL_CTX* ctx;
static SSL* ssl;
static const char* lib_name(void) { return OPENSSL_VERSION_TEXT; }
static void lib_connect(int fd, const char* ca_file, const char* name, int tls12) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) die("ctx");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(ctx, ca_file, NULL) != 1) die("ca file");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    ssl = SSL_new(ctx);
    SSL_set1_host(ssl, name);
    SSL_set_tlsext_host_name(ssl, name);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die(ERR_error_string(ERR_get_error(), NULL));
}
static const char* lib_version(void) { return SSL_get_version(ssl); }
static const char* lib_cipher(void) { return SSL_get_cipher(ssl); }
static int lib_write(const unsigned char* b, size_t n) { return SSL_write(ssl, b, (int)n) == (int)n; }
#else
static int sock = -1;
static const char* lib_name(void) { return "plain TCP"; }
static void lib_connect(int fd, const char* ca_file, const char* name, int tls12) {
    (void)ca_file, (void)name, (void)tls12;
    sock = fd;
}
static const char* lib_version(void) { return "-"; }
static const char* lib_cipher(void) { return "-"; }
static int lib_write(const unsigned char* b, size_t n) { return send(sock, b, n, 0) == (ssize_t)n; }
#endif

int main(int argc, char** argv) {
    if (argc != 7) die("usage: ADDRESS PORT CA_FILE SERVER_NAME FRAMES TLS12_ONLY");
    const long frames = atol(argv[5]);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) die("address");
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) die("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const double t0 = cpu_us();
    lib_connect(fd, argv[3], argv[4], atoi(argv[6]));
    const double t1 = cpu_us();
    /* The report sizes of one RY9000 cycle, ONU reports by far the most. */
    static const size_t sizes[] = {99, 442, 82, 82, 82, 103, 103, 103, 52};
    unsigned char frame[442];
    memset(frame, 0x5a, sizeof frame);
    const long warmup = frames / 10;
    double t2 = 0;
    for (long i = 0; i < warmup + frames; ++i) {
        if (i == warmup) t2 = cpu_us();
        if (!lib_write(frame, sizes[i % (sizeof sizes / sizeof sizes[0])])) die("write");
    }
    const double t3 = cpu_us();
    printf("%s|%s|%s|%.0f|%.2f\n", lib_name(), lib_version(), lib_cipher(), t1 - t0, (t3 - t2) / frames);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
