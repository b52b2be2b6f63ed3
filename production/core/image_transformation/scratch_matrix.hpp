#pragma once

// Matrices whose blocks outlive one call: a transform's output bands and a function's per-thread
// temporaries are written in place on the next call, so that repeated work on images of one size takes
// no fresh memory (fresh blocks cost a page fault and a page clearing per 4 KB on every search).

#include "core/types/matrix.hpp"

// Makes m cover region (stride = region width, as a new matrix has), keeping its block when m is the
// block's only holder and the block is large enough; otherwise m gets a new block, so that no copy or
// view held elsewhere ever sees the new contents. The elements are left as they are: the caller writes
// every element of region.
template <class T> void reuse_or_allocate(Matrix<T>& m, Rect_Generic<int> const& region) {
    if (m.storage().use_count() == 1)
        m.resize(region);
    else
        m = Matrix<T>(region);
}
