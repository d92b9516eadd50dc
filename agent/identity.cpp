#include "agent/identity.h"

#include <pthread.h>

#include <cstring>

#include "agent/cache.h"

namespace {

pthread_mutex_t identity_mutex = PTHREAD_MUTEX_INITIALIZER;
device_identity_t g_identity;

}  // namespace

void identity_update(const sys_info_t& info) {
    pthread_mutex_lock(&identity_mutex);
    std::memcpy(g_identity.mac, info.mac, sizeof g_identity.mac);
    std::memcpy(g_identity.name, info.name, sizeof g_identity.name);
    std::memcpy(g_identity.description, info.description, sizeof g_identity.description);
    std::memcpy(g_identity.location, info.location, sizeof g_identity.location);
    pthread_mutex_unlock(&identity_mutex);
}

device_identity_t identity_snapshot() {
    pthread_mutex_lock(&identity_mutex);
    device_identity_t copy = g_identity;
    pthread_mutex_unlock(&identity_mutex);
    return copy;
}
