"""The texts of the library's errors reach Python with the exception."""
import logging
import subprocess

import pytest

from conftest import Collector, Recorder, cc, host_and_port, new_uri, require_env, subs, vimo


def test_undefined_metadata_names_the_instance_and_the_data_point(world):
    uri = new_uri("nometa")
    with pytest.raises(vimo.QevVimoUndefinedMetadataException) as raised:
        world.db.create_data_point(uri, "NoSuchMetadata")
    assert str(raised.value) == f"Metadata instance: NoSuchMetadata is not defined for data point uri: {uri.string()}"
    assert not world.db.data_point_exists(uri)


def redis_command(*arguments, data=None):
    """A command to the test Redis; `data` is sent as its last argument (it may hold any bytes)."""
    host, port = host_and_port(require_env("VIMO_TEST_REDIS"))
    run = subprocess.run(["redis-cli", "-h", host, "-p", str(port), *(["-x"] if data is not None else []), *arguments],
                         input=data, capture_output=True, timeout=30)
    assert run.returncode == 0, run.stderr
    return run.stdout[:-1]  # its line end


@pytest.mark.parametrize("world", ["redis"], indirect=True)
@pytest.mark.parametrize("location", [0, 2], ids=["value in the record", "value said to be kept outside"])
def test_a_record_of_no_value_type_names_the_data_point_and_the_type_code(world, location):
    db = world.db
    uri = new_uri("typecode")
    dp = db.create_data_point_double(uri)
    dp.write_value(1.5)
    listener = subs.QevVimoDpSubscriptionDouble(Recorder(), cc.QevBasicDataType.DOUBLE)
    dp.subscribe(listener)
    # Byte 9 of a record is its data location, byte 10 its type code.
    redis_command("SETRANGE", uri.path(), "9", data=bytes([location, 0x7F]))
    named = f"Storage for this type not supported: type code 127 in the record of data point uri: {uri.string()}"
    for call in (dp.read_value, lambda: db.get_data_point(uri), lambda: db.get_data_point_double(uri)):
        with pytest.raises(vimo.QevVimoException) as raised:
            call()
        assert str(raised.value) == "De-serialization error:" + named
    assert db.data_point_exists(uri)
    # The same bytes announced as a value: the listener's data point logs what it could not hand over.
    warnings = Collector(lambda record: record.levelno == logging.WARNING and uri.path() in record.getMessage())
    logging.getLogger("QevVimoDataPoint").addHandler(warnings)
    try:
        world.pubsub.publish(uri.path(), b"\x00" + redis_command("GET", uri.path()))
        assert warnings.wait_until(lambda found: found)
    finally:
        logging.getLogger("QevVimoDataPoint").removeHandler(warnings)
    assert warnings.matching[0].getMessage().endswith(
        "failed. What: De-serialization error:Storage for this type not supported: type code 127")
    dp.unsubscribe(listener)
    db.delete_data_point(uri)
    assert not db.data_point_exists(uri)
