// Client of the local command daemon behind /tmp/cmd_daemon: the datagram records, one socket per
// process and the strict request/reply exchange. Called by the poller (get requests) and the
// control handler (set requests); pon_sock_mutex (locks.h) guards g_skt, g_skt_init and
// g_sock_rx_buf for the whole of each exchange. No request blocks longer than its own budget of
// waits and pauses, and none takes a datagram that was queued before it was sent. Termination
// ends a request's wait at once (the exit pipe of link.h is watched beside the socket).
//
// The wait for a reply goes through one thin seam, set_channel_select(): main leaves it bound to
// select(2); tests bind a function that answers at once (readable, time limit, failed wait) and
// advances their fake clock, so the five 4-second limits of an unanswered request cost nothing.
#pragma once

#include <sys/select.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "agent/byte_order.h"
#include "agent/locks.h"

constexpr size_t MAX_RECV_SOCK_SIZE = 102400;
constexpr int CMD_WAIT_S = 4;  // wait per attempt of every request of the agent

// The datagram record; every request is sent whole. At 100 KiB it is too big for a thread's stack
// (the board's may be small): each sending module builds its requests in one static record of
// its own, used by its one sending thread only.
struct cmdlinerw_t {
    uint8_t slot;
    uint8_t data[MAX_RECV_SOCK_SIZE];  // header, payload, then zero
};
static_assert(sizeof(cmdlinerw_t) == 102401);

// Request header at datagram byte 1 (all fields little-endian).
struct CmdDataHdr {
    uint8_t type[2];
    uint8_t corrTag[2];  // each request's own, put in by send_message
    uint8_t len[2];      // payload bytes that follow
};
static_assert(sizeof(CmdDataHdr) == 6);
static_assert(offsetof(CmdDataHdr, corrTag) == 2 && offsetof(CmdDataHdr, len) == 4);

// Response header at datagram byte 1; the payload starts at datagram byte 9.
struct CmdDataRespHdr {
    uint8_t type[2];
    uint8_t corrTag[2];
    uint8_t len[2];
    uint8_t retCode[2];  // never examined by the agent
};
static_assert(sizeof(CmdDataRespHdr) == 8);
static_assert(offsetof(CmdDataRespHdr, len) == 4 && offsetof(CmdDataRespHdr, retCode) == 6);

constexpr size_t CMD_REQ_PAYLOAD = 1 + sizeof(CmdDataHdr);      // datagram byte 7
constexpr size_t CMD_RESP_PAYLOAD = 1 + sizeof(CmdDataRespHdr);  // datagram byte 9

enum CmdDataType : uint16_t {
    CmdOltInfo, CmdOnuTab, CmdLlidTab, CmdGetLlidBw, CmdSetLlidBw, CmdGetSnmpInfo, CmdUpgrade,
    CmdGetMtu, CmdSetMtu, CmdOnuInfo, CmdGetOltPortStatus, CmdGetOltPortStatistic,
    CmdClearOltStatistic, CmdSetOltPort, CmdGetOnuPortStatus, CmdSetOnuPortConfig,
    CmdGetOnuPortStatistic, CmdClearOnuPortStatistic, CmdGetOltPortBw, CmdSetOltPortBw,
    CmdGetLlidTab, CmdGetLlidBw2, CmdSetLlidBw2, CmdGetOnuRstpBridge, CmdSetOnuRstpBridge,
    CmdGetOnuRstpPort, CmdSetOnuRstpPort, CmdSetOnu, CmdSetOlt, CmdGetOltPortVlan,
    CmdSetOltPortVlan, CmdGetOnuPortVlan, CmdSetOnuPortVlan, CmdGetOltOnu2Onu, CmdSetOltOnu2Onu,
    CmdGetOltCtc, CmdSetOltCtc, CmdGetOnuIgmpSnooping, CmdSetOnuIgmpSnooping, CmdDeleteOnu,
    CmdGetOnuOpticalInfo, CmdGetOltPonOpticalInfo, CmdGetSysTime, CmdSetSysTime,
    CmdGetSysLogServ, CmdSetSysLogServ, CmdGetSysInfo, CmdGetOltBridge, CmdSetOltBridge,
    CmdGetPonPort, CmdSetPonPort, CmdGetPonAttemptRegLinks, CmdSetPonAttemptRegLinks, CmdGetHttp,
    CmdSetHttp, CmdSetOnuLaserPolarity, CmdGetOnuPortIsolate, CmdSetOnuPortIsolate,
    CmdGetOltCfgVersion, CmdSetOltCfgVersion, CmdGetOltKnownLLID, CmdSetOltKnownLLID,
    CmdGetOltDiscoveryLLID, CmdSetOltDiscoveryLLID, CmdGetOltBlockedLLID, CmdSetOltBlockedLLID,
    CmdGetLinkMacs, CmdSetLinkMacs, CmdGetLinkStat, CmdSetLinkStat, CmdClrOltAllLinksMacs,
    CmdGetOltPersFIFO, CmdSetOltPersFIFO, CmdGetOltPersLnpType, CmdSetOltPersLnpType,
    CmdGetOnuPersWebEn, CmdSetOnuPersWebEn, CmdGetOltUplinkSwitchMode, CmdSetOltUplinkSwitchMode,
    LocalGetSearchOnu, CmdGetPollingTask, CmdSetPollingTask, CmdSetOnuByMac, CmdSetSysProperty,
    CmdGetPhoneApp, CmdSetPhoneApp,
    CmdReserved = 32767,
};
static_assert(CmdOltInfo == 0 && CmdOnuTab == 1 && CmdSetOlt == 28 && CmdGetSysInfo == 46);
static_assert(CmdSetOnuByMac == 82 && CmdSetSysProperty == 83 && CmdSetPhoneApp == 85);

