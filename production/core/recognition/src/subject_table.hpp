#pragma once

// A gallery's subject table: one entry (subject id, face id, text) per face, grouped by subject.
//
// - Subjects are enumerated in the order in which they came into being; a renamed subject keeps its place.
// - A subject's entries are newest first; a merged subject's entries go, in their order, in front of the
//   kept subject's.
// - At most one entry of a subject carries text (the subject string); new entries carry none.
// Callers check that ids exist (or do not) before they call: the table itself raises nothing.

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

class subject_table {
  public:
    bool subject_exists(int subject) const { return subjects_.count(subject) != 0; }
    bool has_object(int object) const { return objects_.count(object) != 0; }
    int subject_of(int object) const { return objects_.at(object).subject; }
    int face_count(int subject) const { return int(subjects_.at(subject).entries.size()); }
    // Newest first.
    std::vector<int> object_ids(int subject) const;
    std::vector<int> subject_ids() const { return {order_.begin(), order_.end()}; }

    // The entry goes in front of the subject's entries; a new subject goes last.
    void add(int subject, int object);
    // The entry's text moves to the next entry of its subject; true when the subject is gone with it.
    bool remove_object(int object);
    // The subject's face ids, newest first; the subject is gone.
    std::vector<int> remove_subject(int subject);
    // kept absorbs merged (kept != merged): merged's faces in front, merged's text dropped.
    void merge(int kept, int merged);
    // new_id (not a subject) takes old_id's place and faces; the subject string is emptied.
    void rename(int old_id, int new_id);
    // The entry, its text emptied, goes in front of new_subject's entries, or keeps its place when the
    // subject stays; an old subject left without faces is gone.
    void move_object(int object, int new_subject);

    void set_string(int subject, std::string const& text);
    std::string get_string(int subject) const;

  private:
    struct entry_t {
        int object;
        std::string text;
    };
    struct subject_t {
        std::list<entry_t> entries;
        std::list<int>::iterator place;
    };
    struct object_t {
        int subject;
        std::list<entry_t>::iterator entry;
    };

    subject_t& subject_for(int subject);
    void erase_subject(int subject);

    std::list<int> order_;
    std::unordered_map<int, subject_t> subjects_;
    std::unordered_map<int, object_t> objects_;
};
