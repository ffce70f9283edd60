"""Ostravel at work: a TIniFile in Big5 and one in UTF-8, typed reads with
their defaults, and a save that leaves the earlier file intact when the text
cannot be encoded."""
import os
import tempfile

import Ostravel


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "settings.ini")
        ini = Ostravel.TIniFile(path)  # "byte": Big5
        print(f"Encoding={ini.Encoding!r} codec={ini._encoding_name!r} file exists: {os.path.exists(path)}")
        ini.WriteString("User", "Name", "王小明")
        ini.WriteInteger("User", "Age", 30)
        ini.WriteFloat("Window", "Scale", 1.25)
        ini.WriteBool("Window", "Maximized", True)
        with open(path, "rb") as f:
            print("file bytes:", f.read())

        again = Ostravel.TIniFile(path, "BYTE")
        print("ReadString  User/Name           ->", again.ReadString("User", "Name"))
        print("ReadString  User/name (default) ->", repr(again.ReadString("User", "name", "?")))
        print("ReadInteger User/Age            ->", again.ReadInteger("User", "Age"))
        print("ReadInteger User/Name (default) ->", again.ReadInteger("User", "Name", -1))
        print("ReadFloat   Window/Scale        ->", again.ReadFloat("Window", "Scale"))
        print("ReadBool    Window/Maximized    ->", again.ReadBool("Window", "Maximized"))
        print("ValueExists User/Age            ->", again.ValueExists("User", "Age"))

        try:
            again.WriteString("User", "Mood", "😀")  # Big5 has no emoji
        except UnicodeEncodeError as e:
            print("save refused:", type(e).__name__, "- file still reads:",
                  Ostravel.TIniFile(path).ReadString("User", "Name"))

        again.DeleteKey("User", "Mood")
        again.EraseSection("Window")
        again.FileName = os.path.join(folder, "copy-utf8.ini")
        again._encoding_name = "utf-8"
        again.WriteString("User", "Note", "UTF-8 😀")
        print("sections after erase:", Ostravel.TIniFile(again.FileName, "unicode").config.sections())
        print("files:", sorted(os.listdir(folder)))
        again.Close()
        try:
            again.ReadString("User", "Name")
        except AttributeError as e:
            print("after Close:", e)


if __name__ == "__main__":
    main()
