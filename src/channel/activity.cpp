// Activity stamps, cached per second.
#include "channel/activity.h"

#include <pthread.h>

#include <atomic>
#include <ctime>

#include "lock/mutex_guard.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace norv::detail {
namespace {

// (second the stamp was computed in, low 32 bits) << 32 | stamp. One word, so readers never see
// a second paired with another second's stamp.
std::atomic<uint64_t> g_cached_stamp{0};

// Serialises the library's own calls into the C library's time-zone code, once a second at
// most, so that they never overlap with each other.
pthread_mutex_t g_zone_mutex = PTHREAD_MUTEX_INITIALIZER;

uint32_t ComputeStamp(time_t now) {
    tm fields{};
    LocalTime(now, &fields);
    tm local{};
    local.tm_year = fields.tm_year;
    local.tm_mon = fields.tm_mon;
    local.tm_mday = fields.tm_mday;
    local.tm_hour = fields.tm_hour;
    local.tm_min = fields.tm_min;
    local.tm_sec = fields.tm_sec;
    local.tm_isdst = -1;
    return static_cast<uint32_t>(static_cast<uint64_t>(mktime(&local)));
}

}  // namespace

uint32_t ActivityStamp() {
    // A stamp counts whole seconds: the coarse wall clock, read on every send and received
    // chunk, is late by a tick at most.
    const timespec ts = ClockNow(kCoarseRealtimeClock);
    uint32_t second = static_cast<uint32_t>(ts.tv_sec);
    uint64_t cached = g_cached_stamp.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(cached >> 32) == second && cached != 0) {
        return static_cast<uint32_t>(cached);
    }
    uint32_t stamp;
    {
        PthreadMutexGuard hold(g_zone_mutex);
        stamp = ComputeStamp(ts.tv_sec);
    }
    g_cached_stamp.store((static_cast<uint64_t>(second) << 32) | stamp, std::memory_order_relaxed);
    return stamp;
}

void StampActivity(IPCSocket1* record) {
    __atomic_exchange_n(&record->lastActive, ActivityStamp(), __ATOMIC_ACQ_REL);
}

uint32_t TakeActivity(IPCSocket1* record) {
    uint32_t seen = __atomic_load_n(&record->lastActive, __ATOMIC_ACQUIRE);
    // On failure the compare-exchange leaves the newer stamp in `seen` and in the field.
    __atomic_compare_exchange_n(&record->lastActive, &seen, 0u, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    return seen;
}

}  // namespace norv::detail
