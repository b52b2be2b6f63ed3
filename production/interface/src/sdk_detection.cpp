// Detection calls of the C interface.

#include "shared_internals.hpp"
