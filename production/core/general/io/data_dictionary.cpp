/*
 * Implements a string-keyed hash table of tagged values, with its copying, freeing and printing. A
 * set builds a tuple, using owned for the types kept on the heap, and hands it to put, which
 * removes the key's old entry before insert places the new one; a get goes through typed, which
 * relies on find. The routines find, insert and remove walk the same probe sequence, from
 * start_hash modulo the bucket count in strides of step_hash, so a change to the sequence must
 * reach all three. The type tag alone decides how a tuple's pointer is cast, and free_value is
 * where the owned objects are deleted.
 */
#include "core/general/io/data_dictionary.hpp"

#include <algorithm>
#include <ostream>
#include <type_traits>
#include <utility>

#include "core/general/exception.hpp"

namespace {

using data_tuple_t = Data_Dictionary::data_tuple_t;
using bucket_t = Data_Dictionary::bucket_t;

// The sign extension is explicit, so the hashes do not depend on whether the platform's char is
// signed: byte 0xE9 becomes 0xFFFFFFE9, which adds -23 in wrap-around arithmetic.
std::uint32_t key_byte(char c) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)));
}

// n must lie in 1 to 31: with 0 the right shift would be by the full 32 bits, which is undefined.
std::uint32_t rotate_left(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// T must be exactly the type that the tuple's tag stands for. The cast from void* checks nothing,
// so callers look at the tag first.
template <class T> T* pointer_of(data_tuple_t const& t) {
    return static_cast<T*>(t.value.pointer);
}

// Takes ownership of object into a tuple. The tag must match T, because free_value later picks the
// type to delete from the tag alone.
template <class T> data_tuple_t owned(int type, T* object) {
    data_tuple_t t;
    t.type = type;
    t.value.pointer = object;
    return t;
}

// For the array types the deleted object is the tuple's own Array handle. A nested dictionary's
// destructor runs clear, so a whole tree is freed by recursion.
void free_value(data_tuple_t& t) noexcept {
    switch (static_cast<Data_Dictionary::value_type_t>(t.type)) {
    case Data_Dictionary::STRING:
        delete pointer_of<std::string>(t);
        break;
    case Data_Dictionary::BYTE_ARRAY:
        delete pointer_of<Array<unsigned char>>(t);
        break;
    case Data_Dictionary::INT_ARRAY:
        delete pointer_of<Array<int>>(t);
        break;
    case Data_Dictionary::FLOAT_ARRAY:
        delete pointer_of<Array<float>>(t);
        break;
    case Data_Dictionary::DICTIONARY:
        delete pointer_of<Data_Dictionary>(t);
        break;
    case Data_Dictionary::DICTIONARY_ARRAY:
        delete pointer_of<Array<Data_Dictionary>>(t);
        break;
    case Data_Dictionary::NONE:
    case Data_Dictionary::BYTE:
    case Data_Dictionary::INT:
    case Data_Dictionary::FLOAT:
        break;
    }
    // Back to NONE with a null pointer, so freeing the same tuple again does nothing.
    t = data_tuple_t{};
}

// The stored form of a copy of t: strings and nested dictionaries copied, arrays shared.
data_tuple_t copy_value(data_tuple_t const& t) {
    switch (static_cast<Data_Dictionary::value_type_t>(t.type)) {
    case Data_Dictionary::BYTE:
    case Data_Dictionary::INT:
    case Data_Dictionary::FLOAT:
        return t;
    case Data_Dictionary::STRING:
        return owned(t.type, new std::string(*pointer_of<std::string>(t)));
    case Data_Dictionary::BYTE_ARRAY:
        return owned(t.type, new Array<unsigned char>(*pointer_of<Array<unsigned char>>(t)));
    case Data_Dictionary::INT_ARRAY:
        return owned(t.type, new Array<int>(*pointer_of<Array<int>>(t)));
    case Data_Dictionary::FLOAT_ARRAY:
        return owned(t.type, new Array<float>(*pointer_of<Array<float>>(t)));
    case Data_Dictionary::DICTIONARY:
        return owned(t.type, new Data_Dictionary(*pointer_of<Data_Dictionary>(t)));
    case Data_Dictionary::DICTIONARY_ARRAY:
        return owned(t.type, new Array<Data_Dictionary>(*pointer_of<Array<Data_Dictionary>>(t)));
    case Data_Dictionary::NONE:
        break;
    }
    // Reached for NONE and for any number outside the enumeration, since the switch has no
    // default.
    VMK_RAISE_IN(ERR_UNIMPLEMENTED, "deep_copy_from");
}

// Step need not be below n: from bucket 3 of 5 a step of 9 leads to (3 + 9) % 5 = 2. Adding a
// fixed step modulo n always comes back to the starting bucket, which is what ends the probe
// loops.
std::uint32_t next_index(std::uint32_t i, std::uint32_t step, std::uint32_t n) {
    return static_cast<std::uint32_t>((std::uint64_t(i) + step) % n);
}

} // namespace

