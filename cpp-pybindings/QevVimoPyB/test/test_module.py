"""Module initialisation, vector classes, enumerations and settings."""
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
    assert not hasattr(fresh, "db_subscriber_connection_pool_size")
    installed = vimo.QevVimoGlobal.get_vimo_db_configuration()
    before = installed.db_connection_pool_size
    try:
        installed.db_connection_pool_size = 20
        assert vimo.QevVimoGlobal.get_vimo_db_configuration().db_connection_pool_size == 20
    finally:
        installed.db_connection_pool_size = before
    with pytest.raises(TypeError):
        fresh.db_read_again_after_timeout_ms = -1


def test_none_connection_settings_are_refused():
    installed = vimo.QevVimoGlobal.get_vimo_db_configuration()
    with pytest.raises(TypeError):
        vimo.QevVimoGlobal.set_vimo_db_configuration(None)
    assert vimo.QevVimoGlobal.get_vimo_db_configuration() is installed


def test_settings_setters():
    g = vimo.QevVimoGlobal
    with pytest.raises(TypeError):
        g()
    with pytest.raises(TypeError):
        g.set_value_size_limit_remotefs(-1)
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


def test_docstrings_and_positional_signatures():
    doc = vimo.QevVimoGlobal.is_write_enabled.__doc__
    assert "is_write_enabled() -> bool" in doc and "Are write operations on the client enabled?" in doc
    assert "Binds:" in doc
    assert "set_write_enabled(arg0: bool) -> None" in vimo.QevVimoGlobal.set_write_enabled.__doc__
    assert vimo.QevVimoGlobal.__doc__.startswith("\nGlobal storage and global constants")
