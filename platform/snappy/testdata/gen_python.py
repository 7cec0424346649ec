"""Writes the python-snappy framing vectors of this folder (py_*.sz).

Regenerate, from this folder, after `apt-get install -y python3-snappy`:

    /usr/bin/python3 gen_python.py

The inputs are made by text() and noise() below, which framing_test.cc repeats. python-snappy's
own CRC helper fails on Python 3.11 ("PY_SSIZE_T_CLEAN macro must be defined"), so a bitwise
CRC-32C written here replaces it. Every vector is checked with python-snappy's decoder before it
is written.
"""

import struct

import snappy.snappy as framing


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


assert crc32c(b"123456789") == 0xE3069283
framing._crc32c = crc32c


def text(n):
    """Compressible lines, the same as Text() in framing_test.cc."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += b"cpu,host=h%d usage=%d\n" % (i % 17, i * 7919 % 101)
        i += 1
    return bytes(out[:n])


def noise(n):
    """Incompressible bytes, the same as Noise() in framing_test.cc."""
    out = bytearray()
    x = 1
    for _ in range(n):
        x = (x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out.append(x >> 56)
    return bytes(out)


def chunk(kind, body):
    return struct.pack("<L", kind | (len(body) << 8)) + body


def stream(*parts):
    """A stream of several add_chunk calls, each one chunk per 65536 bytes."""
    c = framing.StreamCompressor()
    return b"".join(c.add_chunk(data, compress=mode) for data, mode in parts)


vectors = {
    "py_empty": (b"", stream((b"", None))),
    "py_one": (b"a", stream((b"a", None))),
    "py_text_65536": (text(65536), stream((text(65536), None))),
    "py_text_140000": (text(140000), stream((text(140000), None))),
    "py_noise_1000": (noise(1000), stream((noise(1000), None))),
    # Stored and compressed chunks, padding, a reserved skippable chunk and a second stream
    # identifier (two streams one after the other), all in one stream.
    "py_mixed": (
        text(3000) + noise(100) + text(70000),
        stream((text(3000), False), (noise(100), True))
        + chunk(0xFE, b"\0" * 7)
        + chunk(0x80, b"skip me")
        + stream((text(70000), None)),
    ),
}

for name, (data, framed) in vectors.items():
    assert framing.StreamDecompressor().decompress(framed) == data, name
    with open(name + ".sz", "wb") as f:
        f.write(framed)