Data_Dictionary::Data_Dictionary() : buckets_(0, nullptr, nullptr) {}

// Copying buckets_ itself would share the buckets between two dictionaries, and both destructors
// would then free the same values. Starting empty and merging gives this one its own table.
Data_Dictionary::Data_Dictionary(Data_Dictionary const& source) : Data_Dictionary() {
    deep_copy_from(source);
}

// Takes over the bucket table without touching the values. The source gets a fresh empty Array and
// a count of 0, so its destructor frees nothing and it can be filled again.
Data_Dictionary::Data_Dictionary(Data_Dictionary&& source) noexcept
    : count_(std::exchange(source.count_, 0)),
      buckets_(std::exchange(source.buckets_, Array<bucket_t>(0, nullptr, nullptr))) {}

Data_Dictionary& Data_Dictionary::operator=(Data_Dictionary const& source) {
    if (&source != this) deep_copy_from(source);
    return *this;
}

Data_Dictionary::~Data_Dictionary() {
    clear();
}

// A polynomial hash: "ab" gives 97 * 65599 + 98 = 6363201, so its first bucket is 1 in a table of
// 5 and 3 in a table of 9. Changing either hash changes the bucket order, and with it the order of
// printing and of the byte form.
std::uint32_t Data_Dictionary::start_hash(std::string const& key) {
    std::uint32_t h = 0;
    for (char c : key)
        h = h * 65599u + key_byte(c);
    return h;
}

std::uint32_t Data_Dictionary::step_hash(std::string const& key) {
    std::uint32_t g = 5381;
    for (char c : key)
        g = g * 31u + key_byte(c);
    g = g + ~(g << 9);
    g = g ^ rotate_left(g, 18);
    g = g + (g << 4);
    g = g ^ rotate_left(g, 22);
    // The magnitude of g as a signed number: 2^31 for the most negative value.
    std::uint32_t const magnitude = (g & 0x80000000u) ? (~g + 1u) : g;
    // A step of 0 would never leave the first bucket. The result lies in 1 to 2^31, but it can
    // still be a multiple of the bucket count or share a factor with it, and then the sequence
    // visits only some of the buckets.
    return magnitude == 0 ? 1 : magnitude;
}

// The returned pointer leads into the bucket table, so it holds only until the table is grown or
// cleared.
Data_Dictionary::bucket_t const* Data_Dictionary::find(std::string const& key) const {
    auto const n = static_cast<std::uint32_t>(buckets_.size());
    if (n == 0) return nullptr;
    std::uint32_t const start = start_hash(key) % n;
    std::uint32_t const step = step_hash(key);
    std::uint32_t i = start;
    do {
        bucket_t const& b = buckets_[static_cast<int>(i)];
        // An EMPTY bucket proves the key absent: insert takes the first free bucket of the
        // sequence, and a removed entry becomes DELETED, not EMPTY. DELETED buckets are therefore
        // stepped over.
        if (b.state == EMPTY) return nullptr;
        if (b.state == OCCUPIED && b.key == key) return &b;
        i = next_index(i, step, n);
    } while (i != start);
    return nullptr;
}

bool Data_Dictionary::contains(std::string const& key) const {
    return find(key) != nullptr;
}

