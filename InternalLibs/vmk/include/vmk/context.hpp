#pragma once
// The face library's start-up and the contexts of the threads that use it. Nobody starts or ends the
// library directly: the first context request starts it with the models folder set last, and the release
// of the last context ends it; a later request starts it again. Each detection or recognition thread asks
// for a context of its own and passes it to every wrapper.
//
//     vmk::set_models_path(resources + "/models");
//     vmk_settings_type settings = vmk::get_default_settings();
//     settings.detection_enabled = 1;
//     vmk::context_type context = vmk::initialize_context(settings);
//
// A request that arrives while the library is being ended waits until that end is complete, so that the
// library is never started while an end is under way. Starts and context creations run one at a time.

#include "vmk_sdk.h"

#include <boost/shared_ptr.hpp>

#include <functional>

namespace vmk {

// A context of the face library. Copies share it; the release of the last copy ends it, on that thread.
// Meant for one thread at a time.
typedef boost::shared_ptr<vmk_context_struct> context_type;

// The models folder of the next start of the library (a running library keeps its own).
void set_models_path(char const* path);

// The library's defaults; nothing is checked.
vmk_settings_type get_default_settings();

// A new context with the settings, starting the library first when it is not running. Throws vmk::error
// when the start or the context fails; a library started only for this request is ended again.
context_type initialize_context(vmk_settings_type const& settings);

// The settings the context was made with. Throws vmk::error.
vmk_settings_type get_settings(context_type const& context);

// The library's version text (owned by the library).
char const* version();

// Runs at each end of the library, right before vmk_finalize_sdk, on the thread that ends it. Empty by
// default; tests hold an end on it.
void set_finalize_sdk_hook(std::function<void()> hook);

} // namespace vmk
