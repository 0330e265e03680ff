"""Bools and ints where the module takes a data point value or a switch: a bool is True, False, 0 or
1 (pybind11 alone would take None as False and anything else Python holds true as True), and an int
outside the range of the value type raises OverflowError (alone it fitted no overload, or a later
one: 2**63 made a BOOLEAN data point holding True)."""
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


def operations_taking(parameter_type):
    """'Class.method' of every method or property (by its setter) of the module's classes with a
    parameter whose type matches `parameter_type` in one of its signatures (the typed data point
    classes as one), leaving out what the configuration module's base classes bind and the vector
    classes and enumerations, which are pybind11's own."""
    found = set()
    for scope in (vimo, vimo.meta, vimo.subs, vimo.test_support):
        for class_name, cls in vars(scope).items():
            if not isinstance(cls, type) or class_name.startswith("Vector") or hasattr(cls, "__members__"):
                continue
            for name, attribute in vars(cls).items():
                setter = attribute.fset if isinstance(attribute, property) else None
                doc = getattr(setter or getattr(cls, name), "__doc__", None) or ""
                called = "" if setter else re.escape(name)
                for parameters in re.findall(r"^(?:\d+\. )?" + called + r"\((.*)\) ->", doc, re.M):
                    if re.search(r": " + parameter_type + r"\b", parameters):
                        typed = re.sub(r"^QevVimoDataPoint(?!Provider)\w+$", "QevVimoDataPoint", class_name)
                        found.add(typed + "." + name)
    return found


@pytest.mark.parametrize("world", ["in_memory"], indirect=True)
def test_every_bool_parameter_refuses_none(world):
    assert operations_taking("bool") == set(NONE_FOR_BOOL)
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


class Truthy:
    """An object Python holds true, and no bool."""

    def __bool__(self):
        return True


# A bool is True or False, or the int 0 or 1 (or an object standing for one); anything else that
# Python would hold true or false is a wrong type, as for every other value type.
NOT_A_BOOL = [0.5, 2, -1, 1.0, 0.0, "True", Truthy(), [1]]


@pytest.mark.parametrize("world", ["in_memory"], indirect=True)
def test_a_bool_takes_a_bool_or_0_or_1_and_nothing_else(world):
    db = world.db
    flag = db.create_data_point_boolean(new_uri("flag"))
    for given, stored in ((True, True), (0, False), (1, True), (Index(0), False), (False, False)):
        flag.write_value(given, 1)
        assert flag.read_value().get_value() is stored, given
    dp = db.create_data_point_double(new_uri("switched"))
    dp.write_value(1.0, 1)
    for wrong in NOT_A_BOOL:
        for call in (lambda: flag.write_value(wrong, 2), lambda: flag.write_value(wrong),
                     lambda: vimo.QevVimoDpValueBOOLEAN(wrong, Q.OK, 0, T.BOOLEAN, VALUE, 0),
                     lambda: dp.write_value(2.0, 2, wrong), lambda: dp.read_value(wrong)):
            with pytest.raises(TypeError, match="incompatible"):
                call()
    assert (flag.read_value().get_timestamp(), dp.read_value().get_timestamp()) == (1, 1)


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


