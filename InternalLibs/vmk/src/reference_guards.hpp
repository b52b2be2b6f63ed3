#pragma once
// Guards over a gallery or similarity matrix that an edit call may replace. The edit receives the address
// of the guard's `handle`; when the guard ends and the library has written another handle there, the
// library has taken over the old one: the owner's deleter is disarmed, so the old control block releases
// nothing, and the owner is re-seated on the new handle with an armed copy of that deleter.

#include "vmk/results.hpp"

#include "applog/assert.hpp"

#include <boost/shared_ptr.hpp>

namespace vmk {

namespace detail {

template <class Handle, class Deleter> void take_over(boost::shared_ptr<Handle>& owner, Handle* handle) {
    if (handle == owner.get()) return;
    Deleter* x = boost::get_deleter<Deleter>(owner);
    APPLOG_ASSERT(x);
    x->armed = false;
    owner.reset(handle, Deleter(x->release));
}

} // namespace detail

class scoped_gallery_ref {
  public:
    explicit scoped_gallery_ref(boost::shared_ptr<vmk_gallery_struct>& gallery) : owner(gallery) {
        APPLOG_ASSERT(gallery.unique());
        handle = gallery.get();
    }
    ~scoped_gallery_ref() noexcept(false) {
        detail::take_over<vmk_gallery_struct, free_gallery>(owner, handle);
    }
    scoped_gallery_ref(scoped_gallery_ref const&) = delete;
    scoped_gallery_ref& operator=(scoped_gallery_ref const&) = delete;

    boost::shared_ptr<vmk_gallery_struct>& owner;
    vmk_gallery_struct* handle;
};

class scoped_similarity_matrix_ref {
  public:
    explicit scoped_similarity_matrix_ref(boost::shared_ptr<vmk_similarity_matrix_struct>& similarity_matrix)
        : owner(similarity_matrix) {
        APPLOG_ASSERT(similarity_matrix.unique());
        handle = similarity_matrix.get();
    }
    ~scoped_similarity_matrix_ref() noexcept(false) {
        detail::take_over<vmk_similarity_matrix_struct, free_similarity_matrix>(owner, handle);
    }
    scoped_similarity_matrix_ref(scoped_similarity_matrix_ref const&) = delete;
    scoped_similarity_matrix_ref& operator=(scoped_similarity_matrix_ref const&) = delete;

    boost::shared_ptr<vmk_similarity_matrix_struct>& owner;
    vmk_similarity_matrix_struct* handle;
};

} // namespace vmk
