#!/usr/bin/env python3
# Writes into a directory eight files made from a real etcd snapshot that etcd cannot restore,
# each ending with the right SHA-256 digest of what comes before it, and prints for each
# "<file>|<the reason tolvo gives>". Usage: unrestorable.py SNAPSHOT DIR
import hashlib
import os
import random
import struct
import sys

snapshot, out = sys.argv[1], sys.argv[2]
raw = open(snapshot, 'rb').read()
db = raw[:-32]
if hashlib.sha256(db).digest() != raw[-32:]:
    sys.exit('%s does not end with its digest' % snapshot)
META = 16  # the meta fields follow the page header
page_size = struct.unpack_from('<I', raw, META + 8)[0]
root = struct.unpack_from('<Q', raw, META + 16)[0]
count = struct.unpack_from('<Q', raw, META + 40)[0]
pages = len(db) // page_size
if count != pages or pages <= 4:
    sys.exit('%s: %d pages of %d, %d counted' % (snapshot, pages, page_size, count))


def resum(d, at):
    h = 0xcbf29ce484222325
    for c in d[at + META:at + META + 56]:
        h = ((h ^ c) * 0x100000001b3) & 0xffffffffffffffff
    struct.pack_into('<Q', d, at + META + 56, h)


def with_field(offset, fmt, value):  # in both meta pages, with their checksums
    d = bytearray(db)
    for at in (0, page_size):
        struct.pack_into(fmt, d, at + META + offset, value)
        resum(d, at)
    return bytes(d)


rng = random.Random(62)
size_of = 'does not match its size of %d bytes (pages of %d bytes)'
files = [
    ('two-meta-pages', db[:2 * page_size],
     'its page count %d %s' % (count, size_of % (2 * page_size, page_size))),
    ('first-16k', db[:16 * 1024],
     'its page count %d %s' % (count, size_of % (16 * 1024, page_size))),
    ('page-size-1000', with_field(8, '<I', 1000),
     'its page size 1000 is not a power of two between 512 and 65536 bytes'),
    ('page-size-0', with_field(8, '<I', 0),
     'its page size 0 is not a power of two between 512 and 65536 bytes'),
    ('random-after-meta',
     db[:2 * page_size] + bytes(rng.getrandbits(8) for _ in range(len(db) - 2 * page_size)),
     'its root page id %d is not a tree page' % root),
    ('root-beyond', with_field(16, '<Q', pages + 7),
     'its root page id %d lies outside the file' % (pages + 7)),
    ('page-id-2-40', with_field(40, '<Q', 1 << 40),
     'its page count %d %s' % (1 << 40, size_of % (len(db), page_size))),
    ('freelist-beyond', with_field(32, '<Q', pages + 7),
     'its freelist page id %d lies outside the file' % (pages + 7)),
]
for name, data, reason in files:
    path = os.path.join(out, name + '.db')
    with open(path, 'wb') as f:
        f.write(data + hashlib.sha256(data).digest())
    print('%s|%s' % (path, reason))
