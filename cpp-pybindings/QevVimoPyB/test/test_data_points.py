"""Data points and values of every value type through the facade (over the in-memory provider and
over the real services), and the classes that meet there (metadata, configuration, providers,
registry)."""
import re

import pytest

from conftest import TYPES, TYPE_IDS, cc, create_data_point, ext, family, meta, new_uri, vimo

Q = vimo.QevVimoDpQuality
NOT_UTF8 = b"ok\xff\xfe"


@pytest.mark.parametrize("suffix, metadata_class, listener_class, value, code", TYPES, ids=TYPE_IDS)
def test_every_type_is_created_written_read_and_deleted(world, suffix, metadata_class, listener_class, value, code):
    db = world.db
    uri = new_uri(suffix)
    dp = getattr(db, "create_data_point_" + family(suffix))(uri)
    assert type(dp) is getattr(vimo, "QevVimoDataPoint" + suffix)
    assert isinstance(dp, vimo.QevVimoTypedDataBase)
    assert type(dp.get_metadata()) is metadata_class
    dp.write_value(value, 1234, Q.SUSPECT)
    read = dp.read_value(False)
    assert type(read) is getattr(vimo, "QevVimoDpValue" + suffix)
    expected = pytest.approx(value) if suffix in ("SINGLE", "VectorSINGLE") else value
    assert read.get_value() == expected
    assert (read.get_quality(), read.get_timestamp(), read.get_type()) == (Q.SUSPECT, 1234, code)
    assert read.get_data_location() == vimo.QevVimoDataLocation.VALUE
    assert dp.get_type() == code
    assert dp.get_uri() == uri
    # Second objects of the same data point, found by the facade.
    again = getattr(db, "get_data_point_" + family(suffix))(uri)
    assert type(again) is type(dp) and again.read_value(False).get_value() == expected
    assert type(db.get_data_point(uri)) is type(db.get_basic_data_point(uri)) is type(dp)
    assert db.data_point_exists(uri)
    db.delete_data_point(uri)
    assert not db.data_point_exists(uri)


def test_write_value_forms(redis):
    dp = create_data_point(redis, new_uri("forms"), meta.MdVimoNumberDOUBLE(), "PyTestForms")
    dp.write_value(1.5)
    value = dp.read_value()
    assert (value.get_value(), value.get_quality()) == (1.5, Q.OK) and value.get_timestamp() > 0
    cases = [
        ((2.5, 0), (2.5, Q.OK, 0)),
        ((3.5, 7, Q.BAD), (3.5, Q.BAD, 7)),
        ((4.5, 8, True), (4.5, Q.OK, 8)),
        ((5.5, 9, 1), (5.5, Q.OK, 9)),  # an int converts to bool, never to a quality
        ((6.5, 10, Q.SUSPECT, True), (6.5, Q.SUSPECT, 10)),
        ((7.5, 11, Q.OK, False, ""), (7.5, Q.OK, 11)),
        ((8.5, 12, Q.OK, False, "", 0), (8.5, Q.OK, 12)),
    ]
    for arguments, expected in cases:
        dp.write_value(*arguments)
        read = dp.read_value(False)
        assert (read.get_value(), read.get_quality(), read.get_timestamp()) == expected, arguments
    # Every argument has a name: given as keywords, in any order, they pick the form of their names.
    keywords = [
        (dict(value=2.0, timestamp=20), (2.0, Q.OK, 20)),
        (dict(timestamp=21, quality=Q.BAD, value=3.0), (3.0, Q.BAD, 21)),
        (dict(value=4.0, timestamp=22, is_disable_publishing=True), (4.0, Q.OK, 22)),
        (dict(value=5.0, timestamp=23, quality=Q.SUSPECT, is_disable_publishing=False), (5.0, Q.SUSPECT, 23)),
        (dict(value=6.0, timestamp=24, quality=Q.OK, is_disable_publishing=False, overriding_server_alias="",
              overriding_value_size_limit_hdfs=0), (6.0, Q.OK, 24)),
    ]
    for arguments, expected in keywords:
        dp.write_value(**arguments)
        read = dp.read_value(check_bad_quality=False)
        assert (read.get_value(), read.get_quality(), read.get_timestamp()) == expected, arguments
    dp.write_value(7.0, quality=Q.BAD, timestamp=25)
    assert dp.read_value(False).get_quality() == Q.BAD
    with pytest.raises(TypeError):
        dp.write_value("x")
    with pytest.raises(TypeError):
        dp.write_value(1.0, quality=Q.BAD)  # no form without a time stamp