// The key must not be stored already, because a matching bucket has its value overwritten without
// being freed. put removes the key first, and grow moves distinct keys into a new table. The tuple
// is stored as the last step, so if this throws the caller still owns it.
void Data_Dictionary::insert(std::string key, data_tuple_t tuple) {
    for (;;) {
        auto n = static_cast<std::uint32_t>(buckets_.size());
        // With no buckets 0 >= 0 holds, so the first insert creates the table and the modulo below
        // never divides by zero. With 5 buckets and 4 entries 4 >= 4 holds, and the table grows to
        // int(9.75) = 9 before the fifth entry goes in. DELETED buckets do not count towards the
        // load.
        if (float(count_) >= 0.8f * float(n)) {
            grow(static_cast<int>(1.75f * float(n) + 1.0f));
            n = static_cast<std::uint32_t>(buckets_.size());
        }
        std::uint32_t const start = start_hash(key) % n;
        std::uint32_t const step = step_hash(key);
        std::uint32_t i = start;
        do {
            bucket_t& b = buckets_[static_cast<int>(i)];
            if (b.state == DELETED) {
                // Drop any later copy of the key along the sequence before taking this bucket.
                for (std::uint32_t j = next_index(i, step, n); j != start; j = next_index(j, step, n)) {
                    bucket_t& later = buckets_[static_cast<int>(j)];
                    if (later.state == EMPTY) break;
                    if (later.state == OCCUPIED && later.key == key) {
                        free_value(later.value);
                        later.state = DELETED;
                        later.key.clear();
                        --count_;
                    }
                }
            }
            if (b.state != OCCUPIED || b.key == key) {
                if (b.state != OCCUPIED) ++count_;
                b.state = OCCUPIED;
                b.key = std::move(key);
                b.value = tuple;
                return;
            }
            i = next_index(i, step, n);
        } while (i != start);
        // The sequence closed without a usable bucket, which can happen well below the load limit:
        // in a table of 9 a step of 3 visits just 3 buckets. Growing changes the modulus, and the
        // outer loop probes again with the key still intact.
        grow(static_cast<int>(float(n) * 1.75f + 1.0f));
    }
}

// Rehashes every entry into a larger table, since bucket positions depend on the bucket count.
// DELETED marks are left behind. The insert into fresh may itself grow fresh further, so the final
// size can exceed bucket_count.
void Data_Dictionary::grow(int bucket_count) {
    if (buckets_.size() >= bucket_count) return;
    Data_Dictionary fresh;
    fresh.buckets_ = Array<bucket_t>(std::max(bucket_count, 5));
    for (int i = 0; i < buckets_.size(); ++i) {
        bucket_t& b = buckets_[i];
        if (b.state != OCCUPIED) continue;
        fresh.insert(std::move(b.key), b.value);
        // The value now belongs to fresh.
        b.state = EMPTY;
        b.value = data_tuple_t{};
        --count_;
    }
    // After the swap fresh holds the old buckets, none of them OCCUPIED any more, so its
    // destructor frees no value that was moved.
    std::swap(buckets_, fresh.buckets_);
    std::swap(count_, fresh.count_);
}

void Data_Dictionary::put(std::string const& key, data_tuple_t tuple) {
    try {
        // Removing first frees the old value and guarantees that insert does not meet the key.
        remove(key);
        insert(key, tuple);
    } catch (...) {
        free_value(tuple);
        throw;
    }
}

void Data_Dictionary::remove(std::string const& key) {
    // This also covers a table without buckets, for which the modulo below would divide by zero.
    if (!contains(key)) return;
    auto const n = static_cast<std::uint32_t>(buckets_.size());
    std::uint32_t const start = start_hash(key) % n;
    std::uint32_t const step = step_hash(key);
    std::uint32_t i = start;
    do {
        bucket_t& b = buckets_[static_cast<int>(i)];
        if (b.state == EMPTY) break;
        if (b.state == OCCUPIED && b.key == key) {
            free_value(b.value);
            // DELETED keeps the probe sequence unbroken. If two keys start at bucket 2 and the
            // second was placed at bucket 4, marking bucket 2 EMPTY would make find stop there and
            // miss the second key.
            b.state = DELETED;
            b.key.clear();
            --count_;
        }
        // The walk goes on after a match, up to an EMPTY bucket or a full round, so no further
        // copy of the key can survive.
        i = next_index(i, step, n);
    } while (i != start);
}

void Data_Dictionary::clear() {
    for (int i = 0; i < buckets_.size(); ++i) {
        bucket_t& b = buckets_[i];
        if (b.state == OCCUPIED) free_value(b.value);
    }
    buckets_ = Array<bucket_t>(0, nullptr, nullptr);
    count_ = 0;
}

// The target grows by its own inserts, so its bucket count and order can differ from the source's:
// a source with 9 buckets and 2 entries left gives a new copy with 5 buckets.
void Data_Dictionary::deep_copy_from(Data_Dictionary const& source) {
    if (&source == this) return;
    for (bucket_t const& b : source)
        put(b.key, copy_value(b.value));
}

void Data_Dictionary::set(std::string const& key, unsigned char value) {
    data_tuple_t t;
    t.type = BYTE;
    t.value.byte_value = value;
    put(key, t);
}

void Data_Dictionary::set(std::string const& key, int value) {
    data_tuple_t t;
    t.type = INT;
    t.value.int_value = value;
    put(key, t);
}

