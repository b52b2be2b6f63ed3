#pragma once

// Linked_List<T>: the doubly linked list in which the frame lattice keeps its frames, tracks and objects.
// Nodes are held by shared pointer and linked by shared pointers both ways, and an iterator holds its node
// the same way, so an iterator keeps its node (and the node's value) alive after the node has left its
// list. Nodes move between lists by relinking, never by copying: a pointer into a node's value stays valid
// for the node's whole life.
//
// Invariants: the list is empty exactly when head is null (then tail is null and size 0); the head's prev
// and the tail's next are null; neighbours point at each other; size is the number of nodes reached from
// head through next. The list breaks its reference cycles itself: removing the head clears its
// successor's prev. A node taken out by erase keeps its own links until its last holder lets go.
//
// Copies are member by member and share every node; a list is copied only while it is empty (when a new
// frame or track is placed into its own node).
//
// Misuse that would corrupt the links raises ERR_UNSUPPORTED_USE: erase of the end position on a non-empty
// list, and a splice whose range is empty or starts at the end.
//
// No operation locks anything; only the nodes' reference counts are atomic.

#include <cstdint>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "core/general/exception.hpp"

template <class T> class List_Node {
  public:
    using pointer = boost::shared_ptr<List_Node>;

    explicit List_Node(T const& initial) : value(initial) {}
    List_Node(List_Node const&) = delete;
    List_Node& operator=(List_Node const&) = delete;
    // Releases next, then prev, then destroys the value. Nodes freed by the release are freed one after
    // another rather than each inside its neighbour's destructor, so a long chain held only through an
    // erased node costs no stack depth.
    virtual ~List_Node() {
        release(std::move(next));
        release(std::move(prev));
    }

    T value;
    pointer prev;
    pointer next;

  private:
    // Drops the reference; every node that thereby loses its last holder is unlinked (next first, then
    // prev) before it is freed. The nodes waiting for their prev to be released are stacked through their
    // next link.
    static void release(pointer current) {
        pointer stack;
        for (;;) {
            if (current && current.use_count() == 1) {
                pointer after = std::move(current->next);
                current->next = std::move(stack);
                stack = std::move(current);
                current = std::move(after);
                continue;
            }
            current.reset();
            if (!stack) return;
            pointer top = std::move(stack);
            stack = std::move(top->next);
            current = std::move(top->prev);
            top.reset();
        }
    }
};

// A forward position: the node, or no node for the end. Equal when holding the same node.
template <class T> class List_Iterator {
  public:
    List_Iterator() = default;
    explicit List_Iterator(boost::shared_ptr<List_Node<T>> at) : node(std::move(at)) {}
    virtual ~List_Iterator() = default;
    List_Iterator(List_Iterator const&) = default;
    List_Iterator& operator=(List_Iterator const&) = default;

    T& operator*() const { return node->value; }
    T* operator->() const { return &node->value; }
    List_Iterator& operator++() {
        node = node->next;
        return *this;
    }
    bool operator==(List_Iterator const& other) const { return node == other.node; }
    bool operator!=(List_Iterator const& other) const { return node != other.node; }

    boost::shared_ptr<List_Node<T>> node;
};

// A backward position: advancing goes to prev; no node is the end.
template <class T> class Reverse_List_Iterator {
  public:
    Reverse_List_Iterator() = default;
    explicit Reverse_List_Iterator(boost::shared_ptr<List_Node<T>> at) : node(std::move(at)) {}
    virtual ~Reverse_List_Iterator() = default;
    Reverse_List_Iterator(Reverse_List_Iterator const&) = default;
    Reverse_List_Iterator& operator=(Reverse_List_Iterator const&) = default;

    T& operator*() const { return node->value; }
    T* operator->() const { return &node->value; }
    Reverse_List_Iterator& operator++() {
        node = node->prev;
        return *this;
    }
    bool operator==(Reverse_List_Iterator const& other) const { return node == other.node; }
    bool operator!=(Reverse_List_Iterator const& other) const { return node != other.node; }

    boost::shared_ptr<List_Node<T>> node;
};

