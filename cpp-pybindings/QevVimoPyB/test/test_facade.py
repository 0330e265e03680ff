"""The start-up factory, the database facade, the publisher and the directory, over the worlds of
the `world` fixture (in-memory provider, real services)."""
import threading

import pytest

from conftest import (Recorder, cc, meta, new_uri, repeat_until, start_up, subs, vimo)

T = cc.QevBasicDataType
Mode = vimo.QevVimoFactory.ConfigurableMode


def test_classes_without_constructor():
    for cls in (vimo.QevVimo, vimo.QevVimoFactory, vimo.QevVimoPublisher, vimo.QevVimoDirectoryProvider):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    assert not hasattr(vimo, "USER_CONFIGURABLE_MODE")
    assert int(Mode.USER_CONFIGURABLE_MODE) == 1 and int(Mode.AUTOMATIC_CONFIGURABLE_MODE) == 0


def test_factory_caches_one_facade(world):
    factory = vimo.QevVimoFactory
    assert factory.get_instance() is world.db
    assert world.db.is_write_enabled() == vimo.QevVimo.is_write_enabled() is True
    vimo.QevVimo.set_write_enabled(False)
    try:
        assert not world.db.is_write_enabled()
        with pytest.raises(vimo.QevVimoWriteDisabledException):
            world.db.create_data_point_double(new_uri("off"))
    finally:
        world.db.set_write_enabled(True)
    assert isinstance(factory.get_publisher_instance(), vimo.QevVimoPublisher)


def test_start_up_with_a_given_configuration_and_a_failed_start_up(world):
    factory = vimo.QevVimoFactory
    settings = vimo.QevVimoGlobal
    limit = settings.get_value_size_limit_remotefs()
    try:
        factory.reset_cache()
        factory.set_configurable_mode(Mode.USER_CONFIGURABLE_MODE)
        configuration = vimo.QevVimoConfigClass()
        configuration.set_value_size_limit_hdfs(4321)
        given = factory.get_instance_with_config(configuration)
        assert given is not world.db and factory.get_instance() is given
        assert settings.get_value_size_limit_remotefs() == 4321
        # No client configuration in the "local" storage: start-up fails and caches nothing.
        factory.reset_cache()
        settings.set_target_config_storage("local")
        with pytest.raises(vimo.QevVimoException):
            factory.get_instance()
        settings.set_target_config_storage("remote")
        assert factory.get_instance() is not given
    finally:
        settings.set_target_config_storage("remote")
        settings.set_value_size_limit_remotefs(limit)
        factory.reset_cache()
        factory.set_configurable_mode(Mode.AUTOMATIC_CONFIGURABLE_MODE)
    # The world's facade still works through the registry.
    assert not world.db.data_point_exists(new_uri("after"))


@pytest.mark.parametrize("arguments, cls, code", [
    ((True,), vimo.QevVimoDataPointBOOLEAN, T.BOOLEAN),
    ((7,), vimo.QevVimoDataPointINT64, T.INT64),
    ((7.0,), vimo.QevVimoDataPointDOUBLE, T.DOUBLE),
    (("seven",), vimo.QevVimoDataPointSTRING, T.STRING),
    ((vimo.VectorINT16([1, 2]),), vimo.QevVimoDataPointVectorINT16, T.VECTOR_INT16),
    ((vimo.VectorSTRING(["a"]), False), vimo.QevVimoDataPointVectorSTRING, T.VECTOR_STRING),
    ((vimo.VectorDOUBLE([1.0, 2.0]), True), vimo.QevVimoDataPointVectorDOUBLE, T.MATRIX2D_DOUBLE),
], ids=["bool", "int", "float", "str", "VectorINT16", "VectorSTRING", "matrix"])
def test_create_data_point_by_value_picks_the_type_by_overload(world, arguments, cls, code):
    dp = world.db.create_data_point_by_value(new_uri("byvalue"), *arguments)
    assert type(dp) is cls and dp.get_type() == code
    first = arguments[0]
    assert dp.read_value().get_value() == (list(first) if hasattr(first, "__len__") and type(first) is not str
                                            else first)


