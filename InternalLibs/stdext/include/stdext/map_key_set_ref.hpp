/*
 * Wraps the map's const iterators so that dereferencing yields only the first half of each pair.
 * The view stores no keys or count of its own, so later changes to the map show through it, while
 * iterators already handed out stay valid only as long as the map's own.
 */
#pragma once

// The key set of a map as a read-only container: iterates over the map in its order and presents the
// keys. Holds a reference; the map must outlive it.

#include <cstddef>
#include <iterator>

namespace stdx {

template <class Map> class map_key_set_ref {
  public:
    using key_type = typename Map::key_type;
    using value_type = key_type;
    using size_type = std::size_t;

    class const_iterator {
      public:
        using base_iterator = typename Map::const_iterator;
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = key_type;
        using difference_type = std::ptrdiff_t;
        using reference = key_type const&;
        using pointer = key_type const*;

        const_iterator() = default;
        explicit const_iterator(base_iterator i) : it_(i) {}
        // Refers to the key inside the map's member; nothing is copied.
        reference operator*() const { return it_->first; }
        pointer operator->() const { return &it_->first; }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(it_++); }
        const_iterator& operator--() {
            --it_;
            return *this;
        }
        const_iterator operator--(int) { return const_iterator(it_--); }
        friend bool operator==(const_iterator const& a, const_iterator const& b) { return a.it_ == b.it_; }

      private:
        // The braces make a pointer iterator null, so default-constructed iterators compare equal.
        base_iterator it_{};
    };
    using iterator = const_iterator;

    explicit map_key_set_ref(Map const& m) noexcept : m_(&m) {}
    // Goes through a pointer to const, so stdx::map picks its const begin, which merges waiting
    // members but never detaches a shared body.
    const_iterator begin() const { return const_iterator(m_->begin()); }
    const_iterator end() const { return const_iterator(m_->end()); }
    size_type size() const { return m_->size(); }
    bool empty() const { return m_->empty(); }

  private:
    Map const* m_;
};

} // namespace stdx
