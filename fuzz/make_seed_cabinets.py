#!/usr/bin/env python3
"""Writes the hand-made seed cabinets of fuzz_cabinet: member names that a
cabinet tool will not write (absolute, with a drive, climbing with "..",
200 to 300 characters long, names that trim to ".."), each beside an ordinary
member, stored without compression.

A cabinet is a CFHEADER, one CFFOLDER, the CFFILE entries and the folder's
CFDATA blocks (one here, uncompressed, without a checksum). Every cabinet is
written twice, ending in an even and in an odd byte: the fuzz target lets the
last byte choose between the plain and the universal cabinet's callback.

usage: fuzz/make_seed_cabinets.py [OUTPUT_FOLDER]   (default fuzz/corpus/cabinet)
"""
import os
import struct
import sys

# 2024-05-17 10:30:00 in the cabinet's DOS date and time.
DOS_DATE = ((2024 - 1980) << 9) | (5 << 5) | 17
DOS_TIME = (10 << 11) | (30 << 5)
ATTRIB_ARCHIVE = 0x20
ATTRIB_NAME_IS_UTF = 0x80
HEADER_SIZE = 36
FOLDER_SIZE = 8
DATA_HEADER_SIZE = 8


def cabinet(members):
    """members: (name, bytes) pairs; a name is str (UTF-8 flagged when not ASCII) or bytes."""
    entries = []
    offset = 0
    for name, content in members:
        attribs = ATTRIB_ARCHIVE
        if isinstance(name, str):
            raw = name.encode("utf-8")
            if any(b >= 0x80 for b in raw):
                attribs |= ATTRIB_NAME_IS_UTF
        else:
            raw = name
        entries.append(struct.pack("<IIHHHH", len(content), offset, 0, DOS_DATE, DOS_TIME, attribs) + raw + b"\0")
        offset += len(content)
    data = b"".join(content for _, content in members)
    assert len(data) <= 32768, "one CFDATA block holds at most 32 KiB"
    files = b"".join(entries)
    files_offset = HEADER_SIZE + FOLDER_SIZE
    data_offset = files_offset + len(files)
    total = data_offset + DATA_HEADER_SIZE + len(data)
    header = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, total, 0, files_offset, 0, 3, 1, 1, len(members), 0,
                         0x4B56, 0)
    folder = struct.pack("<IHH", data_offset, 1, 0)
    block = struct.pack("<IHH", 0, len(data), len(data)) + data
    return header + folder + files + block


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "cabinet")
    os.makedirs(out, exist_ok=True)
    names = {
        "absolute": "\\Windows\\System32\\placed.dll",
        "absolute_slash": "/etc/placed.conf",
        "drive": "C:\\Windows\\placed.ini",
        "drive_relative": "C:placed.txt",
        "stream": "readme.txt:hidden",
        "climb": "..\\placed.txt",
        "climb_deep": "sub\\..\\..\\..\\placed.txt",
        "climb_slash": "sub/../../placed.txt",
        "long": "L" * 296 + ".txt",
        "long_trim": "Model_" + "E" * 290 + ".chm",
        # Names libmspack still reads (up to 255 bytes) but that outgrow a
        # 128-character name buffer or, with the install folder, MAX_PATH.
        "long_250": "M" * 246 + ".txt",
        "long_200_trim": "Model_" + "E" * 190 + ".chm",
        "trims_to_climb": "._x.",
        "trims_to_climb_sub": "sub\\._y\\.",
        "trim": "Label_ENU.chm",
        "utf8": "Etiqueta_\u00e9\u00e8_ENU.xml",
        "subfolder": "sub\\inner\\file.txt",
        "empty_name": "",
        "latin1_name": b"caf\xe9_FRA.txt",
    }
    for label, name in names.items():
        for parity, last in (("even", b"0"), ("odd", b"1")):
            members = [("Ordinary_ENU.txt", b"ordinary member\r\n"), (name, b"member " + label.encode() + b" " + last)]
            with open(os.path.join(out, f"crafted_{label}_{parity}.cab"), "wb") as f:
                f.write(cabinet(members))


if __name__ == "__main__":
    main()
