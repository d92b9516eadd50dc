/*
 * Keeps the polled device identity and the last answered property set under one mutex. A poll
 * always replaces the identity, but the set's texts stay the base for the next set until a poll
 * requested after it is stored. For that the poller must take its mark before sending the request
 * and pass it to identity_update with the reply.
 */
#include "agent/identity.h"

#include <pthread.h>

#include <cstring>

#include "agent/cache.h"
#include "agent/control.h"

namespace {

pthread_mutex_t identity_mutex = PTHREAD_MUTEX_INITIALIZER;
device_identity_t g_identity;

// Sets answered so far, and the texts and number of the last one while no reply requested
// after it has been stored.
uint64_t g_sets_answered = 0;
bool g_sent_pending = false;
uint64_t g_sent_number = 0;
sys_property_t g_sent;

void store_locked(const sys_info_t& info) {
    std::memcpy(g_identity.mac, info.mac, sizeof g_identity.mac);
    std::memcpy(g_identity.name, info.name, sizeof g_identity.name);
    std::memcpy(g_identity.description, info.description, sizeof g_identity.description);
    std::memcpy(g_identity.location, info.location, sizeof g_identity.location);
}

}  // namespace

uint64_t identity_request_mark() {
    pthread_mutex_lock(&identity_mutex);
    const uint64_t mark = g_sets_answered;
    pthread_mutex_unlock(&identity_mutex);
    return mark;
}

void identity_update(const sys_info_t& info, uint64_t mark) {
    pthread_mutex_lock(&identity_mutex);
    store_locked(info);
    // If set 5 is answered after mark 4 was taken, the reply may predate it and the set stays
    // pending; a reply with mark 5 clears it.
    if (g_sent_pending && mark >= g_sent_number) g_sent_pending = false;
    pthread_mutex_unlock(&identity_mutex);
}

void identity_update(const sys_info_t& info) {
    pthread_mutex_lock(&identity_mutex);
    store_locked(info);
    g_sent_pending = false;
    pthread_mutex_unlock(&identity_mutex);
}

device_identity_t identity_snapshot() {
    pthread_mutex_lock(&identity_mutex);
    device_identity_t copy = g_identity;
    pthread_mutex_unlock(&identity_mutex);
    return copy;
}

void identity_property_base(sys_property_t* out) {
    pthread_mutex_lock(&identity_mutex);
    if (g_sent_pending) {
        *out = g_sent;
    } else {
        // Only the first 32 of the 64 polled name bytes fit, and no terminator is added.
        std::memcpy(out->name, g_identity.name, sizeof out->name);
        std::memcpy(out->description, g_identity.description, sizeof out->description);
        std::memcpy(out->location, g_identity.location, sizeof out->location);
    }
    pthread_mutex_unlock(&identity_mutex);
}

void identity_property_sent(const sys_property_t& property) {
    pthread_mutex_lock(&identity_mutex);
    g_sent = property;
    // Incremented first, so the first set is number 1 and outranks a mark of 0 taken before it.
    g_sent_number = ++g_sets_answered;
    g_sent_pending = true;
    pthread_mutex_unlock(&identity_mutex);
}
