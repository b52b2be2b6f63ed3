/*
 * Keeps each element in a key-ordered map node that holds its data, its parent and its position in
 * a second structure, a set of map iterators sorted depth-first. insert adds a root to both
 * structures; relate then hangs one element below another and re-sorts only the part of the set
 * that moved. Forward iteration steps through the set, while ancestor walks follow the parent
 * links alone. The map's end iterator serves as the parent of every root and as the end of both
 * kinds of walk.
 */
#pragma once

// A keyed forest: a map from keys to data in which every element may have a parent element. It can be
// walked in depth-first order (each element before its children, siblings in key order) or from any
// element up through its ancestors.

#include <cassert>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace stdx {

template <class K, class D, class Less = std::less<K>> class tree_map {
    struct master_data_type;
    using master_map_type = std::map<K, master_data_type, Less>;
    using master_iterator = typename master_map_type::iterator;

    // Orders elements depth-first: every element directly before its subtree, siblings (and roots) by
    // the key order. Each recursive step replaces an element by its parent, so it terminates.
    struct index_key_compare {
        master_iterator end_mark;
        Less less;

        index_key_compare(master_iterator e, Less l) : end_mark(e), less(std::move(l)) {}

        // a and b must designate elements, never the end mark; the branches below lift an element
        // only when it has a parent. With roots 1 and 2, 3 below 1 and 5 below 3, comparing 5 with
        // 2 lifts a to 3, then to 1, and less(1, 2) puts 5 before 2.
        bool operator()(master_iterator a, master_iterator b) const {
            for (;;) {
                master_iterator pa = a->second.parent;
                master_iterator pb = b->second.parent;
                if (pa == pb) return less(a->first, b->first);
                if (a == pb) return true;
                if (b == pa) return false;
                if (pb != end_mark) {
                    // a is below b's parent, so only a climbs, until it is b's sibling or b is its
                    // parent; lifting b too would step over the level where the branches part.
                    if (a->second.descendent_of(pb, end_mark)) {
                        a = pa;
                    } else if (pa == end_mark || b->second.descendent_of(pa, end_mark)) {
                        b = pb;
                    } else {
                        // Neither parent is above the other element, so a common ancestor, if
                        // there is one, lies higher for both and a joint step cannot miss it.
                        a = pa;
                        b = pb;
                    }
                } else {
                    a = pa;
                }
            }
        }
    };

    using index_set_type = std::set<master_iterator, index_key_compare>;
    using index_iterator = typename index_set_type::iterator;

    struct master_data_type {
        master_iterator parent;
        // Has no usable value until insert has put the element into the index; relate renews it.
        index_iterator index_pos;
        D data;

        master_data_type(master_iterator p, D d) : parent(p), data(std::move(d)) {}

        // Whether this element lies below y (an element is not its own descendant).
        bool descendent_of(master_iterator y, master_iterator end_mark) const {
            for (master_iterator p = parent; p != end_mark; p = p->second.parent)
                if (p == y) return true;
            return false;
        }
    };

    // Declared before index_set, whose comparator takes master_map.end() during construction.
    // Outside insert and relate, each element has one entry in both containers.
    master_map_type master_map;
    index_set_type index_set;

    template <bool Const> class iterator_base {
      public:
        using map_pointer = std::conditional_t<Const, const tree_map*, tree_map*>;
        using data_ref = std::conditional_t<Const, const D&, D&>;
        using value_type = std::pair<const K&, data_ref>;
        using reference = const value_type&;
        using pointer = const value_type*;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        iterator_base() = default;
        iterator_base(map_pointer m, master_iterator i) : map(m), it(i) {}
        iterator_base(const iterator_base& o) : map(o.map), it(o.it) {}
        // The cached pair is dropped, not assigned: it holds references, which cannot be made to
        // name another element.
        iterator_base& operator=(const iterator_base& o) {
            map = o.map;
            it = o.it;
            cached.reset();
            return *this;
        }

        // The pair is made on the first dereference and kept until the iterator moves.
        reference operator*() const {
            if (!cached) cached.emplace(it->first, it->second.data);
            return *cached;
        }
        pointer operator->() const { return &**this; }

        friend bool operator==(const iterator_base& a, const iterator_base& b) { return a.it == b.it; }

      protected:
        friend class tree_map;
        void move_to(master_iterator next) {
            cached.reset();
            it = next;
        }

        map_pointer map = nullptr;
        master_iterator it{};
        mutable std::optional<value_type> cached;
    };

    template <bool Const> class dfs_iterator_base : public iterator_base<Const> {
      public:
        using iterator_base<Const>::iterator_base;

        dfs_iterator_base& operator++() {
            index_iterator pos = this->it->second.index_pos;
            ++pos;
            // The end of the index is translated to the end of the map, because that is the value
            // end() holds.
            this->move_to(pos == this->map->index_set.end() ? this->map->master_map_end() : *pos);
            return *this;
        }
        dfs_iterator_base operator++(int) {
            dfs_iterator_base old(*this);
            ++*this;
            return old;
        }
    };

    template <bool Const> class ancestor_iterator_base : public iterator_base<Const> {
      public:
        using iterator_base<Const>::iterator_base;

        ancestor_iterator_base& operator++() {
            // A root's parent is the map's end, which end_ancestors also returns, so the walk
            // includes the root and then stops.
            this->move_to(this->it->second.parent);
            return *this;
        }
        ancestor_iterator_base operator++(int) {
            ancestor_iterator_base old(*this);
            ++*this;
            return old;
        }
    };

    // Stored parents are non-const map iterators, so const members need this cast to get a
    // matching end; nothing is modified through it.
    master_iterator master_map_end() const { return const_cast<master_map_type&>(master_map).end(); }

  public:
    using key_type = K;
    using data_type = D;

    class iterator : public dfs_iterator_base<false> {
      public:
        iterator() = default;
        iterator(tree_map* m, master_iterator i) : dfs_iterator_base<false>(m, i) {}
    };

    class const_iterator : public dfs_iterator_base<true> {
      public:
        const_iterator() = default;
        const_iterator(const tree_map* m, master_iterator i) : dfs_iterator_base<true>(m, i) {}
        const_iterator(const iterator& o) : dfs_iterator_base<true>(o.map, o.it) {}
    };

    class ancestor_iterator : public ancestor_iterator_base<false> {
      public:
        ancestor_iterator() = default;
        ancestor_iterator(tree_map* m, master_iterator i) : ancestor_iterator_base<false>(m, i) {}
        // Starts an ancestor walk at the element that a depth-first iterator designates.
        explicit ancestor_iterator(const iterator& o) : ancestor_iterator_base<false>(o.map, o.it) {}
    };

    class const_ancestor_iterator : public ancestor_iterator_base<true> {
      public:
        const_ancestor_iterator() = default;
        const_ancestor_iterator(const tree_map* m, master_iterator i) : ancestor_iterator_base<true>(m, i) {}
        const_ancestor_iterator(const ancestor_iterator& o) : ancestor_iterator_base<true>(o.map, o.it) {}
        explicit const_ancestor_iterator(const const_iterator& o)
            : ancestor_iterator_base<true>(o.map, o.it) {}
        explicit const_ancestor_iterator(const iterator& o) : ancestor_iterator_base<true>(o.map, o.it) {}
    };

    explicit tree_map(Less less = Less())
        : master_map(less), index_set(index_key_compare(master_map.end(), less)) {}

    // The index refers to this map's own nodes and end mark: a tree map is neither copied nor moved.
    tree_map(const tree_map&) = delete;
    tree_map& operator=(const tree_map&) = delete;

    std::size_t size() const { return master_map.size(); }
    bool empty() const { return master_map.empty(); }

    // Inserts a new root element; an existing key keeps its data and place.
    std::pair<iterator, bool> insert(const std::pair<K, D>& kd) {
        // For an existing key the returned iterator designates the old element, which may already
        // sit below a parent.
        auto mpair = master_map.emplace(kd.first, master_data_type(master_map.end(), kd.second));
        if (mpair.second) {
            // The map entry must exist first, because the index's comparison reads key and parent
            // through the iterator.
            auto ipair = index_set.insert(mpair.first);
            assert(ipair.second);
            mpair.first->second.index_pos = ipair.first;
        }
        assert(master_map.size() == index_set.size());
        return {iterator(this, mpair.first), mpair.second};
    }

    // Makes `parent` the parent of `child`, moving the child's whole subtree.
    void relate(iterator child, iterator parent) {
        if (child.it->second.parent == parent.it) return;
        // A cycle would make the upward walks endless, so the parent may be neither the child nor
        // an element below it.
        assert(child != parent);
        // clang-format off
        assert(!parent.it->second.descendent_of(child.it,master_map.end()));
        // clang-format on

        index_iterator first = child.it->second.index_pos;
        // Depth-first order puts the subtree right behind the child, so the range ends at the
        // first element that is not below it.
        index_iterator last = std::next(first);
        while (last != index_set.end() && (*last)->second.descendent_of(child.it, master_map.end()))
            ++last;

        // The subtree leaves the index while the old parent still holds. The set's order depends
        // on the parent links, so changing one in place would leave entries out of order.
        index_set_type moved(first, last, index_set.key_comp());
        index_set.erase(first, last);

        child.it->second.parent = parent.it;

        // The old positions went with the erased entries, so each element gets a new one. With
        // roots 1, 2, 3 and 4 below 1, the index is 1 4 2 3; relating 1 to 3 takes out 1 and 4 and
        // ends with 2 3 1 4.
        for (master_iterator element : moved) {
            auto ipair = index_set.insert(element);
            assert(ipair.second);
            element->second.index_pos = ipair.first;
        }
        assert(master_map.size() == index_set.size());
    }

    iterator begin() { return index_set.empty() ? end() : iterator(this, *index_set.begin()); }
    iterator end() { return iterator(this, master_map.end()); }
    const_iterator begin() const {
        return index_set.empty() ? end() : const_iterator(this, *index_set.begin());
    }
    const_iterator end() const { return const_iterator(this, master_map_end()); }

    ancestor_iterator end_ancestors() { return ancestor_iterator(this, master_map.end()); }
    const_ancestor_iterator end_ancestors() const { return const_ancestor_iterator(this, master_map_end()); }
};

} // namespace stdx
