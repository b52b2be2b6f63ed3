// Owned results: the reference guards re-seat an owner when an edit replaces its handle, the deleters
// release exactly once, and results of the real library (references, lists, flat data) go back to it
// once, also when the last copy goes on another thread. The sanitizer build checks leaks and double
// releases.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "applog/assert.hpp"
#include "reference_guards.hpp"
#include "vmk/context.hpp"
#include "vmk/faces.hpp"
#include "vmk/galleries.hpp"
#include "vmk_test_support.hpp"

namespace {

// Handles of the test's own: the cells' addresses. The release function counts per handle.
struct release_counter {
    // Handles in the order of their release; one released twice appears twice, which count_of
    // makes visible.
    std::vector<void const*> released;
    int count_of(void const* handle) const {
        int n = 0;
        for (void const* p : released)
            n += p == handle;
        return n;
    }
};

// Runs a guard over an owner of made-up handles and checks, per row, which control block and
// handle the owner has afterwards and what was released. The handles are only compared as
// addresses, never read, so an int cell can serve for either handle type.
template <class Handle, class Deleter, class Guard>
void check_guard_table(char const* kind, char const* assertion) {
    struct row {
        char const* what;
        bool replace;
        bool fail;
    } const rows[] = {
        {"an edit that keeps the handle", false, false},
        {"an edit that replaces the handle", true, false},
        {"a failing edit that replaced the handle", true, true},
    };
    for (row const& r : rows) {
        release_counter counter;
        int old_cell = 0, new_cell = 0;
        Handle* const old_handle = reinterpret_cast<Handle*>(&old_cell);
        Handle* const new_handle = reinterpret_cast<Handle*>(&new_cell);
        boost::shared_ptr<Handle> owner(old_handle,
                                        Deleter([&](Handle* h) { counter.released.push_back(h); }));
        // A weak pointer watches the control block without adding an owner; a second shared_ptr
        // would trip the guard's check for a sole owner.
        boost::weak_ptr<Handle> const first_block = owner;
        Deleter const* const first_deleter = boost::get_deleter<Deleter>(owner);
        try {
            // The guard settles the owner when it leaves this scope, on the throwing path too, so
            // the checks on the owner wait until after the try block. Assigning guard.handle plays
            // the part of a library edit that writes back a new handle.
            Guard guard(owner);
            if (r.replace) guard.handle = new_handle;
            // The nonzero code throws after the handle was replaced, so the owner must take the
            // new handle although the edit failed.
            if (r.fail) vmk::check_result(87, "\tedit(ref)");
        } catch (vmk::error const& e) {
            EXPECT_TRUE(r.fail) << kind << ", " << r.what;
            EXPECT_EQ(e.code(), 87);
        }
        // Two pointers share a control block when neither orders before the other. This also works
        // for an expired weak pointer, which lock() could not compare.
        bool const same_block = !first_block.owner_before(owner) && !owner.owner_before(first_block);
        if (!r.replace) {
            EXPECT_EQ(owner.get(), old_handle) << kind << ", " << r.what;
            EXPECT_TRUE(same_block) << kind << ", " << r.what;
            EXPECT_EQ(boost::get_deleter<Deleter>(owner), first_deleter) << kind << ", " << r.what;
            EXPECT_TRUE(boost::get_deleter<Deleter>(owner)->armed) << kind << ", " << r.what;
        } else {
            EXPECT_EQ(owner.get(), new_handle) << kind << ", " << r.what;
            EXPECT_FALSE(same_block) << kind << ", " << r.what;
            // Re-seating ends the old block, and the empty list checked below shows that its
            // deleter gave up the old handle without releasing it.
            EXPECT_TRUE(first_block.expired()) << kind << ", " << r.what;
            EXPECT_TRUE(boost::get_deleter<Deleter>(owner)->armed) << kind << ", " << r.what;
        }
        EXPECT_TRUE(counter.released.empty())
            << kind << ", " << r.what << ": the old block released a handle";
        owner.reset();
        // One release of the expected handle and one in total together show that the other handle
        // was not released.
        Handle* const expected = r.replace ? new_handle : old_handle;
        EXPECT_EQ(counter.count_of(expected), 1) << kind << ", " << r.what;
        EXPECT_EQ(counter.released.size(), 1u) << kind << ", " << r.what;
    }
    // A second owner makes the edit a programming error.
    int cell = 0;
    boost::shared_ptr<Handle> owner(reinterpret_cast<Handle*>(&cell), Deleter([](Handle*) {}));
    boost::shared_ptr<Handle> const second = owner;
    try {
        Guard guard(owner);
        ADD_FAILURE() << kind << ": a shared owner was guarded";
    } catch (applog::assertion_failure const& e) {
        EXPECT_NE(std::string(e.what()).find(assertion), std::string::npos) << e.what();
    }
}

TEST(ReferenceGuards, ReseatTheOwnerOnlyWhenTheHandleChanges) {
    check_guard_table<vmk_gallery_struct, vmk::free_gallery, vmk::scoped_gallery_ref>("gallery",
                                                                                      "gallery.unique()");
    check_guard_table<vmk_similarity_matrix_struct, vmk::free_similarity_matrix,
                      vmk::scoped_similarity_matrix_ref>("similarity matrix", "similarity_matrix.unique()");
}

TEST(ReferenceGuards, AReplacedHandleNeedsTheWrappersDeleter) {
    int cell = 0, other = 0;
    // boost::get_deleter<vmk::free_gallery> gives null for an owner built with a lambda. The guard
    // meets this at the end of its scope, once the handle has changed.
    boost::shared_ptr<vmk_gallery_struct> owner(reinterpret_cast<vmk_gallery_struct*>(&cell),
                                                [](vmk_gallery_struct*) {});
    try {
        vmk::scoped_gallery_ref guard(owner);
        guard.handle = reinterpret_cast<vmk_gallery_struct*>(&other);
    } catch (applog::assertion_failure const& e) {
        EXPECT_NE(std::string(e.what()).find("] x"), std::string::npos) << e.what();
        return;
    }
    ADD_FAILURE() << "an owner without a free_gallery deleter was re-seated";
}

TEST(ListHolders, AnEmptyHolderReleasesNothing) {
    // The log is captured first and the holders die at the end of their own blocks, so a release
    // would fall inside the capture.
    db_test::captured_log log;
    { auto const list = boost::make_shared<vmk::face_list_internal>(); }
    { auto const ids = boost::make_shared<vmk::id_list_internal>(); }
    EXPECT_EQ(vmk_test::count_of(log, "vmk_free_face_list"), 0u);
}

// Detects the planted face with one context and keeps its flat form, from which the tests build
// galleries in the second context.
class OwnedResults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (vmk_test::models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
        models_ = std::make_unique<vmk_test::composed_models>();
        ASSERT_TRUE(models_->ok()) << models_->output();
        // The models path has to be set before the two contexts are initialized.
        vmk::set_models_path(models_->path().c_str());
        detection_ = vmk::initialize_context(vmk_test::scene_detection_settings());
        recognition_ = vmk::initialize_context(vmk_test::comparison_settings());
        auto const faces =
            vmk::detect_faces(detection_, vmk_test::image_of(vmk_test::square_scene(150, 140, 8, 4, 1)));
        ASSERT_EQ(faces->length, 1);
        template_ = vmk::flatten_face(detection_, faces->faces[0]);
    }

