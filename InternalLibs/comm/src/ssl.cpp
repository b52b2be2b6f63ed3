/*
 * Mixes additional material into OpenSSL's random generator, from callers' bytes and from the
 * clock. An atomic switch turns the collection on and off, while seed_from_time works whatever its
 * position. Material goes either straight to RAND_add or through a pool per thread, which folds
 * many small portions together and hands them over in one call.
 */
#include "comm/ssl.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "entropy.hpp"

#include <openssl/rand.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace comm::ssl {

namespace {

std::atomic<bool> collection{true};

// The time sample: 20 bytes, of which the first 12 carry the time.
constexpr std::size_t time_sample_size = 20;
constexpr double seed_entropy = 16.0;
constexpr double mix_entropy = 8.0;

void add_time_sample(double entropy) {
    unsigned char sample[time_sample_size] = {};
    mutate_buffer_from_time(sample, sizeof sample);
    RAND_add(sample, sizeof sample, entropy);
}

} // namespace

void initialize() {}

void set_random_collection(bool on) {
    // The exchange yields the former value, so when several threads switch the same way only one
    // of them logs the change.
    if (collection.exchange(on) == on) return;
    APPLOG(applog::log_level::info) << "ssl: collection of random data " << (on ? "enabled" : "disabled");
}

bool random_collection() {
    return collection.load(std::memory_order_relaxed);
}

void add_entropy(void const* bytes, std::size_t length, double entropy) {
    if (!random_collection()) return;
    RAND_add(bytes, static_cast<int>(length), entropy);
}

void seed_from_time() {
    APPLOG(applog::log_level::info) << "ssl: seeding from current date/time";
    add_time_sample(seed_entropy);
    APPLOG(applog::log_level::info) << "ssl: seeding done";
}

void mix_time() {
    if (!random_collection()) return;
    add_time_sample(mix_entropy);
}

// Adds the local time to the first 12 bytes of the buffer, on top of what they hold; the rest
// stays as it is. The copy through words spares the buffer any alignment.
void mutate_buffer_from_time(void* buffer, std::size_t size) {
    APPLOG_ASSERT(size >= 3 * sizeof(int));
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm local{};
    time_t const secs = tv.tv_sec;
    localtime_r(&secs, &local);
    std::uint32_t words[3];
    std::memcpy(words, buffer, sizeof words);
    // Day and month together stay below 512 (12 * 32 + 31 = 415), so they do not run into the
    // year. 5 March 2024 gives 2024 * 512 + 3 * 32 + 5 = 1036389.
    words[0] +=
        static_cast<std::uint32_t>((local.tm_year + 1900) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
    words[1] += static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    // Widened before multiplying, as a day's microseconds exceed 32 bits. Only the low 32 bits are
    // added below: 01:02:03 and 4 microseconds is 3723000004000 ns, which leaves 3558325664.
    std::uint64_t const nanos =
        (static_cast<std::uint64_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000000u +
         static_cast<std::uint64_t>(tv.tv_usec)) *
        1000u;
    words[2] += static_cast<std::uint32_t>(nanos);
    std::memcpy(buffer, words, sizeof words);
}

namespace detail {

namespace {

// Material folded by exclusive-or into a small per-thread pool until it is handed over.
struct gatherer {
    static constexpr std::size_t pool_size = 64;
    unsigned char pool[pool_size] = {};
    std::size_t position = 0;
    std::size_t gathered = 0;
    double estimate = 0;

    // Goes round the pool, whole blocks at a time where it can. From position 60, 100 bytes split
    // into 4 up to the pool's end, one block of 64, and 32 that leave the position at 32. The last
    // loop starts at 0 with less than a block, so it needs no wrap.
    void fold(unsigned char const* p, std::size_t n) {
        while (n && position) {
            pool[position] ^= *p++;
            position = (position + 1) % pool_size;
            --n;
        }
        for (; n >= pool_size; n -= pool_size, p += pool_size)
            for (std::size_t i = 0; i < pool_size; ++i)
                pool[i] ^= p[i];
        for (; n; --n)
            pool[position++] ^= *p++;
    }

    void add(void const* bytes, std::size_t n, double entropy) {
        fold(static_cast<unsigned char const*>(bytes), n);
        gathered += n;
        estimate += entropy;
        if (gathered < entropy_flush_bytes) return;
        // The estimate is capped at 64, as the pool can't carry more than its own size. The pool
        // and its position are not reset, so later material folds onto what is there.
        RAND_add(pool, pool_size, std::min(estimate, static_cast<double>(pool_size)));
        gathered = 0;
        estimate = 0;
    }
};

// One pool per thread, so gathering needs no lock.
thread_local gatherer per_thread;

} // namespace

void gather_time() {
    if (!random_collection()) return;
    unsigned char sample[time_sample_size] = {};
    mutate_buffer_from_time(sample, sizeof sample);
    per_thread.add(sample, sizeof sample, mix_entropy);
}

void gather_entropy(void const* bytes, std::size_t length, double entropy) {
    if (!random_collection()) return;
    per_thread.add(bytes, length, entropy);
}

} // namespace detail

} // namespace comm::ssl