void Data_Dictionary::set(std::string const& key, float value) {
    data_tuple_t t;
    t.type = FLOAT;
    t.value.float_value = value;
    put(key, t);
}

// The copy is complete before put removes the old entry, so value may be the very string stored
// under this key. The other heap-stored types follow the same order.
void Data_Dictionary::set(std::string const& key, std::string const& value) {
    put(key, owned(STRING, new std::string(value)));
}

void Data_Dictionary::set(std::string const& key, std::string&& value) {
    put(key, owned(STRING, new std::string(std::move(value))));
}

void Data_Dictionary::set(std::string const& key, Array<unsigned char> const& value) {
    put(key, owned(BYTE_ARRAY, new Array<unsigned char>(value)));
}

void Data_Dictionary::set(std::string const& key, Array<int> const& value) {
    put(key, owned(INT_ARRAY, new Array<int>(value)));
}

void Data_Dictionary::set(std::string const& key, Array<float> const& value) {
    put(key, owned(FLOAT_ARRAY, new Array<float>(value)));
}

void Data_Dictionary::set(std::string const& key, Data_Dictionary const& value) {
    put(key, owned(DICTIONARY, new Data_Dictionary(value)));
}

void Data_Dictionary::set(std::string const& key, Data_Dictionary&& value) {
    put(key, owned(DICTIONARY, new Data_Dictionary(std::move(value))));
}

void Data_Dictionary::set(std::string const& key, Array<Data_Dictionary> const& value) {
    put(key, owned(DICTIONARY_ARRAY, new Array<Data_Dictionary>(value)));
}

// Both errors are raised before a get assigns anything, which is why a failed get leaves its
// destination as it was. The returned reference points into the bucket.
Data_Dictionary::data_tuple_t const& Data_Dictionary::typed(std::string const& key, value_type_t type) const {
    bucket_t const* b = find(key);
    if (!b) VMK_RAISE_IN(ERR_KEY_NOT_FOUND, "get");
    if (b->value.type != type) VMK_RAISE_IN(ERR_INVALID_VALUE_TYPE, "get");
    return b->value;
}

void Data_Dictionary::get(std::string const& key, unsigned char& value) const {
    value = typed(key, BYTE).value.byte_value;
}

void Data_Dictionary::get(std::string const& key, int& value) const {
    value = typed(key, INT).value.int_value;
}

void Data_Dictionary::get(std::string const& key, float& value) const {
    value = typed(key, FLOAT).value.float_value;
}

void Data_Dictionary::get(std::string const& key, std::string& value) const {
    value = *pointer_of<std::string>(typed(key, STRING));
}

void Data_Dictionary::get(std::string const& key, Array<unsigned char>& value) const {
    value = *pointer_of<Array<unsigned char>>(typed(key, BYTE_ARRAY));
}

void Data_Dictionary::get(std::string const& key, Array<int>& value) const {
    value = *pointer_of<Array<int>>(typed(key, INT_ARRAY));
}

void Data_Dictionary::get(std::string const& key, Array<float>& value) const {
    value = *pointer_of<Array<float>>(typed(key, FLOAT_ARRAY));
}

void Data_Dictionary::get(std::string const& key, Data_Dictionary& value) const {
    Data_Dictionary const* stored = pointer_of<Data_Dictionary>(typed(key, DICTIONARY));
    if (stored == &value) return;
    if (&value == this) {
        // Merging into the owner could replace the entry that holds the stored dictionary mid-copy.
        Data_Dictionary copy(*stored);
        value.deep_copy_from(copy);
        return;
    }
    value.deep_copy_from(*stored);
}

void Data_Dictionary::get(std::string const& key, Array<Data_Dictionary>& value) const {
    value = *pointer_of<Array<Data_Dictionary>>(typed(key, DICTIONARY_ARRAY));
}

// NONE has no name here and raises like an unknown number.
std::string Data_Dictionary::to_string(int type) {
    switch (type) {
    case BYTE:
        return "BYTE";
    case INT:
        return "INT";
    case FLOAT:
        return "FLOAT";
    case STRING:
        return "STRING";
    case BYTE_ARRAY:
        return "BYTE_ARRAY";
    case INT_ARRAY:
        return "INT_ARRAY";
    case FLOAT_ARRAY:
        return "FLOAT_ARRAY";
    case DICTIONARY:
        return "DICTIONARY";
    case DICTIONARY_ARRAY:
        return "DICTIONARY_ARRAY";
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED);
    }
}