enum CmdDataRetCode : uint16_t {
    CmdRetOk = 0,
    CmdRetNotSupported = 1,
    CmdRetReserved = 32767,
};

struct sock_id_t {
    char id[108];  // zeroed with the record, never filled or read
};

struct app_socket_t {
    int sockfd;
    sockaddr_un client_addr;  // /tmp/appdk + pid in eight digits
    sockaddr_un server_addr;  // /tmp/cmd_daemon
    sock_id_t socket_id;
};
static_assert(sizeof(sockaddr_un) == 110);

extern app_socket_t g_skt;
extern uint8_t g_skt_init;  // 1 once make_socket has succeeded; never goes back to 0
extern uint8_t g_sock_rx_buf[MAX_RECV_SOCK_SIZE];

// One reply of the daemon, owned by the caller: the datagram as received from its slot byte on,
// in a heap block 16 bytes longer than the datagram (the spare bytes zeroed). It carries its
// received length, and its readers read bytes beyond it as zero, so a short reply never makes
// a reader touch bytes that did not arrive. Freed on destruction or reset().
class cmd_reply_t {
public:
    cmd_reply_t() = default;
    // A reply holding a copy of `n` bytes, as the channel would hand it over (for the channel
    // and for tests that feed parsers reply bytes).
    static cmd_reply_t from_bytes(const uint8_t* bytes, size_t n);

    explicit operator bool() const { return block_ != nullptr; }
    size_t size() const { return size_; }
    const uint8_t* data() const { return block_.get(); }
    uint8_t at(size_t i) const { return i < size_ ? block_.get()[i] : 0; }
    uint16_t le16(size_t i) const {
        const uint8_t pair[2] = {at(i), at(i + 1)};
        return get_le16(pair);
    }
    // Copies n bytes from offset `off`, zero where the reply is shorter.
    void copy(size_t off, void* dst, size_t n) const;
    void reset() { block_.reset(); size_ = 0; }

private:
    struct free_block {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, free_block> block_;
    size_t size_ = 0;
};

// Zeroes the whole record, then writes slot, type and len (corrTag stays 0: send_message gives
// each request its tag as it sends it). Returns the payload.
uint8_t* cmd_request_init(cmdlinerw_t* req, uint8_t slot, CmdDataType type, uint16_t len);

// Creates the datagram socket, binds the client address and fills the server address.
// 0, or -1 when the socket cannot be created or bound.
int make_socket(app_socket_t* skt);

// Drops the datagrams already queued (each logged like a mismatching reply), sends `len` bytes
// of `msg` with a corrTag of its own (never 0, the next one each request) and waits for the
// matching reply, up to `timeout` seconds per attempt (4 when 0). 0 with *rb holding the reply,
// or -1 with *rb untouched. A reply matches on slot, type and that tag, which the daemon echoes;
// until it has echoed one, a reply with tag 0 matches too, as from a daemon that leaves the
// field zero. Only datagrams from the daemon's own address count. A datagram that does not match
// is dropped, and the request goes on waiting within its budget.
int send_message(const void* msg, int len, int timeout, cmd_reply_t* rb);

// Closes the socket and removes its path; prints "clear sock: ..." when there was one.
void clear_sock();

// The reply-wait seam: a function with the signature of select(2). nullptr restores select.
using channel_select_fn = int (*)(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, timeval* tv);
void set_channel_select(channel_select_fn fn);
