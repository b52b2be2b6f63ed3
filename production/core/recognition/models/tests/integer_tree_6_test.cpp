// The quantizer tree: the walk against the generator's Python walk of the same node bytes on random
// valid trees, the specialisation against the full walk, the small worked cases, the load-time check,
// and the precode's printed and binary forms.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/recognition/models/integer_tree_6.hpp"
#include "core/recognition/models/tests/facegen.hpp"

namespace {

using node_t = Integer_Tree_6::node_t;
using bytes = std::vector<unsigned char>;

// ofst counts nodes from this node to its first child, so ofst 3 at position 2 puts the children
// at 5 onwards. cnt is the number of children of a branch or the threshold of a split, and index
// is the symbol by which a parent branch picks this node.
node_t node(int type, int index, int cnt, int code, int ofst) {
    node_t n;
    n.type = static_cast<std::uint8_t>(type);
    n.index = static_cast<std::uint8_t>(index);
    n.cnt = static_cast<std::uint8_t>(cnt);
    n.code = static_cast<std::uint16_t>(code);
    n.ofst = static_cast<std::uint16_t>(ofst);
    return n;
}

Integer_Tree_6 tree_of(std::vector<node_t> const& nodes) {
    Integer_Tree_6 t;
    for (node_t const& n : nodes)
        t.build_list.append(n);
    t.nodes = t.build_list.to_array();
    return t;
}

Integer_Tree_6 tree_of_bytes(bytes const& raw) {
    Integer_Tree_6 t;
    for (std::size_t i = 0; i + 8 <= raw.size(); i += 8) {
        node_t n;
        std::memcpy(&n, raw.data() + i, 8);
        t.build_list.append(n);
    }
    t.nodes = t.build_list.to_array();
    return t;
}

// The pair sequences of a first template a and a second template b.
struct pair_t {
    bytes ordering, magnitude;
};
// Element 2j comes from a and 2j + 1 from b, with the offset added to b's symbols but not to its
// magnitudes: symbols {1, 2} and {3, 4} with offset 10 give {1, 13, 2, 14}. Sums wrap at 256, and
// b must be at least as long as a.
pair_t interleave(bytes const& a_ord, bytes const& a_mag, bytes const& b_ord, bytes const& b_mag,
                  int offset) {
    pair_t p;
    for (std::size_t j = 0; j < a_ord.size(); ++j) {
        p.ordering.push_back(a_ord[j]);
        p.ordering.push_back(static_cast<unsigned char>(b_ord[j] + offset));
    }
    for (std::size_t j = 0; j < a_mag.size(); ++j) {
        p.magnitude.push_back(a_mag[j]);
        p.magnitude.push_back(b_mag[j]);
    }
    return p;
}

std::string nodes_text(Integer_Tree_6 const& t) {
    std::ostringstream os;
    for (int i = 0; i < t.nodes.size(); ++i)
        os << t.nodes[i] << " ";
    return os.str();
}

TEST(IntegerTree6, RandomTreesAgreeWithThePythonWalkFullAndSpecialised) {
    facegen::scratch dir("tree");
    ASSERT_EQ(facegen::run("trees " + (dir / "trees.txt") + " 47 120"), 0);
    // The file is a run of blank-separated words. A tree entry sets the two counts, the offset and
    // the full tree, which stay in force for the case entries after it; a case gives both precodes
    // in hex and the expected code.
    std::ifstream in(dir / "trees.txt");
    std::string word;
    int trees = 0, cases = 0;
    // These trees are rebuilt in place for each case, so a build that kept nodes of the previous
    // one would show up here.
    Integer_Tree_6 full, specialised, again;
    int k_o = 0, k_m = 0, offset = 0;
    while (in >> word) {
        if (word == "tree") {
            std::string hex;
            in >> k_o >> k_m >> offset >> hex;
            full = tree_of_bytes(facegen::from_hex(hex));
            ASSERT_EQ(check_tree(full.nodes, k_o, k_m), nullptr) << "tree " << trees;
            ++trees;
        } else if (word == "case") {
            std::string ao, am, bo, bm;
            unsigned code;
            in >> ao >> am >> bo >> bm >> code;
            bytes const a_ord = facegen::from_hex(ao), a_mag = facegen::from_hex(am);
            bytes const b_ord = facegen::from_hex(bo), b_mag = facegen::from_hex(bm);
            pair_t const p = interleave(a_ord, a_mag, b_ord, b_mag, offset);
            // Magnitudes come first here, though interleave takes the ordering first; both are
            // byte pointers, so a swap would compile.
            ASSERT_EQ(full.quantize(p.magnitude.data(), p.ordering.data()), code)
                << "tree " << trees - 1 << " full walk: " << nodes_text(full);

            specialised.build(full, a_mag.data(), a_ord.data());
            bytes second = b_ord;
            // The specialised tree sees b alone but still compares shifted symbols, so b gets the
            // same offset that interleave adds.
            for (unsigned char& s : second)
                s = static_cast<unsigned char>(s + offset);
            ASSERT_EQ(specialised.quantize(b_mag.data(), second.data()), code)
                << "tree " << trees - 1 << " specialised: " << nodes_text(specialised);
            // The counts are per template, and a path may read two symbols for each. Here up to
            // k_o symbols of b can follow one another: for 5 the count is 3, which allows 6, where
            // 5 / 2 alone would allow only 4.
            ASSERT_EQ(check_tree(specialised.nodes, k_o / 2 + 1, k_m / 2 + 1), nullptr);

            again.build(full, a_mag.data(), a_ord.data());
            again.build(full, a_mag.data(), a_ord.data());
            ASSERT_EQ(nodes_text(again), nodes_text(specialised));
            ++cases;
        }
    }
    // An empty or short file would leave the loop without a failure, so the totals are checked.
    EXPECT_EQ(trees, 120);
    EXPECT_EQ(cases, 120 * 40);
}

// Every second precode quantizes on one specialisation as on the full tree.
TEST(IntegerTree6, OneSpecialisationServesEverySecondPrecode) {
    // Branch on a (1 or 2), split on a's magnitude at 100, then branch on b; unmatched b gives 70.
    Integer_Tree_6 const full = tree_of({
        node(1, 0, 2, 99, 1),                           // 0: a
        node(2, 1, 100, 0, 2), node(1, 2, 2, 70, 3),    // 1: a = 1 split; 2: a = 2, branch on b
        node(1, 0, 1, 71, 4), node(1, 0, 1, 72, 4),     // 3, 4: a = 1 below / above, branch on b
        node(0, 5, 0, 500, 0), node(0, 6, 0, 600, 0),   // 5, 6: children of 2
        node(0, 5, 0, 1000, 0), node(0, 5, 0, 2000, 0), // 7: child of 3; 8: child of 4
    });
    // 3 matches no child and gives 99 whatever b is; 1 is split, so 99 leads to node 3 and 100 to
    // node 4; 2 ignores the magnitude. With a = 1 and magnitude 100, b = 5 gives 2000 and any
    // other b gives 72.
    for (unsigned char a : {1, 2, 3})
        for (unsigned char a_mag : {0, 99, 100, 255}) {
            unsigned char const first_ord[1] = {a}, first_mag[1] = {a_mag};
            Integer_Tree_6 s;
            s.build(full, first_mag, first_ord);
            for (unsigned char b = 0; b < 8; ++b)
                for (unsigned char b_mag : {0, 200}) {
                    unsigned char const ord[2] = {a, b}, mag[2] = {a_mag, b_mag};
                    unsigned char const second_ord[1] = {b}, second_mag[1] = {b_mag};
                    EXPECT_EQ(s.quantize(second_mag, second_ord), full.quantize(mag, ord))
                        << "a " << int(a) << " |a| " << int(a_mag) << " b " << int(b);
                }
        }
}

TEST(IntegerTree6, SmallCases) {
    struct case_t {
        char const* what;
        std::vector<node_t> nodes;
        bytes ordering, magnitude;
        unsigned code;
    };
    // In the threshold cases symbol 4 leads from the root to the split at position 1, whose
    // children sit at 2 and 3: 49 takes the first and 50 the second. The childless branch points
    // past its one-node array, so it must answer without reading a child.
    case_t const cases[] = {
        {"a single leaf", {node(0, 0, 0, 1234, 0)}, {9, 9}, {1, 1}, 1234},
        {"an unmatched root answers its code",
         {node(1, 0, 2, 77, 1), node(0, 1, 0, 5, 0), node(0, 2, 0, 6, 0)},
         {3, 0},
         {0, 0},
         77},
        {"a branch without children answers its code", {node(1, 0, 0, 78, 1)}, {1, 0}, {0, 0}, 78},
        {"a magnitude below the threshold goes to the first child",
         {node(1, 0, 1, 0, 1), node(2, 4, 50, 0, 1), node(0, 0, 0, 10, 0), node(0, 0, 0, 20, 0)},
         {4, 0},
         {49, 0},
         10},
        {"a magnitude equal to the threshold goes to the second child",
         {node(1, 0, 1, 0, 1), node(2, 4, 50, 0, 1), node(0, 0, 0, 10, 0), node(0, 0, 0, 20, 0)},
         {4, 0},
         {50, 0},
         20},
        {"code 65535 stays unsigned", {node(1, 0, 1, 0, 1), node(0, 4, 0, 65535, 0)}, {4, 0}, {0, 0}, 65535},
        {"an unused node is walked like a leaf",
         {node(1, 0, 1, 0, 1), node(3, 4, 0, 31, 0)},
         {4, 0},
         {0, 0},
         31},
    };
    for (case_t const& c : cases) {
        Integer_Tree_6 const t = tree_of(c.nodes);
        EXPECT_EQ(t.quantize(c.magnitude.data(), c.ordering.data()), c.code) << c.what;
    }
    // A single leaf specialises to a single leaf with its code.
    Integer_Tree_6 const leaf = tree_of({node(0, 0, 0, 4321, 0)});
    unsigned char const any[2] = {7, 7};
    Integer_Tree_6 s;
    s.build(leaf, any, any);
    ASSERT_EQ(s.nodes.size(), 1);
    EXPECT_EQ(s.nodes[0].type, Integer_Tree_6::LEAF);
    EXPECT_EQ(s.nodes[0].code, 4321);
}

TEST(IntegerTree6, ReservedBitsStayWhenTheTypeChanges) {
    node_t n = node(1, 0, 0, 0, 0);
    n.reserved_bits = 0x2B;
    n.type = Integer_Tree_6::SPLIT;
    unsigned char raw[8];
    std::memcpy(raw, &n, 8);
    // The type fills the low two bits and the reserved bits the six above: 43 * 4 + 2 = 174.
    // Writing the type as a whole byte would leave 2.
    EXPECT_EQ(raw[0], (0x2B << 2) | 2);
}

TEST(IntegerTree6, CheckRefusesTreesThatWouldReadOutOfBounds) {
    struct case_t {
        char const* what;
        std::vector<node_t> nodes;
        int symbols, magnitudes;
        bool walkable;
    };
    // A split tests the magnitude at the position of the last symbol branched on. One magnitude
    // per template gives positions 0 and 1, so a split after two branches passes and one after
    // three does not; a split at the root has no position at all. An offset of 0 makes a node its
    // own child. A bad node counts only if the root leads to it.
    case_t const cases[] = {
        {"no nodes", {}, 2, 2, false},
        {"a leaf", {node(0, 0, 0, 1, 0)}, 0, 0, true},
        {"children past the array", {node(1, 0, 3, 0, 1), node(0, 1, 0, 0, 0)}, 2, 2, false},
        {"a child before its parent", {node(1, 0, 1, 0, 0)}, 2, 2, false},
        {"a split before any symbol",
         {node(2, 0, 1, 0, 1), node(0, 0, 0, 0, 0), node(0, 0, 0, 0, 0)},
         2,
         2,
         false},
        {"a branch past the symbols",
         {node(1, 0, 1, 0, 1), node(1, 1, 1, 0, 1), node(0, 1, 0, 0, 0)},
         1,
         1,
         true},
        {"a branch past the symbols",
         {node(1, 0, 1, 0, 1), node(1, 1, 1, 0, 1), node(1, 1, 1, 0, 1), node(0, 1, 0, 0, 0)},
         1,
         1,
         false},
        {"a split past the magnitudes",
         {node(1, 0, 1, 0, 1), node(1, 1, 1, 0, 1), node(1, 1, 1, 0, 1), node(2, 1, 9, 0, 1),
          node(0, 0, 0, 0, 0), node(0, 0, 0, 0, 0)},
         2,
         1,
         false},
        {"a split within the magnitudes",
         {node(1, 0, 1, 0, 1), node(1, 1, 1, 0, 1), node(2, 1, 9, 0, 1), node(0, 0, 0, 0, 0),
          node(0, 0, 0, 0, 0)},
         2,
         1,
         true},
        {"an unreachable bad node", {node(0, 0, 0, 0, 0), node(2, 0, 0, 0, 0)}, 1, 1, true},
    };
    for (case_t const& c : cases) {
        Integer_Tree_6 const t = tree_of(c.nodes);
        char const* problem = check_tree(t.nodes, c.symbols, c.magnitudes);
        EXPECT_EQ(problem == nullptr, c.walkable) << c.what << ": " << (problem ? problem : "accepted");
    }
    // A chain of splits longer than the bound.
    std::vector<node_t> chain = {node(1, 0, 1, 0, 1)};
    for (int i = 0; i < max_tree_path + 5; ++i) {
        chain.push_back(node(2, i == 0 ? 1 : 0, 7, 0, 2));
        chain.push_back(node(0, 0, 0, 0, 0));
    }
    chain.push_back(node(0, 0, 0, 0, 0));
    chain.push_back(node(0, 0, 0, 0, 0));
    EXPECT_STREQ(check_tree(tree_of(chain).nodes, 1, 1), "a path is longer than the tree depth bound");
}

TEST(IntegerTree6, PrintedForms) {
    std::ostringstream node_text;
    node_text << node(2, 7, 130, 65535, 12);
    EXPECT_EQ(node_text.str(), "{type= 2,index= 7,cnt= 130,code= 65535,ofst= 12}");

    Integer_Tree_6::precode_t p;
    // Of 22 symbols the printed form shows 20, then dots. The magnitudes end in dots even with two
    // values, and have two blanks after each.
    p.ordering = Array<unsigned char>(22);
    for (int i = 0; i < 22; ++i)
        p.ordering[i] = static_cast<unsigned char>(i);
    p.magnitude = Array<unsigned char>(2);
    p.magnitude[0] = 255;
    p.magnitude[1] = 0;
    std::ostringstream precode_text;
    precode_text << p;
    EXPECT_EQ(precode_text.str(), "[ordering: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 ...] "
                                  "[magnitude: 255  0  ...]");
}

TEST(IntegerTree6, PrecodeBinaryForm) {
    Integer_Tree_6::precode_t p;
    p.ordering = Array<unsigned char>(3);
    p.ordering[0] = 1;
    p.ordering[1] = 2;
    p.ordering[2] = 250;
    Memory_Writer w(true);
    write_precode(w, p);
    bytes const written(w.buffer(), w.buffer() + w.size());
    // Each sequence is a first and a last number of four bytes, low byte first, then last - first
    // + 1 bytes: 1 and 3 announce three symbols, 1 and 0 an empty magnitude list.
    bytes const expected = {1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 250, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(written, expected);

    Memory_Reader r(written.data(), int(written.size()));
    Integer_Tree_6::precode_t const back = read_precode(r);
    ASSERT_EQ(back.ordering.size(), 3);
    EXPECT_EQ(back.ordering[2], 250);
    EXPECT_EQ(back.magnitude.size(), 0);

    // First 5, last 2: a negative count reads as empty; a count past the end fails before allocating.
    bytes const negative = {5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    // The first count is 2 - 5 + 1 = -2 and takes no bytes, so the next pair, 1 and 0, follows
    // directly.
    Memory_Reader rn(negative.data(), int(negative.size()));
    Integer_Tree_6::precode_t const empty = read_precode(rn);
    EXPECT_EQ(empty.ordering.size() + empty.magnitude.size(), 0);
    // The count is 2147483647 - 1 + 1, the largest a 32-bit int holds, with no byte behind it.
    bytes const huge = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    Memory_Reader rh(huge.data(), int(huge.size()));
    try {
        read_precode(rh);
        ADD_FAILURE() << "a count past the end was read";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_READ_ERROR) << e.what();
    }
}

} // namespace
