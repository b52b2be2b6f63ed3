#pragma once

// Integer_Tree_6: the quantizer of a recognition feature. It maps a sequence of small ordering symbols,
// each with a magnitude byte, to an unsigned 16-bit code by walking a tree of 8-byte nodes. A feature's
// tree reads two templates' symbols interleaved (position 2k the first template's k-th symbol, 2k + 1 the
// second's), so one walk scores a pair of faces. build specialises a tree for one known first template:
// the result reads only the second template's symbols and gives the same code.
//
// Node invariants: children follow their parent (ofst >= 1 on branches and splits) and lie inside the
// node array; node 0 is the root; no split is reached before the first branch on its path; no path reads
// more symbols than the sequences hold. quantize and build do not test them: check_tree does, once, when
// a tree is loaded.

#include <cstdint>
#include <iosfwd>

#include "core/general/io/io.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"

class Integer_Tree_6 {
  public:
    enum node_type_t : std::uint8_t {
        LEAF = 0,   // the result is code
        BRANCH = 1, // continue at the child whose index equals the next symbol; code when none does
        SPLIT = 2,  // child 0 when the last symbol's magnitude is below cnt, else child 1
        UNUSED = 3, // walked like a leaf
    };

    // The stored node, byte for byte (little-endian): byte 0 bits 0-1 type, bits 2-7 reserved (kept when
    // the type changes); byte 1 index; byte 2 cnt; byte 3 reserved; bytes 4-5 code; bytes 6-7 ofst. Its
    // alignment is 1, so a node array may start at any byte of a mapped file.
    struct __attribute__((packed)) node_t {
        std::uint8_t type : 2 = LEAF;
        std::uint8_t reserved_bits : 6 = 0;
        std::uint8_t index = 0; // the symbol that selects this node among its branch parent's children
        std::uint8_t cnt = 0;   // children of a branch; threshold of a split
        std::uint8_t reserved = 0;
        std::uint16_t code = 0; // result of a leaf; of a branch when no child matches
        std::uint16_t ofst = 0; // the first child lies at this node's position + ofst
    };

    // One template's symbols of one model stage, feature after feature.
    struct precode_t {
        Array<unsigned char> ordering;
        Array<unsigned char> magnitude;
    };

    Integer_Tree_6() = default;

    // The code of the sequence; reads only the symbols and magnitudes the path needs.
    std::uint16_t quantize(unsigned char const* magnitude, unsigned char const* ordering) const;

    // Replaces this tree's nodes by the specialisation of source for a first template whose symbols and
    // magnitudes start at ordering and magnitude. The build list is cleared and reused. A specialisation
    // whose child offsets would not fit 16 bits raises ERR_UNIMPLEMENTED (only trees of more than 65536
    // nodes can give one).
    void build(Integer_Tree_6 const& source, unsigned char const* magnitude, unsigned char const* ordering);

    // The tree that is walked: a view into a mapped file, or the build list's elements.
    Array<node_t> nodes;
    // What build and the older file format append to; nodes covers it when they end.
    Array_List<node_t> build_list;

  private:
    void build_even(int s, int d, int a);
    void build_odd(int s, int d, int a);
    int append_empty(int n);

    // The source and first template of the build running.
    node_t const* source_ = nullptr;
    unsigned char const* first_magnitude_ = nullptr;
    unsigned char const* first_ordering_ = nullptr;
};

static_assert(sizeof(Integer_Tree_6::node_t) == 8 && alignof(Integer_Tree_6::node_t) == 1);

// Longest path, in nodes, that a loaded tree may hold: build recurses along paths, and chains of splits
// read no symbol, so the symbol counts alone do not bound them.
inline constexpr int max_tree_path = 256;

// Whether a walk of the tree stays inside its nodes and inside pair sequences of 2 x max_symbols ordering
// symbols and 2 x max_magnitudes magnitudes: null when it does, else what breaks it. One pass in node
// order, carrying the fewest and most symbols read and the longest path that reach each node.
char const* check_tree(Array<Integer_Tree_6::node_t> const& nodes, int max_symbols, int max_magnitudes);

// "{type= t,index= i,cnt= c,code= k,ofst= o}", no end of line.
std::ostream& operator<<(std::ostream& os, Integer_Tree_6::node_t const& node);
// "[ordering: " the first 20 symbols each followed by " ", "...] [magnitude: " the first 20 magnitudes
// each followed by two blanks, "...]"; a shorter array prints the values it has.
std::ostream& operator<<(std::ostream& os, Integer_Tree_6::precode_t const& precode);

// Binary form, ordering then magnitude, each: int32 first index (1), int32 last index (the length), then
// the bytes. Reading a count of 0 or less gives an empty array; a count past the end of the data fails
// with the stream's short-read error before anything is allocated.
void write_precode(IO::Writer& writer, Integer_Tree_6::precode_t const& precode);
Integer_Tree_6::precode_t read_precode(IO::Reader& reader);
