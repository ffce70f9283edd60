"""The shared core seen through Qelvoria's classes: the function type and the
protocol slots that serve a class's own C++ bodies."""
import gc
import importlib
import sys

import pytest

import Qelvoria


def fresh_module():
    saved = sys.modules.pop("Qelvoria")
    try:
        return importlib.import_module("Qelvoria")
    finally:
        sys.modules["Qelvoria"] = saved


@pytest.mark.parametrize("make", [
    lambda t: t(),
    lambda t: t("Add", "self value"),
    lambda t: object.__new__(t),
    lambda t: t.__new__(t),
])
def test_function_type_makes_no_instances_from_python(make):
    with pytest.raises(TypeError):
        make(type(Qelvoria.DynamicArray.Add))


def test_protocol_method_removed_from_the_class_during_its_own_call():
    mod = fresh_module()
    cls = mod.DynamicArray

    def initial():
        del cls.__init__
        gc.collect()
        yield 1

    arr = cls(initial())
    assert arr.items == [1]
    with pytest.raises(TypeError, match=r"^DynamicArray\(\) takes no arguments$"):
        cls([2])


def test_read_only_function_attributes_match_python():
    def py():
        pass
    ours = Qelvoria.TList.Add
    assert ours.__closure__ is None and ours.__globals__ is vars(Qelvoria)
    for attr in ("__globals__", "__builtins__", "__closure__"):
        with pytest.raises(AttributeError) as a:
            setattr(py, attr, {})
        with pytest.raises(AttributeError) as b:
            setattr(ours, attr, {})
        assert str(a.value) == str(b.value)


def test_daemon_threads_inside_methods_at_exit_end_cleanly():
    """The interpreter ends daemon threads that ask for its lock while it
    exits; a thread doing so inside one of our methods (here a sort key that
    releases the lock) must end without aborting the process."""
    import subprocess
    script = (
        "import threading, time, Qelvoria\n"
        "a = Qelvoria.DynamicArray(list(range(50)))\n"
        "def work():\n"
        "    while True:\n"
        "        a.Sort(key=lambda x: (time.sleep(0), x)[1])\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=work, daemon=True).start()\n"
        "time.sleep(0.05)\n"
    )
    for _ in range(8):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and done.stderr == "", done.stderr


def test_instance_attribute_reads_follow_class_changes():
    mod = fresh_module()
    cls = mod.DynamicArray
    a = cls([1])
    assert a.Length() == 1 and a.Length() == 1
    cls.items = property(lambda self: [1, 2, 3])
    assert a.Length() == 3 and len(a) == 3
    del cls.items
    assert a.Length() == 1
    cls.items = [9, 9]          # a plain class attribute: the instance's own wins
    assert a.Length() == 1
    del a.items
    assert a.Length() == 2
    a.items = [5]
    cls.__getattribute__ = lambda self, n: [7, 7, 7, 7] if n == "items" else object.__getattribute__(self, n)
    assert a.Length() == 4
    del cls.__getattribute__
    assert a.Length() == 1


def test_instance_dict_with_a_colliding_key_is_consulted_as_python_does():
    import qelvoria_reference as ref
    counts = []
    for module in (Qelvoria, ref):
        calls = []

        class Collider:
            def __hash__(self):
                return hash("items")

            def __eq__(self, other):
                calls.append(other)
                return False
        arr = module.DynamicArray([1])
        arr.__dict__[Collider()] = 0
        results = [arr.Add(2), arr.Length(), arr[0]]
        arr.Insert(0, 3)
        counts.append((results, len(calls), arr.items))
    assert counts[0] == counts[1]


def test_instance_dict_replaced_during_an_attribute_read():
    import qelvoria_reference as ref
    outcomes = []
    for module in (Qelvoria, ref):
        arr = module.DynamicArray([1, 2])

        class Collider:
            def __hash__(self):
                return hash("items")

            def __eq__(self, other):
                arr.__dict__ = {"items": [9]}
                gc.collect()
                return False
        arr.__dict__[Collider()] = 0
        outcomes.append((arr.Length(), arr.Length(), arr.items))
    assert outcomes[0] == outcomes[1]
