/*
 * Keeps three containers in step: the order of subjects, the entries of each subject, and an index
 * from face to subject and entry. The index and the subjects hold list iterators, which stay valid
 * while entries are spliced between lists. Each change to an entry's subject must therefore also
 * update the index, and a subject whose last entry goes must leave both the map and the order.
 */
#include "core/recognition/src/subject_table.hpp"

std::vector<int> subject_table::object_ids(int subject) const {
    std::vector<int> ids;
    for (entry_t const& e : subjects_.at(subject).entries)
        ids.push_back(e.object);
    return ids;
}

subject_table::subject_t& subject_table::subject_for(int subject) {
    auto it = subjects_.find(subject);
    if (it != subjects_.end()) return it->second;
    // The id is appended first so that place can point at its node, which later allows removal or
    // renaming without a search.
    order_.push_back(subject);
    subject_t& s = subjects_[subject];
    s.place = std::prev(order_.end());
    return s;
}

void subject_table::erase_subject(int subject) {
    auto it = subjects_.find(subject);
    // The order entry goes first because its iterator is stored in the map node that the next line
    // destroys.
    order_.erase(it->second.place);
    subjects_.erase(it);
}

void subject_table::add(int subject, int object) {
    subject_t& s = subject_for(subject);
    s.entries.push_front({object, std::string()});
    objects_[object] = {subject, s.entries.begin()};
}

bool subject_table::remove_object(int object) {
    // A copy, since erasing from the index would destroy the record that is still needed below.
    object_t const o = objects_.at(object);
    subject_t& s = subjects_.at(o.subject);
    objects_.erase(object);
    if (s.entries.size() == 1) {
        erase_subject(o.subject);
        return true;
    }
    if (!o.entry->text.empty()) {
        // The heir is the newest remaining entry: the front one, or the second when the front one
        // is leaving. At least two entries exist here, so the second is there.
        auto heir = o.entry == s.entries.begin() ? std::next(s.entries.begin()) : s.entries.begin();
        heir->text = o.entry->text;
    }
    s.entries.erase(o.entry);
    return false;
}

std::vector<int> subject_table::remove_subject(int subject) {
    std::vector<int> ids = object_ids(subject);
    for (int id : ids)
        objects_.erase(id);
    erase_subject(subject);
    return ids;
}

void subject_table::merge(int kept, int merged) {
    subject_t& k = subjects_.at(kept);
    subject_t& m = subjects_.at(merged);
    for (entry_t& e : m.entries) {
        e.text.clear();
        // The index must name the new subject; its entry iterators need no change.
        objects_.at(e.object).subject = kept;
    }
    // Splicing keeps the entries' iterators valid.
    k.entries.splice(k.entries.begin(), m.entries);
    erase_subject(merged);
}

void subject_table::rename(int old_id, int new_id) {
    // Extracting the node changes the key without moving the subject's data, so its entries and
    // place stay as they are. If new_id were already in use, the insert would hand back that other
    // subject.
    auto node = subjects_.extract(old_id);
    node.key() = new_id;
    subject_t& s = subjects_.insert(std::move(node)).position->second;
    *s.place = new_id;
    for (entry_t& e : s.entries) {
        e.text.clear();
        objects_.at(e.object).subject = new_id;
    }
}

void subject_table::move_object(int object, int new_subject) {
    object_t& o = objects_.at(object);
    o.entry->text.clear();
    if (o.subject == new_subject) return;
    subject_t& from = subjects_.at(o.subject);
    // May add a subject to the map, but references to elements of an unordered_map survive a
    // rehash, so from stays usable.
    subject_t& to = subject_for(new_subject);
    to.entries.splice(to.entries.begin(), from.entries, o.entry);
    int const old_subject = o.subject;
    o.subject = new_subject;
    if (subjects_.at(old_subject).entries.empty()) erase_subject(old_subject);
}

// Overwrites the newest entry that has text and clears any others. An empty text thus clears the
// string.
void subject_table::set_string(int subject, std::string const& text) {
    subject_t& s = subjects_.at(subject);
    bool placed = false;
    for (entry_t& e : s.entries) {
        if (e.text.empty()) continue;
        if (placed) {
            e.text.clear();
        } else {
            e.text = text;
            placed = true;
        }
    }
    if (!placed) s.entries.front().text = text;
}

std::string subject_table::get_string(int subject) const {
    for (entry_t const& e : subjects_.at(subject).entries)
        if (!e.text.empty()) return e.text;
    return std::string();
}
