#pragma once

// array_hash<V>: values kept in insertion order and found by a signed 32-bit key. The values and the keys
// live in two lists at the same positions; an index maps each key to its position. The three parts always
// agree: a failed append or removal changes none of them.

#include <unordered_map>

#include "core/general/exception.hpp"
#include "core/types/array_list.hpp"

template <class V> class array_hash {
  public:
    explicit array_hash(int n = 0) : values(n) {}

    // Raises ERR_REQUIRES_UNIQ_KEY when the key is already held.
    void append(int key, V const& value) {
        if (index_.count(key)) VMK_RAISE(ERR_REQUIRES_UNIQ_KEY);
        int const position = values.count();
        keys.append(key);
        try {
            values.append(value);
        } catch (...) {
            keys.remove(position);
            throw;
        }
        try {
            index_.emplace(key, position);
        } catch (...) {
            keys.remove(position);
            values.remove(position);
            throw;
        }
    }

    // Raises ERR_KEY_NOT_FOUND for a key that is not held.
    int get_index(int key) const {
        auto it = index_.find(key);
        if (it == index_.end()) VMK_RAISE(ERR_KEY_NOT_FOUND);
        return it->second;
    }

    V& get(int key) const { return values[get_index(key)]; }

    bool contains(int key) const { return index_.count(key) != 0; }
    int count() const { return values.count(); }

    // Takes the key and its value out; later positions move down by one.
    V remove(int key) {
        int const p = get_index(key);
        V result = values[p];
        for (auto& entry : index_)
            if (entry.second > p) --entry.second;
        index_.erase(key);
        keys.remove(p);
        values.remove(p);
        return result;
    }

    // Read directly for iteration in insertion order.
    Array_List<V> values;
    Array_List<int> keys;

  private:
    std::unordered_map<int, int> index_;
};
