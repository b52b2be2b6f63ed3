// Calls outside the engine's everyday road: faces documents, template counts, file readers and writers.

#include "shared_internals.hpp"
