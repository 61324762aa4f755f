#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>.

The seeds are a handful of sound inputs of each kind (and a few with one
known flaw), laid out as each target reads its input (see the comment at
the top of each fuzz/<target>_fuzz.cpp). Run it again after changing a
format; the files it writes are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MASK64 = (1 << 64) - 1


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- cache records -------------------------------------------------------

def cache_record_seeds():
    ids = struct.pack("<ii", 4711, 3)
    stamp = struct.pack("<ii", 1_700_000_000, 250_000)
    aux = struct.pack("<ii", 1_700_000_001, 7)
    small = bytes([2]) + struct.pack("<i", -5) + ids + struct.pack("<hh", 9, 192) + aux + stamp
    wide = bytes([4]) + struct.pack("<d", 2.5) + ids + struct.pack("<hh", 9, 192) + aux + stamp
    text = b"pump 7 running"
    text_record = (bytes([6]) + ids + struct.pack("<hh", 9, 192) + aux + stamp +
                   struct.pack("<i", len(text)) + text + bytes(604 - len(text)))
    write("cache_record", "decode-small", b"\0" + small)
    write("cache_record", "decode-double", b"\0" + wide + bytes(4))
    write("cache_record", "decode-text", b"\0" + text_record)
    # Updates: data type code, ids, time stamp, 24-byte value block, text.
    def update(code, block, tail=b""):
        return b"\1" + struct.pack("<h", code) + ids + stamp + block.ljust(24, b"\0") + tail
    write("cache_record", "build-short", update(-18, struct.pack("<hhh", -3, 9, 192)))
    write("cache_record", "build-real", update(-20, struct.pack("<fhh", 1.5, 9, 192)))
    write("cache_record", "build-double", update(-21, struct.pack("<dhh", 2.5, 9, 192)))
    write("cache_record", "build-stamp", update(-17, struct.pack("<ii", 1_700_000_000, 1)))
    write("cache_record", "build-text",
          update(-24, struct.pack("<Qhhhh", 0, len(text), 0, 9, 192), text))


# ---- configuration documents -------------------------------------------------

def config_seeds():
    def document(enabled, body, doctype=""):
        return ('<?xml version="1.0"?>\n' + doctype + '<MORVAL><Subscriptions ' + enabled + '>' +
                body + '</Subscriptions></MORVAL>\n').encode()
    every = ("<MaxSubscribers>32</MaxSubscribers><MaxRecordFields>4096</MaxRecordFields>"
             "<Timeout>30</Timeout><CacheFileSize>1024</CacheFileSize>"
             "<CacheFilePath>/srv/group/Subscriptions/Cache</CacheFilePath>"
             "<StopQueuingFileSize>2097152</StopQueuingFileSize>")
    for version in (0, 1):
        tag = "second" if version else "first"
        write("config_reader", tag + "-every-setting",
              bytes([version]) + document('Enabled="yes"', every))
        write("config_reader", tag + "-defaults", bytes([version]) + document('Enabled="Yes"', ""))
        write("config_reader", tag + "-not-enabled",
              bytes([version]) + document('Enabled="no"', every))
        write("config_reader", tag + "-doctype",
              bytes([version]) + document('Enabled="yes"', "<Timeout>&t;</Timeout>",
                                          '<!DOCTYPE MORVAL [<!ENTITY t "45">]>\n'))
    write("config_reader", "second-odd-numbers",
          b"\1" + document('Enabled="yes"', "<MaxSubscribers> +12abc </MaxSubscribers>"
                           "<Timeout>99999999999</Timeout><CacheFileSize>-5</CacheFileSize>"
                           "<CacheFilePath><![CDATA[/a b]]></CacheFilePath>"))


# ---- queue files ---------------------------------------------------------

def frame_check(data):
    mult = 0x9E3779B97F4A7C15

    def mix(h, word):
        h ^= word
        h = (h * mult) & MASK64
        return h ^ (h >> 29)

    h = mix(0x5851F42D4C957F2D, len(data))
    whole = len(data) // 8 * 8
    for i in range(0, whole, 8):
        h = mix(h, struct.unpack_from("<Q", data, i)[0])
    left = len(data) - whole
    if left:
        word = int.from_bytes(data[whole:], "little")
        h = mix(h, word ^ (left << 56))
    h = mix(h, 0)
    return (h ^ (h >> 32)) & 0xFFFFFFFF


def frame(record):
    return struct.pack("<II", len(record), frame_check(record)) + record


def control(ring_capacity, ring_read, ring_write, overflow_read=0, overflow_write=0,
            version=2, sent=0, received=0):
    page = bytearray(256)
    struct.pack_into("<IIII Q", page, 0, 0x4351524B, version, 638, 0, ring_capacity)
    struct.pack_into("<QQ", page, 64, ring_write, sent)
    struct.pack_into("<QQ", page, 128, ring_read, received)
    struct.pack_into("<QQQ", page, 192, overflow_read, overflow_write, 0)
    return bytes(page)


def queue_input(head, primary, overflow, ops, flags=0):
    return (bytes([flags]) + struct.pack("<HH", len(primary), len(overflow)) + head +
            primary + overflow + ops)


TAKE = b"\0\x7e\x02"      # take into a 638-byte buffer
APPEND = b"\1\x40"        # append 65 bytes
PURGE = b"\2"
FIGURES = b"\3"
REOPEN = b"\4"
SECOND = b"\5"


