/*
 * Stores float scores over an index range as 16-bit fixed-point numbers, 1024 steps to the unit,
 * in one of two forms. A vector starts sparse, as a list of buckets whose blocks hold sorted
 * one-byte keys and their values; once set fills more than half the range, to_dense copies the
 * entries into a plain array. Clearing entries does not bring the sparse form back, but reset
 * does. find serves the sparse form and expects an index already checked, and the iterator walks
 * either form in ascending order. Blocks come from malloc and belong to the bucket list.
 */
#include "core/types/sparse_vector.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <new>
#include <ostream>
#include <sstream>
#include <string>

#include "core/general/exception.hpp"
#include "core/general/io/data_dictionary.hpp"

// The list of bucket pointers: length buckets in use out of capacity slots. It frees every block and the
// pointer array when the last vector sharing it goes.
struct Sparse_Vector::bucket_list {
    int length = 0;
    int capacity = 0;
    Sparse_Bucket* data = nullptr;

    bucket_list() = default;
    // The list owns raw blocks, so a member-wise copy would free each of them twice.
    bucket_list(bucket_list const&) = delete;
    bucket_list& operator=(bucket_list const&) = delete;
    ~bucket_list() {
        free_blocks();
        std::free(data);
    }

    void free_blocks() {
        for (int b = 0; b < length; ++b) {
            std::free(data[b].block);
            data[b].block = nullptr;
        }
        length = 0;
    }

    // realloc leaves added slots uninitialised, which is why grow_to nulls them. A null result for
    // n = 0 is not a failure: compact asks for that when the list is empty.
    void reserve_exactly(int n) {
        void* p = std::realloc(data, std::size_t(n) * sizeof(Sparse_Bucket));
        if (!p && n > 0) throw std::bad_alloc();
        data = static_cast<Sparse_Bucket*>(p);
        capacity = n;
    }

    // Lengthens the list to bucket + 1 with empty buckets.
    void grow_to(int bucket) {
        if (bucket + 1 >= capacity) {
            // Doubles the capacity up to 8192 slots and then adds 8192 at a time, but at least
            // reaches the bucket asked for. From nothing, bucket 0 gives 1 slot, bucket 1 gives 2
            // and bucket 2 gives 4.
            std::int64_t next =
                std::min<std::int64_t>(std::int64_t(capacity) + 8192, 2 * std::int64_t(capacity));
            next = std::max<std::int64_t>(next, std::int64_t(bucket) + 1);
            reserve_exactly(int(next));
        }
        for (int b = length; b <= bucket; ++b)
            data[b].block = nullptr;
        length = bucket + 1;
    }
};

