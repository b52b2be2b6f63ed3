// The lattice's linked list: the edge cases of its links as one table, misuse that raises, a randomised
// differential run against std::list on two lists at once, pointer and iterator stability, and the freeing
// of every node however erased nodes are held.

#include "core/tracking/linked_list.hpp"

#include <algorithm>
#include <functional>
#include <list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counts the values alive, so that a test sees every node freed.
struct counted {
    // One counter serves the whole program, so a test that reads it relies on earlier tests having
    // let all their values go.
    static int live;
    int v;
    explicit counted(int value = 0) : v(value) { ++live; }
    // Declaring this copy constructor also suppresses the implicit move constructor, so a value
    // moved into a node comes through here and is counted like a copy.
    counted(counted const& other) : v(other.v) { ++live; }
    // Assignment creates no object, so the defaulted operator leaves the count alone.
    counted& operator=(counted const&) = default;
    ~counted() { --live; }
};
int counted::live = 0;

using list_t = Linked_List<int>;
using iterator_t = List_Iterator<int>;

// Appends in order, so make({1, 2, 3}) has 1 at the head and 3 at the tail; an empty vector gives
// an empty list.
list_t make(std::vector<int> const& values) {
    list_t list;
    for (int v : values)
        list.push_back(v);
    return list;
}

// The invariants of a list; an empty string when they hold.
template <class T> std::string broken_links(Linked_List<T> const& list) {
    // The empty list is settled first, because the checks of the two ends below dereference head
    // and tail.
    if (!list.head()) {
        if (list.tail() || list.size() != 0) return "empty head but tail or size set";
        return "";
    }
    if (list.head()->prev) return "head has a prev";
    if (list.tail()->next) return "tail has a next";
    std::uint32_t n = 0;
    // Trails the walk by one node. It starts as null, which is what the head's prev must be.
    List_Node<T> const* last = nullptr;
    // Follows next and compares each prev with the node just left. A link leading back into the
    // list cannot make the walk endless: the first node met twice is reached from a node that is
    // not its prev, and the function returns there.
    for (auto p = list.head(); p; p = p->next) {
        if (p->prev.get() != last) return "prev of node " + std::to_string(n) + " is not its predecessor";
        last = p.get();
        ++n;
    }
    // The next links can end at a node other than the recorded tail while each prev on the way is
    // right, so the tail needs its own comparison.
    if (last != list.tail().get()) return "tail is not the last node";
    if (n != list.size()) return "size " + std::to_string(list.size()) + ", walked " + std::to_string(n);
    return "";
}

std::vector<int> values_of(list_t const& list) {
    std::vector<int> out;
    for (iterator_t it = list.begin(); it != list.end(); ++it)
        out.push_back(*it);
    return out;
}

// Walks from the tail, so that together with values_of it shows whether both directions describe
// the same order: 1, 2, 3 must come back as 3, 2, 1.
std::vector<int> reverse_values_of(list_t const& list) {
    std::vector<int> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        out.push_back(*it);
    return out;
}

// Steps from the head, so the cost grows with the index. The index may run from 0 to the size; the
// size itself gives end(), which the splices use as the position for appending.
iterator_t at(list_t const& list, int index) {
    iterator_t it = list.begin();
    for (int i = 0; i < index; ++i)
        ++it;
    return it;
}

