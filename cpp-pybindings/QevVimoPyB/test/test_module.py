"""Module initialisation, vector classes, enumerations and settings."""
import os
import re

import pytest

from conftest import vimo


def test_vector_classes_take_only_their_element_range():
    binary = vimo.VectorBINARY([0, 255])
    binary[0] = 255
    assert list(binary) == [255, 255]
    for bad in (256, -1):
        with pytest.raises(TypeError):
            binary[0] = bad
    doubles = vimo.VectorDOUBLE([1.0, 2.0])
    doubles.append(3)
    assert list(doubles[1:]) == [2.0, 3.0]
    assert vimo.VectorSTRING(["a"]) == vimo.VectorSTRING(["a"])
    assert not hasattr(vimo, "VectorINT8")


def test_enumerations():
    assert vimo.QevVimoDpQuality(2) == vimo.QevVimoDpQuality.BAD
    assert int(vimo.QevVimoDataLocation.EXTERNALDB) == 2
    assert not hasattr(vimo, "OK")
    assert vimo.default_timestamp() == 0 and type(vimo.default_timestamp()) is int


def test_submodules_have_their_full_names():
    assert vimo.meta.__name__ == "QevVimoPyB.meta"
    assert vimo.meta.__doc__ == "Meta Data Classes"
    assert vimo.subs.__name__ == "QevVimoPyB.subs"
    assert vimo.test_support.__doc__ == "Binding test support methods"


@pytest.mark.parametrize("name, value", [
    ("VIMO_SCHEMA_PREFIX", "qev.vimo://"),
    ("CONFIG_STORAGE_LOCAL", "cache"),
    ("CONFIG_LATEST_VERSION", -1),
    ("PRIORITY_VERSION", 1),
    ("DEFAULT_NEW_KEYS_EXPIRE_TIME_MS", 600000),
    ("MDI_SINGLE", "VimoSingleStd"),
    ("MDI_VECTOR_SINGLE", "VimoFloatArrayStd"),
    ("MDI_MATRIX_DOUBLE", "VimoDoubleMatrixStd"),
])
def test_settings_constants_are_read_only(name, value):
    assert getattr(vimo.QevVimoGlobal, name) == value
    with pytest.raises(AttributeError):
        setattr(vimo.QevVimoGlobal, name, value)


def test_connection_settings_are_the_live_object():
    fresh = vimo.VimoDbConfiguration()
    assert fresh.db_subsriber_connection_pool_size == 3
    assert fresh.db_read_again_after_timeout_ms == 60
    assert (fresh.db_user, fresh.db_password) == ("default", "")
    assert not hasattr(fresh, "db_subscriber_connection_pool_size")
    installed = vimo.QevVimoGlobal.get_vimo_db_configuration()
    before = installed.db_connection_pool_size
    try:
        installed.db_connection_pool_size = 20
        assert vimo.QevVimoGlobal.get_vimo_db_configuration().db_connection_pool_size == 20
    finally:
        installed.db_connection_pool_size = before


def test_none_connection_settings_are_refused():
    installed = vimo.QevVimoGlobal.get_vimo_db_configuration()
    with pytest.raises(TypeError):
        vimo.QevVimoGlobal.set_vimo_db_configuration(None)
    assert vimo.QevVimoGlobal.get_vimo_db_configuration() is installed


def test_settings_setters():
    g = vimo.QevVimoGlobal
    with pytest.raises(TypeError):
        g()
    before = g.get_value_size_limit_remotefs()
    g.set_value_size_limit_remotefs(0)
    assert g.get_value_size_limit_remotefs() == 0
    g.set_value_size_limit_remotefs(before)
    try:
        g.set_target_config_storage("local")
        assert g.get_target_config_storage() == "local"
        with pytest.raises(vimo.QevVimoException, match="^Invalid config storage$"):
            g.set_target_config_storage("elsewhere")
        assert g.get_target_config_storage() == "local"
    finally:
        g.set_target_config_storage("remote")
    assert g.get_target_config_data_points_uri_prefix() == "qev.config://remote/vimo/datapoints"


def test_docstrings_and_named_signatures():
    doc = vimo.QevVimoGlobal.is_write_enabled.__doc__
    assert "is_write_enabled() -> bool" in doc and "Are write operations on the client enabled?" in doc
    assert "Binds:" in doc
    assert "set_write_enabled(enable: bool) -> None" in vimo.QevVimoGlobal.set_write_enabled.__doc__
    assert vimo.QevVimoGlobal.__doc__.startswith("\nGlobal storage and global constants")


