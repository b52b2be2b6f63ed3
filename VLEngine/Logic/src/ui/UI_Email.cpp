// Interface methods on e-mail and photo mail: the e-mail settings and photos prepared for e-mail, and the
// photo mail received, its listing and its acceptance into the library.

#include "Logic/UI.hpp"

namespace Logic {

// ---- E-mail settings and photos prepared for e-mail ----

// ---- Photo mail received: listing, thumbnails, deletion and acceptance ----

} // namespace Logic