def queue_seeds():
    records = [bytes((i * 7 + j) % 256 for j in range(40 + 30 * i)) for i in range(3)]
    frames = b"".join(frame(r) for r in records)
    ops = TAKE + FIGURES + REOPEN + TAKE + SECOND + APPEND + TAKE + TAKE
    # A new queue: nothing set up yet.
    write("queue_files", "new-queue",
          queue_input(bytes(256), b"", b"", APPEND + APPEND + TAKE + FIGURES + REOPEN + TAKE +
                      SECOND + PURGE + APPEND + TAKE))
    # Records in the ring.
    ring = frames.ljust(512, b"\0")
    write("queue_files", "ring-records",
          queue_input(control(512, 0, len(frames), sent=3), ring, b"", ops))
    # Records in the ring, wrapping round its end.
    start = 400
    ring = bytearray(512)
    for i, b in enumerate(frames):
        ring[(start + i) % 512] = b
    write("queue_files", "ring-wrapped",
          queue_input(control(512, 5 * 512 + start, 5 * 512 + start + len(frames), sent=3),
                      bytes(ring), b"", ops))
    # Records in the overflow file, the ring drained.
    write("queue_files", "overflow-records",
          queue_input(control(512, 64, 64, 0, len(frames), sent=3), bytes(512), frames, ops))
    # A reset of the overflow file cut short after its first store.
    write("queue_files", "overflow-reset-halfway",
          queue_input(control(512, 64, 64, len(frames), 0), bytes(512), frames, ops))
    # A header of another version: set aside and started afresh.
    write("queue_files", "other-version",
          queue_input(control(512, 0, len(frames), version=1), frames.ljust(512, b"\0"), b"",
                      ops))
    # A frame whose check does not match.
    bad = bytearray(frames)
    bad[12] ^= 1
    write("queue_files", "bad-check",
          queue_input(control(512, 0, len(frames)), bytes(bad).ljust(512, b"\0"), b"", ops))


# ---- regions ---------------------------------------------------------------

HEADER = 336
RECORD_TABLE = 0x200000 * 8
SUBSCRIBER = 216
FIELD = 28


def geometry(s, p):
    sub_bitmap = HEADER + RECORD_TABLE
    sub_slots = sub_bitmap + 4 * (s // 32 + 1)
    field_bitmap = sub_slots + SUBSCRIBER * s
    field_slots = field_bitmap + 4 * (s * p // 32 + 1)
    return sub_bitmap, sub_slots, field_bitmap, field_slots


def region_input(s, p, records, header_words, tail, flags=0):
    data = bytes([s - 1, p - 1, flags | (1 if header_words else 0), len(records)])
    for record_id, first, counter in records:
        data += struct.pack("<IIhxx", record_id, first, counter)
    if header_words:
        words = (header_words + [header_words[-1]] * 4)[:4]
        for offset, word in words:
            data += struct.pack("<Hi", offset, word)
    return data + tail


def write_region(name, data):
    # The check's, the dump's and the image check's targets read a region
    # the same way (the image check's takes the bytes cut off after it:
    # none here).
    write("region_check", name, data)
    write("region_dump", name, data)
    write("region_image", name, data)


def region_seeds():
    s, p = 2, 4
    sub_bitmap, sub_slots, field_bitmap, field_slots = geometry(s, p)

    def off(j):
        return field_slots + FIELD * j

    # Subscribers 0 and 1 share record 5 field 1; subscriber 0 also holds
    # record 5 field 2.
    subs = bytearray(SUBSCRIBER * s)
    for i, (first, total) in enumerate([(off(0), 2), (off(1), 1)]):
        base = SUBSCRIBER * i
        subs[base:base + 8] = b"program\0"
        struct.pack_into("<iIIii", subs, base + 168, 100 + i, 0x10001 + i, first, 30, total)
        struct.pack_into("<h", subs, base + 208, 1)
    fields = bytearray(FIELD * s * p)
    # RecordId, FieldId, SubscriberIndex, NextPointer, SamePointer, SubNextPointer
    struct.pack_into("<iiiIII", fields, FIELD * 0, 5, 1, 0, off(2), off(1), off(2))
    struct.pack_into("<iiiIII", fields, FIELD * 1, 5, 1, 1, 0, 0, 0)
    struct.pack_into("<iiiIII", fields, FIELD * 2, 5, 2, 0, 0, 0, 0)
    tail = (struct.pack("<I", 0xFFFFFFFC) + bytes(subs) + struct.pack("<I", 0xFFFFFFF8) +
            bytes(fields))
    counters = [(280, 2), (284, 3)]
    write_region("empty", bytes([s - 1, p - 1, 0, 0]))
    write_region("sound", region_input(s, p, [(5, off(0), 2)], counters, tail))
    # Flag 2: the dump's view of the slots in use only.
    write("region_dump", "sound-in-use",
          region_input(s, p, [(5, off(0), 2)], counters, tail, flags=2))
    # One off: the record counts one subscriber too many (a leftover).
    write_region("counter-one-off",
          region_input(s, p, [(5, off(0), 3)], counters, tail))
    # A subscriber chain that comes back to its first slot.
    looped = bytearray(tail)
    field_at = 4 + SUBSCRIBER * s + 4
    struct.pack_into("<I", looped, field_at + FIELD * 2 + 20, off(0))
    write_region("subscriber-cycle",
          region_input(s, p, [(5, off(0), 2)], counters, bytes(looped)))
    # A claimed slot that nothing reaches (a claim cut short).
    orphan = bytearray(tail)
    struct.pack_into("<I", orphan, 4 + SUBSCRIBER * s, 0xFFFFFFF0)
    struct.pack_into("<iii", orphan, field_at + FIELD * 3, 9, 1, 1)
    write_region("orphaned-slot",
          region_input(s, p, [(5, off(0), 2)], [(280, 2), (284, 4)], bytes(orphan)))


if __name__ == "__main__":
    cache_record_seeds()
    config_seeds()
    queue_seeds()
    region_seeds()