namespace {

constexpr int elided_array_length = 13;
// Must not exceed elided_array_length, because the shortened form reads this many elements without
// checking the size.
constexpr int shown_elements = 12;

std::string indent(int depth) {
    return std::string(std::size_t(4) * depth, ' ');
}

// An array of 12 elements is printed whole; one of 13 shows the first 12 and then " ... ] (n=13)".
// Bytes are converted to int so that they appear as numbers, not characters.
template <class T> void print_elements(std::ostream& os, Array<T> const& a) {
    auto element = [&](int i) {
        if constexpr (std::is_same_v<T, unsigned char>)
            os << int(a[i]);
        else
            os << a[i];
    };
    os << "[";
    if (a.size() < elided_array_length) {
        for (int i = 0; i < a.size(); ++i) {
            if (i) os << ", ";
            element(i);
        }
        os << "]";
    } else {
        for (int i = 0; i < shown_elements; ++i) {
            element(i);
            os << ", ";
        }
        os << " ... ] (n=" << a.size() << ")";
    }
}

void print_entries(std::ostream& os, Data_Dictionary const& d, int depth);

// The value forms of every type but DICTIONARY and DICTIONARY_ARRAY, without the type name.
void print_scalar(std::ostream& os, data_tuple_t const& t) {
    switch (static_cast<Data_Dictionary::value_type_t>(t.type)) {
    case Data_Dictionary::BYTE:
        os << int(t.value.byte_value);
        return;
    case Data_Dictionary::INT:
        os << t.value.int_value;
        return;
    case Data_Dictionary::FLOAT:
        // Uses the stream's current float format, so with the default precision the text may not
        // give back the exact stored value.
        os << t.value.float_value;
        return;
    case Data_Dictionary::STRING:
        os << '"' << *pointer_of<std::string>(t) << '"';
        return;
    case Data_Dictionary::BYTE_ARRAY:
        print_elements(os, *pointer_of<Array<unsigned char>>(t));
        return;
    case Data_Dictionary::INT_ARRAY:
        print_elements(os, *pointer_of<Array<int>>(t));
        return;
    case Data_Dictionary::FLOAT_ARRAY:
        print_elements(os, *pointer_of<Array<float>>(t));
        return;
    case Data_Dictionary::DICTIONARY:
    case Data_Dictionary::DICTIONARY_ARRAY:
    case Data_Dictionary::NONE:
        break;
    }
    VMK_RAISE_IN(ERR_UNIMPLEMENTED, "operator<<");
}

// Recurses through nested dictionaries, four spaces per depth. At depth 1 the key of a dictionary
// array stands at 4 spaces, its element numbers at 8 and the entries of each element at 12. Nested
// types print their type name before the content, the others after it.
void print_entries(std::ostream& os, Data_Dictionary const& d, int depth) {
    for (bucket_t const& b : d) {
        os << indent(depth) << '"' << b.key << "\" => ";
        data_tuple_t const& t = b.value;
        if (t.type == Data_Dictionary::DICTIONARY) {
            os << "(DICTIONARY) \n";
            print_entries(os, *pointer_of<Data_Dictionary>(t), depth + 1);
        } else if (t.type == Data_Dictionary::DICTIONARY_ARRAY) {
            os << "(DICTIONARY_ARRAY)\n";
            Array<Data_Dictionary> const& a = *pointer_of<Array<Data_Dictionary>>(t);
            for (int i = 0; i < a.size(); ++i) {
                os << indent(depth + 1) << i << " => \n";
                print_entries(os, a[i], depth + 2);
            }
        } else {
            print_scalar(os, t);
            os << " (" << Data_Dictionary::to_string(t.type) << ")\n";
        }
    }
}

} // namespace

std::ostream& operator<<(std::ostream& os, Data_Dictionary const& dictionary) {
    os << "(DICTIONARY)\n";
    print_entries(os, dictionary, 1);
    return os;
}

// A dictionary shows its type twice here: its own printed form opens with "(DICTIONARY)", and the
// common ending adds the name again.
std::ostream& operator<<(std::ostream& os, Data_Dictionary::data_tuple_t const& value) {
    if (value.type == Data_Dictionary::DICTIONARY) {
        os << *pointer_of<Data_Dictionary>(value);
    } else if (value.type == Data_Dictionary::DICTIONARY_ARRAY) {
        Array<Data_Dictionary> const& a = *pointer_of<Array<Data_Dictionary>>(value);
        os << "[";
        for (int i = 0; i < a.size(); ++i) {
            if (i) os << ", ";
            os << a[i];
        }
        os << "]";
    } else {
        print_scalar(os, value);
    }
    return os << " (" << Data_Dictionary::to_string(value.type) << ")";
}
