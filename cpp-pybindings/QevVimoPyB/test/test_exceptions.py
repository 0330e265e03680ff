"""Exception classes, their translation from library exceptions and the kept details."""
import datetime
import os

import pytest

import QevErrorPyB
from conftest import ext, vimo

ts = vimo.test_support

PLAIN = ["QevVimoException", "QevVimoDpExistsException", "QevVimoDpQualityException",
         "QevVimoDpUndefinedException", "QevVimoCyclicDependencyException", "QevVimoDpConstraintsException",
         "QevVimoInvalidUriException", "QevVimoStorageError", "QevVimoExpressionException",
         "QevVimoIllegalOperationException", "QevVimoInvalidTypeException", "QevVimoWriteDisabledException",
         "QevVimoUndefinedMetadataException"]

# Library exception -> (Python class raised, message).
ROWS = {name: name for name in PLAIN}
ROWS["QevVimoTimeoutException"] = "QevVimoException"
TEXT = "raised by the test extension"
MESSAGES = {
    "QevVimoDpExistsException": f"The Data point {TEXT} already exists.",
    "QevVimoDpQualityException": f"The data point {TEXT} quality is not OK.",
    "QevVimoDpUndefinedException": f"The data point {TEXT} with this name does not exist.",
    "QevVimoCyclicDependencyException":
        f"The data point {TEXT} formula expression contains references to the same data point.",
    "QevVimoDpConstraintsException": f"The value violates the data point {TEXT} constraints.",
    "QevVimoInvalidUriException": f"Violation of vimo uri constraints: {TEXT}",
    "QevVimoStorageError": f"QevVimoStorageError:Storage exception occurred: {TEXT}",
}

# test_support function suffix -> (class suffix, value carried).
QUALITY = [
    ("boolean", "Boolean", True), ("int32", "Int32", 100), ("int8", "Int8", 100), ("int16", "Int16", 100),
    ("int64", "Int64", 100), ("uint32", "Uint32", 100), ("uint8", "Uint8", 100), ("uint16", "Uint16", 100),
    ("uint64", "Uint64", 100), ("single", "Single", 100.0), ("double", "Double", 100.0),
    ("string", "String", "This is dp value!"), ("binary", "Binary", [1, 2, 4, 8, 16]),
    ("vector_int8", "VectorInt8", [1, 2, 4, 8, 16]), ("vector_int16", "VectorInt16", [1, 2, 4, 8, 16]),
    ("vector_int32", "VectorInt32", [1, 2, 4, 8, 16]), ("vector_int64", "VectorInt64", [1, 2, 4, 8, 16]),
    ("vector_single", "VectorSingle", [1.0, 2.0, 4.0, 8.0, 16.0]),
    ("vector_double", "VectorDouble", [1.0, 2.0, 4.0, 8.0, 16.0]),
    ("vector_string", "VectorString", ["one", "two", "four", "eight", "sixteen"]),
]


def test_class_hierarchy():
    assert issubclass(vimo.QevVimoException, QErrorBase := QevErrorPyB.QevBaseException)
    for name in PLAIN[1:]:
        assert getattr(vimo, name).__bases__ == (vimo.QevVimoException,)
        assert getattr(vimo, name).__module__ == "QevVimoPyB"
    for _, suffix, _ in QUALITY:
        cls = getattr(vimo, "QevVimoDpQualityWithValueException" + suffix)
        assert cls.__bases__ == (vimo.QevVimoDpQualityException,)
        assert issubclass(cls, QErrorBase)
    assert not hasattr(vimo, "QevVimoTimeoutException")


def test_functions_before_any_translation():
    # This class is translated into by no other test.
    cls = vimo.QevVimoExpressionException
    assert cls.get_details() == "" and cls.get_severity() == ""
    assert cls.get_line_number() == 0 and cls.get_creation_date() == 0
    assert cls.get_time_point() == datetime.datetime.fromtimestamp(0)
    assert "() -> datetime.datetime" in cls.get_time_point.__doc__


