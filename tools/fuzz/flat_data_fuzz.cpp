// The flat-data calls of the face library's C interface on any bytes: the first byte chooses the object
// (face, face list, track list, gallery, similarity matrix, gallery group), the rest is its flat data.
// Every call returns a code; an object it builds flattens again, and that flat data unflattens.
//
// Track lists need a context with tracking, galleries, matrices and groups one with comparison, hence
// detection and recognition models: the folder named by VL_FUZZ_MODELS, else "models" beside the program
// (tools/fuzz/build.sh writes one).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vmk_sdk.h"

namespace {

// Both contexts are made once in LLVMFuzzerInitialize and shared by every input after that, so
// state a call leaves in one carries over to later inputs.
vmk_context_struct* plain = nullptr;     // tracking, nothing else
vmk_context_struct* comparing = nullptr; // comparison

// Aborting is what makes libFuzzer report the current input as a failure; returning a code would
// let the run go on.
[[noreturn]] void fault(char const* what, vmk_error_type code) {
    std::fprintf(stderr, "fuzz: %s (code %d)\n", what, int(code));
    std::abort();
}

// The flat data of a built object must make that object again.
template <class Unflatten>
void again(vmk_error_type flattened, vmk_flat_data_type flat, Unflatten unflatten) {
    // A refusal counts as a failure from here on: the object came from an unflatten call that
    // returned 0.
    if (flattened != 0) fault("an unflattened object does not flatten", flattened);
    vmk_error_type const code = unflatten(flat);
    // Freed before the code is looked at, and only after unflatten has returned, so the callback
    // has to finish with the bytes before it returns.
    vmk_free_flat_data(flat);
    if (code != 0) fault("flat data of an unflattened object is refused", code);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::string models;
    // A variable that is set but empty is still taken as given; only an unset one leads to the
    // folder beside the program.
    if (char const* given = std::getenv("VL_FUZZ_MODELS")) {
        models = given;
    } else {
        std::string const self = (*argc > 0) ? (*argv)[0] : "";
        std::size_t const slash = self.rfind('/');
        // "out/flat" gives "out/models", a bare "flat" gives "./models", and "/flat" gives
        // "/models", since the part before the slash is then empty.
        models = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/models";
    }
    if (vmk_initialize_sdk(models.c_str()) != 0) fault("set-up", 0);
    vmk_settings_type settings = vmk_get_default_settings();
    settings.detection_enabled = 1; // tracking needs a detector, hence detection models
    settings.use_serial_face_detection = 1;
    settings.tracking_enabled = 1;
    if (vmk_error_type const code = vmk_initialize_context(settings, &plain)) fault("plain context", code);
    // Starting from the defaults again keeps the tracking and detection choices above out of the
    // comparison context.
    settings = vmk_get_default_settings();
    settings.detection_enabled = 0;
    settings.comparison_enabled = 1;
    if (vmk_error_type const code = vmk_initialize_context(settings, &comparing))
        fault("comparison context (recognition models missing?)", code);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // One byte is needed to choose the object. The limit of 1048576 bytes includes it, so the flat
    // data is at most 1048575 bytes long and its size fits the 32-bit field.
    if (size < 1 || size > (1u << 20)) return 0;
    // A copy, because libFuzzer's input must not be modified; a one-byte input leaves it empty.
    std::vector<unsigned char> bytes(data + 1, data + size);
    // Empty data is passed as size 0 with a null pointer, as data() of an empty vector has no
    // specified value.
    vmk_flat_data_type const flat{std::int32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
    vmk_flat_data_type out{0, nullptr};
    // The remainder picks the case: a first byte of 7 gives 1, a face list.
    switch (data[0] % 6) {
    case 0: {
        vmk_face_struct* face = nullptr;
        // Any nonzero code is an acceptable refusal of raw input, and the case ends without
        // freeing anything.
        if (vmk_unflatten_face(plain, flat, &face) != 0) break;
        again(vmk_flatten_face(plain, face, &out), out, [](vmk_flat_data_type f) {
            vmk_face_struct* copy = nullptr;
            vmk_error_type const code = vmk_unflatten_face(plain, f, &copy);
            // Freed whatever the code is; the null start keeps an indeterminate pointer from
            // reaching this call.
            vmk_free_face(copy);
            return code;
        });
        vmk_free_face(face);
        break;
    }
    case 1: {
        vmk_face_list_type list{};
        if (vmk_unflatten_face_list(plain, flat, &list) != 0) break;
        again(vmk_flatten_face_list(plain, list, &out), out, [](vmk_flat_data_type f) {
            vmk_face_list_type copy{};
            vmk_error_type const code = vmk_unflatten_face_list(plain, f, &copy);
            // The list is a struct passed by value, not a pointer, and is freed only when the call
            // succeeded.
            if (code == 0) vmk_free_face_list(copy);
            return code;
        });
        vmk_free_face_list(list);
        break;
    }
    case 2: {
        // Needs the context with tracking enabled, which the comparison context does not set.
        vmk_track_list_type list{};
        if (vmk_unflatten_track_list(plain, flat, &list) != 0) break;
        again(vmk_flatten_track_list(plain, list, &out), out, [](vmk_flat_data_type f) {
            vmk_track_list_type copy{};
            vmk_error_type const code = vmk_unflatten_track_list(plain, f, &copy);
            if (code == 0) vmk_free_track_list(copy);
            return code;
        });
        vmk_free_track_list(list);
        break;
    }
    case 3: {
        vmk_gallery_struct* gallery = nullptr;
        // From this case on the comparison context is used, for flattening as well as
        // unflattening.
        if (vmk_unflatten_gallery(comparing, flat, &gallery) != 0) break;
        again(vmk_flatten_gallery(comparing, gallery, &out), out, [](vmk_flat_data_type f) {
            vmk_gallery_struct* copy = nullptr;
            vmk_error_type const code = vmk_unflatten_gallery(comparing, f, &copy);
            vmk_free_gallery(copy);
            return code;
        });
        vmk_free_gallery(gallery);
        break;
    }
    case 4: {
        vmk_gallery_struct* query = nullptr;
        vmk_gallery_struct* target = nullptr;
        vmk_similarity_matrix_struct* matrix = nullptr;
        // One call hands back three objects, the matrix and its two galleries, and each is freed
        // on its own below.
        if (vmk_unflatten_similarity_matrix(comparing, flat, &query, &target, &matrix) != 0) break;
        again(vmk_flatten_similarity_matrix(comparing, matrix, &out), out, [](vmk_flat_data_type f) {
            vmk_gallery_struct* q = nullptr;
            vmk_gallery_struct* t = nullptr;
            vmk_similarity_matrix_struct* m = nullptr;
            vmk_error_type const code = vmk_unflatten_similarity_matrix(comparing, f, &q, &t, &m);
            // Same order as for the originals: the matrix first, then the galleries that came with
            // it.
            vmk_free_similarity_matrix(m);
            vmk_free_gallery(q);
            vmk_free_gallery(t);
            return code;
        });
        vmk_free_similarity_matrix(matrix);
        vmk_free_gallery(query);
        vmk_free_gallery(target);
        break;
    }
    // Takes the one remaining remainder, 5.
    default: {
        vmk_gallery_group_struct* group = nullptr;
        if (vmk_unflatten_gallery_group(comparing, flat, &group) != 0) break;
        again(vmk_flatten_gallery_group(comparing, group, &out), out, [](vmk_flat_data_type f) {
            vmk_gallery_group_struct* copy = nullptr;
            vmk_error_type const code = vmk_unflatten_gallery_group(comparing, f, &copy);
            vmk_free_gallery_group(copy);
            return code;
        });
        vmk_free_gallery_group(group);
        break;
    }
    }
    // Refused and accepted inputs both end here; libFuzzer expects 0 from an ordinary run.
    return 0;
}
