/*
 * Walks decision trees that turn symbols into a code, derives one-sided trees from them, checks
 * loaded ones and moves symbol arrays to and from streams. build starts a one-node list and hands
 * over to build_even and build_odd, which call each other as the walk alternates between the two
 * templates' symbols. Both work on the source pointers and build list that build sets up, so they
 * have no meaning outside it. quantize then walks whatever nodes covers.
 */
#include "core/recognition/models/integer_tree_6.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ostream>
#include <vector>

#include "core/general/exception.hpp"

using node_t = Integer_Tree_6::node_t;

std::uint16_t Integer_Tree_6::quantize(unsigned char const* magnitude, unsigned char const* ordering) const {
    node_t const* const tree = nodes.data();
    int p = 0;
    int i = 0; // symbols read
    for (;;) {
        node_t const& node = tree[p];
        switch (node_type_t(node.type)) {
        case BRANCH: {
            int c = p + node.ofst;
            int const end = c + node.cnt;
            // A childless branch answers before ordering[i] is read.
            if (c == end) return node.code;
            unsigned char const symbol = ordering[i];
            // Siblings are scanned in stored order, so the first of two equal indices wins;
            // build_even scans the same way.
            while (c < end && tree[c].index != symbol)
                ++c;
            if (c == end) return node.code;
            p = c;
            ++i;
            break;
        }
        case SPLIT:
            // i already points past the last symbol, so its magnitude is at i - 1. Magnitude 7
            // against threshold 7 takes the second child, and no symbol is consumed.
            p += node.ofst + (magnitude[i - 1] < node.cnt ? 0 : 1);
            break;
        case LEAF:
        case UNUSED:
            return node.code;
        }
    }
}

// Returns a position, not a pointer, because the list goes on growing while the caller needs it.
int Integer_Tree_6::append_empty(int n) {
    int const first = build_list.count();
    for (int k = 0; k < n; ++k)
        build_list.append(node_t{});
    return first;
}

namespace {

std::uint16_t child_offset(int parent, int first_child) {
    int const ofst = first_child - parent;
    // Without this test the cast would wrap: 65536 would become 0 and make the node its own child.
    if (ofst > 0xFFFF) VMK_RAISE_IN(ERR_UNIMPLEMENTED, "build", "a child offset does not fit 16 bits");
    return static_cast<std::uint16_t>(ofst);
}

// Leaves index alone, since the parent branch may already have set it.
void make_leaf(node_t& d, std::uint16_t code) {
    d.type = Integer_Tree_6::LEAF;
    d.code = code;
}

} // namespace

// a counts half-steps of the pair sequence. Even: the next branch reads the first template's symbol a / 2.
void Integer_Tree_6::build_even(int s, int d, int a) {
    node_t const& source = source_[s];
    switch (node_type_t(source.type)) {
    case LEAF:
        make_leaf(build_list[d], source.code);
        return;
    case BRANCH: {
        unsigned char const symbol = first_ordering_[a / 2];
        int const first = s + source.ofst;
        for (int c = first; c < first + source.cnt; ++c)
            if (source_[c].index == symbol) {
                // The known symbol settles this branch, so it leaves no node: the matching child
                // is built in the same place d.
                build_odd(c, d, a + 1);
                return;
            }
        make_leaf(build_list[d], source.code);
        return;
    }
    case SPLIT: {
        // A split on the second template's magnitude: both sides stay.
        int const c = append_empty(2);
        // The reference is taken after append_empty, which can grow the list, and is not used once
        // the recursion appends more. d is already in the list, so c lies beyond it and the offset
        // is at least 1.
        node_t& node = build_list[d];
        node.type = SPLIT;
        node.cnt = source.cnt;
        node.code = source.code;
        node.ofst = child_offset(d, c);
        build_even(s + source.ofst, c, a);
        build_even(s + source.ofst + 1, c + 1, a);
        return;
    }
    case UNUSED:
        return;
    }
}

// Odd: the first template's symbol a / 2 has just been read; splits under it use its magnitude.
void Integer_Tree_6::build_odd(int s, int d, int a) {
    // a is odd and a / 2 picks the symbol just read: 3 gives position 1. The whole chain of splits
    // is settled here without making a node.
    while (source_[s].type == SPLIT) {
        node_t const& split = source_[s];
        s += split.ofst + (first_magnitude_[a / 2] < split.cnt ? 0 : 1);
    }
    node_t const& source = source_[s];
    switch (node_type_t(source.type)) {
    case BRANCH: {
        // A branch on the second template's symbol: every child stays.
        int const c = append_empty(source.cnt);
        node_t& node = build_list[d];
        node.type = BRANCH;
        node.cnt = source.cnt;
        node.code = source.code;
        node.ofst = child_offset(d, c);
        int const first = s + source.ofst;
        // The calls below fill in the other fields of these nodes and do not touch index.
        for (int j = 0; j < source.cnt; ++j)
            build_list[c + j].index = source_[first + j].index;
        for (int j = 0; j < source.cnt; ++j)
            build_even(first + j, c + j, a + 1);
        return;
    }
    case LEAF:
        make_leaf(build_list[d], source.code);
        return;
    case SPLIT:
    case UNUSED:
        return;
    }
}

void Integer_Tree_6::build(Integer_Tree_6 const& source, unsigned char const* magnitude,
                           unsigned char const* ordering) {
    // source must not keep its nodes in this build list, which is overwritten while source_ is
    // being read.
    source_ = source.nodes.data();
    first_magnitude_ = magnitude;
    first_ordering_ = ordering;
    build_list.buffer()->count = 0; // nodes are trivially destructible
    append_empty(1);
    build_even(0, 0, 0);
    // Appending can move the elements, so the view is taken last.
    nodes = build_list.to_array();
}