def test_create_data_point_by_value_refusals(world):
    with pytest.raises(TypeError):
        world.db.create_data_point_by_value(new_uri("list"), [1.0, 2.0])  # vectors must be wrapped
    uri = new_uri("strings")
    with pytest.raises(vimo.QevVimoException, match="^Matrix of strings not supported$"):
        world.db.create_data_point_by_value(uri, vimo.VectorSTRING(["a"]), True)
    assert not world.db.data_point_exists(uri)


def test_creation_by_metadata_instance_name(world):
    db = world.db
    by_name = db.create_data_point(new_uri("byname"), "VimoInt32MatrixStd")
    assert type(by_name) is vimo.QevVimoDataPointVectorINT32 and by_name.get_type() == T.MATRIX2D_INT32
    # The metadata class only selects the value type; the instance decides matrix or array.
    for cls in (meta.MdVimoVectorINT32base, meta.MdVimoVectorINT32, meta.MdVimoMatrixINT32):
        dp = cls.static_QevVimo_create_data_point(db, new_uri("static"), "VimoInt32ArrayStd")
        assert type(dp) is vimo.QevVimoDataPointVectorINT32 and dp.get_type() == T.VECTOR_INT32
    with pytest.raises(vimo.QevVimoException, match="^Invalid meta data type for uri: "):
        meta.MdVimoDOUBLE.static_QevVimo_create_data_point(db, new_uri("static"), "VimoInt32Std")
    with pytest.raises(vimo.QevVimoUndefinedMetadataException):
        db.create_data_point(new_uri("nometa"), "NoSuchInstance")
    with pytest.raises(vimo.QevVimoException, match="GetDataPoint: Invalid data point type"):
        db.get_data_point_double(by_name.get_uri())


def test_a_metadata_instance_name_with_a_blank_is_refused_on_every_path(world):
    # Receivers split an announcement at blanks: such a name is refused before anything is stored,
    # created, set or announced.
    db = world.db
    name = "PyProbe with blank"
    refused = f'Invalid metadata instance name "{name}": it holds a blank, at which the receivers of its ' \
              'announcements would split it'
    metadata = meta.MdVimoNumberDOUBLE()
    metadata.set_instance_name(name)
    uri = new_uri("blankname")
    dp = db.create_data_point_double(new_uri("blankset"))
    paths = {
        "save_or_update_metadata": lambda: vimo.QevVimoUtil.save_or_update_metadata(metadata),
        "create_data_point": lambda: db.create_data_point(uri, name),
        "static_QevVimo_create_data_point": lambda: meta.MdVimoDOUBLE.static_QevVimo_create_data_point(db, uri, name),
        "set_metadata": lambda: dp.set_metadata(name),
        "publish_metadata_change": lambda: vimo.QevVimoFactory.get_publisher_instance().publish_metadata_change(name),
    }

    def outcome(call):
        try:
            call()
        except vimo.QevVimoException as error:
            return str(error)
        return "accepted"
    assert {path: outcome(call) for path, call in paths.items()} == dict.fromkeys(paths, refused)
    assert not db.data_point_exists(uri)
    assert dp.get_metadata().get_instance_name() == "VimoDoubleStd"