@pytest.mark.parametrize("library_name", sorted(ROWS))
def test_every_library_exception_reaches_python_as_its_class(library_name):
    python_class = getattr(vimo, ROWS[library_name])
    with pytest.raises(python_class) as caught:
        ext.throw_library_exception(library_name)
    assert type(caught.value) is python_class
    assert str(caught.value) == MESSAGES.get(library_name, TEXT)
    assert python_class.get_severity() == "Exception"
    assert python_class.get_type_name().endswith(library_name)
    assert python_class.get_function_name() == "operator()"
    assert python_class.get_file_name() == "VimoPyTestExtension.cpp"
    assert python_class.get_line_number() > 0
    assert python_class.get_process_id() == os.getpid()
    assert abs(python_class.get_creation_date() - datetime.datetime.now().timestamp()) < 60
    # Functions read the class's proxy, whether called on the class or an instance.
    assert caught.value.get_type_name() == python_class.get_type_name()


def test_other_exceptions_keep_pybind11_translation():
    with pytest.raises(IndexError, match="index out of range"):
        ext.throw_library_exception("std::out_of_range")


def test_each_class_keeps_the_last_translation_of_its_own():
    ext.throw_library_exception.__call__  # noqa: B018 (keep the module referenced)
    with pytest.raises(vimo.QevVimoException):
        ext.throw_library_exception("QevVimoTimeoutException")
    timeout_type = vimo.QevVimoException.get_type_name()
    assert timeout_type.endswith("QevVimoTimeoutException")
    with pytest.raises(vimo.QevVimoDpExistsException) as first:
        ext.throw_library_exception("QevVimoDpExistsException")
    line = vimo.QevVimoDpExistsException.get_line_number()
    with pytest.raises(vimo.QevVimoDpExistsException):
        ext.throw_library_exception("QevVimoDpExistsException")
    assert first.value.get_line_number() == line
    # Another class's translation left the QevVimoException proxy alone.
    assert vimo.QevVimoException.get_type_name() == timeout_type


@pytest.mark.parametrize("function, suffix, value", QUALITY, ids=[q[0] for q in QUALITY])
def test_quality_with_value_classes_carry_the_value(function, suffix, value):
    cls = getattr(vimo, "QevVimoDpQualityWithValueException" + suffix)
    with pytest.raises(vimo.QevVimoDpQualityException) as caught:
        getattr(ts, "throw_dp_quality_with_value_" + function)()
    assert type(caught.value) is cls
    assert str(caught.value) == "The data point qev.vimo://testing/dp/quality quality is not OK."
    got = cls.get_value()
    assert got == value and type(got) is type(value)
    if isinstance(got, list):
        got.append(0)
        assert cls.get_value() == value
    assert cls.get_severity() == "Exception"
    assert cls.get_file_name() == "testing.cpp"


def test_quality_classes_keep_their_own_value():
    with pytest.raises(vimo.QevVimoException):
        ts.throw_dp_quality_with_value_boolean()
    with pytest.raises(vimo.QevVimoException):
        ts.throw_dp_quality_with_value_int32()
    assert vimo.QevVimoDpQualityWithValueExceptionBoolean.get_value() is True
    assert vimo.QevVimoDpQualityWithValueExceptionInt32.get_value() == 100
    assert "() -> List[int]" in vimo.QevVimoDpQualityWithValueExceptionBinary.get_value.__doc__
    with pytest.raises(TypeError):
        ts.throw_dp_quality_with_value_double(1)


def test_python_raised_instances_leave_the_details_alone():
    with pytest.raises(vimo.QevVimoDpUndefinedException):
        ext.throw_library_exception("QevVimoDpUndefinedException")
    line = vimo.QevVimoDpUndefinedException.get_line_number()
    with pytest.raises(vimo.QevVimoDpUndefinedException):
        raise vimo.QevVimoDpUndefinedException("from Python")
    assert vimo.QevVimoDpUndefinedException.get_line_number() == line

    class Mine(vimo.QevVimoDpUndefinedException):
        pass

    assert Mine.get_line_number() == line
