#pragma once

// Data_Dictionary: the face library's one serialised form. It maps byte-string keys to typed values; a
// value can itself be a dictionary or an array of dictionaries, so one dictionary is a tree. Its "DATA"
// byte form is in dictionary_io.hpp.
//
// Values and what set stores (get gives back the same kind):
//   BYTE, INT, FLOAT      the value itself (a bool is set as an INT 0 or 1)
//   STRING                a copy owned by the dictionary
//   BYTE_ARRAY, INT_ARRAY, FLOAT_ARRAY, DICTIONARY_ARRAY
//                         a new Array handle sharing the caller's elements: a change made through either
//                         handle is seen through the other
//   DICTIONARY            a deep copy owned by the dictionary; get merges it into the destination
// get never converts between types: an absent key raises ERR_KEY_NOT_FOUND, another type
// ERR_INVALID_VALUE_TYPE, both in "get", and a failed get changes nothing.
//
// The key table is open addressing with double hashing over an Array of buckets (at least 5 once it
// holds anything), grown by 1.75 once the load reaches 0.8. Iteration, printing, copying and the byte
// form all follow bucket order, so the bytes of a dictionary depend on the order of its set and remove
// calls. Assignment and deep_copy_from merge: entries of the target that the source lacks stay.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/types/array.hpp"

template <class V> struct Dict_Bucket {
    int state = 0;
    std::string key;
    V value;
};

class Data_Dictionary {
  public:
    enum value_type_t {
        NONE = 0,
        BYTE = 1,
        INT = 2,
        FLOAT = 3,
        STRING = 4,
        BYTE_ARRAY = 5,
        INT_ARRAY = 6,
        FLOAT_ARRAY = 7,
        DICTIONARY = 8,
        DICTIONARY_ARRAY = 9,
    };

    enum bucket_state_t { EMPTY = 0, DELETED = 1, OCCUPIED = 2 };

    // One typed value: BYTE, INT and FLOAT in place, every other type as a pointer to a heap object the
    // dictionary owns (the string, the Array handle or the nested dictionary).
    struct data_tuple_t {
        int type = NONE;
        union {
            unsigned char byte_value;
            std::int32_t int_value;
            float float_value;
            void* pointer = nullptr;
        } value;
    };

    using bucket_t = Dict_Bucket<data_tuple_t>;

    Data_Dictionary();
    Data_Dictionary(Data_Dictionary const& source);
    Data_Dictionary(Data_Dictionary&& source) noexcept;
    // Merges source into this dictionary (also for an rvalue source: no move assignment replaces).
    Data_Dictionary& operator=(Data_Dictionary const& source);
    ~Data_Dictionary();

    void set(std::string const& key, unsigned char value);
    void set(std::string const& key, int value);
    void set(std::string const& key, float value);
    void set(std::string const& key, std::string const& value);
    void set(std::string const& key, std::string&& value);
    void set(std::string const& key, Array<unsigned char> const& value);
    void set(std::string const& key, Array<int> const& value);
    void set(std::string const& key, Array<float> const& value);
    void set(std::string const& key, Data_Dictionary const& value);
    // Stores the dictionary itself instead of a copy; value is left empty.
    void set(std::string const& key, Data_Dictionary&& value);
    void set(std::string const& key, Array<Data_Dictionary> const& value);

    void get(std::string const& key, unsigned char& value) const;
    void get(std::string const& key, int& value) const;
    void get(std::string const& key, float& value) const;
    void get(std::string const& key, std::string& value) const;
    void get(std::string const& key, Array<unsigned char>& value) const;
    void get(std::string const& key, Array<int>& value) const;
    void get(std::string const& key, Array<float>& value) const;
    void get(std::string const& key, Data_Dictionary& value) const;
    void get(std::string const& key, Array<Data_Dictionary>& value) const;

    bool contains(std::string const& key) const;
    // Frees the key's value and deletes its bucket; an absent key changes nothing.
    void remove(std::string const& key);
    // Removes every entry in bucket order and leaves no buckets.
    void clear();
    // Sets every entry of source in this dictionary, in source's bucket order: strings and nested
    // dictionaries as copies, arrays (also of dictionaries) as handles sharing the source's elements.
    void deep_copy_from(Data_Dictionary const& source);

    int count() const { return count_; }
    int bucket_count() const { return buckets_.size(); }
    Array<bucket_t> const& buckets() const { return buckets_; }

    // Visits the occupied buckets in bucket order.
    class const_iterator {
      public:
        bucket_t const& operator*() const { return buckets_[index_]; }
        bucket_t const* operator->() const { return &buckets_[index_]; }
        const_iterator& operator++() {
            ++index_;
            skip();
            return *this;
        }
        bool operator==(const_iterator const& other) const { return index_ == other.index_; }

      private:
        friend class Data_Dictionary;
        const_iterator(Array<bucket_t> const& buckets, int index) : buckets_(buckets), index_(index) {
            skip();
        }
        void skip() {
            while (index_ < buckets_.size() && buckets_[index_].state != OCCUPIED)
                ++index_;
        }
        Array<bucket_t> const& buckets_;
        int index_;
    };
    const_iterator begin() const { return const_iterator(buckets_, 0); }
    const_iterator end() const { return const_iterator(buckets_, buckets_.size()); }

    // The name of a value type code; another code raises ERR_UNIMPLEMENTED.
    static std::string to_string(int type);

    // The two key hashes (each key byte a signed 8-bit number, 32-bit wrap-around arithmetic).
    static std::uint32_t start_hash(std::string const& key);
    static std::uint32_t step_hash(std::string const& key);

    // The "DATA" form written to a path: a temporary file in the same folder replaces the target only once
    // it is completely written and closed, so a failed write leaves the old file as it was.
    void write(std::string const& path) const;
    // Clears the dictionary, then reads the "DATA" form of a file into it.
    void read(std::string const& path);

  private:
    bucket_t const* find(std::string const& key) const;
    data_tuple_t const& typed(std::string const& key, value_type_t type) const;
    // Stores an owned tuple under key; the tuple is freed if storing fails.
    void put(std::string const& key, data_tuple_t tuple);
    void insert(std::string key, data_tuple_t tuple);
    void grow(int bucket_count);

    int count_ = 0;
    Array<bucket_t> buckets_;
};

// The printed form, for people: "(DICTIONARY)", a line end, then the entries one per line, indented by
// depth.
std::ostream& operator<<(std::ostream& os, Data_Dictionary const& dictionary);
// One value on its own, ending with " (<TYPE NAME>)".
std::ostream& operator<<(std::ostream& os, Data_Dictionary::data_tuple_t const& value);