def test_directory_selection_and_hierarchy_deletion(world):
    db = world.db
    root = new_uri("tree").string()
    values = {"a/x": 1.0, "a/y": 5.0, "b/z": 20.0}
    for path, value in values.items():
        db.create_data_point_double(cc.Uri(f"{root}/{path}")).write_value(value)
    db.create_data_point_string(cc.Uri(f"{root}/a/text"))
    if world.name == "redis":
        # The directory learns of creations on the subscription thread; a new start-up fills it
        # from the configuration service at once.
        db = start_up(Mode.AUTOMATIC_CONFIGURABLE_MODE)
    directory = vimo.QevVimoProviderFactory.get_directory_provider()
    assert type(directory) is vimo.QevVimoDirectoryTreeProvider
    assert db.get_children(cc.Uri(root)) == {f"{root}/a": False, f"{root}/b": False}
    assert directory.get_children(cc.Uri(f"{root}/a")) == {f"{root}/a/x": True, f"{root}/a/y": True,
                                                          f"{root}/a/text": True}
    pattern = [cc.Uri(f"{root}/*/%3F")]  # "?", escaped in a URI
    assert sorted(u.string() for u in directory.get_datapoints_uris(pattern)) == [
        f"{root}/a/x", f"{root}/a/y", f"{root}/b/z"]
    assert sorted(dp.get_uri().string() for dp in db.get_data_points([cc.Uri(f"{root}/a/*")])) == [
        f"{root}/a/text", f"{root}/a/x", f"{root}/a/y"]
    in_range = db.get_data_points_double([cc.Uri(f"{root}/**")], T.DOUBLE, 0.0, 10.0)
    assert sorted(dp.get_uri().string() for dp in in_range) == [f"{root}/a/x", f"{root}/a/y"]
    assert all(type(dp) is vimo.QevVimoDataPointDOUBLE for dp in in_range)

    visited = []
    directory.visit_if(lambda uri: visited.append(uri.string()), lambda uri: uri.string().startswith(root + "/a/"))
    assert sorted(visited) == [f"{root}/a/text", f"{root}/a/x", f"{root}/a/y"]

    def failing(uri):
        raise ValueError("visitor failed")
    with pytest.raises(ValueError, match="visitor failed"):
        directory.visit_if(failing, lambda uri: uri.string().startswith(root))

    assert db.delete_data_point_hierarchy(cc.Uri(root)) == 4
    assert not any(db.data_point_exists(cc.Uri(f"{root}/{path}")) for path in values)
    assert db.delete_data_point_hierarchy(cc.Uri(root + "/nothing")) == 0
    with pytest.raises(vimo.QevVimoDpUndefinedException):
        db.delete_data_point(cc.Uri(f"{root}/a/x"))


@pytest.mark.parametrize("world", ["redis"], indirect=True)
def test_published_metadata_change_reaches_listeners(world):
    uri = new_uri("published")
    dp = world.db.create_data_point_double(uri)
    recorder = Recorder()
    recorder.metadata_modified = lambda name: recorder._record("metadata_modified", name)
    dp.subscribe(subs.QevVimoDpSubscriptionDouble(recorder, T.DOUBLE))
    publisher = vimo.QevVimoFactory.get_publisher_instance()
    arrived = threading.Event()
    assert repeat_until(lambda: publisher.publish_metadata_change("VimoDoubleStd") or (
        arrived.set() if recorder.wait_for(lambda c: c == ("metadata_modified", "VimoDoubleStd"), 0) else None),
        arrived)


def test_publisher_without_publish_subscribe_provider(world):
    registry = vimo.QevVimoProviderFactory
    registry.clear_all_data_point_providers()  # the next test of the world registers them again
    assert registry.get_pub_sub_data_point_provider() is None
    with pytest.raises(vimo.QevVimoException, match="^pub/sub data point provider not registered$"):
        vimo.QevVimoFactory.get_publisher_instance().publish_metadata_change("VimoDoubleStd")


def test_large_values_go_to_a_local_file_provider_registered_from_python(seeded_store, redis_provider):
    registry = vimo.QevVimoProviderFactory
    db = start_up(Mode.USER_CONFIGURABLE_MODE)
    registry.register_regular_data_point_provider(0, redis_provider)
    registry.register_pub_sub_data_point_provider(redis_provider)
    files = vimo.QevVimoLocalFileProvider()
    registry.register_external_data_point_provider(registry.remotefs_alias, files)
    assert registry.get_external_data_point_provider(registry.remotefs_alias) is files
    uri = new_uri("large")
    dp = db.create_data_point_vector_double(uri)
    values = [float(i) for i in range(100)]
    dp.write_value(values, 5, vimo.QevVimoDpQuality.OK, False, "", 16)  # above 16 bytes: the file store
    read = dp.read_value()
    assert read.get_value() == values and read.get_data_location() == vimo.QevVimoDataLocation.REMOTEFS
    db.delete_data_point(uri)  # removes the file through the same provider (a missing file raises)
    assert not db.data_point_exists(uri)


def test_registry_roles_are_empty_until_registered():
    registry = vimo.QevVimoProviderFactory
    registry.clear_all_data_point_providers()
    assert registry.get_directory_provider() is None and registry.get_pub_sub_data_point_provider() is None
    with pytest.raises(vimo.QevVimoException, match="^No regular data point provider registered.$"):
        registry.get_regular_data_point_provider(new_uri("none"))
