#!/usr/bin/env python3
"""The codes the face library and the raw-image library give for given arguments, called through ctypes.

Usage: wrapper_codes.py <libvisimark_sdk.so> <libvisimark_raw_image.so>
Reads one call a line, "<C function> <argument> ...", and prints the code it returns, one a line.
Arguments:
  null          a null pointer
  i:<n> f:<x>   a 32-bit integer, a float
  s:<text>      a NUL-terminated text
  out           the address of a fresh zero-filled buffer (an output record or a handle variable)
  bytes:<hex>   a record passed by value, with exactly these bytes
  ref:<hex>     the address of a buffer holding these bytes (a record changed in place)
  raw:<w>:<h>:<cs>  the address of a raw image record with a zero-filled buffer of its own
Two lines control the library instead: "init_sdk <folder>" and "fini_sdk" (each prints its code).
Nothing the calls hand out is released: every call here is meant to fail. Standard library only.
"""
import ctypes
import sys

I32, PTR = ctypes.c_int32, ctypes.c_void_p


class RawImage(ctypes.Structure):
    _fields_ = [("data", PTR), ("width", I32), ("height", I32), ("bytes_per_line", I32), ("color_space", I32)]


BYTES_PER_PIXEL = {0: 1, 1: 3, 2: 3, 3: 4, 4: 3}
keep = []


def record(hex_text):
    data = bytes.fromhex(hex_text)

    class Record(ctypes.Structure):
        _fields_ = [("bytes", ctypes.c_ubyte * len(data))]

    r = Record()
    ctypes.memmove(ctypes.addressof(r), data, len(data))
    return r


def argument(token):
    kind, _, value = token.partition(":")
    if token == "null":
        return PTR(None)
    if token == "out":
        buffer = ctypes.create_string_buffer(4096)
        keep.append(buffer)
        return ctypes.byref(buffer)
    if kind == "i":
        return I32(int(value))
    if kind == "f":
        return ctypes.c_float(float(value))
    if kind == "s":
        text = ctypes.c_char_p(value.encode())
        keep.append(text)
        return text
    if kind == "bytes":
        return record(value)
    if kind == "ref":
        r = record(value)
        keep.append(r)
        return ctypes.byref(r)
    if kind == "raw":
        width, height, color_space = (int(v) for v in value.split(":"))
        line = width * BYTES_PER_PIXEL.get(color_space, 1)
        pixels = ctypes.create_string_buffer(line * height)
        image = RawImage(ctypes.cast(pixels, PTR), width, height, line, color_space)
        keep.extend([pixels, image])
        return ctypes.byref(image)
    raise ValueError("unknown argument " + token)


def main():
    sdk = ctypes.CDLL(sys.argv[1])
    raw = ctypes.CDLL(sys.argv[2])
    sdk.vmk_initialize_sdk.argtypes = [ctypes.c_char_p]
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "init_sdk":
            print(sdk.vmk_initialize_sdk(words[1].encode()), flush=True)
            continue
        if words[0] == "fini_sdk":
            print(sdk.vmk_finalize_sdk(), flush=True)
            continue
        function = getattr(sdk, words[0], None) if not words[0].startswith("vmk_raw_image_") else None
        if function is None:
            function = getattr(raw, words[0])
        function.restype = I32
        print(function(*[argument(t) for t in words[1:]]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