template <class T> class Linked_List {
  public:
    using node_type = List_Node<T>;
    using node_pointer = boost::shared_ptr<node_type>;
    using iterator = List_Iterator<T>;
    using reverse_iterator = Reverse_List_Iterator<T>;

    Linked_List() = default;
    Linked_List(Linked_List const&) = default;
    Linked_List& operator=(Linked_List const&) = default;
    // Removes the nodes from the head one by one; a node still held by an iterator lives on with it.
    virtual ~Linked_List() {
        for (std::uint32_t i = 0; i < size_ && head_; ++i)
            drop_head();
        head_.reset();
        tail_.reset();
    }

    // Appends a new node holding a copy of the value. A failed allocation leaves the list unchanged.
    void push_back(T const& value) {
        node_pointer const node(new node_type(value));
        if (!head_) {
            head_ = node;
            tail_ = node;
        } else {
            tail_->next = node;
            node->prev = tail_;
            tail_ = node;
        }
        ++size_;
    }

    // Removes the head node; nothing happens on an empty list.
    void pop_front() {
        if (!head_) return;
        drop_head();
        --size_;
    }

    // Takes the node at the position out of the list and returns the position that follows it. The node
    // keeps its own links. The end of an empty list changes nothing and gives the end; the end of a
    // non-empty list raises ERR_UNSUPPORTED_USE.
    iterator erase(iterator const& position) {
        node_pointer const p = position.node;
        if (p == head_) {
            if (!head_) return end();
            drop_head();
            --size_;
            return iterator(head_);
        }
        if (!p) VMK_RAISE(ERR_UNSUPPORTED_USE, "erase at the end of a non-empty list");
        if (p == tail_) {
            tail_ = p->prev;
            tail_->next.reset();
            --size_;
            return end();
        }
        p->next->prev = p->prev;
        p->prev->next = p->next;
        --size_;
        return iterator(p->next);
    }

    // Moves the node at element from other into this list before position.
    void splice(iterator const& position, Linked_List& other, iterator const& element) {
        if (!element.node) VMK_RAISE(ERR_UNSUPPORTED_USE, "splice of the end position");
        splice(position, other, element, iterator(element.node->next));
    }

    // Moves every node of other into this list before position; other must not be empty.
    void splice(iterator const& position, Linked_List& other) {
        splice(position, other, other.begin(), other.end());
    }

    // Moves the nodes of other from first up to, not including, last (a later node of other, or its end)
    // into this list before position, then recounts both lists. A range that is empty or starts at the end
    // raises ERR_UNSUPPORTED_USE and changes nothing.
    void splice(iterator const& position, Linked_List& other, iterator const& first, iterator const& last) {
        if (!first.node) VMK_RAISE(ERR_UNSUPPORTED_USE, "splice of a range starting at the end");
        if (first.node == last.node) VMK_RAISE(ERR_UNSUPPORTED_USE, "splice of an empty range");
        node_pointer const f = first.node;
        node_pointer const l = last.node;
        node_pointer const at = position.node;
        node_pointer const m = l ? l->prev : other.tail_;

        // Out of other.
        if (node_pointer const q = f->prev) {
            if (l) {
                q->next = l;
                l->prev = q;
            } else {
                q->next.reset();
                other.tail_ = q;
            }
        } else if (l) {
            l->prev.reset();
            other.head_ = l;
        } else {
            other.head_.reset();
            other.tail_.reset();
        }

        // In at the front end.
        if (at && at != head_) {
            at->prev->next = f;
            f->prev = at->prev;
        } else if (!at && head_) {
            tail_->next = f;
            f->prev = tail_;
        } else {
            f->prev.reset();
            head_ = f;
        }

        // In at the back end.
        if (!at) {
            m->next.reset();
            tail_ = m;
        } else {
            m->next = at;
            at->prev = m;
        }

        size_ = count_nodes();
        other.size_ = other.count_nodes();
    }

    iterator begin() const { return iterator(head_); }
    iterator end() const { return iterator(); }
    reverse_iterator rbegin() const { return reverse_iterator(tail_); }
    reverse_iterator rend() const { return reverse_iterator(); }

    std::uint32_t size() const { return size_; }
    bool empty() const { return !head_ || size_ == 0; }
    node_pointer const& head() const { return head_; }
    node_pointer const& tail() const { return tail_; }

  private:
    // The head leaves: its successor's prev is cleared and the successor becomes the head.
    void drop_head() {
        if (node_pointer const after = head_->next) {
            after->prev.reset();
            head_ = after;
        } else {
            head_.reset();
            tail_.reset();
        }
    }

    std::uint32_t count_nodes() const {
        std::uint32_t n = 0;
        for (node_type const* p = head_.get(); p; p = p->next.get())
            ++n;
        return n;
    }

    node_pointer head_;
    node_pointer tail_;
    std::uint32_t size_ = 0;
};
