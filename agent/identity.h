// The device identity the control handler needs (MAC, name, description, location), kept apart
// from sys_info_t so that a control command never waits for info_mutex, which a report step may
// hold for minutes. Written by the poller after each stored CmdGetSysInfo reply (the identity
// lock taken inside info_mutex, locks.h); read alone by the receive side through identity_snapshot().
#pragma once

#include <cstdint>

struct sys_info_t;

struct device_identity_t {
    uint8_t mac[6];
    char name[64];
    char description[64];
    char location[64];
};

// Copies the four fields from the system information record.
void identity_update(const sys_info_t& info);

// A consistent copy of the current identity; all zero until the first stored reply.
device_identity_t identity_snapshot();
