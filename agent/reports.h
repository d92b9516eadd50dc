// The report steps that send_thread runs in its cycle: the device, slot and per-PON reports
// (reports.cpp) and the ONU reports (onu_reports.cpp), all framed in g_tx_buf from the cache.
// Each step holds info_mutex from its start to its end (g_tx_buf, g_sys_info, g_slot_info), and
// onu_mutex inside it while it reads g_onu_info; nothing is taken while g_sysinfo_valid is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/agent_state.h"
#include "agent/cache.h"
#include "agent/frame.h"
#include "agent/products.h"
#include "agent/uplink_records.h"

// Report steps, each given the server socket; 0, or -1 after a failed send ("send fail\r", the
// rest of the report dropped for this cycle) or once the step has ended early (below). Their
// results are not used by the cycle.
int send_olt_slot_info(int fd);      // 0xA001
int send_olt_base_info(int fd);      // 0xA003
int send_olt_pon_statistic(int fd);  // 0xA004, one per PON
int send_olt_ge_statistic(int fd);   // 0xA005, one per PON
int send_olt_pon_report(int fd);     // 0xA009, one per PON
int send_olt_onu_info(int fd);       // 0xA002, one per ONU
int send_olt_onu_status(int fd);     // 0xA006, one per ONU

// False once the link has ended or termination was asked for. A step then ends before its next
// frame or PON pause, with no line: a full chassis's ONU walk would otherwise go on for about a
// minute, on a link that is gone or in an agent that is asked to stop.
inline bool report_step_goes_on() { return g_link_running.load() != 0 && g_exit_code.load() == 0; }

// Sends the frame of `type` built in g_tx_buf, with the device MAC; on failure writes
// "send fail\r" and returns -1. Returns -1 without sending, and without the line, once
// report_step_goes_on() is false.
int report_send(int fd, uint16_t type);

// The same for a frame built as its record (uplink_records.h): copied into g_tx_buf whole, so
// that every byte the record leaves zero goes out as zero.
template <class Record>
int report_send(int fd, uint16_t type, const Record& record) {
    static_assert(sizeof(Record) <= kFrameBufSize);
    std::memcpy(g_tx_buf, &record, sizeof record);
    return report_send(fd, type);
}

// The frame every report step shares: with no cached system information it returns at once,
// takes no lock and sends nothing; otherwise it runs `build` with info_mutex held and g_tx_buf
// cleared, and returns what `build` returns.
template <class Build>
int report_step(Build&& build) {
    if (!g_sysinfo_valid.load(std::memory_order_relaxed)) return 0;
    info_guard info;
    frame_clear();
    return build(product_kind(g_sys_info));
}