namespace {

// Block layout.
int entries_of(unsigned char const* block) {
    // Byte 0 holds the number of entries less one and byte 1 the capacity less one, so a block
    // cannot express being empty. One key byte per capacity slot follows, then two bytes per
    // value: 3 * capacity + 2 bytes in all.
    return block[0] + 1;
}
int capacity_of(unsigned char const* block) {
    return block[1] + 1;
}
unsigned char* keys_of(unsigned char* block) {
    return block + 2;
}
// Values start after the whole key area, used or not: with capacity 6, value 2 lies at 2 + 6 + 4 =
// 12.
unsigned char* value_address(unsigned char* block, int e) {
    return block + 2 + capacity_of(block) + 2 * e;
}

// Read byte by byte, low byte first, because an odd capacity such as 3 puts the values at odd
// addresses.
std::int16_t load_value(unsigned char* block, int e) {
    unsigned char const* p = value_address(block, e);
    return std::int16_t(std::uint16_t(p[0] | (p[1] << 8)));
}

void store_value(unsigned char* block, int e, std::int16_t v) {
    unsigned char* p = value_address(block, e);
    p[0] = static_cast<unsigned char>(std::uint16_t(v) & 0xFF);
    p[1] = static_cast<unsigned char>(std::uint16_t(v) >> 8);
}

// First position whose key is not below key.
int lower_bound(unsigned char* block, int key) {
    unsigned char* keys = keys_of(block);
    return int(std::lower_bound(keys, keys + entries_of(block), key) - keys);
}

// The capacity after the one given: 2, 6, 10, ..., 50, 58, 64.
int grown_block_capacity(int capacity) {
    // For 6: f and g are 5, g drops to 4 and rises to 9, giving 10. Compacted blocks bring in
    // other sizes; 3 leads to 6.
    int const f = capacity - 1;
    int g = f + f / 16;
    g -= g % 4;
    g += 5;
    if (g >= 64) g = 63;
    return g + 1;
}

unsigned char* reallocate_block(unsigned char* block, int new_capacity) {
    int const old_capacity = capacity_of(block);
    int const entries = entries_of(block);
    unsigned char* fresh;
    if (new_capacity > old_capacity) {
        // Room first, then the shift: from capacity 2 to 6 the values move from offset 4 to offset
        // 8, past the end of the old block's key area.
        fresh = static_cast<unsigned char*>(std::realloc(block, std::size_t(3 * new_capacity + 2)));
        if (!fresh) throw std::bad_alloc();
        std::memmove(fresh + 2 + new_capacity, fresh + 2 + old_capacity, std::size_t(2 * entries));
    } else {
        // Shift first, then the cut: from capacity 6 to 3 the values move from offset 8 to offset
        // 5 before realloc drops the tail. new_capacity must not be below the number of entries.
        std::memmove(block + 2 + new_capacity, block + 2 + old_capacity, std::size_t(2 * entries));
        fresh = static_cast<unsigned char*>(std::realloc(block, std::size_t(3 * new_capacity + 2)));
        if (!fresh) throw std::bad_alloc();
    }
    fresh[1] = static_cast<unsigned char>(new_capacity - 1);
    return fresh;
}

std::string range_detail(int index, int start, int end) {
    std::ostringstream detail;
    detail << "index " << index << " outside the range [" << start << ", " << end << "]";
    return detail.str();
}

} // namespace

Sparse_Vector::Sparse_Vector() : buckets_(std::make_shared<bucket_list>()) {}

Sparse_Vector::Sparse_Vector(int range_start, int range_end) : Sparse_Vector() {
    reset(range_start, range_end);
}

void Sparse_Vector::reset(int range_start, int range_end) {
    buckets_->free_blocks();
    range_start_ = range_start;
    range_end_ = range_end;
    is_sparse_ = true;
    dense_values_ = Ranged_Array<std::int16_t>();
    count_ = 0;
}

std::int16_t Sparse_Vector::encode(float value) {
    // The cast below truncates toward zero, so 0.3 (307.2) is stored as 307. The limits are tested
    // first because casting a float outside the 16-bit range is undefined; the negated first test
    // also catches NaN and gives it -32768.
    float const scaled = value * 1024.0f;
    // Saturated: keeping the low 16 bits would turn 40.0 into -24.0.
    if (!(scaled > -32768.0f)) return -32768;
    if (scaled >= 32767.0f) return 32767;
    return std::int16_t(scaled);
}

void Sparse_Vector::check_index(int index, char const* function) const {
    if (index < range_start_ || index > range_end_)
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, function, range_detail(index, range_start_, range_end_).c_str());
}

int Sparse_Vector::bucket_count() const {
    return buckets_->length;
}

int Sparse_Vector::bucket_capacity(int b) const {
    if (b < 0 || b >= buckets_->length || !buckets_->data[b].block) return 0;
    return capacity_of(buckets_->data[b].block);
}

