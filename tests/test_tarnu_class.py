"""The module, the Tarnu class and the frame every method shares."""

import gc
import inspect
import sys
import threading

import pytest

import tarnu


def test_module_exposes_its_classes():
    assert tarnu.__all__[0] == "Tarnu"
    for name in tarnu.__all__:
        assert isinstance(getattr(tarnu, name), type)
    assert tarnu.__doc__ == ""


def test_class_properties():
    cls = tarnu.Tarnu
    assert (cls.__module__, cls.__qualname__, cls.__bases__) == ("builtins", "Tarnu", (object,))
    if sys.version_info >= (3, 10):  # 3.9 drops a heap type's signature from its doc
        assert cls.__text_signature__ == "(path, *, link_turns=False, check_same_thread=True)"
    assert cls.__doc__.startswith("Python wrapper for `Tarnu`.")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    memory = cls.in_memory()
    with pytest.raises(AttributeError):
        memory.anything = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(memory)
    assert repr(memory).startswith("<builtins.Tarnu object at 0x")
    assert memory == memory and memory != cls.in_memory()


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("in_memory", "(*, link_turns=False, check_same_thread=True)", None),
        ("open_encrypted", "(path, key, *, link_turns=False, check_same_thread=True)", None),
        ("rekey", "(self, /, new_key)", None),
        ("close", "(self, /)", "Close the memory's connection.  Closing a closed memory does nothing;\n"
                               "any other call on it raises RuntimeError."),
        ("__enter__", "(self, /)", None),
        ("__exit__", "(self, /, _exc_type=None, _exc_val=None, _exc_tb=None)", None),
    ],
)
def test_method_signatures(name, signature, doc):
    method = getattr(tarnu.Tarnu, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc  # None: nothing after the text signature


ARGUMENT_ERRORS = [
    (lambda m: tarnu.Tarnu(), TypeError, "Tarnu.__new__() missing 1 required positional argument: 'path'"),
    (lambda m: tarnu.Tarnu(5), TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
    (lambda m: tarnu.Tarnu(b"x"), TypeError, "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
    (lambda m: tarnu.Tarnu(__import__("pathlib").Path("x")), TypeError,
     "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"),
    (lambda m: tarnu.Tarnu("a", "b"), TypeError, "Tarnu.__new__() takes 1 positional argument but 2 were given"),
    (lambda m: tarnu.Tarnu(path="a", mode="r"), TypeError, "Tarnu.__new__() got an unexpected keyword argument 'mode'"),
    (lambda m: tarnu.Tarnu("a", path="b"), TypeError, "Tarnu.__new__() got multiple values for argument 'path'"),
    (lambda m: tarnu.Tarnu.in_memory(1), TypeError, "Tarnu.in_memory() takes 0 positional arguments but 1 was given"),
    (lambda m: tarnu.Tarnu.in_memory(link_turns=1), TypeError,
     "argument 'link_turns': 'int' object cannot be converted to 'PyBool'"),
    (lambda m: tarnu.Tarnu("a", check_same_thread=None), TypeError,
     "argument 'check_same_thread': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda m: tarnu.Tarnu("a", False, False), TypeError, "Tarnu.__new__() takes 1 positional argument but 3 were given"),
    (lambda m: m.close(None), TypeError, "Tarnu.close() takes 0 positional arguments but 1 was given"),
    (lambda m: tarnu.Tarnu.open_encrypted(), TypeError,
     "Tarnu.open_encrypted() missing 2 required positional arguments: 'path' and 'key'"),
    (lambda m: tarnu.Tarnu.open_encrypted("p", key=None), TypeError,
     "argument 'key': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda m: m.rekey(), TypeError, "Tarnu.rekey() missing 1 required positional argument: 'new_key'"),
    (lambda m: m.rekey(1.5), TypeError, "argument 'new_key': 'float' object cannot be converted to 'PyString'"),
    (lambda m: m.__exit__(1, 2, 3, 4), TypeError,
     "Tarnu.__exit__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda m: m.__enter__(1), TypeError, "Tarnu.__enter__() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_ERRORS)
def test_argument_errors(memory, call, error, message):
    with pytest.raises(error) as raised:
        call(memory)
    assert str(raised.value) == message


def test_keyword_arguments_are_accepted(db_path):
    tarnu.Tarnu(path=db_path)
    memory = tarnu.Tarnu.open_encrypted(key="k", path=db_path + "2")
    assert memory.rekey(new_key="k2") is None
    assert memory.__exit__(_exc_tb=None) is False


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((None, None, None), {}),
        ((KeyError, KeyError("x"), None), {}),
        ((1,), {"_exc_tb": 3}),
        ((), {"_exc_val": 2, "_exc_type": 1}),
    ],
)
def test_exit_takes_its_arguments_or_their_defaults(memory, args, kwargs):
    assert memory.__exit__(*args, **kwargs) is False


def test_static_methods_work_on_instances(memory):
    other = memory.in_memory()
    assert isinstance(other, tarnu.Tarnu) and other is not memory


def test_context_manager_closes_the_memory(memory):
    with memory as entered:
        assert entered is memory
    with pytest.raises(RuntimeError, match="^this memory is closed$"):
        memory.status()
    with pytest.raises(RuntimeError, match="^this memory is closed$"):
        with memory:
            pass
    assert memory.__exit__() is False  # closing again does nothing
    other = tarnu.Tarnu.in_memory()
    with pytest.raises(KeyError):
        with other:
            raise KeyError("propagates")
    with pytest.raises(RuntimeError, match="^this memory is closed$"):
        other.status()


def test_engine_errors_are_runtime_errors_without_cause(db_path):
    tarnu.Tarnu(db_path)
    with pytest.raises(RuntimeError) as raised:
        tarnu.Tarnu.open_encrypted(db_path, "k")
    assert raised.value.__cause__ is None and raised.value.args == (str(raised.value),)


def run_in_thread(fn):
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as error:  # noqa: B902 - the point is to see it
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return outcome


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.rekey("k"),
        lambda m: m.__exit__(),
        lambda m: m.store_episode(tarnu.PyNewEpisode("hello", "user", "s", 1)),
        lambda m: m.purge_by_age(10),
    ],
)
def test_methods_refuse_other_threads(db_path, call):
    memory = tarnu.Tarnu.open_encrypted(db_path, "key")
    error = run_in_thread(lambda: call(memory))["error"]
    assert not isinstance(error, Exception) and isinstance(error, BaseException)
    assert "tarnu::Tarnu is unsendable, but sent to another thread" in str(error)
    assert memory.status().episode_count == 0  # the refused call wrote nothing
    call(memory)  # and works on its own thread


def test_enter_and_static_methods_work_from_other_threads(memory):
    assert run_in_thread(lambda: memory.__enter__())["value"] is memory
    # A memory made on another thread belongs to that thread.
    assert run_in_thread(lambda: tarnu.Tarnu.in_memory().__exit__())["value"] is False


def test_dropping_on_another_thread_is_reported(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    holder = [run_in_thread(tarnu.Tarnu.in_memory)["value"]]
    holder.clear()
    gc.collect()
    assert [type(r.exc_value) for r in reports] == [RuntimeError]
    assert str(reports[0].exc_value) == "tarnu::Tarnu is unsendable, but is being dropped on another thread"


def test_reimport_returns_the_same_module():
    module = sys.modules.pop("tarnu")
    try:
        import tarnu as again

        assert again is module
    finally:
        sys.modules["tarnu"] = module


def test_second_interpreter_cannot_import():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        code = "import tarnu"
        with pytest.raises(Exception, match="ImportError"):
            interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
