"""Bools and ints where the module takes a data point value or a switch: None is no bool (pybind11
alone would take it as False), and an int outside the range of the value type raises OverflowError
(alone it fitted no overload, or a later one: 2**63 made a BOOLEAN data point holding True)."""
import re

import pytest

from conftest import Recorder, cc, new_uri, subs, vimo

T = cc.QevBasicDataType
Q = vimo.QevVimoDpQuality
VALUE = vimo.QevVimoDataLocation.VALUE

# Every operation of the module that takes a bool, and calls of it with None in its place: one per
# overload form that has a bool.
NONE_FOR_BOOL = {
    "QevVimoGlobal.set_write_enabled": ["vimo.QevVimoGlobal.set_write_enabled(None)"],
    "QevVimoGlobal.set_check_formula_if_write_enabled": ["vimo.QevVimoGlobal.set_check_formula_if_write_enabled(None)"],
    "QevVimoGlobal.set_calc_enabled": ["vimo.QevVimoGlobal.set_calc_enabled(None)"],
    "QevVimo.set_write_enabled": ["vimo.QevVimo.set_write_enabled(None)"],
    "QevVimo.set_check_formula_if_write_enabled": ["vimo.QevVimo.set_check_formula_if_write_enabled(None)"],
    "QevVimo.create_data_point_by_value": ["db.create_data_point_by_value(uri, None)",
                                           "db.create_data_point_by_value(uri, vimo.VectorDOUBLE([1.0]), None)"],
    "QevVimo.get_data_points_boolean": ["db.get_data_points_boolean([uri], T.BOOLEAN, None, True)",
                                        "db.get_data_points_boolean([uri], T.BOOLEAN, False, None)"],
    "QevVimoDataPoint.read_value": ["dp.read_value(None)"],
    "QevVimoDataPoint.write_value": ["flag.write_value(None)", "flag.write_value(None, 5)",
                                     "dp.write_value(2.0, 5, None)", "dp.write_value(2.0, 5, Q.OK, None)",
                                     "dp.write_value(2.0, 5, Q.OK, None, '')",
                                     "dp.write_value(2.0, 5, Q.OK, None, '', 0)"],
    "QevVimoDataPoint.subscribe": ["dp.subscribe(listener, None)"],
    "QevVimoDpValueBOOLEAN.__init__": ["vimo.QevVimoDpValueBOOLEAN(None, Q.OK, 0, T.BOOLEAN, VALUE, 0)"],
}
NONE_CALLS = [call for calls in NONE_FOR_BOOL.values() for call in calls]


def operations_taking_bool():
    """'Class.method' of every method of the module's classes with a bool in one of its signatures
    (the typed data point classes as one), leaving out what the configuration module's base classes
    bind."""
    found = set()
    for scope in (vimo, vimo.meta, vimo.subs, vimo.test_support):
        for class_name, cls in vars(scope).items():
            if not isinstance(cls, type):
                continue
            for name in vars(cls):
                doc = getattr(getattr(cls, name), "__doc__", None) or ""
                for parameters in re.findall(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) ->", doc, re.M):
                    if re.search(r": bool\b", parameters):
                        found.add(re.sub(r"^QevVimoDataPoint\w+$", "QevVimoDataPoint", class_name) + "." + name)
    return found


@pytest.mark.parametrize("world", ["in_memory"], indirect=True)
def test_every_bool_parameter_refuses_none(world):
    assert operations_taking_bool() == set(NONE_FOR_BOOL)
    db = world.db
    uri = new_uri("nonebool")
    dp = db.create_data_point_double(uri)
    dp.write_value(1.0, 1)
    flag = db.create_data_point_boolean(new_uri("flag"))
    flag.write_value(True, 1)
    listener = subs.QevVimoDpSubscriptionDouble(Recorder(), T.DOUBLE)
    switches = (vimo.QevVimoGlobal.is_write_enabled(), vimo.QevVimoGlobal.is_calc_enabled(),
                vimo.QevVimoGlobal.is_check_formula_if_write_enabled())
    accepted = []
    try:
        for call in NONE_CALLS:
            try:
                eval(call)
                accepted.append(call)
            except TypeError as error:
                assert "incompatible" in str(error), call
        # Nothing was written or switched.
        assert (dp.read_value().get_timestamp(), flag.read_value().get_timestamp()) == (1, 1)
        assert (vimo.QevVimoGlobal.is_write_enabled(), vimo.QevVimoGlobal.is_calc_enabled(),
                vimo.QevVimoGlobal.is_check_formula_if_write_enabled()) == switches
    finally:
        vimo.QevVimoGlobal.set_write_enabled(switches[0])
        vimo.QevVimoGlobal.set_calc_enabled(switches[1])
        vimo.QevVimoGlobal.set_check_formula_if_write_enabled(switches[2])
    assert accepted == []


