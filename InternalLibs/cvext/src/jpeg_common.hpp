#pragma once
// libjpeg's error path: the standard error manager with a jump buffer. The error exit prints libjpeg's
// message and jumps back to the most recent setjmp on the buffer. Every libjpeg call that can take the
// error exit runs inside a function that calls setjmp itself and whose frame holds no object with a
// destructor, so the jump never skips one.

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

namespace cvext::detail {

struct jpeg_error_handler {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// jpeg_std_error with the jumping error exit.
void init_error_handler(jpeg_error_handler& handler);

} // namespace cvext::detail
