// Templates, galleries, similarity and matching calls of the C interface.

#include "shared_internals.hpp"
