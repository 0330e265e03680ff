"""The texts of the library's errors reach Python with the exception."""
import pytest

from conftest import new_uri, vimo


def test_undefined_metadata_names_the_instance_and_the_data_point(world):
    uri = new_uri("nometa")
    with pytest.raises(vimo.QevVimoUndefinedMetadataException) as raised:
        world.db.create_data_point(uri, "NoSuchMetadata")
    assert str(raised.value) == f"Metadata instance: NoSuchMetadata is not defined for data point uri: {uri.string()}"
    assert not world.db.data_point_exists(uri)