char const* check_tree(Array<node_t> const& nodes, int max_symbols, int max_magnitudes) {
    int const n = nodes.size();
    if (n < 1) return "the tree has no nodes";
    struct reach_t {
        // The first arrival replaces these starting values; most stays -1 where nothing arrives.
        int fewest = INT_MAX; // symbols read
        int most = -1;
        int depth = 0; // nodes on the longest path, this one included
    };
    std::vector<reach_t> reach(static_cast<std::size_t>(n));
    reach[0] = reach_t{0, 0, 1};
    auto const arrive = [&](std::int64_t c, reach_t const& r) {
        reach_t& t = reach[static_cast<std::size_t>(c)];
        t.fewest = std::min(t.fewest, r.fewest);
        t.most = std::max(t.most, r.most);
        t.depth = std::max(t.depth, r.depth);
    };
    // Children lie after their parents, so a node's reach is complete when the loop gets to it,
    // even if several parents share it.
    for (int p = 0; p < n; ++p) {
        reach_t const r = reach[static_cast<std::size_t>(p)];
        if (r.most < 0) continue; // not reachable from the root
        if (r.depth > max_tree_path) return "a path is longer than the tree depth bound";
        node_t const node = nodes[p];
        switch (Integer_Tree_6::node_type_t(node.type)) {
        case Integer_Tree_6::BRANCH: {
            // A branch reads position most: with max_symbols 4 the positions are 0 to 7, so a
            // count of 8 fails.
            if (r.most >= 2 * max_symbols) return "a branch reads past the ordering symbols";
            if (node.ofst < 1) return "a branch's children do not follow it";
            // Added in 64 bits so that the sum cannot overflow before it is compared with n.
            std::int64_t const first = std::int64_t(p) + node.ofst;
            if (first + node.cnt > n) return "a branch's children lie past the node array";
            for (std::int64_t c = first; c < first + node.cnt; ++c)
                arrive(c, reach_t{r.fewest + 1, r.most + 1, r.depth + 1});
            break;
        }
        case Integer_Tree_6::SPLIT: {
            // A split reads the magnitude at count - 1, which would be -1 here. For the same
            // reason a count equal to the upper limit still passes below.
            if (r.fewest < 1) return "a split is reached before any symbol";
            if (r.most > 2 * max_magnitudes) return "a split reads past the magnitudes";
            if (node.ofst < 1) return "a split's children do not follow it";
            std::int64_t const first = std::int64_t(p) + node.ofst;
            if (first + 2 > n) return "a split's children lie past the node array";
            arrive(first, reach_t{r.fewest, r.most, r.depth + 1});
            arrive(first + 1, reach_t{r.fewest, r.most, r.depth + 1});
            break;
        }
        case Integer_Tree_6::LEAF:
        case Integer_Tree_6::UNUSED:
            break;
        }
    }
    return nullptr;
}

std::ostream& operator<<(std::ostream& os, node_t const& node) {
    // The casts make the 8-bit fields print as numbers, not characters.
    return os << "{"
              << "type= " << int(node.type) << ","
              << "index= " << int(node.index) << ","
              << "cnt= " << int(node.cnt) << ","
              << "code= " << node.code << ","
              << "ofst= " << node.ofst << "}";
}

std::ostream& operator<<(std::ostream& os, Integer_Tree_6::precode_t const& precode) {
    os << "[ordering: ";
    for (int i = 0; i < std::min(20, precode.ordering.size()); ++i)
        os << int(precode.ordering[i]) << " ";
    os << "...]"
       << " [magnitude: ";
    for (int i = 0; i < std::min(20, precode.magnitude.size()); ++i)
        os << int(precode.magnitude[i]) << "  ";
    return os << "...]";
}

namespace {

void write_int(IO::Writer& writer, std::int32_t value) {
    writer.raw_write(&value, 4);
}

std::int32_t read_int(IO::Reader& reader) {
    std::int32_t value;
    reader.raw_read(&value, 4);
    return value;
}

void write_bytes(IO::Writer& writer, Array<unsigned char> const& bytes) {
    // The length is stored as an index range: 5 bytes give 1 and 5, an empty array 1 and 0.
    write_int(writer, 1);
    write_int(writer, bytes.size());
    if (bytes.size() > 0) writer.raw_write(bytes.data(), bytes.size());
}

Array<unsigned char> read_bytes(IO::Reader& reader) {
    // Two 32-bit indices can lie further apart than 32 bits hold, so the count is computed in 64.
    std::int64_t const first = read_int(reader);
    std::int64_t const last = read_int(reader);
    std::int64_t const count = last - first + 1;
    if (count <= 0) return Array<unsigned char>();
    if (count > INT_MAX) VMK_RAISE_IN(ERR_READ_ERROR, "read_precode", "a byte count beyond the 32-bit range");
    IO::require_available(reader, count);
    Array<unsigned char> bytes(static_cast<int>(count));
    reader.raw_read(bytes.data(), bytes.size());
    return bytes;
}

} // namespace

void write_precode(IO::Writer& writer, Integer_Tree_6::precode_t const& precode) {
    write_bytes(writer, precode.ordering);
    write_bytes(writer, precode.magnitude);
}

Integer_Tree_6::precode_t read_precode(IO::Reader& reader) {
    Integer_Tree_6::precode_t precode;
    // Must follow the order in write_precode, as nothing in the stream tells the two arrays apart.
    precode.ordering = read_bytes(reader);
    precode.magnitude = read_bytes(reader);
    return precode;
}
