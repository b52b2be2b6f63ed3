#pragma once
// Feeding of the process's random generator (the one that makes keys, random bytes and TLS sessions):
// one seeding at start-up, then time samples and received bytes from every connection, under one
// process-wide switch.

#include <cstddef>

namespace comm::ssl {

// Does nothing; the application calls it once at start-up, before the generator is seeded.
void initialize();

// Switches the collection of random data on (the state at process start) or off. Logs a change only.
void set_random_collection(bool on);
bool random_collection();

// With the collection on, adds the bytes to the generator with the given entropy estimate (in bytes).
void add_entropy(void const* bytes, std::size_t length, double entropy);

// Adds a 20-byte time sample with entropy estimate 16, whatever the switch says.
void seed_from_time();

// With the collection on, adds a 20-byte time sample with entropy estimate 8.
void mix_time();

// Adds the current local time to the first three 32-bit words of the buffer (at least 12 bytes): the
// date as year*512 + month*32 + day, the seconds since midnight, the time of day in nanoseconds.
void mutate_buffer_from_time(void* buffer, std::size_t size);

} // namespace comm::ssl