unsigned char* Sparse_Vector::find(int index, int& position) const {
    // Unsigned, since the distance can exceed the largest int: from -2000000000 to 2000000000 it
    // is 4000000000, which still fits.
    std::uint32_t const relative = std::uint32_t(index) - std::uint32_t(range_start_);
    std::uint32_t const bucket = relative / bucket_span;
    int const key = int(relative % bucket_span);
    if (bucket >= std::uint32_t(buckets_->length)) return nullptr;
    unsigned char* block = buckets_->data[bucket].block;
    if (!block) return nullptr;
    // Callers may use position only when a block is returned; without a block in the bucket it is
    // not written at all.
    position = lower_bound(block, key);
    if (position < entries_of(block) && keys_of(block)[position] == key) return block;
    return nullptr;
}

bool Sparse_Vector::has_value(int index) const {
    check_index(index, "has_value");
    if (!is_sparse_) return dense_values_[index] != no_value;
    int position;
    return find(index, position) != nullptr;
}

bool Sparse_Vector::find_value(int index, float& value) const {
    check_index(index, "find_value");
    if (!is_sparse_) {
        std::int16_t const stored = dense_values_[index];
        if (stored == no_value) return false;
        value = decode(stored);
        return true;
    }
    int position;
    unsigned char* block = find(index, position);
    if (!block) return false;
    value = decode(load_value(block, position));
    return true;
}

float Sparse_Vector::get(int index) const {
    check_index(index, "get");
    if (!is_sparse_) {
        std::int16_t const stored = dense_values_[index];
        if (stored == no_value) VMK_RAISE(ERR_FATAL, "request for invalid index in sparse vector.");
        return decode(stored);
    }
    int position;
    unsigned char* block = find(index, position);
    if (!block) VMK_RAISE(ERR_FATAL, "request for invalid index in sparse vector.");
    return decode(load_value(block, position));
}

void Sparse_Vector::set(int index, float value) {
    check_index(index, "set");
    std::int16_t const stored = encode(value);
    if (!is_sparse_) {
        // count_ is left alone here: it counts sparse entries, and the code that reads it runs
        // only in the sparse form.
        dense_values_[index] = stored;
        return;
    }
    std::uint32_t const relative = std::uint32_t(index) - std::uint32_t(range_start_);
    int const bucket = int(relative / bucket_span);
    int const key = int(relative % bucket_span);
    bucket_list& list = *buckets_;
    if (bucket >= list.length) list.grow_to(bucket);
    // Taken after grow_to, because growing may move the pointer array. Being a reference, it also
    // puts the new address into the list when the block is allocated or resized.
    unsigned char*& block = list.data[bucket].block;
    if (!block) {
        // Two header bytes, two keys and two values make 8. The capacity byte must be set before
        // store_value, which computes its offset from it.
        block = static_cast<unsigned char*>(std::malloc(8));
        if (!block) throw std::bad_alloc();
        block[0] = 0;
        block[1] = 1;
        keys_of(block)[0] = static_cast<unsigned char>(key);
        store_value(block, 0, stored);
        ++count_;
    } else {
        int position = lower_bound(block, key);
        int const entries = entries_of(block);
        if (position < entries && keys_of(block)[position] == key) {
            store_value(block, position, stored);
        } else {
            // Growing may move the block, so it comes before the key pointer is taken. Adding key
            // 5 to a full block with keys 3 and 9: position is 1, the capacity becomes 6, key 9
            // and its value move up one place, and byte 0 becomes 2 for three entries.
            if (entries == capacity_of(block)) block = reallocate_block(block, grown_block_capacity(entries));
            unsigned char* keys = keys_of(block);
            std::memmove(keys + position + 1, keys + position, std::size_t(entries - position));
            std::memmove(value_address(block, position + 1), value_address(block, position),
                         std::size_t(2 * (entries - position)));
            keys[position] = static_cast<unsigned char>(key);
            store_value(block, position, stored);
            block[0] = static_cast<unsigned char>(entries);
            ++count_;
        }
    }
    // Strictly more than half: over 10 indexes the fifth entry keeps the sparse form (10 > 10
    // fails) and the sixth makes it dense (12 > 10).
    if (2 * std::int64_t(count_) > std::int64_t(range_end_) - range_start_ + 1) to_dense();
}

