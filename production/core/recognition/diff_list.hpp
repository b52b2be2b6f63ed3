#pragma once

// Diff_List: the pairs of subjects marked as different people. A mark is an unordered pair of two
// different ids, kept as (smaller, larger) and found from either member through a hashed index on each.
//
// - set_diff never stores a self pair or a pair twice; a list read from its dictionary holds the stored
//   pairs as they stand.
// - Ids are the caller's labels: no operation checks them, and none raises apart from the dictionary
//   reader (the getter's errors) and std::bad_alloc.
// - Enumeration (get_diff_pairs, the dictionary and text forms) follows the first index's groups; within a
//   group the newest mark comes first.

#include <iosfwd>
#include <memory>
#include <utility>

#include "core/general/io/data_dictionary.hpp"
#include "core/types/array.hpp"

class Diff_List {
  public:
    Diff_List();
    // Reads "diffs" (INT_ARRAY of smaller, larger pairs); an odd count raises ERR_INVALID_VALUE_TYPE.
    explicit Diff_List(Data_Dictionary const& dictionary);
    Diff_List(Diff_List const& other);
    Diff_List& operator=(Diff_List const& other);
    virtual ~Diff_List();

    void set_diff(int a, int b);
    void clear_diff(int a, int b);
    void clear_diffs(int id);
    void clear();
    // Moves every mark of old_id to new_id; a mark between the two is dropped, a pair new_id already had is
    // not doubled.
    void change_subject_id(int old_id, int new_id);

    // Partners where id is the smaller member first, then those where it is the larger.
    Array<int> get_diffs(int id) const;
    Array<std::pair<int, int>> get_diff_pairs() const;
    int count() const;

    Data_Dictionary to_data_dictionary() const;

    struct records;

  private:
    friend std::ostream& operator<<(std::ostream& os, Diff_List const& list);

    // Inserts (smaller, larger) into both indices as given.
    void insert(int smaller, int larger);

    std::unique_ptr<records> records_;
};

std::ostream& operator<<(std::ostream& os, Diff_List const& list);
