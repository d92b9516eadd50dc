// Every lock of the agent and the one order in which they nest. A thread that holds a lock may
// take one further right on its line, never one to its left:
//
//   info_mutex -> onu_mutex -> send lock   a report step: cache and g_tx_buf, ONU table, frame write
//   info_mutex -> identity lock            the poller stores the identity with the record
//   info_mutex -> pon_sock_mutex           the poller holds the cache across each slot request
//
// pon_sock_mutex is always the last: nothing is taken while it is held. info_mutex guards
// g_sys_info, g_slot_info and g_tx_buf; onu_mutex g_onu_info; pon_sock_mutex g_skt, g_skt_init
// and g_sock_rx_buf for the whole of one request (about 21 s against a daemon that never
// answers). The send lock (frame.cpp) and the identity lock (identity.cpp) are private to their
// modules. All are initialised statically with default attributes, so they are ready before
// main() and in every program that links the agent.
#pragma once

#include <pthread.h>

extern pthread_mutex_t info_mutex;
extern pthread_mutex_t onu_mutex;
extern pthread_mutex_t pon_sock_mutex;

void info_lock();
void info_unlock();
void onu_lock();
void onu_unlock();
void pon_sock_lock();
void pon_sock_unlock();

// Holds one of the locks above for a scope, so that every early return releases it.
template <void (*Lock)(), void (*Unlock)()>
class scoped_lock_of {
public:
    scoped_lock_of() { Lock(); }
    ~scoped_lock_of() { Unlock(); }
    scoped_lock_of(const scoped_lock_of&) = delete;
    scoped_lock_of& operator=(const scoped_lock_of&) = delete;
};

using info_guard = scoped_lock_of<info_lock, info_unlock>;
using onu_guard = scoped_lock_of<onu_lock, onu_unlock>;
using sock_guard = scoped_lock_of<pon_sock_lock, pon_sock_unlock>;
