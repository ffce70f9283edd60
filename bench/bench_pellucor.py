"""Pellucor's TStream members: time per call of the C++ member (an earlier
build and the current one), of the same member in the plain-Python class
(tests/test_pellucor.py) compiled by Cython 3 and as it is, and of the bare
io.BytesIO calls it wraps, measured side by side in one run (see
harness.py).

    scripts/bench [--before REV] pellucor
    PYTHONPATH=<lib folder> [BENCH_BEFORE=<lib folder>] python bench/bench_pellucor.py
"""
import io

import harness

NUMBER = 100_000
ROUNDS = 25
CHUNK = b"01234567"
CONTENT = CHUNK * (NUMBER + 16)  # enough for every read of a batch


def stream(content=b"", rewind=False):
    """Setup of a batch: a fresh stream of each subject holding `content`."""
    def make(ns):
        s = ns.TStream()
        s.WriteBuffer(content)
        if rewind:
            s.Position = 0
        return {"s": s, "data": CHUNK, "buf": bytearray(8)}
    return make


def bytes_io(content=b"", rewind=False):
    def make():
        b = io.BytesIO()
        b.write(content)
        if rewind:
            b.seek(0)
        return {"b": b, "io": io, "data": CHUNK, "buf": bytearray(8)}
    return make


LINES = [
    harness.Line("Write", "s.Write(data, 8)", stream(), "b.write(data[:8])", bytes_io()),
    harness.Line("WriteBuffer", "s.WriteBuffer(data)", stream(), "b.write(data)", bytes_io()),
    harness.Line("Read (bytearray)", "s.Read(buf, 8)", stream(CONTENT, True),
                 "d = b.read(8); buf[:len(d)] = d", bytes_io(CONTENT, True)),
    harness.Line("ReadBuffer", "s.ReadBuffer(8)", stream(CONTENT, True), "b.read(8)", bytes_io(CONTENT, True)),
    harness.Line("Seek", "s.Seek(3)", stream(CHUNK), "b.seek(3)", bytes_io(CHUNK)),
    harness.Line("Position get", "s.Position", stream(CHUNK), "b.tell()", bytes_io(CHUNK)),
    harness.Line("Position set", "s.Position = 3", stream(CHUNK), "b.seek(3, io.SEEK_SET)", bytes_io(CHUNK)),
    harness.Line("Size", "s.Size", stream(CHUNK),
                 "c = b.tell(); b.seek(0, io.SEEK_END); n = b.tell(); b.seek(c, io.SEEK_SET)", bytes_io(CHUNK)),
]


def main():
    args = harness.options()
    subjects = harness.load("Pellucor", harness.Reference(["TStream", "TMemoryStream"], module="test_pellucor"), args)
    results = harness.run("Pellucor.TStream", LINES, subjects, args, NUMBER, ROUNDS)
    harness.worst_python_ratio(results)


if __name__ == "__main__":
    main()
