#pragma once

// Sparse_Vector: optional score values over a closed index range, stored as signed 16-bit numbers of
// 1/1024 steps. While at most half the range holds values they live in sorted blocks of up to 64 entries,
// one block per 64 indexes (Sparse_Bucket); the set that fills more than half the range turns the vector
// into a plain 16-bit array over the range, where -32768 (-32.0) marks an index without a value. Only
// reset turns it back.
//
// A value is multiplied by 1024 in single precision, truncated toward zero and saturated to the 16-bit
// range, so 0.7 reads back as 0.69921875 and 40.0 as 31.9990234375; values at or below -32.0 are the
// dense form's no-value marker.
//
// An index outside the range raises ERR_UNIMPLEMENTED in the operation's name; nothing is read or written
// outside the storage. Copies share both stores: a vector is modified through one copy only.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <utility>

#include "core/types/ranged_array.hpp"

class Data_Dictionary;

// One block of up to 64 entries, from the C allocator, or null. Layout in bytes: entries - 1, capacity - 1,
// capacity keys (index modulo 64, strictly ascending), then capacity signed 16-bit little-endian values.
struct Sparse_Bucket {
    unsigned char* block = nullptr;
};

class Sparse_Vector {
  public:
    static constexpr std::int16_t no_value = -32768;
    static constexpr int bucket_span = 64;

    Sparse_Vector();
    Sparse_Vector(int range_start, int range_end);

    // Drops every value, sets the range and returns to the sparse form.
    void reset(int range_start, int range_end);

    // The value at index; an index without a value raises ERR_FATAL.
    float get(int index) const;
    bool has_value(int index) const;
    // has_value and get in one search: false, leaving value alone, when the index holds no value.
    bool find_value(int index, float& value) const;
    void set(int index, float value);
    void clear(int index);
    void to_dense();
    // Shrinks the bucket list and every block to what it holds.
    void compact();

    int range_start() const { return range_start_; }
    int range_end() const { return range_end_; }
    bool is_sparse() const { return is_sparse_; }
    int count() const { return count_; }
    // Length of the bucket list (0 in the dense form).
    int bucket_count() const;
    // The capacity of bucket b's block (0 for an empty bucket).
    int bucket_capacity(int b) const;

    static std::int16_t encode(float value);
    static float decode(std::int16_t stored) { return float(stored) / 1024.0f; }

    // Stored entries as (index, value) in ascending index order; valid until the vector is modified.
    class iterator {
      public:
        std::pair<int, float> operator*() const;
        iterator& operator++();
        bool at_end() const { return at_end_; }
        bool operator==(iterator const& other) const;

      private:
        friend class Sparse_Vector;
        iterator(Sparse_Vector const* vector, bool at_end);
        void settle();
        Sparse_Vector const* vector_;
        int bucket_ = 0;
        int entry_ = 0;
        int index_ = 0;
        bool at_end_;
    };
    iterator begin() const { return iterator(this, false); }
    iterator end() const { return iterator(this, true); }

    Data_Dictionary to_data_dictionary() const;
    // Raises ERR_IO_ERROR for an odd "sparse_vector" length, a pair outside the range or a "dense_vector"
    // whose length is not the range's size; missing keys and wrong types raise the dictionary's errors.
    static Sparse_Vector from_data_dictionary(Data_Dictionary const& dictionary);

    struct bucket_list;

  private:
    friend std::ostream& operator<<(std::ostream& os, Sparse_Vector const& vector);

    void check_index(int index, char const* function) const;
    // The block holding index's key and the key's position, or null.
    unsigned char* find(int index, int& position) const;

    int range_start_ = 0;
    int range_end_ = -2;
    bool is_sparse_ = true;
    Ranged_Array<std::int16_t> dense_values_;
    std::shared_ptr<bucket_list> buckets_;
    int count_ = 0;
};

std::ostream& operator<<(std::ostream& os, Sparse_Vector const& vector);