def other_interpreters():
    """Working interpreters of Python 3.9, 3.10 or 3.12 (not the version built for), if the machine has any.
    Later versions no longer offer every function pybind11 2.10 calls, so a module built with it
    does not even load into them."""
    import glob
    import shutil
    import subprocess
    import sys
    candidates = [shutil.which(f"python3.{minor}") for minor in (9, 10, 12)]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    found = {}
    for path in filter(None, candidates):
        try:
            out = subprocess.run([path, "-c", "import sys; print(sys.version_info[1])"], capture_output=True,
                                 text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        minor = out.stdout.strip()
        if out.returncode == 0 and minor in ("9", "10", "12") and int(minor) != sys.version_info.minor:
            found.setdefault(minor, path)
    return list(found.values())


@pytest.mark.skipif(not other_interpreters(), reason="no interpreter of another Python version installed")
def test_other_interpreter_versions_are_refused():
    import subprocess
    import sys
    probe = ("import glob, importlib.util, sys\n"
             "path = glob.glob(sys.argv[1] + '/QevVimoPyB.cpython-*.so')[0]\n"
             "spec = importlib.util.spec_from_file_location('QevVimoPyB', path)\n"
             "try:\n    importlib.util.module_from_spec(spec)\nexcept ImportError as e:\n    print(e)\n")
    module_dir = os.path.dirname(vimo.__file__)
    for interpreter in other_interpreters():
        out = subprocess.run([interpreter, "-c", probe, module_dir], capture_output=True, text=True, timeout=60)
        built_for = "{}.{}".format(*sys.version_info[:2])
        assert out.stdout.startswith(f"Python version mismatch: module was compiled for Python {built_for}, but "
                                     "the interpreter version is incompatible: 3."), out.stdout + out.stderr


def test_help_shows_named_signatures_and_docstrings():
    doc = vimo.QevVimoDataPointDOUBLE.write_value.__doc__
    assert "Overloaded function." in doc
    assert "write_value(self: QevVimoPyB.QevVimoDataPointDOUBLE, value: float) -> None" in doc
    assert "Write the value with quality OK and the current time stamp" in doc
    assert "read_value(self: QevVimoPyB.QevVimoDataPointDOUBLE) -> QevVimoPyB.QevVimoDpValueDOUBLE" in \
        vimo.QevVimoDataPointDOUBLE.read_value.__doc__
    assert "Unsubscribe previusly subscribed listener" in vimo.QevVimoDataPointDOUBLE.unsubscribe.__doc__
    assert "Clear all values" in vimo.QevVimoDpValueVectorDOUBLE.clear.__doc__
    assert "Support for creation of new instances" in \
        vimo.meta.MdVimoDOUBLE.static_MetadataFactory_get_new_metadata_instance.__doc__


def bound_functions():
    """(qualified name, function) of every function the module binds, not counting the members that
    pybind11 makes for the vector classes and the enumerations."""
    for scope in (vimo, vimo.meta, vimo.subs, vimo.test_support):
        for name, obj in vars(scope).items():
            if type(obj).__name__ == "builtin_function_or_method":
                yield f"{scope.__name__}.{name}", obj
            elif isinstance(obj, type) and not name.startswith("Vector") and not hasattr(obj, "__members__"):
                for member in vars(obj):
                    function = getattr(obj, member)
                    if type(function).__name__ == "builtin_function_or_method" and (
                            member == "__init__" or not member.startswith("__")):
                        yield f"{scope.__name__}.{name}.{member}", function


def test_every_function_names_its_arguments_and_says_what_it_does():
    """Arguments usable as keywords, types in Python's terms, a line of text for every overload."""
    faults = []
    functions = list(bound_functions())
    for name, function in functions:
        short = name.rsplit(".", 1)[1]
        overloads = re.split(r"\n\d+\. (?=" + re.escape(short) + r"\()", "\n" + (function.__doc__ or ""))
        for overload in overloads[1:] if len(overloads) > 1 else overloads:
            signature, _, text = overload.strip("\n").partition("\n")
            if re.search(r"\barg\d+:", signature) or "::" in signature:
                faults.append(f"{name}: {signature}")
            if not text.strip():
                faults.append(f"{name}: no text for {signature}")
    assert len(functions) > 300 and faults == []


def test_exception_classes_that_docstrings_name_are_the_ones_python_raises():
    """A library exception without a Python class of its own (a time-out) arrives as QevVimoException:
    a docstring names only classes of the module (or, for a family of one class per value type, its
    common prefix)."""
    objects = [obj for scope in (vimo, vimo.meta, vimo.subs, vimo.test_support) for obj in vars(scope).values()]
    objects += [member for obj in objects if isinstance(obj, type) for member in vars(obj).values()]
    documents = [doc for doc in (getattr(obj, "__doc__", None) for obj in objects) if isinstance(doc, str)]
    named = {name for doc in documents for name in re.findall(r"\bQevVimo\w*(?:Exception|Error)\b", doc)}
    classes = [name for name in dir(vimo) if isinstance(getattr(vimo, name), type)]
    unknown = sorted(name for name in named if not any(cls.startswith(name) for cls in classes))
    assert {"QevVimoException", "QevVimoStorageError"} <= named and unknown == []
