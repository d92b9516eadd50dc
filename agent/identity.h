// The device identity the control handler needs (MAC, name, description, location), kept apart
// from sys_info_t so that a control command never waits for info_mutex, which a report step may
// hold for minutes. Written by the poller after each stored CmdGetSysInfo reply (the identity
// lock taken inside info_mutex, locks.h); read alone by the receive side through identity_snapshot().
//
// It also keeps the texts of the last system-property set that the daemon answered: a set names
// one text and repeats the two others, and the polled identity still holds the old ones until the
// next poll, so a second set built from it would put back what the first one changed.
#pragma once

#include <cstdint>

struct sys_info_t;
struct sys_property_t;

struct device_identity_t {
    uint8_t mac[6];
    char name[64];
    char description[64];
    char location[64];
};

// Taken by the poller just before it sends a CmdGetSysInfo request: the reply then shows every
// set answered before this point.
uint64_t identity_request_mark();

// Copies the four fields from the system information record, whose request was sent after
// `mark` was taken. A set answered after the mark keeps its texts for the next set.
void identity_update(const sys_info_t& info, uint64_t mark);
// The same for a record that is newer than every set (a test's or a fuzzer's fixture).
void identity_update(const sys_info_t& info);

// A consistent copy of the current identity; all zero until the first stored reply.
device_identity_t identity_snapshot();

// The three texts the next set starts from: those of the last set the daemon answered, until a
// reply requested after it has been stored; the polled ones (cut to the property's widths)
// otherwise.
void identity_property_base(sys_property_t* out);

// Records a set the daemon answered; a set that failed is never recorded.
void identity_property_sent(const sys_property_t& property);