TEST(Linked_List, EdgeCases) {
    struct case_t {
        char const* name;
        // The cases return void, as the ASSERT macros require. A failed ASSERT leaves its own
        // case, and the loop below still runs the rest.
        std::function<void()> run;
    };
    case_t const cases[] = {
        {"push_back on an empty list",
         [] {
             list_t list;
             list.push_back(7);
             ASSERT_EQ(list.size(), 1u);
             EXPECT_EQ(list.head(), list.tail());
             EXPECT_FALSE(list.head()->prev);
             EXPECT_FALSE(list.head()->next);
         }},
        {"erase the only node",
         [] {
             list_t list = make({1});
             // The iterator returned by erase stands at the successor, and the successor of the
             // last remaining node is end().
             EXPECT_EQ(list.erase(list.begin()), list.end());
             EXPECT_EQ(broken_links(list), "");
             EXPECT_TRUE(list.empty());
         }},
        {"erase the head of a longer list",
         [] {
             list_t list = make({1, 2, 3});
             iterator_t const next = list.erase(list.begin());
             ASSERT_EQ(next, list.begin());
             EXPECT_EQ(*next, 2);
             // The new head must have lost its link to the erased node; a stale prev would break
             // the walk from the tail and keep the old head reachable.
             EXPECT_FALSE(next.node->prev);
             EXPECT_EQ(values_of(list), (std::vector<int>{2, 3}));
             EXPECT_EQ(broken_links(list), "");
         }},
        {"erase the tail",
         [] {
             list_t list = make({1, 2, 3});
             EXPECT_EQ(list.erase(at(list, 2)), list.end());
             EXPECT_FALSE(list.tail()->next);
             EXPECT_EQ(values_of(list), (std::vector<int>{1, 2}));
             EXPECT_EQ(broken_links(list), "");
         }},
        {"erase a middle node",
         [] {
             list_t list = make({1, 2, 3});
             // Index 1 holds the value 2, so the result must stand at 3, and 1 and 3 become direct
             // neighbours.
             iterator_t const next = list.erase(at(list, 1));
             EXPECT_EQ(*next, 3);
             EXPECT_EQ(values_of(list), (std::vector<int>{1, 3}));
             EXPECT_EQ(broken_links(list), "");
         }},
        {"erase the end of an empty list",
         [] {
             list_t list;
             // On an empty list this changes nothing and returns end(). The same call on a list
             // with elements raises, as the misuse cases below show.
             EXPECT_EQ(list.erase(list.end()), list.end());
             EXPECT_EQ(broken_links(list), "");
         }},
        {"an iterator at an erased node reads and advances",
         [] {
             list_t list = make({1, 2, 3});
             // The iterator keeps the node alive after the list has dropped it. The node also
             // keeps its next link, so code that erases while iterating can still step on.
             iterator_t held = at(list, 1);
             list.erase(held);
             EXPECT_EQ(*held, 2);
             ++held;
             EXPECT_EQ(*held, 3);
             // Equality with the iterator at index 1 shows that the step led back to the list's
             // own node for 3.
             EXPECT_EQ(held, at(list, 1));
         }},
        {"whole-list splice into an empty list",
         [] {
             list_t list, other = make({4, 5, 6});
             // The nodes move over, and other must end as a proper empty list: no head, no tail
             // and a size of 0.
             list.splice(list.end(), other);
             EXPECT_EQ(values_of(list), (std::vector<int>{4, 5, 6}));
             EXPECT_FALSE(other.head());
             EXPECT_FALSE(other.tail());
             EXPECT_EQ(other.size(), 0u);
             EXPECT_EQ(broken_links(list), "");
         }},
        {"one-element splice of other's head onto the end",
         [] {
             list_t list = make({1, 2}), other = make({7, 8, 9});
             list.splice(list.end(), other, other.begin());
             EXPECT_EQ(*other.begin(), 8);
             EXPECT_FALSE(other.head()->prev);
             EXPECT_EQ(*list.rbegin(), 7);
             // Node 7 still had 8 as its successor in the other list. That link has to be cut, or
             // a walk of this list would run on into other.
             EXPECT_FALSE(list.tail()->next);
             EXPECT_EQ(values_of(list), (std::vector<int>{1, 2, 7}));
             EXPECT_EQ(values_of(other), (std::vector<int>{8, 9}));
             EXPECT_EQ(broken_links(list), "");
             EXPECT_EQ(broken_links(other), "");
         }},
        {"range splice to the front and the middle",
         [] {
             list_t list = make({1, 2, 3}), other = make({7, 8, 9, 10});
             // The range is half-open: indexes 1 to 3 of 7, 8, 9, 10 move 8 and 9, and leave 7 and
             // 10 behind.
             list.splice(list.begin(), other, at(other, 1), at(other, 3));
             EXPECT_EQ(values_of(list), (std::vector<int>{8, 9, 1, 2, 3}));
             // Index 3 of 8, 9, 1, 2, 3 is the value 2, so 7 and 10 land before it. The size
             // becomes 5 + 2 = 7, and other is left empty.
             list.splice(at(list, 3), other, other.begin(), other.end());
             EXPECT_EQ(values_of(list), (std::vector<int>{8, 9, 1, 7, 10, 2, 3}));
             EXPECT_EQ(reverse_values_of(list), (std::vector<int>{3, 2, 10, 7, 1, 9, 8}));
             EXPECT_EQ(broken_links(list), "");
             EXPECT_EQ(broken_links(other), "");
             EXPECT_EQ(list.size(), 7u);
         }},
        {"destroying three nodes frees them although neighbours refer to each other",
         [] {
             {
                 Linked_List<counted> list;
                 for (int i = 0; i < 3; ++i)
                     list.push_back(counted(i));
                 // The temporaries passed to push_back are gone by now, so the three values alive
                 // are those in the nodes.
                 EXPECT_EQ(counted::live, 3);
             }
             // If neighbours owned each other in both directions, the nodes would keep one another
             // alive and the count would stay above 0 after the list is gone.
             EXPECT_EQ(counted::live, 0);
         }},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// Uses outside the contract raise and leave both lists as they were.
TEST(Linked_List, MisuseRaisesAndChangesNothing) {
    struct case_t {
        char const* name;
        std::function<void(list_t&, list_t&)> misuse;
    };
    case_t const cases[] = {
        {"erase of the end of a non-empty list", [](list_t& a, list_t&) { a.erase(a.end()); }},
        {"splice of an empty range", [](list_t& a, list_t& b) { a.splice(a.end(), b, at(b, 1), at(b, 1)); }},
        {"splice of a range at the end",
         [](list_t& a, list_t& b) { a.splice(a.begin(), b, b.end(), b.end()); }},
        {"splice of the end element", [](list_t& a, list_t& b) { a.splice(a.begin(), b, b.end()); }},
        {"whole-list splice of an empty list",
         [](list_t& a, list_t&) {
             // Unlike std::list, which accepts an empty source and does nothing, this list raises.
             // Callers have to test for an empty list first, as the random run below does.
             list_t empty;
             a.splice(a.end(), empty);
         }},
    };
    for (case_t const& c : cases) {
        // Each case gets new lists, so a change made by one misuse cannot show up under the name
        // of another.
        list_t a = make({1, 2, 3}), b = make({4, 5});
        try {
            c.misuse(a, b);
            // ADD_FAILURE records the failure without leaving the loop, so the state of both lists
            // is still checked below.
            ADD_FAILURE() << c.name << ": no error";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNSUPPORTED_USE) << c.name << ": " << e.what();
        }
        // Equal values and sound links after the exception mean that the check came before the
        // first link was changed, or that the change was undone.
        EXPECT_EQ(values_of(a), (std::vector<int>{1, 2, 3})) << c.name;
        EXPECT_EQ(values_of(b), (std::vector<int>{4, 5})) << c.name;
        EXPECT_EQ(broken_links(a), "") << c.name;
        EXPECT_EQ(broken_links(b), "") << c.name;
    }
}

// 10,000 random operations on two lists, mirrored on two std::lists.
TEST(Linked_List, RandomOperationsAgreeWithStdList) {
    std::mt19937 rng(90);
    // The fixed seed and the plain remainder give the same sequence with any standard library, so
    // a reported step can be replayed. The argument must be above 0, hence the tests for empty
    // lists before the calls below.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    list_t lists[2];
    std::list<int> mirror[2];
    struct held_t {
        iterator_t it;
        int value;
    };
    std::vector<held_t> held;
    // Pushed values do not repeat, so nodes in the wrong order cannot hide behind equal numbers.
    int next_value = 0;
    enum op_t { PUSH, POP, ERASE, SPLICE_ONE, SPLICE_RANGE, SPLICE_ALL, RELEASE, OP_COUNT };
    // The weights are indexed by op_t and add up to 80, the range of the draw below. A change to
    // one weight has to be matched there.
    int const weights[OP_COUNT] = {30, 8, 12, 12, 10, 2, 6};
    int counts[OP_COUNT] = {};
    for (int step = 0; step < 10000; ++step) {
        int r = pick(80), op = 0;
        // Subtracts weights until the draw falls inside one. A draw of 40 leaves 10 after PUSH and
        // 2 after POP, and 2 < 12 selects ERASE. Draws stay below the sum, so op cannot run past
        // RELEASE.
        while (r >= weights[op])
            r -= weights[op++];
        int const k = pick(2), o = 1 - k;
        list_t& a = lists[k];
        list_t& b = lists[o];
        std::list<int>& ma = mirror[k];
        std::list<int>& mb = mirror[o];
        // The sizes come from the mirrors, so a wrong size in the list under test cannot steer the
        // choice of positions.
        int const na = int(ma.size()), nb = int(mb.size());
        switch (op_t(op)) {
        case PUSH:
            a.push_back(next_value);
            ma.push_back(next_value++);
            break;
        case POP:
            // An operation without an element to work on is skipped whole, and does not count
            // towards the minimum checked after the loop.
            if (na == 0) continue;
            a.pop_front();
            ma.pop_front();
            break;
        case ERASE: {
            if (na == 0) continue;
            int const i = pick(na);
            iterator_t const victim = at(a, i);
            // Taken before the erase, while the node is still linked. For the last node next is
            // null, and the iterator made from it must equal the end() that erase returns.
            iterator_t const successor(victim.node->next);
            iterator_t const result = a.erase(victim);
            ASSERT_EQ(result, successor) << "step " << step;
            ma.erase(std::next(ma.begin(), i));
            iterator_t advanced = victim;
            ++advanced;
            ASSERT_EQ(advanced, successor) << "step " << step;
            // Holding the iterator keeps the erased node alive while its former neighbours are
            // erased or spliced in later steps.
            held.push_back({victim, *victim});
            break;
        }
        case SPLICE_ONE: {
            if (nb == 0) continue;
            int const from = pick(nb), to = pick(na + 1);
            // The address identifies the node: after the splice the same address must appear at
            // the new position, so the node was relinked and its value not copied.
            int* const value = &*at(b, from);
            int const before = *value;
            a.splice(at(a, to), b, at(b, from));
            ma.splice(std::next(ma.begin(), to), mb, std::next(mb.begin(), from));
            ASSERT_EQ(&*at(a, to), value) << "step " << step << ": the value moved";
            ASSERT_EQ(*value, before);
            break;
        }
        case SPLICE_RANGE: {
            if (nb == 0) continue;
            // The exclusive end lies between first + 1 and nb, so the range is never empty. With
            // nb = 5 and first = 3, pick(2) gives an end of 4 or 5.
            int const first = pick(nb), last = first + 1 + pick(nb - first), to = pick(na + 1);
            a.splice(at(a, to), b, at(b, first), at(b, last));
            ma.splice(std::next(ma.begin(), to), mb, std::next(mb.begin(), first),
                      std::next(mb.begin(), last));
            break;
        }
        case SPLICE_ALL: {
            if (nb == 0) continue;
            int const to = pick(na + 1);
            a.splice(at(a, to), b);
            ma.splice(std::next(ma.begin(), to), mb);
            break;
        }
        case RELEASE: {
            if (held.empty()) continue;
            std::size_t const i = std::size_t(pick(int(held.size())));
            ASSERT_EQ(*held[i].it, held[i].value) << "step " << step << ": an erased node changed its value";
            // Dropping the iterator may free the node and others it kept alive. The link checks
            // below then show that the lists did not suffer.
            held.erase(held.begin() + std::ptrdiff_t(i));
            break;
        }
        case OP_COUNT:
            break;
        }
        ++counts[op];
        // Both lists are checked whichever was the target, since a splice changes the links of
        // both.
        for (int l = 0; l < 2; ++l) {
            ASSERT_EQ(broken_links(lists[l]), "")
                << "list " << l << " after step " << step << " (op " << op << ")";
            ASSERT_EQ(values_of(lists[l]), std::vector<int>(mirror[l].begin(), mirror[l].end()))
                << "list " << l << " after step " << step << " (op " << op << ")";
        }
    }
    // Stops before RELEASE, which changes no list. The minimum guards against a run in which empty
    // lists made most draws of an operation do nothing.
    for (int op = 0; op < RELEASE; ++op)
        EXPECT_GT(counts[op], 50) << "op " << op << " ran too rarely";
}

// However erased nodes are held, and in whatever order their iterators go, every node is freed; a chain
// of any length held through one erased node is freed without running out of stack.
TEST(Linked_List, DestroyingLongListsFreesEveryNode) {
    using counted_list = Linked_List<counted>;
    using counted_iterator = List_Iterator<counted>;
    std::mt19937 rng(91);
    // A destructor that recursed from node to node would nest up to this many calls deep.
    int const n = 200000;
    enum class hold_t { head_then_list, backward_from_tail, random_erasures };
    for (hold_t const hold : {hold_t::head_then_list, hold_t::backward_from_tail, hold_t::random_erasures}) {
        // Declared outside the inner block, so the iterators outlive the list and become the last
        // owners of the erased nodes.
        std::vector<counted_iterator> held;
        {
            counted_list list;
            for (int i = 0; i < n; ++i)
                list.push_back(counted(i));
            switch (hold) {
            case hold_t::head_then_list:
                // The erased head keeps its successor, and through it the whole rest of the list.
                held.push_back(list.begin());
                list.erase(list.begin());
                break;
            case hold_t::backward_from_tail:
                // Each erased tail keeps its predecessor: one iterator holds a chain of every node.
                held.push_back(counted_iterator(list.tail()));
                while (list.size() > 0)
                    list.erase(counted_iterator(list.tail()));
                break;
            case hold_t::random_erasures:
                for (int i = 0; i < 2000; ++i) {
                    counted_iterator it = list.begin();
                    // Picks one of the first 50 nodes and stops at the last node, so the iterator
                    // does not reach end(), which erase refuses. Working in so small a stretch
                    // makes erased nodes refer to others that are erased later.
                    for (int s = int(rng() % 50); s > 0 && it.node->next; --s)
                        ++it;
                    held.push_back(it);
                    list.erase(it);
                }
                break;
            }
        }
        // Releases the nodes in an order unrelated to that of their erasure.
        std::shuffle(held.begin(), held.end(), rng);
        // The list is already gone here, so a count above 0 proves that the iterators alone keep
        // nodes alive, and that the final check has something to free.
        EXPECT_GT(counted::live, 0);
        held.clear();
        EXPECT_EQ(counted::live, 0) << "hold case " << int(hold);
    }
}

} // namespace
