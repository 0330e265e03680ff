"""The limits of the default metadata instances as a Python user meets them: every 64-bit integer
within them is written, and a creation from a value they refuse makes nothing and says why."""
import math

import pytest

from conftest import new_uri, vimo


@pytest.mark.parametrize("family, value", [
    ("int64", 2**63 - 1), ("int64", -(2**63)), ("uint64", 2**64 - 1), ("uint64", 0),
])
def test_the_whole_range_of_64_bit_integers_is_written(world, family, value):
    uri = new_uri(family)
    dp = getattr(world.db, "create_data_point_" + family)(uri)
    dp.write_value(value)
    assert getattr(world.db, "get_data_point_" + family)(uri).read_value(False).get_value() == value


@pytest.mark.parametrize("value, text", [
    (math.inf, "inf is not below the maximum inf"),
    (math.nan, None),  # no reading: breaks no limit
])
def test_a_creation_by_a_refused_value_makes_nothing(world, value, text):
    uri = new_uri("by_value")
    if text is None:
        world.db.create_data_point_by_value(uri, value)
        assert math.isnan(world.db.get_data_point_double(uri).read_value(False).get_value())
        return
    with pytest.raises(vimo.QevVimoDpConstraintsException) as refused:
        world.db.create_data_point_by_value(uri, value)
    assert str(refused.value) == f"The value violates the data point {uri.string()} constraints: {text}."
    assert not world.db.data_point_exists(uri)
    # The URI is free: nothing of the refused creation is left in the way.
    world.db.create_data_point_by_value(uri, 1.5)
    assert world.db.get_data_point_double(uri).read_value(False).get_value() == 1.5
