"""Qelvoria at work: a string list with attached objects, a generic list and
a dynamic array."""
from Qelvoria import DynamicArray, TList, TStringList


def main():
    s = TStringList()
    for name, price in [("pear", 3), ("apple", 7), ("fig", 5)]:
        print(f"TStringList.Add({name!r}, {price}) ->", s.Add(name, price))
    s.Sort()
    print("after Sort:", s, "objects:", [s.Objects(i) for i in range(s.Count())])
    print("IndexOf('fig') ->", s.IndexOf("fig"), " IndexOf('kiwi') ->", s.IndexOf("kiwi"))

    t = TList[int]()
    for v in (10, 20, 30):
        t.Add(v)
    t.Delete(0)
    print("TList:", t, "Count ->", t.Count())

    a = DynamicArray([1, 2, 3])
    print("DynamicArray:", a, "Add(4) ->", a.Add(4))
    a.SetLength(6, 0)
    a.Delete(1)
    a.Insert(1, 99)
    print("after SetLength/Delete/Insert:", a.ToList(), "IndexOf(3) ->", a.IndexOf(3))
    a.DeleteRange(2, 3)
    a.AddRange([7, 8, 9])
    a.InsertRange(0, a)
    print("after DeleteRange/AddRange/InsertRange(0, itself):", a, "len ->", len(a))
    b = a.Copy()
    b.Sort(reverse=True)
    print("sorted copy:", b, " original:", a)


if __name__ == "__main__":
    main()