# Every operation of the module that takes an int, and calls of it with an int outside the type of
# that parameter (time stamps, counts, sizes and settings as much as values).
OUT_OF_RANGE = {
    "QevVimoConfigClass.set_pub_sub_handler_processing_interval": [
        "config.set_pub_sub_handler_processing_interval(2**31)"],
    "QevVimoConfigClass.set_value_size_limit_redis_ext": [
        "config.set_value_size_limit_redis_ext(2**31, cc.MdBaseINT32())"],
    "QevVimoConfigClass.set_value_size_limit_hdfs": ["config.set_value_size_limit_hdfs(-2**31 - 1)"],
    "QevVimoConfigClass.set_ext_redis_key_expire_time": ["config.set_ext_redis_key_expire_time(2**31)"],
    "VimoDbConfiguration.db_connection_pool_size": ["settings.db_connection_pool_size = -1"],
    "VimoDbConfiguration.db_subsriber_connection_pool_size": ["settings.db_subsriber_connection_pool_size = -1"],
    "VimoDbConfiguration.db_connection_pool_conn_lifetime_ms": ["settings.db_connection_pool_conn_lifetime_ms = 2**63"],
    "VimoDbConfiguration.db_subscriber_connection_pool_conn_lifetime_ms": [
        "settings.db_subscriber_connection_pool_conn_lifetime_ms = -2**63 - 1"],
    "VimoDbConfiguration.db_connection_pool_wait_timeout_ms": ["settings.db_connection_pool_wait_timeout_ms = 2**63"],
    "VimoDbConfiguration.db_subscriber_connection_pool_wait_timeout_ms": [
        "settings.db_subscriber_connection_pool_wait_timeout_ms = 2**63"],
    "VimoDbConfiguration.db_subscriber_socket_timeout_ms": ["settings.db_subscriber_socket_timeout_ms = 2**63"],
    "VimoDbConfiguration.db_socket_timeout_ms": ["settings.db_socket_timeout_ms = 2**63"],
    "VimoDbConfiguration.db_num_of_read_attempts": ["settings.db_num_of_read_attempts = 2**31"],
    "VimoDbConfiguration.db_read_again_after_timeout_ms": ["settings.db_read_again_after_timeout_ms = -1"],
    "QevVimoGlobal.set_value_size_limit_externaldb": ["vimo.QevVimoGlobal.set_value_size_limit_externaldb(-1)"],
    "QevVimoGlobal.set_value_size_limit_remotefs": ["vimo.QevVimoGlobal.set_value_size_limit_remotefs(-1)"],
    "QevVimoGlobal.set_externaldb_key_expire_time": ["vimo.QevVimoGlobal.set_externaldb_key_expire_time(-1)"],
    "ReadPolicy.read_attempt_num": ["policy.read_attempt_num = -1"],
    "QevVimoDataPointProvider.read_value_raw": ["provider.read_value_raw(uri, 'key', 2**31, policy)"],
    "QevVimoRedisDataPointProvider.__init__": ["vimo.QevVimoRedisDataPointProvider(config, '127.0.0.1', 65536)"],
    "QevVimoProviderFactory.register_regular_data_point_provider": [
        "vimo.QevVimoProviderFactory.register_regular_data_point_provider(-1, provider)"],
    "QevVimo.create_data_point_by_value": ["db.create_data_point_by_value(uri, 2**63)"],
    "QevVimo.get_data_points": ["db.get_data_points_int8([uri], T.INT8, -129, 0)",
                                "db.get_data_points_uint64([uri], T.UINT64, 0, 2**64)"],
    "QevVimoDataPoint.write_value": ["counter.write_value(2**64)", "dp.write_value(2.0, 2**63)",
                                     "dp.write_value(2.0, 5, Q.OK, False, '', -1)"],
    "QevVimoDpValue.__init__": ["vimo.QevVimoDpValueDOUBLE(1.0, Q.OK, 2**63, T.DOUBLE, VALUE, 0)",
                                "vimo.QevVimoDpValueSTRING('a', Q.OK, 0, T.STRING, VALUE, '', 2**31)",
                                "vimo.QevVimoDpValueVectorINT16([], Q.OK, 0, T.VECTOR_INT16, VALUE, -2**31 - 1)",
                                "vimo.QevVimoDpValueBase(-2**63 - 1, Q.OK, T.DOUBLE, VALUE, '', 0)"],
    "QevVimoDpValue.insert_value": ["vimo.QevVimoDpValueVectorINT16([], Q.OK, 0, T.VECTOR_INT16, VALUE, 0)"
                                    ".insert_value(2**15)"],
    "MdVimo.set_max_age": ["vimo.meta.MdVimoNumberDOUBLE().set_max_age(2**63)"],
    "MdVimo.set_size": ["vimo.meta.MdVimoVectorINT16().set_size(2**31)"],
    "MdVimo.set_width": ["vimo.meta.MdVimoMatrixINT16().set_width(-2**31 - 1)"],
}


def operations_taking_int():
    """operations_taking("int") with the value classes, the metadata classes and each per-type
    family of the facade as one."""
    merged = [(r"^QevVimoDpValue\w+\.", "QevVimoDpValue."), (r"^MdVimo\w+\.", "MdVimo."),
              (r"\.get_data_points_\w+$", ".get_data_points")]
    found = set()
    for operation in operations_taking(r"(?:Optional\[)?int"):
        for pattern, replacement in merged:
            operation = re.sub(pattern, replacement, operation)
        found.add(operation)
    return found


@pytest.mark.parametrize("world", ["in_memory"], indirect=True)
def test_every_int_parameter_raises_overflow_error_outside_its_type(world):
    assert operations_taking_int() == set(OUT_OF_RANGE)
    uri = new_uri("ints")
    names = dict(vimo=vimo, cc=cc, T=T, Q=Q, VALUE=VALUE, db=world.db, uri=uri, config=vimo.QevVimoConfigClass(),
                 settings=vimo.VimoDbConfiguration(), policy=vimo.ReadPolicy(), provider=world.pubsub,
                 dp=world.db.create_data_point_double(uri), counter=world.db.create_data_point_uint64(new_uri("u")))
    names["dp"].write_value(1.0, 1)
    limits = (vimo.QevVimoGlobal.get_value_size_limit_externaldb(), vimo.QevVimoGlobal.get_value_size_limit_remotefs(),
              vimo.QevVimoGlobal.get_externaldb_key_expire_time())
    not_refused = []
    for call in (call for calls in OUT_OF_RANGE.values() for call in calls):
        try:
            exec(call, names)
            not_refused.append(call)
        except OverflowError as error:
            assert str(error).startswith("int out of the range of "), call
        except Exception as error:  # noqa: B902 -- named in the failure
            not_refused.append(f"{call}: {type(error).__name__}")
    assert not_refused == []
    # Nothing was set or written.
    assert names["settings"].db_connection_pool_size == 15 and names["policy"].read_attempt_num is None
    assert (vimo.QevVimoGlobal.get_value_size_limit_externaldb(), vimo.QevVimoGlobal.get_value_size_limit_remotefs(),
            vimo.QevVimoGlobal.get_externaldb_key_expire_time()) == limits
    assert names["dp"].read_value().get_timestamp() == 1