def test_bad_quality_is_raised_with_its_value(redis):
    dp = create_data_point(redis, new_uri("quality"), meta.MdVimoNumberDOUBLE(), "PyTestQuality")
    dp.write_value(2.5, 5, Q.SUSPECT)
    for read in (dp.read_value, lambda: dp.read_value(True)):
        with pytest.raises(vimo.QevVimoDpQualityWithValueExceptionDouble):
            read()
        assert vimo.QevVimoDpQualityWithValueExceptionDouble.get_value() == 2.5
    assert dp.read_value(False).get_quality() == Q.SUSPECT
    dp.set_quality(Q.OK)
    assert dp.read_value().get_value() == 2.5


def test_value_conversions(redis):
    uint8 = create_data_point(redis, new_uri("u8"), meta.MdVimoNumberUINT8(), "PyTestU8")
    for bad, error in ((256, OverflowError), (-1, OverflowError), (1.0, TypeError)):
        with pytest.raises(error):
            uint8.write_value(bad)
    binary = create_data_point(redis, new_uri("bin"), meta.MdVimoBINARY(), "PyTestBin")
    for written in (b"\x00\xff", bytearray([0, 255]), [0, 255], (0, 255), vimo.VectorBINARY([0, 255])):
        binary.write_value(written)
        assert binary.read_value().get_value() == [0, 255]
    binary.write_value(b"")
    assert binary.read_value().get_value() == []
    for bad, error in (([256], OverflowError), ("ab", TypeError)):
        with pytest.raises(error):
            binary.write_value(bad)
    doubles = create_data_point(redis, new_uri("vd"), meta.MdVimoVectorDOUBLE(), "PyTestVd")
    for written in ([1.0, 2.0], (1.0, 2.0), vimo.VectorDOUBLE([1.0, 2.0])):
        doubles.write_value(written)
        assert doubles.read_value().get_value() == [1.0, 2.0]


def test_a_text_takes_str_or_utf8_bytes_and_refuses_other_bytes(world):
    db = world.db
    text = db.create_data_point_string(new_uri("text"))
    for written in ("grüße", "grüße".encode(), bytearray("grüße".encode())):
        text.write_value(written, 1)
        assert text.read_value().get_value() == "grüße"
    texts = db.create_data_point_vector_string(new_uri("texts"))
    texts.write_value(["a"], 1)
    uri = new_uri("bytes")
    refusals = [
        lambda: text.write_value(NOT_UTF8, 2),
        lambda: texts.write_value(["a", NOT_UTF8], 2),
        lambda: db.create_data_point_by_value(uri, NOT_UTF8),
        lambda: vimo.QevVimoDpValueSTRING(NOT_UTF8, Q.OK, 0, cc.QevBasicDataType.STRING,
                                          vimo.QevVimoDataLocation.VALUE, "", 0),
    ]
    for refused in refusals:
        with pytest.raises(TypeError, match=r"^bytes given as text are no UTF-8 \('utf-8' codec can't decode byte "
                                            r"0xff in position 2: invalid start byte\)"):
            refused()
    assert text.read_value().get_timestamp() == texts.read_value().get_timestamp() == 1
    assert not db.data_point_exists(uri)


def test_a_text_of_no_utf8_stored_by_another_client_is_refused_by_the_read(world):
    db = world.db
    text = db.create_data_point_string(new_uri("foreign"))
    texts = db.create_data_point_vector_string(new_uri("foreigns"))
    ext.write_text_bytes(text, NOT_UTF8)
    ext.write_text_bytes(texts, [b"a", NOT_UTF8])
    cases = [(text, f"the STRING value of data point {text.get_uri().string()}"),
             (texts, f"element 1 of the VECTOR_STRING value of data point {texts.get_uri().string()}")]
    for dp, whose in cases:
        expected = f"'utf-8' codec can't decode byte 0xff in position 2: invalid start byte ({whose} is no UTF-8 text)"
        for read in (dp.read_value, lambda: dp.read_value(False)):
            with pytest.raises(UnicodeDecodeError, match=f"^{re.escape(expected)}$"):
                read()
        dp.write_value(["fine"] if dp is texts else "fine")
        assert dp.read_value().get_value() in ("fine", ["fine"])


def test_write_switch(redis):
    dp = create_data_point(redis, new_uri("switch"), meta.MdVimoNumberDOUBLE(), "PyTestSwitch")
    vimo.QevVimoGlobal.set_write_enabled(False)
    try:
        with pytest.raises(vimo.QevVimoWriteDisabledException):
            dp.write_value(1.0)
    finally:
        vimo.QevVimoGlobal.set_write_enabled(True)
    dp.write_value(1.0)