void Sparse_Vector::clear(int index) {
    check_index(index, "clear");
    if (!is_sparse_) {
        dense_values_[index] = no_value;
        return;
    }
    int position;
    unsigned char* block = find(index, position);
    if (!block) return;
    int const entries = entries_of(block);
    // The last entry takes its block with it, as a block has no count of zero; the bucket stays in
    // the list without a block.
    if (entries == 1) {
        std::uint32_t const bucket = (std::uint32_t(index) - std::uint32_t(range_start_)) / bucket_span;
        std::free(block);
        buckets_->data[bucket].block = nullptr;
    } else {
        unsigned char* keys = keys_of(block);
        std::memmove(keys + position, keys + position + 1, std::size_t(entries - position - 1));
        std::memmove(value_address(block, position), value_address(block, position + 1),
                     std::size_t(2 * (entries - position - 1)));
        // Byte 0 is one less than the count: of three entries two remain, stored as 1. The
        // capacity stays until compact.
        block[0] = static_cast<unsigned char>(entries - 2);
    }
    --count_;
}

void Sparse_Vector::to_dense() {
    if (!is_sparse_) return;
    Ranged_Array<std::int16_t> dense(range_start_, range_end_);
    dense.fill(no_value);
    // The iterator reads the buckets only while is_sparse_ is true, so the flag changes after this
    // copy and the blocks are freed last. The 16-bit values are copied as stored, with no further
    // rounding.
    for (iterator it = begin(); !it.at_end(); ++it) {
        int const index = (*it).first;
        int position;
        unsigned char* block = find(index, position);
        dense[index] = load_value(block, position);
    }
    dense_values_ = dense;
    is_sparse_ = false;
    buckets_->free_blocks();
}

// Cuts the spare room without changing what is read; a block cut to size must grow again on its
// next new key. A dense vector's list is empty, so there only the pointer array is given back.
void Sparse_Vector::compact() {
    bucket_list& list = *buckets_;
    if (list.capacity > list.length) list.reserve_exactly(list.length);
    for (int b = 0; b < list.length; ++b) {
        unsigned char*& block = list.data[b].block;
        if (block && capacity_of(block) > entries_of(block))
            block = reallocate_block(block, entries_of(block));
    }
}

// Holds a plain pointer, so the vector must outlive the iterator. A dense vector is walked by
// index_, a sparse one by bucket_ and entry_, so the form must not change during a walk.
Sparse_Vector::iterator::iterator(Sparse_Vector const* vector, bool at_end)
    : vector_(vector), at_end_(at_end) {
    if (at_end_) return;
    index_ = vector_->range_start_;
    settle();
}

// Moves to the first stored entry at or after the current position.
void Sparse_Vector::iterator::settle() {
    Sparse_Vector const& v = *vector_;
    if (!v.is_sparse_) {
        while (index_ <= v.range_end_ && v.dense_values_[index_] == no_value)
            ++index_;
        if (index_ > v.range_end_) at_end_ = true;
        return;
    }
    bucket_list const& list = *v.buckets_;
    while (bucket_ < list.length) {
        unsigned char const* block = list.data[bucket_].block;
        if (block && entry_ < entries_of(block)) return;
        ++bucket_;
        entry_ = 0;
    }
    at_end_ = true;
}

std::pair<int, float> Sparse_Vector::iterator::operator*() const {
    Sparse_Vector const& v = *vector_;
    if (!v.is_sparse_) return {index_, decode(v.dense_values_[index_])};
    unsigned char* block = v.buckets_->data[bucket_].block;
    return {v.range_start_ + bucket_ * bucket_span + keys_of(block)[entry_],
            decode(load_value(block, entry_))};
}

Sparse_Vector::iterator& Sparse_Vector::iterator::operator++() {
    if (at_end_) return *this;
    if (!vector_->is_sparse_) {
        ++index_;
    } else {
        ++entry_;
    }
    settle();
    return *this;
}

