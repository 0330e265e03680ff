"""One settings object, one provider registry, one call context and one stale timer per value type
in the process, shared by QevVimoPyB, the test extension (which compiles the same header code with
its own flags) and the client library, whatever the build type and the order of the imports."""
import os
import re
import subprocess
import sys

from conftest import ext, vimo

# Demangled names of the process-wide objects; only the client library may define them.
OBJECTS = re.compile(r"GetGlobalFactory\(\)::global|QevVimoProviderFactory::GetFactory\(\)::factory"
                     r"|GetTimer\(\)::timer|QevVimoCallContext::m_thread_pool")


def symbols(path, *options):
    run = subprocess.run(["nm", "-C", *options, path], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


def loaded_client_library():
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libqev-services-vimo-client" in line}
    assert len(paths) == 1, paths
    return paths.pop()


def test_only_the_client_library_defines_the_process_wide_objects():
    library = loaded_client_library()
    assert [line for line in symbols(library, "-D", "--defined-only") if OBJECTS.search(line)]
    for module in (vimo.__file__, ext.__file__):
        defined = [line for options in (("--defined-only",), ("-D", "--defined-only"))
                   for line in symbols(module, *options) if OBJECTS.search(line)]
        assert defined == [], module
        undefined = "\n".join(symbols(module, "-D", "--undefined-only"))
        assert "QevVimoGlobal::GetGlobalFactory()" in undefined and "QevVimoProviderFactory::GetFactory()" in undefined


def test_one_registry_and_one_settings_object_across_modules(redis):
    assert ext.pub_sub_provider() is redis
    before = vimo.QevVimoGlobal.get_target_config_data_points_path()
    try:
        vimo.QevVimoGlobal.set_target_config_data_points_path("/py/elsewhere")
        assert ext.data_points_path() == "/py/elsewhere"
    finally:
        vimo.QevVimoGlobal.set_target_config_data_points_path(before)


def test_one_registry_with_the_test_extension_imported_first(tmp_path):
    script = """
import vimo_pytest_ext as ext
import QevVimoPyB as vimo
provider = vimo.QevVimoInMemoryDataPointProvider(vimo.QevVimoConfigClass())
vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(provider)
assert ext.pub_sub_provider() is provider
vimo.QevVimoGlobal.set_target_config_data_points_path("/first/elsewhere")
assert ext.data_points_path() == "/first/elsewhere"
vimo.QevVimoGlobal.set_target_config_data_points_path("/vimo/datapoints")
# The library's own code finds the provider registered from Python.
vimo.QevVimoDirectoryTreeProvider()
print("shared")
"""
    env = dict(os.environ, QEV_CONFIG_DIR=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stdout.strip() == "shared", run.stdout + run.stderr