    // A gallery of `n` copies of the planted face, face ids 1..n, subject ids 10, 20, ...
    vmk::gallery_ptr gallery_of(int n) {
        vmk::gallery_ptr g = vmk::create_gallery(recognition_);
        vmk::face_ptr const face = vmk::unflatten_face(recognition_, template_);
        for (int i = 1; i <= n; ++i)
            vmk::add_face(recognition_, g, face.get(), 10 * i, i);
        return g;
    }

    // Members end in reverse order, so the model folder is removed after the contexts are gone.
    std::unique_ptr<vmk_test::composed_models> models_;
    vmk::context_type detection_, recognition_;
    stdx::binary template_;
};

TEST_F(OwnedResults, ReferencesEndWithoutTheirObjects) {
    vmk::gallery_ptr query = gallery_of(2);
    vmk::gallery_ptr target = gallery_of(1);
    vmk::similarity_matrix_ptr matrix = vmk::compare_galleries(recognition_, query, target);
    {
        // The references carry the very handles of query and target. Ending them must leave the
        // galleries usable, which the face count after the block checks for query.
        auto const refs = vmk::get_gallery_references(recognition_, matrix);
        EXPECT_EQ(refs.first.get(), query.get());
        EXPECT_EQ(refs.second.get(), target.get());
        EXPECT_EQ(vmk::get_num_faces(recognition_, refs.first), 2);
    }
    EXPECT_EQ(vmk::get_num_faces(recognition_, query), 2);
    {
        vmk::similarity_matrix_ptr const self =
            vmk::get_self_similarity_matrix_reference(recognition_, query);
        EXPECT_FLOAT_EQ(vmk::get_face_similarity_score(recognition_, self, 1, 1), 100.0f);
    }
    EXPECT_EQ(vmk::get_num_faces(recognition_, query), 2);
    matrix.reset();
    query.reset();
    target.reset();
}

TEST_F(OwnedResults, TheLastCopyReleasesOnceOnAnyThread) {
    vmk::gallery_ptr gallery = gallery_of(2);
    stdx::binary copies[3] = {template_, template_, template_};
    // Drops the fixture's copy. The thread gets a further copy of the bytes and, by move, the only
    // owners of the id list and the gallery, so those two end on that thread.
    template_ = stdx::binary();
    boost::shared_ptr<vmk_id_list_type> ids = vmk::get_face_id_list(recognition_, gallery);
    ASSERT_EQ(ids->length, 2);
    std::thread other([ids = std::move(ids), flat = copies[1], gallery = std::move(gallery)]() mutable {
        ids.reset();
        flat = stdx::binary();
        gallery.reset();
    });
    other.join();
    // This copy must still unflatten after the thread dropped its own.
    vmk::face_ptr const face = vmk::unflatten_face(recognition_, copies[2]);
    EXPECT_TRUE(face);
}

TEST_F(OwnedResults, ClusteringHandsOutItsListAfterTheGuard) {
    vmk::gallery_ptr gallery = gallery_of(3);
    vmk_gallery_struct* const before = gallery.get();
    boost::shared_ptr<vmk_cluster_list_type> const clusters = vmk::cluster_gallery(recognition_, gallery, 5);
    EXPECT_EQ(gallery.get(), before);
    ASSERT_GE(clusters->num_clusters, 1);
    int faces = 0;
    for (int i = 0; i < clusters->num_clusters; ++i)
        faces += clusters->clusters[i].length;
    // Three faces went in, so the cluster lengths add up to three whatever the grouping.
    EXPECT_EQ(faces, 3);
    // A second owner left behind would make the next guarded edit fail its assertion.
    EXPECT_TRUE(gallery.unique());
}

} // namespace
