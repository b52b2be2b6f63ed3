/*
 * Keeps the marks in one hashed container with two indices, so the partners of an id are found
 * without a scan whichever side of the pair it is on. set_diff and clear_diff first order their
 * two ids with min and max, then search the group of the smaller id for the larger one.
 * Enumeration, the dictionary form and the text form all walk the first index, so they agree on
 * order.
 */
#include "core/recognition/diff_list.hpp"

#include <algorithm>
#include <ostream>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>

#include "core/general/exception.hpp"
#include "core/types/array_list.hpp"

// Diff_List::records (external linkage) holds a diff_container, so its types live in a named namespace,
// not an anonymous one.
namespace diff_list_entries {

struct diff_pair {
    int smaller;
    int larger;
};

namespace mi = boost::multi_index;

using diff_container = mi::multi_index_container<
    diff_pair, mi::indexed_by<mi::hashed_non_unique<mi::member<diff_pair, int, &diff_pair::smaller>>,
                              mi::hashed_non_unique<mi::member<diff_pair, int, &diff_pair::larger>>>>;

} // namespace diff_list_entries

using namespace diff_list_entries;

// Completes the type the header only declares, which keeps the container library out of the
// header.
struct Diff_List::records {
    diff_container pairs;
};

Diff_List::Diff_List() : records_(std::make_unique<records>()) {}

Diff_List::Diff_List(Data_Dictionary const& dictionary) : Diff_List() {
    Array<int> stored;
    dictionary.get("diffs", stored);
    // Pairs only: an unpaired last element means the form is damaged.
    if (stored.size() % 2 != 0) VMK_RAISE(ERR_INVALID_VALUE_TYPE, "diffs holds an odd number of ids");
    // Elements 2i and 2i + 1 form a pair: four stored ids give i = 0 and 1. The pairs go through
    // insert, not set_diff, so they are neither reordered nor compared with earlier ones.
    for (int i = 0; 2 * i + 1 < stored.size(); ++i)
        insert(stored[2 * i], stored[2 * i + 1]);
}

Diff_List::Diff_List(Diff_List const& other) : records_(std::make_unique<records>(*other.records_)) {}

Diff_List& Diff_List::operator=(Diff_List const& other) {
    // The new copy is complete before the old records are released, so a failed allocation leaves
    // this list as it was.
    if (this != &other) records_ = std::make_unique<records>(*other.records_);
    return *this;
}

// Defined here because unique_ptr needs the complete records type to delete it.
Diff_List::~Diff_List() = default;

void Diff_List::insert(int smaller, int larger) {
    auto& by_smaller = records_->pairs.get<0>();
    // A new record goes in front of the records sharing its smaller id.
    auto const [first, last] = by_smaller.equal_range(smaller);
    (void)last;
    // An absent id gives end() for both ends of the range, so there is no group to go in front of
    // and a plain insert starts one.
    if (first == by_smaller.end())
        by_smaller.insert(diff_pair{smaller, larger});
    else
        by_smaller.insert(first, diff_pair{smaller, larger});
}

void Diff_List::set_diff(int a, int b) {
    if (a == b) return;
    int const s = std::min(a, b);
    int const l = std::max(a, b);
    auto const [first, last] = records_->pairs.get<0>().equal_range(s);
    // Both indices are non-unique, so this search is what keeps a pair from being stored twice.
    // set_diff(7, 3) after set_diff(3, 7) finds 7 in the group of 3 and returns.
    for (auto it = first; it != last; ++it)
        if (it->larger == l) return;
    insert(s, l);
}

void Diff_List::clear_diff(int a, int b) {
    if (a == b) return;
    int const s = std::min(a, b);
    int const l = std::max(a, b);
    auto& by_smaller = records_->pairs.get<0>();
    auto const [first, last] = by_smaller.equal_range(s);
    for (auto it = first; it != last; ++it)
        if (it->larger == l) {
            // Erasing through one index removes the record from the other too. It also invalidates
            // the iterator, hence the return before the loop could advance it.
            by_smaller.erase(it);
            return;
        }
}

void Diff_List::clear_diffs(int id) {
    // Erasing by key removes whole groups: first the marks where id is the smaller member, then
    // those where it is the larger.
    records_->pairs.get<0>().erase(id);
    records_->pairs.get<1>().erase(id);
}

void Diff_List::clear() {
    records_->pairs.clear();
}

void Diff_List::change_subject_id(int old_id, int new_id) {
    // The partners are copied out before clear_diffs erases them. set_diff then orders each new
    // pair afresh: with marks (2,5) and (5,9), changing 5 to 9 gives (2,9), and the pair 9 with 9
    // is ignored.
    Array<int> const partners = get_diffs(old_id);
    clear_diffs(old_id);
    for (int p : partners)
        set_diff(new_id, p);
}

Array<int> Diff_List::get_diffs(int id) const {
    Array_List<int> partners;
    // With marks (2,5) and (5,9), id 5 gets 9 from the first index and then 2 from the second.
    auto const [f0, l0] = records_->pairs.get<0>().equal_range(id);
    for (auto it = f0; it != l0; ++it)
        partners.append(it->larger);
    auto const [f1, l1] = records_->pairs.get<1>().equal_range(id);
    for (auto it = f1; it != l1; ++it)
        partners.append(it->smaller);
    return partners.to_array();
}

Array<std::pair<int, int>> Diff_List::get_diff_pairs() const {
    Array_List<std::pair<int, int>> pairs;
    for (diff_pair const& p : records_->pairs.get<0>())
        pairs.append({p.smaller, p.larger});
    return pairs.to_array();
}

int Diff_List::count() const {
    return int(records_->pairs.size());
}

Data_Dictionary Diff_List::to_data_dictionary() const {
    Array_List<int> values;
    for (diff_pair const& p : records_->pairs.get<0>()) {
        values.append(p.smaller);
        values.append(p.larger);
    }
    Data_Dictionary dictionary;
    dictionary.set("diffs", values.to_array());
    return dictionary;
}

std::ostream& operator<<(std::ostream& os, Diff_List const& list) {
    for (diff_pair const& p : list.records_->pairs.get<0>())
        os << "[" << p.smaller << "," << p.larger << "]\n";
    return os;
}