bool Sparse_Vector::iterator::operator==(iterator const& other) const {
    // Iterators at the end are equal whatever their positions, so a finished walk matches an end
    // iterator that never moved.
    if (at_end_ || other.at_end_) return at_end_ == other.at_end_;
    return bucket_ == other.bucket_ && entry_ == other.entry_ && index_ == other.index_;
}

Data_Dictionary Sparse_Vector::to_data_dictionary() const {
    Data_Dictionary d;
    d.set("range_start", range_start_);
    d.set("range_end", range_end_);
    d.set("is_sparse", is_sparse_ ? 1 : 0);
    if (is_sparse_) {
        // Index and value alternate, so count_ has to match the entries the iterator visits.
        // Indexes pass through float, which is exact for whole numbers up to 16777216.
        Array<float> pairs(2 * count_);
        int k = 0;
        for (iterator it = begin(); !it.at_end(); ++it) {
            pairs[k++] = float((*it).first);
            pairs[k++] = (*it).second;
        }
        d.set("sparse_vector", pairs);
    } else {
        Array<float> values(dense_values_.size());
        for (int k = 0; k < values.size(); ++k)
            values[k] = decode(dense_values_[range_start_ + k]);
        d.set("dense_vector", values);
    }
    return d;
}

Sparse_Vector Sparse_Vector::from_data_dictionary(Data_Dictionary const& dictionary) {
    int range_start = 0, range_end = 0, sparse = 0;
    dictionary.get("range_start", range_start);
    dictionary.get("range_end", range_end);
    dictionary.get("is_sparse", sparse);
    Sparse_Vector vector(range_start, range_end);
    std::int64_t const size = std::max<std::int64_t>(std::int64_t(range_end) - range_start + 1, 0);
    if (sparse != 0) {
        Array<float> pairs;
        dictionary.get("sparse_vector", pairs);
        if (pairs.size() % 2 != 0) VMK_RAISE(ERR_IO_ERROR, "\"sparse_vector\" of odd length");
        for (int k = 0; k < pairs.size(); k += 2) {
            double const index = std::trunc(double(pairs[k]));
            // The negated test also refuses a NaN index, and it keeps the cast to int below within
            // range.
            if (!(index >= range_start && index <= range_end))
                VMK_RAISE(ERR_IO_ERROR, "\"sparse_vector\" index outside the range");
            vector.set(int(index), pairs[k + 1]);
        }
    } else {
        Array<float> values;
        dictionary.get("dense_vector", values);
        // Checked before the dense array is allocated, so a large declared range without the
        // values to match is refused first.
        if (values.size() != size) VMK_RAISE(ERR_IO_ERROR, "\"dense_vector\" length differs from the range");
        // An element equal to FLT_MIN marks an absent index and becomes no_value; the others are
        // encoded as in set.
        Ranged_Array<std::int16_t> dense(range_start, range_end);
        for (int k = 0; k < values.size(); ++k)
            dense[range_start + k] = values[k] == FLT_MIN ? no_value : encode(values[k]);
        vector.dense_values_ = dense;
        vector.is_sparse_ = false;
    }
    return vector;
}

std::ostream& operator<<(std::ostream& os, Sparse_Vector const& vector) {
    for (int i = vector.range_start_; i <= vector.range_end_; ++i)
        os << std::setw(8) << i;
    os << std::endl;
    // The mark for an absent index also shows the form: INV when dense, x when sparse.
    if (!vector.is_sparse_) {
        for (int i = vector.range_start_; i <= vector.range_end_; ++i) {
            std::int16_t const stored = vector.dense_values_[i];
            if (stored == Sparse_Vector::no_value)
                os << std::setw(8) << "INV";
            else
                os << std::setw(8) << Sparse_Vector::decode(stored);
        }
    } else {
        for (int i = vector.range_start_; i <= vector.range_end_; ++i) {
            if (vector.has_value(i))
                os << std::setw(8) << vector.get(i);
            else
                os << std::setw(8) << "x";
        }
    }
    return os;
}
