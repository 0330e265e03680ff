"""None where a binding takes a listener, provider, configuration, metadata or callable object: pybind11
would pass it on as an empty pointer, which the library dereferences. Every such binding refuses it
with a TypeError that names the argument, and the process goes on. Each case runs in a process of
its own, so a case that ends the process fails alone."""
import os
import subprocess
import sys

import pytest

from conftest import TYPES, TYPE_IDS

SET_UP = """
import os
import QevConfigClientPyB as cc, QevVimoPyB as vimo
registry = vimo.QevVimoProviderFactory
vimo.QevVimoFactory.set_configurable_mode(vimo.QevVimoFactory.ConfigurableMode.USER_CONFIGURABLE_MODE)
db = vimo.QevVimoFactory.get_instance()
memory = vimo.QevVimoInMemoryDataPointProvider(vimo.QevVimoConfigClass())
registry.register_regular_data_point_provider(0, memory)
registry.register_pub_sub_data_point_provider(memory)
uri = cc.Uri(f"qev.vimo:///none{os.getpid()}/dp")
dp = db.create_data_point_double(uri)
other = cc.Uri(f"qev.vimo:///none{os.getpid()}/other")
"""

# Case: the call (then what used to dereference the empty pointer), and the argument refused.
CASES = {
    "subscribe": ("dp.subscribe(None)", "listener"),
    "subscribe answering at once": ("dp.subscribe(None, True)", "listener"),
    "unsubscribe": ("dp.unsubscribe(None)", "listener"),
    "regular provider": ("registry.register_regular_data_point_provider(1, None); db.data_point_exists(uri)",
                         "provider"),
    "external provider": ("registry.register_external_data_point_provider('none', None); "
                          "dp.write_value(1.0, 1, vimo.QevVimoDpQuality.OK, False, 'none')", "provider"),
    "publish/subscribe provider": ("registry.register_pub_sub_data_point_provider(None)", "provider"),
    "directory provider": ("registry.register_directory_provider(None); db.get_children(uri)", "directory_provider"),
    "provider listener": ("memory.subscribe(uri, None); dp.write_value(2.0)", "listener"),
    "provider listener removed": ("memory.unsubscribe(uri, None)", "listener"),
    "provider creation without metadata": ("memory.create_data_point(other, None, vimo.QevVimoDataPointInfo())",
                                           "metadata"),
    "provider creation without configuration": ("memory.create_data_point(other, vimo.meta.MdVimoNumberDOUBLE(), None)",
                                                 "data_point_info"),
    "start-up with a configuration": ("vimo.QevVimoFactory.reset_cache(); "
                                      "vimo.QevVimoFactory.get_instance_with_config(None)", "configuration"),
    "in-memory provider": ("vimo.QevVimoInMemoryDataPointProvider(None)", "configuration"),
    "Redis provider": ("vimo.QevVimoRedisDataPointProvider(None, '127.0.0.1', 1)", "configuration"),
    "client configuration key": ("vimo.QevVimoConfigClass().set_redis_servers(['0:127.0.0.1:1:SINGLE'], None)",
                                 "metadata"),
    "scheduler configuration key": ("vimo.QevVimoSchedulerConfig().set_calculation_nodes_uris([], None)",
                                    "metadata"),
    "data point configuration key": ("vimo.QevVimoDataPointInfo().set_uri('x', None)", "metadata"),
    "connection settings": ("vimo.QevVimoGlobal.set_vimo_db_configuration(None)", "configuration"),
    "directory visitor": ("vimo.QevVimoDirectoryTreeProvider().visit_if(None, lambda uri: True)", "visitor"),
    "server alias": ("vimo.QevVimoUtil.get_server_alias(None)", "data_point_info"),
    "metadata stored": ("vimo.QevVimoUtil.save_or_update_metadata(None)", "definition"),
    "directory predicate": ("vimo.QevVimoDirectoryTreeProvider().visit_if(lambda uri: None, None)", "predicate"),
}


@pytest.mark.parametrize("call, argument", CASES.values(), ids=CASES.keys())
def test_none_is_refused_with_a_type_error_naming_the_argument(seeded_store, call, argument):
    script = SET_UP + f"try:\n    {call}\nexcept TypeError as error:\n    print(error)\nelse:\n    print('accepted')\n"
    run = subprocess.run([sys.executable, "-c", script], env=dict(os.environ), capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, f"exit code {run.returncode}\n{run.stdout}{run.stderr}"
    assert f"{argument}: " in run.stdout and "Invoked with:" in run.stdout and "None" in run.stdout, run.stdout


@pytest.mark.parametrize("listener_class, code", [(entry[2], entry[4]) for entry in TYPES], ids=TYPE_IDS)
def test_a_listener_class_refuses_none_as_its_handler(listener_class, code):
    # Accepted, every notification would fail on the library's threads instead.
    with pytest.raises(TypeError, match=r"handler: ") as refused:
        listener_class(None, code)
    assert "Invoked with: None" in str(refused.value)
    assert listener_class(object(), code).get_type() == code
