"""Wendrith at work: one text held as Big5 and as UTF-8 bytes."""
import Wendrith

AnsiString = Wendrith.AnsiString


def main():
    text = "test--測試1234"
    big5 = AnsiString(text)                 # default word "byte": Big5 bytes
    utf8 = AnsiString(text, "unicode")      # UTF-8 bytes, measured in characters
    print(f"text               : {big5}")
    print(f"stored (byte)      : {big5.c_str()!r}")
    print(f"stored (unicode)   : {utf8.c_str()!r}")
    print(f"Length             : byte {big5.Length()}, unicode {utf8.Length()}, "
          f"UTF-8 bytes {utf8.Length('byte')}")
    print(f"SubString(7, 2)    : byte {big5.SubString(7, 2)}, unicode {utf8.SubString(7, 2)}")
    print(f"SubString(9, 1)    : {big5.SubString(9, 1)}  (the lead byte of one character alone)")
    print(f"SubString(0), (-1) : {big5.SubString(0)}, {big5.SubString(-1)}")
    print(f"Pos('1')           : {big5.Pos('1')} (characters), stored byte 6 is {big5[6]:#x}")
    print(f"strlen             : {AnsiString.strlen(text)} bytes, "
          f"{AnsiString.strlen(text, 'unicode')} characters")
    print(f"Trim/UpperCase     : {AnsiString('  mixed Case 測  ').Trim().UpperCase()}")
    print(f"StringOfChar       : {AnsiString.StringOfChar('測', 3)}")
    print(f"sprintf            : {AnsiString.sprintf('%s has %d bytes', 'big5', big5.Length())}")
    joined = big5 + "-->增加字"
    print(f"+                  : {joined} ({joined.Length()} bytes)")
    euro = AnsiString("€", "unicode")
    print(f"byte + unicode     : {big5 + euro}  (Big5 has no euro sign)")
    before = big5
    big5 += euro
    print(f"+=                 : {big5} (same object: {big5 is before})")


if __name__ == "__main__":
    main()
