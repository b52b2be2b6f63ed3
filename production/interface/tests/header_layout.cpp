// The layout program compiled as C++: the header must give the same figures there.
#include "header_layout.c"
