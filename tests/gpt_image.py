#!/usr/bin/env python3
"""Writes a GPT disk image with known bytes for the partition-table tests.

usage: gpt_image.py IMAGE SIZE [options] [--part SLOT:TYPE:FIRST:LAST[:NAME]]...

The image is SIZE bytes: a protective MBR in sector 0, the header in sector 1,
the entry array from sector 2, both checksums right. TYPE is linux, swap, efi
or a GUID text; NAME is stored as UTF-16LE, cut to the entry's name field (a
name that fills the field has no terminating zero). Unique GUIDs are derived
from the slot number, so images are the same on every run. Options:
  --sector N        logical sector size (512)
  --entries N       number of entries (128)
  --entry-size N    entry size (128)
  --first-usable N  first usable LBA (default: after the entry array)
  --last-usable N   last usable LBA (default: the sector before the backup array)
  --no-unique SLOT  leave the unique GUID of SLOT all zero
  --flip OFFSET     after writing everything, invert the byte at OFFSET
"""
import struct
import sys
import uuid
import zlib

TYPES = {
    "linux": "0fc63daf-8483-4772-8e79-3d69d8477de4",
    "swap": "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f",
    "efi": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b",
}
DISK_GUID = "12345678-9abc-def0-1122-334455667788"


def main(argv):
    image, size = argv[0], int(argv[1])
    sector, entries, entry_size = 512, 128, 128
    first_usable = last_usable = None
    no_unique, flips, parts = set(), [], []
    args = argv[2:]
    while args:
        opt, val = args[0], args[1]
        args = args[2:]
        if opt == "--sector":
            sector = int(val)
        elif opt == "--entries":
            entries = int(val)
        elif opt == "--entry-size":
            entry_size = int(val)
        elif opt == "--first-usable":
            first_usable = int(val)
        elif opt == "--last-usable":
            last_usable = int(val)
        elif opt == "--no-unique":
            no_unique.add(int(val))
        elif opt == "--flip":
            flips.append(int(val))
        elif opt == "--part":
            fields = val.split(":", 4)
            name = fields[4] if len(fields) > 4 else ""
            parts.append((int(fields[0]), fields[1], int(fields[2]), int(fields[3]), name))
        else:
            sys.exit("unknown option " + opt)

    sectors = size // sector
    array_sectors = (entries * entry_size + sector - 1) // sector
    if first_usable is None:
        first_usable = 2 + array_sectors
    if last_usable is None:
        last_usable = sectors - 2 - array_sectors

    array = bytearray(entries * entry_size)
    for slot, kind, first, last, name in parts:
        at = (slot - 1) * entry_size
        kind_guid = uuid.UUID(TYPES.get(kind, kind)).bytes_le
        unique = bytes(16) if slot in no_unique else uuid.UUID(int=0x1000 + slot).bytes_le
        encoded = name.encode("utf-16-le")[: entry_size - 56]
        array[at : at + 56] = kind_guid + unique + struct.pack("<QQQ", first, last, 0)
        array[at + 56 : at + 56 + len(encoded)] = encoded

    header = bytearray(92)
    header[0:8] = b"EFI PART"
    struct.pack_into("<II", header, 8, 0x00010000, 92)
    struct.pack_into("<QQQQ", header, 24, 1, sectors - 1, first_usable, last_usable)
    header[56:72] = uuid.UUID(DISK_GUID).bytes_le
    struct.pack_into("<QII", header, 72, 2, entries, entry_size)
    struct.pack_into("<I", header, 88, zlib.crc32(array) & 0xFFFFFFFF)
    struct.pack_into("<I", header, 16, zlib.crc32(header) & 0xFFFFFFFF)

    mbr = bytearray(512)
    mbr[446 + 4] = 0xEE
    mbr[446 + 1 : 446 + 4] = b"\x00\x02\x00"
    mbr[446 + 5 : 446 + 8] = b"\xff\xff\xff"
    struct.pack_into("<II", mbr, 446 + 8, 1, min(sectors - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"

    with open(image, "wb") as f:
        f.truncate(size)
        f.write(mbr)
        f.seek(sector)
        f.write(header)
        f.seek(2 * sector)
        f.write(array)
        for offset in flips:
            f.seek(offset)
            f.flush()
            with open(image, "rb") as r:
                r.seek(offset)
                b = r.read(1)
            f.write(bytes([b[0] ^ 0xFF]))


if __name__ == "__main__":
    main(sys.argv[1:])
