#!/usr/bin/env python3
# Writes small recordings whose frames carry the temp entity types the base
# game's recordings never hold (the mission packs' beams, steam, and the two
# types whose layout changed between protocol versions), one per protocol
# that reads them differently, and one whose header ends in stuffed text
# written with comments and quotes, into seeds/fuzz_dm2/. The frames also
# hold a sound with every optional field. Run from anywhere:
#   python3 tests/fuzz/seeds/make_temp_entities.py
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def pos(x=64, y=-32, z=16):
    return struct.pack('<hhh', x * 8, y * 8, z * 8)


def header(protocol, stuffed=(b'precache\n',)):
    m = bytes([12]) + struct.pack('<iiB', protocol, 1, 0) + b'baseq2\0' + struct.pack('<h', 0) + b'Temp entities\0'
    m += bytes([13]) + struct.pack('<h', 33) + b'maps/q2dm1.bsp\0'
    for text in stuffed:
        m += bytes([11]) + text + b'\0'
    return m


def te(kind, body):
    return bytes([3, kind]) + body


def short(v):
    return struct.pack('<h', v)


def frame_messages():
    m = b''
    m += te(24, short(1) + pos() + pos(1) + pos(2))                      # entity, three positions
    m += te(32, short(1) + short(3) + pos() + pos(1) + pos(2) + pos(3) + pos(4) + pos(5))  # widow beam
    m += te(33, short(2) + short(1) + pos() + pos(1))                    # dest entity, entity
    m += te(36, pos() + short(1))                                        # position, entity
    m += te(50, short(1) + pos())                                        # entity, position
    m += te(37, pos() + pos(1) + bytes([0xd0]))                          # two positions, colour
    for kind in (16, 19, 38, 39):                                        # entity, two positions
        m += te(kind, short(1) + pos() + pos(1))
    # A sound with every optional field: volume, attenuation, offset, entity and channel, position.
    m += bytes([9, 1 | 2 | 4 | 8 | 16, 5, 128, 64, 50]) + short(1 << 3 | 2) + pos()
    m += te(40, short(-1) + bytes([8]) + pos() + bytes([5, 0xe0]) + short(60))            # steam puff
    m += te(40, short(7) + bytes([8]) + pos() + bytes([5, 0xe0]) + short(60) + struct.pack('<i', 2000))  # steam jet
    return m


def proto_messages(protocol):
    # 26 and 27: two positions or a position and a direction, by protocol.
    m = b''
    for kind in (26, 27):
        two = (kind == 26 and protocol <= 31) or (kind == 27 and protocol >= 32)
        m += te(kind, pos() + (pos(1) if two else bytes([3])))
    return m


def block(msgs):
    return struct.pack('<I', len(msgs)) + msgs


def frame(n):
    # Frame n, not delta coded, no area bits, an empty player state and entity list.
    return bytes([20]) + struct.pack('<ii', n, -1) + bytes([0, 0]) + bytes([17]) + short(0) + struct.pack('<i', 0) + bytes([18]) + short(0)


for protocol in (31, 34):
    data = block(header(protocol))
    data += block(frame(1) + frame_messages())
    data += block(frame(2) + proto_messages(protocol))
    data += struct.pack('<I', 0xFFFFFFFF)
    with open(os.path.join(here, 'fuzz_dm2', 'temp_entities_%d.dm2' % protocol), 'wb') as f:
        f.write(data)

# Headers whose end is told by stuffed text a client's tokenizer reads its
# own way: a comment, a quoted command word, an unclosed quote that drops
# the rest of the text, a command ended by a semicolon.
stuffed = (b'// recorded by a server\n"cmd" x ; "unclosed precache\n',
           b'echo a;  "precache" // the header ends here\n')
data = block(header(34, stuffed)) + block(frame(1)) + struct.pack('<I', 0xFFFFFFFF)
with open(os.path.join(here, 'fuzz_dm2', 'header_stuffed_words.dm2'), 'wb') as f:
    f.write(data)
