"""Pellucor at work: an in-memory byte stream that is read, written,
resized, saved to a file, loaded back and used to hold one object."""
import os
import tempfile

from Pellucor import TMemoryStream, TStream


def main():
    s = TMemoryStream()
    s.WriteBuffer(b"hello, stream")
    print("after WriteBuffer(b'hello, stream'): Position", s.Position, "Size", s.Size)
    print("Seek(7) ->", s.Seek(7), " ReadBuffer(3) ->", s.ReadBuffer(3))
    buf = bytearray(b"......")
    s.Position = 0
    print("Read(buf, 5) ->", s.Read(buf, 5), " buf ->", buf)
    print("Write(b'HELLO!', 5) ->", s.Write(b"HELLO!", 5), " Position", s.Position,
          " content", s._stream.getvalue())
    s.Position = 20
    s.WriteBuffer(b"!")
    print("write past the end fills with zeros:", s._stream.getvalue())
    s.SetSize(5)
    print("SetSize(5): content", s._stream.getvalue(), "Position", s.Position)

    with tempfile.TemporaryDirectory() as folder:
        name = os.path.join(folder, "stream.bin")
        s.SaveToFile(name)
        t = TStream()
        t.LoadFromFile(name)
        print("saved and loaded back:", t.ReadBuffer(t.Size))
        try:
            t.LoadFromFile(os.path.join(folder, "missing.bin"))
        except FileNotFoundError as e:
            print("LoadFromFile of a missing file -> FileNotFoundError, args", e.args)

        t.WriteObject({"name": "stream", "sizes": [1, 2, 3]})
        print("WriteObject: Size", t.Size, "Position", t.Position, "first bytes", t.ReadBuffer(2).hex())
        t.SaveToFile(name)
        u = TMemoryStream()
        u.LoadFromFile(name)
        print("ReadObject from the file ->", u.ReadObject())
