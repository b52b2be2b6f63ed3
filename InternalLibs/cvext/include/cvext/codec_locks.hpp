#pragma once
// Optional serialisation of the image codecs. Each codec has its own process-wide mutex, off at start;
// once switched on, every call of that codec (JPEG: load, size, load from memory and both encoders;
// PNG and TIFF: load and size) holds the mutex for its whole run. The codecs' locks are independent of
// one another. Switch them on before any thread decodes; nothing switches them off.

void enable_jpeg_locking();
void enable_png_locking();
void enable_tiff_locking();