# Per integer value type: the facade's suffix, the type's name and its range.
INTEGER_TYPES = [("int8", -2**7, 2**7 - 1), ("uint8", 0, 2**8 - 1), ("int16", -2**15, 2**15 - 1),
                 ("uint16", 0, 2**16 - 1), ("int32", -2**31, 2**31 - 1), ("uint32", 0, 2**32 - 1),
                 ("int64", -2**63, 2**63 - 1), ("uint64", 0, 2**64 - 1)]


class Index:
    """An object that stands for an int (as numpy's integers do)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("world", ["in_memory"], indirect=True)
@pytest.mark.parametrize("suffix, low, high", INTEGER_TYPES, ids=[t[0] for t in INTEGER_TYPES])
def test_an_int_outside_the_value_type_raises_overflow_error(world, suffix, low, high):
    dp = getattr(world.db, "create_data_point_" + suffix)(new_uri(suffix))
    dp.write_value(1, 1)
    for outside in (low - 1, high + 1, 2**70, -2**70, Index(high + 1)):
        with pytest.raises(OverflowError, match=f"^int out of the range of {suffix.upper()} "):
            dp.write_value(outside, 2)
        with pytest.raises(OverflowError):
            getattr(vimo, "QevVimoDpValue" + suffix.upper())(outside, Q.OK, 0, getattr(T, suffix.upper()), VALUE, 0)
    assert (dp.read_value().get_value(), dp.read_value().get_timestamp()) == (1, 1)
    dp.write_value(Index(low), 3)  # in range, it converts as an int does
    assert dp.read_value().get_value() == low


@pytest.mark.parametrize("world", ["in_memory"], indirect=True)
def test_int_elements_and_configuration_values_outside_their_type(world):
    db = world.db
    uri = new_uri("elements")
    vector = db.create_data_point_vector_int64(uri)
    binary = db.create_data_point_binary(new_uri("binary"))
    for call in (lambda: vector.write_value([1, 2**63]), lambda: binary.write_value([0, 256]),
                 lambda: vimo.QevVimoDpValueVectorINT16([2**15], Q.OK, 0, T.VECTOR_INT16, VALUE, 0),
                 lambda: db.get_data_points_int8([uri], T.INT8, -129, 0),
                 lambda: vimo.QevVimoConfigClass().set_pub_sub_handler_processing_interval(2**31)):
        with pytest.raises(OverflowError):
            call()
    assert vector.read_value().get_value() == []
    value = vimo.QevVimoDpValueVectorINT64([], Q.OK, 0, T.VECTOR_INT64, VALUE, 0)
    with pytest.raises(OverflowError):
        value.insert_value(-2**63 - 1)
    value.insert_value(-2**63)
    assert value.get_value() == [-2**63]


@pytest.mark.parametrize("value, error", [(None, TypeError), (2**63, OverflowError), (-2**63 - 1, OverflowError),
                                          (2**70, OverflowError)], ids=["None", "2**63", "-2**63-1", "2**70"])
def test_create_data_point_by_value_creates_nothing_for_a_value_of_no_value_type(world, value, error):
    uri = new_uri("notype")
    with pytest.raises(error):
        world.db.create_data_point_by_value(uri, value)
    assert not world.db.data_point_exists(uri)
    # No configuration node was left either: the URI is free for a data point of a value type.
    dp = world.db.create_data_point_by_value(uri, -2**63)
    assert type(dp) is vimo.QevVimoDataPointINT64 and dp.read_value().get_value() == -2**63
