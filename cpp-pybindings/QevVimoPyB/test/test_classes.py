"""Metadata and configuration classes, and objects crossing between the modules."""
import re

import pytest

import QevConfigClientPyB as cc
from conftest import create_data_point, meta, new_uri, vimo

METADATA_CLASSES = {
    "MdVimoBOOLEAN", "MdVimoUINT8", "MdVimoINT8", "MdVimoUINT16", "MdVimoINT16", "MdVimoUINT32", "MdVimoINT32",
    "MdVimoUINT64", "MdVimoINT64", "MdVimoSINGLE", "MdVimoDOUBLE", "MdVimoSTRINGbase", "MdVimoSTRING",
    "MdVimoVectorSTRINGbase", "MdVimoVectorSTRING", "MdVimoVectorSINGLEbase", "MdVimoVectorSINGLE",
    "MdVimoVectorDOUBLEbase", "MdVimoVectorDOUBLE", "MdVimoVectorINT16base", "MdVimoVectorINT16",
    "MdVimoVectorINT32base", "MdVimoVectorINT32", "MdVimoVectorINT64base", "MdVimoVectorINT64", "MdVimoBINARYbase",
    "MdVimoBINARY", "MdVimoMatrixSINGLE", "MdVimoMatrixDOUBLE", "MdVimoMatrixINT16", "MdVimoMatrixINT32",
    "MdVimoMatrixINT64", "MdVimoNumberUINT8", "MdVimoNumberINT8", "MdVimoNumberUINT16", "MdVimoNumberINT16",
    "MdVimoNumberUINT32", "MdVimoNumberINT32", "MdVimoNumberUINT64", "MdVimoNumberINT64", "MdVimoNumberSINGLE",
    "MdVimoNumberDOUBLE",
}


def test_metadata_submodule_classes_and_bases():
    assert {n for n in dir(meta) if n.startswith("MdVimo")} == METADATA_CLASSES
    assert meta.MdVimoMatrixDOUBLE.__bases__ == (meta.MdVimoVectorDOUBLE,)
    assert meta.MdVimoVectorDOUBLE.__bases__ == (meta.MdVimoVectorDOUBLEbase,)
    assert meta.MdVimoNumberINT32.__bases__ == (meta.MdVimoINT32,)
    assert meta.MdVimoINT32.__bases__ == (cc.MdBaseINT32,)
    assert meta.MdVimoBINARY.__bases__ == (meta.MdVimoBINARYbase,)
    assert hasattr(meta.MdVimoNumberDOUBLE(), "get_units") and not hasattr(meta.MdVimoDOUBLE(), "get_units")
    assert hasattr(meta.MdVimoVectorINT16(), "get_size") and not hasattr(meta.MdVimoVectorINT16(), "get_width")
    assert meta.MdVimoMatrixINT16().get_width() == 2


@pytest.mark.parametrize("cls, expected", [
    (meta.MdVimoNumberINT32, meta.MdVimoNumberINT32),
    (meta.MdVimoINT32, meta.MdVimoINT32),
    (meta.MdVimoMatrixDOUBLE, meta.MdVimoMatrixDOUBLE),
    (meta.MdVimoSTRING, meta.MdVimoSTRING),
    (meta.MdVimoBINARY, meta.MdVimoBINARY),
])
def test_metadata_factory_static(cls, expected):
    made = cls.static_MetadataFactory_get_new_metadata_instance("PyFactoryMade")
    assert type(made) is expected
    assert made.get_instance_name() == "PyFactoryMade"


def test_metadata_accessors():
    md = meta.MdVimoNumberDOUBLE()
    with pytest.raises(RuntimeError):
        md.get_max_age()  # a missing attribute is the configuration library's QevPathNotFound
    md.set_max_age(30)
    md.set_formula("${/a}")
    md.set_units("m")
    assert (md.get_max_age(), md.get_formula(), md.get_units()) == (30, "${/a}", "m")
    text = meta.MdVimoSTRING()
    text.set_allowed_values(("a", "b"))
    got = text.get_allowed_values()
    got.append("c")
    assert text.get_allowed_values() == ["a", "b"]
    with pytest.raises(TypeError):
        text.set_allowed_values("ab")


def test_metadata_crosses_modules_as_the_same_object(redis):
    md = meta.MdVimoNumberDOUBLE()
    md.set_default_value(4.5)  # a member of the configuration module's base class
    assert isinstance(md, cc.MdBaseDOUBLE) and isinstance(md, cc.QevDataPointMetadataBase)
    md.set_max_age(100)
    dp = create_data_point(redis, new_uri("cross"), md, "PyTestCross")
    dp.write_value(1.0)
    back = dp.get_metadata()
    assert type(back) is meta.MdVimoNumberDOUBLE
    assert (back.get_instance_name(), back.get_max_age(), back.get_default_value()) == ("PyTestCross", 100, 4.5)


def test_config_classes():
    config = vimo.QevVimoConfigClass()
    assert isinstance(config, cc.QevNodeContainer)
    assert config.get_value_size_limit_hdfs() == 0
    config.set_redis_servers(["0:127.0.0.1:6379:SINGLE"])
    servers = config.get_redis_servers()
    servers.append("x")
    assert config.get_redis_servers() == ["0:127.0.0.1:6379:SINGLE"]
    with pytest.raises(TypeError):
        config.set_redis_servers("text")
    with pytest.raises(OverflowError):
        config.set_pub_sub_handler_processing_interval(2**31)
    config.set_pub_sub_server_info("0:127.0.0.1:6379:SINGLE", cc.MdBaseSTRING())
    assert config.get_pub_sub_server_info() == "0:127.0.0.1:6379:SINGLE"
    scheduler = vimo.QevVimoSchedulerConfig()
    scheduler.set_calculation_nodes_uris(["a"], cc.MdStringArray())
    assert scheduler.get_calculation_nodes_uris() == ["a"]
    info = vimo.QevVimoDataPointInfo()
    info.set_server_alias("ext", meta.MdVimoSTRING())  # a subclass of the key's metadata class
    assert vimo.QevVimoUtil.get_server_alias(info) == "ext"
    assert "This class was generated." in vimo.QevVimoConfigClass.__doc__


def test_uri_class_of_the_configuration_module():
    uri = cc.Uri("qev.vimo:///a")
    assert vimo.QevVimoUtil.make_vimo_uri(uri) == uri
    assert vimo.QevVimoUtil.make_vimo_uri.__doc__.startswith(
        "make_vimo_uri(uri: QevConfigClientPyB.Uri) -> QevConfigClientPyB.Uri\n")
    assert vimo.QevVimoUtil.make_vimo_uri(uri=uri) == uri
    with pytest.raises(TypeError, match=r"\(uri: QevConfigClientPyB\.Uri\) -> QevConfigClientPyB\.Uri\n"):
        vimo.QevVimoUtil.make_vimo_uri("qev.vimo:///a")


def test_docstrings_name_the_python_classes():
    # The library's own names (zorv::vimo::...) stand only where a docstring says what it binds.
    docs = [(f"{scope.__name__}.{name}", getattr(getattr(cls, member), "__doc__", None) or "")
            for scope in (vimo, vimo.meta, vimo.subs, vimo.test_support)
            for name, cls in vars(scope).items() if isinstance(cls, type) for member in vars(cls)]
    assert docs and [name for name, doc in docs if re.search(r"zorv\.\w", doc)] == []
