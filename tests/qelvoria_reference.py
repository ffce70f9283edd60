"""The three container classes written as plain Python, the behaviour the
extension module must be indistinguishable from.  Used by the tests to
compare metadata, results and errors, and by the benchmark as the baseline.

The type variable and the typing names are the extension module's own, so
annotations compare equal object for object.
"""
from Qelvoria import Any, Callable, Generic, Iterable, Iterator, List, Optional, T


class TStringList:
    def __init__(self):
        self.items = []
        self._objects = []

    def Add(self, value: str, obj: Any = None) -> int:
        """回傳新加入項目的索引 (像 Vantrel 的 Add 回傳 index)"""
        self.items.append(value)
        self._objects.append(obj)
        return len(self.items) - 1

    def Insert(self, index: int, value: str, obj: Any = None):
        self.items.insert(index, value)
        self._objects.insert(index, obj)

    def Delete(self, index: int):
        self.items.pop(index)
        self._objects.pop(index)

    def Clear(self):
        self.items.clear()
        self._objects.clear()

    def Sort(self):
        zipped = list(zip(self.items, self._objects))
        zipped.sort(key=lambda pair: pair[0])
        if zipped:
            items, objects = map(list, zip(*zipped))
            self.items = items
            self._objects = objects
        else:
            self.items = []
            self._objects = []

    def IndexOf(self, value: str) -> int:
        try:
            return self.items.index(value)
        except ValueError:
            return -1

    def Count(self) -> int:
        """與 Vantrel 的 Count() 類似"""
        return len(self.items)

    def Objects(self, index: int) -> Any:
        return self._objects[index]

    def SetObject(self, index: int, obj: Any):
        self._objects[index] = obj

    def __getitem__(self, index: int) -> str:
        return self.items[index]

    def __setitem__(self, index: int, value: str):
        self.items[index] = value

    def __len__(self) -> int:
        return len(self.items)

    def __iter__(self) -> Iterator[str]:
        return iter(self.items)

    def __repr__(self):
        return f"TStringList({self.items})"


class TList(Generic[T]):
    def __init__(self):
        self.items = []

    def Add(self, value: T) -> int:
        self.items.append(value)
        return len(self.items) - 1

    def Delete(self, index: int):
        self.items.pop(index)

    def Clear(self):
        self.items.clear()

    def Count(self) -> int:
        return len(self.items)

    def __getitem__(self, index: int) -> T:
        return self.items[index]

    def __setitem__(self, index: int, value: T):
        self.items[index] = value

    def __len__(self) -> int:
        return len(self.items)

    def __iter__(self) -> Iterator[T]:
        return iter(self.items)

    def __repr__(self):
        return f"TList({self.items})"


def _snapshot(values):
    # list.extend on the array's own list (or an iterator over it) would
    # never finish: take anything but an exact list or tuple first.
    if type(values) in (list, tuple):
        return values
    return list(values)


class DynamicArray(Generic[T]):
    """
    類似 Vantrel/Toskary DynamicArray 的實作。
    提供 SetLength / Length 與常見的動態陣列操作。
    """

    def __init__(self, initial: Optional[Iterable[T]] = None):
        if initial is None:
            self.items = []
        else:
            self.items = list(initial)

    def Length(self) -> int:
        """回傳目前元素個數（和 len(self) 一致）"""
        return len(self.items)

    def SetLength(self, new_length: int, default: Optional[T] = None) -> None:
        """
        設定陣列長度（類似 Toskary SetLength）。
        - new_length < current -> 截斷
        - new_length > current -> 以 default 填充新元素（若 default 為 None，則填 None）
        """
        if new_length < 0:
            raise ValueError("new_length must be >= 0")
        cur = len(self.items)
        if new_length < cur:
            del self.items[new_length:]
        elif new_length > cur:
            self.items.extend([default] * (new_length - cur))

    def Add(self, value: T) -> int:
        """加入到尾端，回傳新增項目的 index（和 Vantrel Add 行為相符）"""
        self.items.append(value)
        return len(self.items) - 1

    def AddRange(self, values: Iterable[T]) -> None:
        """加入一組值到尾端"""
        self.items.extend(_snapshot(values))

    def Insert(self, index: int, value: T) -> None:
        """在 index 位置插入（支援負索引）。若 index 大於長度則 append。"""
        if index < 0:
            index = max(0, len(self.items) + index)
        if index >= len(self.items):
            self.items.append(value)
        else:
            self.items.insert(index, value)

    def InsertRange(self, index: int, values: Iterable[T]) -> None:
        """在 index 插入多個值"""
        if index < 0:
            index = max(0, len(self.items) + index)
        if index >= len(self.items):
            self.items.extend(_snapshot(values))
        else:
            for i, v in enumerate(list(values)):
                self.items.insert(index + i, v)

    def Delete(self, index: int) -> None:
        """刪除 index 的元素（支援負索引）"""
        self.items.pop(index)

    def DeleteRange(self, start: int, count: int) -> None:
        """從 start 刪除 count 個元素（count <= 0 等同無動作）"""
        if count <= 0:
            return
        if start < 0:
            start = max(0, len(self.items) + start)
        end = start + count
        del self.items[start:end]

    def Pop(self, index: int = -1) -> T:
        """彈出（並回傳）指定索引或預設最後一個元素"""
        return self.items.pop(index)

    def Clear(self) -> None:
        """清空陣列"""
        self.items.clear()

    def IndexOf(self, value: T, start: int = 0) -> int:
        """找 value 的索引，找不到回傳 -1（支援 start）"""
        try:
            return self.items.index(value, start)
        except ValueError:
            return -1

    def Contains(self, value: T) -> bool:
        return value in self.items

    def ToList(self) -> List[T]:
        """回傳標準 list 的淺複本"""
        return list(self.items)

    def FromList(self, src: Iterable[T]) -> None:
        """以 src 取代目前內容"""
        self.items = list(src)

    def Copy(self) -> "DynamicArray[T]":
        """回傳一個淺複本的 DynamicArray"""
        return DynamicArray(self.items.copy())

    def Swap(self, i: int, j: int) -> None:
        """交換兩個 index 的值"""
        self.items[i], self.items[j] = self.items[j], self.items[i]

    def Reverse(self) -> None:
        """反轉內容（in-place）"""
        self.items.reverse()

    def Sort(self, key: Optional[Callable[[T], Any]] = None, reverse: bool = False) -> None:
        """依 key 排序（in-place）"""
        self.items.sort(key=key, reverse=reverse)

    def __getitem__(self, index: int) -> T:
        return self.items[index]

    def __setitem__(self, index: int, value: T) -> None:
        self.items[index] = value

    def __len__(self) -> int:
        return len(self.items)

    def __iter__(self) -> Iterator[T]:
        return iter(self.items)

    def __repr__(self) -> str:
        return f"DynamicArray({self.items})"
