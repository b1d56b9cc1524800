#!/usr/bin/env python3
"""Prints the upper halves of the Windows-1252 and CP850 tables as C++ arrays.

The tables in platform/text.cpp were produced by this script and pasted
there; they are fixed so that no conversion ever depends on the machine's
locale. Python's codecs are used only to write them down once; the tests
check every byte against iconv independently.

Windows-1252 leaves five bytes unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D);
the operating system maps them to the C1 control of the same value, and so
do we.
"""


def upper_half(codec):
    out = []
    for b in range(0x80, 0x100):
        try:
            out.append(ord(bytes([b]).decode(codec)))
        except UnicodeDecodeError:
            out.append(b)  # unassigned: the C1 control of the same value
    return out


def emit(name, values):
    print(f"constexpr std::array<char16_t, 128> {name} = {{")
    for row in range(0, 128, 8):
        cells = ", ".join(f"0x{v:04X}" for v in values[row:row + 8])
        print(f"    {cells},  // 0x{0x80 + row:02X}")
    print("};")


if __name__ == "__main__":
    emit("kAnsiHigh", upper_half("cp1252"))
    print()
    emit("kOemHigh", upper_half("cp850"))