def test_matrix_data_point_is_its_vector_class(redis):
    dp = create_data_point(redis, new_uri("matrix"), meta.MdVimoMatrixDOUBLE(), "PyTestMatrix")
    assert type(dp) is vimo.QevVimoDataPointVectorDOUBLE
    assert dp.get_type() == cc.QevBasicDataType.MATRIX2D_DOUBLE
    assert type(dp.get_metadata()) is meta.MdVimoMatrixDOUBLE


def test_a_record_at_the_key_yields_to_the_first_write_of_a_new_data_point(redis):
    # The caller of the provider's creation made the data point's node: a record found at its key
    # is none of the new data point's values (the facade refuses an existing data point by its node).
    uri = new_uri("exists")
    md = meta.MdVimoNumberDOUBLE()
    create_data_point(redis, uri, md, "PyTestExists").write_value(1.0)
    redis.create_data_point(uri, md, vimo.QevVimoDataPointInfo()).write_value(2.0)
    assert redis.get_data_point(uri, vimo.ReadPolicy()).read_value(False).get_value() == 2.0


def test_value_classes():
    v = vimo.QevVimoDpValueVectorINT16([1, 2], Q.OK, 5, cc.QevBasicDataType.VECTOR_INT16,
                                       vimo.QevVimoDataLocation.VALUE, 0)
    got = v.get_value()
    got.append(9)
    assert v.get_value() == [1, 2] and v.get_timestamp() == 5 and v.get_number_of_slices() == 0
    v.insert_value(3)
    assert v.get_value() == [1, 2, 3]
    v.clear()
    assert v.get_value() == []
    s = vimo.QevVimoDpValueSTRING("x", Q.BAD, 1, cc.QevBasicDataType.STRING, vimo.QevVimoDataLocation.EXTERNALDB,
                                  "ext/key", 2)
    assert (s.get_data_location_key(), s.get_number_of_slices(), s.get_quality()) == ("ext/key", 2, Q.BAD)
    scalar = vimo.QevVimoDpValueUINT8(7, Q.OK, 1, cc.QevBasicDataType.DOUBLE, vimo.QevVimoDataLocation.VALUE, 0)
    assert (scalar.get_value(), scalar.get_type(), scalar.get_data_location_key()) == (7, cc.QevBasicDataType.DOUBLE, "")
    for cls in (vimo.QevVimoDataPointDOUBLE, vimo.QevVimoDataPointProvider, vimo.QevVimoTypedDataBase):
        with pytest.raises(TypeError):
            cls()


def test_registry_is_the_one_the_library_uses(redis):
    factory = vimo.QevVimoProviderFactory
    assert factory.remotefs_alias == "KWJXWFPT-hftzbaa-89xag36d-2199-7287-3ir9-bsea5kp43574"
    with pytest.raises(AttributeError):
        factory.remotefs_alias = "x"
    assert factory.get_pub_sub_data_point_provider() is redis
    assert factory.get_regular_data_point_provider(new_uri("any")) is redis
    with pytest.raises(vimo.QevVimoException, match="No external data point provider with server alias nothing found"):
        factory.get_external_data_point_provider("nothing")
    remote = vimo.QevVimoRemoteFileProvider("us-east-1", "http://127.0.0.1:1", "k", "s", "b")
    factory.register_external_data_point_provider("py-remote", remote)
    assert factory.get_external_data_point_provider("py-remote") is remote


def test_remote_file_provider_refuses_what_it_does_not_offer():
    uri = new_uri("raw")
    with pytest.raises(vimo.QevVimoException, match="^Not implemented$"):
        vimo.QevVimoRemoteFileProvider("us-east-1", "http://127.0.0.1:1", "k", "s", "b").delete_data_point(uri)


def test_util():
    assert len(vimo.QevVimoUtil.new_uuid()) == 36
    assert vimo.QevVimoUtil.make_vimo_uri(cc.Uri("qev.vimo:///A/B")).string() == "qev.vimo:///a/b"
    with pytest.raises(vimo.QevVimoInvalidUriException):
        vimo.QevVimoUtil.make_vimo_uri(cc.Uri("qev.vimo://host/a"))
    info = vimo.QevVimoDataPointInfo()
    assert vimo.QevVimoUtil.get_server_alias(info) == ""
    info.set_server_alias("ext")
    assert vimo.QevVimoUtil.get_server_alias(info) == "ext"
