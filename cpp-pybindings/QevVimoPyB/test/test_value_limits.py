"""The limits of the default metadata instances and of the value types as a Python user meets them:
every value within a type's range, its ends included, is written; a number outside it raises
OverflowError (a float is never turned into an infinity it was not) and writes nothing."""
import math

import pytest

from conftest import cc, new_uri, vimo

Q = vimo.QevVimoDpQuality
T = cc.QevBasicDataType
VALUE = vimo.QevVimoDataLocation.VALUE
SINGLE_MAX = 3.4028234663852886e+38
# The smallest double that a SINGLE cannot hold without becoming infinite: halfway between
# SINGLE_MAX and 2**128, which rounds to 2**128.
SINGLE_OVERFLOW = 2.0**128 - 2.0**103


@pytest.mark.parametrize("family, value", [
    ("int64", 2**63 - 1), ("int64", -(2**63)), ("uint64", 2**64 - 1), ("uint64", 0),
])
def test_the_whole_range_of_64_bit_integers_is_written(world, family, value):
    uri = new_uri(family)
    dp = getattr(world.db, "create_data_point_" + family)(uri)
    dp.write_value(value)
    assert getattr(world.db, "get_data_point_" + family)(uri).read_value(False).get_value() == value


def same(read, written):
    return math.isnan(written) and math.isnan(read) or read == written


@pytest.mark.parametrize("family", ["single", "double"])
def test_the_whole_range_of_floats_is_written_both_infinities_included(world, family):
    largest = SINGLE_MAX if family == "single" else 1.7976931348623157e+308
    uri = new_uri(family)
    dp = getattr(world.db, "create_data_point_" + family)(uri)
    for value in (-math.inf, -largest, largest, math.inf, math.nan):
        dp.write_value(value)
        assert same(getattr(world.db, "get_data_point_" + family)(uri).read_value(False).get_value(), value), value


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan])
def test_a_creation_by_an_infinity_or_nan_makes_the_data_point(world, value):
    uri = new_uri("by_value")
    world.db.create_data_point_by_value(uri, value)
    assert same(world.db.get_data_point_double(uri).read_value(False).get_value(), value)


def test_a_single_takes_what_rounds_to_its_largest_value(world):
    dp = world.db.create_data_point_single(new_uri("rounded"))
    for value in (3.4028235e+38, math.nextafter(SINGLE_OVERFLOW, 0.0)):
        dp.write_value(-value)
        assert dp.read_value().get_value() == -SINGLE_MAX, value


SINGLE_RANGE = "out of the range of SINGLE (-3.4028235e+38 to 3.4028235e+38)"
DOUBLE_RANGE = "out of the range of DOUBLE (-1.7976931348623157e+308 to 1.7976931348623157e+308)"

# A number a SINGLE or DOUBLE value cannot hold, where the module takes one, and the error's text.
OUTSIDE = [
    ("single.write_value(1e39)", "float 1e+39 " + SINGLE_RANGE),
    ("single.write_value(-1e39)", "float -1e+39 " + SINGLE_RANGE),
    ("single.write_value(SINGLE_OVERFLOW)", "float 3.4028235677973366e+38 " + SINGLE_RANGE),
    ("single.write_value(-1.7976931348623157e+308, 2)", "float -1.7976931348623157e+308 " + SINGLE_RANGE),
    ("single.write_value(2**128)", "int " + SINGLE_RANGE),
    ("singles.write_value([1.0, -1e39])", "float -1e+39 " + SINGLE_RANGE),
    ("vimo.QevVimoDpValueSINGLE(1e39, Q.OK, 0, T.SINGLE, VALUE, 0)", "float 1e+39 " + SINGLE_RANGE),
    ("db.get_data_points_single([uri], T.SINGLE, -1e39, 0.0)", "float -1e+39 " + SINGLE_RANGE),
    ("double.write_value(2**1024)", "int " + DOUBLE_RANGE),
    ("double.write_value(-2**1024, 2, Q.OK)", "int " + DOUBLE_RANGE),
    ("doubles.write_value([1.0, 2**1024])", "int " + DOUBLE_RANGE),
    ("vimo.QevVimoDpValueDOUBLE(2**1024, Q.OK, 0, T.DOUBLE, VALUE, 0)", "int " + DOUBLE_RANGE),
]


@pytest.mark.parametrize("world", ["in_memory"], indirect=True)
@pytest.mark.parametrize("call, text", OUTSIDE, ids=[call for call, _ in OUTSIDE])
def test_a_number_outside_single_or_double_raises_overflow_error(world, call, text):
    db = world.db
    uri = new_uri("outside")
    points = dict(single=(db.create_data_point_single(uri), 1.5),
                  double=(db.create_data_point_double(new_uri("d")), 1.5),
                  singles=(db.create_data_point_vector_single(new_uri("vs")), [1.5]),
                  doubles=(db.create_data_point_vector_double(new_uri("vd")), [1.5]))
    for dp, value in points.values():
        dp.write_value(value, 1)
    written = [dp for dp, _ in points.values()]
    names = dict(vimo=vimo, Q=Q, T=T, VALUE=VALUE, SINGLE_OVERFLOW=SINGLE_OVERFLOW, db=db, uri=uri,
                 **{name: dp for name, (dp, _) in points.items()})
    with pytest.raises(OverflowError) as refused:
        eval(call, names)
    assert str(refused.value) == text
    assert [dp.read_value().get_timestamp() for dp in written] == [1, 1, 1, 1]
