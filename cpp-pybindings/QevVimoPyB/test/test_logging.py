"""The library's log lines reach Python's logging: under the library's logger names, at the mapped
levels, from library threads, with the library's loggers passing only what Python would keep."""
import logging
import os
import subprocess
import sys
import threading
import textwrap

import pytest

from conftest import (Collector, Failing, cc, create_data_point, ext, meta, new_uri, repeat_until, subs, unraisables,
                      vimo, wait_until_quiet)

TRACE, DEBUG, INFO, WARN, ERROR, FATAL = 0, 10000, 20000, 30000, 40000, 50000  # log4cplus levels


def test_listener_failure_is_logged_under_the_library_logger_name(redis):
    uri = new_uri("logged")
    dp = create_data_point(redis, uri, meta.MdVimoNumberDOUBLE(), "PyLogged")
    listener = subs.QevVimoDpSubscriptionDouble(Failing(), cc.QevBasicDataType.DOUBLE)
    writer = redis.get_data_point(uri, vimo.ReadPolicy())
    collector = Collector(lambda record: record.levelno == logging.WARNING and "handler failed" in record.getMessage())
    logger = logging.getLogger("QevVimoDataPoint")
    logger.addHandler(collector)
    try:
        with unraisables():
            dp.subscribe(listener)
            # The first writes may come before the subscription is live.
            assert repeat_until(lambda: writer.write_value(1.0), collector.arrived)
            dp.unsubscribe(listener)
            wait_until_quiet(dp, lambda: writer.write_value(2.0), "new_value")
        record = collector.matching[0]
        assert record.name == "QevVimoDataPoint" and record.thread != threading.get_ident()
        assert record.getMessage() == (f"Listener NewValue for data point uri:{uri.string()} failed. "
                                       "What: ValueError: handler failed")
    finally:
        logger.removeHandler(collector)


def test_library_loggers_pass_only_what_python_keeps():
    name, later = "QevVimoLevelProbe", "QevVimoLaterLevelProbe"
    root = logging.getLogger()
    before = root.level
    try:
        root.setLevel(logging.WARNING)
        assert not ext.log_enabled(name, DEBUG) and ext.log_enabled(name, WARN)
        logging.getLogger(name).setLevel(logging.DEBUG)
        assert ext.log_enabled(name, DEBUG) and not ext.log_enabled(name, TRACE)
        logging.getLogger(name).setLevel(5)
        assert ext.log_enabled(name, TRACE)
        # A Python level set before the library made its logger of that name.
        logging.getLogger(later).setLevel(logging.INFO)
        assert ext.log_enabled(later, INFO) and not ext.log_enabled(later, DEBUG)
        logging.disable(logging.ERROR)
        assert not ext.log_enabled(name, ERROR) and ext.log_enabled(name, FATAL)
        logging.disable(logging.NOTSET)
        logging.getLogger(name).setLevel(logging.NOTSET)
        root.setLevel(logging.ERROR)
        assert not ext.log_enabled(name, WARN) and ext.log_enabled(name, ERROR)
    finally:
        logging.disable(logging.NOTSET)
        for probe in (name, later):
            logging.getLogger(probe).setLevel(logging.NOTSET)
        root.setLevel(before)


def run_python(script, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=dict(os.environ, **env),
                          capture_output=True, text=True, timeout=60)


def test_a_warning_reaches_the_last_resort_handler_on_stderr(seeded_store):
    # Nothing configured, neither logging nor log4cplus: the in-memory provider calls the failing
    # listener on the writing thread; Python shows the exception it cannot raise, with its traceback,
    # and the library logs the failure at WARN.
    run = run_python("""
        import os
        import QevConfigClientPyB as cc, QevVimoPyB as vimo
        class Failing:
            def new_value(self, value, uri): raise ValueError("handler failed")
            def value_stale(self, uri): pass
            def value_changed(self, uri): pass
            def dp_removed(self, uri): pass
        factory = vimo.QevVimoFactory
        factory.set_configurable_mode(factory.ConfigurableMode.USER_CONFIGURABLE_MODE)
        db = factory.get_instance()
        memory = vimo.QevVimoInMemoryDataPointProvider(vimo.QevVimoConfigClass())
        vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, memory)
        vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(memory)
        dp = db.create_data_point_double(cc.Uri(f"qev.vimo:///lastresort{os.getpid()}/dp"))
        dp.subscribe(vimo.subs.QevVimoDpSubscriptionDouble(Failing(), cc.QevBasicDataType.DOUBLE))
        dp.write_value(2.0)
    """)
    assert run.returncode == 0, run.stderr
    assert "Exception ignored in: <bound method Failing.new_value of" in run.stderr, run.stderr
    assert "Traceback (most recent call last):" in run.stderr, run.stderr
    assert ("Listener NewValue for data point uri:qev.vimo:///lastresort" in run.stderr
            and "failed. What: ValueError: handler failed" in run.stderr), run.stderr
    assert "log4cplus:ERROR" not in run.stderr, run.stderr


def test_lines_of_every_level_from_a_library_thread_while_python_holds_the_interpreter_lock():
    # The thread that logs is waited for with the interpreter lock held: had the bridge taken that
    # lock on the logging thread, neither would ever go on (the subprocess's time-out).
    run = run_python("""
        import logging, sys
        import QevVimoPyB, vimo_pytest_ext as ext
        logging.basicConfig(level=1, stream=sys.stdout, format="%(name)s|%(levelname)s|%(levelno)s|%(message)s")
        for level in (0, 10000, 20000, 30000, 40000, 50000):
            ext.log_from_library_thread("QevVimoProbe", level, f"line {level}")
    """)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines() == [
        "QevVimoProbe|TRACE|5|line 0", "QevVimoProbe|DEBUG|10|line 10000", "QevVimoProbe|INFO|20|line 20000",
        "QevVimoProbe|WARNING|30|line 30000", "QevVimoProbe|ERROR|40|line 40000",
        "QevVimoProbe|CRITICAL|50|line 50000"], run.stdout


def test_log4cplus_configured_before_the_import_is_left_alone():
    run = run_python("""
        import logging, sys
        import vimo_pytest_ext as ext
        ext.configure_log4cplus()
        import QevVimoPyB
        logging.basicConfig(level=1, stream=sys.stdout)
        ext.log_from_library_thread("QevVimoProbe", 30000, "kept by log4cplus")
        print(ext.log_enabled("QevVimoProbe", 0))
    """)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "False\n" and run.stderr == "QevVimoProbe|WARN|kept by log4cplus\n", run.stdout + run.stderr
