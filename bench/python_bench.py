"""Benchmark of the Python module QevVimoPyB on the Redis provider (VIMO_TEST_REDIS).

1. write_value / read_value of a double from Python against the same calls made from C++ on the
   same data point object in the same process (vimo_bench_ext), interleaved; median of the runs
   and the ratio Python / C++ per call (bar: 1.5).
2. A Python listener on one subscribed data point while another process writes it at a fixed
   rate (10,000 writes/s): CPU time of this (listening) process between the first and the last
   notification, as a share of one core (bar: 20 %), and the notifications lost (bar: none);
   beside it the same with a C++ listener (vimo_bench_ext), the library's own cost, and the Python
   listener beside a Python listener that raises on every value (the ratio of the two Python
   figures is the cost of a raising listener to the others). Medians of 3 runs each; a lost or
   reordered notification makes the benchmark fail.

Usage: python_bench.py [--smoke]      (the modules are imported from PYTHONPATH: <build>/python)
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RATE = 10_000


def start(host, port):
    """The facade over the Redis provider registered from Python (user mode, no stored client
    configuration needed), and the provider."""
    import QevVimoPyB as vimo
    vimo.QevVimoGlobal.set_write_enabled(True)
    vimo.QevVimoGlobal.get_vimo_db_configuration().db_subscriber_socket_timeout_ms = 250
    factory = vimo.QevVimoFactory
    factory.set_configurable_mode(factory.ConfigurableMode.USER_CONFIGURABLE_MODE)
    db = factory.get_instance_with_config(vimo.QevVimoConfigClass())
    provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, port)
    vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, provider)
    vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(provider)
    return db, provider


def writer(uri, count, rate, host, port):
    """The second process: writes 1 .. count at `rate` per second from C++."""
    import QevConfigClientPyB as cc
    import vimo_bench_ext as ext
    db, _ = start(host, port)
    dp = db.get_data_point_double(cc.Uri(uri))
    elapsed = ext.write_at_rate(dp, count, rate)
    print(f"{count / elapsed:.0f}", flush=True)


def per_call_comparison(vimo, ext, dp, calls, runs):
    times = {"py write": [], "c++ write": [], "py read": [], "c++ read": []}
    for _ in range(runs):
        begin = time.perf_counter_ns()
        for i in range(calls):
            dp.write_value(float(i))
        times["py write"].append((time.perf_counter_ns() - begin) / calls)
        times["c++ write"].append(ext.time_write_value(dp, calls))
        begin = time.perf_counter_ns()
        for _ in range(calls):
            dp.read_value()
        times["py read"].append((time.perf_counter_ns() - begin) / calls)
        times["c++ read"].append(ext.time_read_value(dp, calls))
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"\nwrite_value/read_value of a double, {calls} calls x {runs} runs (median ns per call)")
    for operation in ("write", "read"):
        py, cpp = median["py " + operation], median["c++ " + operation]
        ratio = py / cpp
        print(f"  {operation:5s}  Python {py:9.0f}  C++ {cpp:9.0f}  ratio {ratio:.3f}  "
              f"(bar <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'})")


class Counter:
    """Listener handler: counts the positive values (in order or not) and notes clock and process
    CPU time at the first one and at the value `expected`."""

    def __init__(self, expected):
        self.expected = expected
        self.received = 0
        self.in_order = True
        self.first = self.last = None
        self.done = threading.Event()

    def new_value(self, value, uri):
        number = value.get_value()
        if number <= 0:  # a late answer to the probe's writes
            return
        self.received += 1
        self.in_order = self.in_order and number == self.received
        if self.received == 1:
            self.first = (time.monotonic(), cpu_seconds())
        if number == self.expected:
            self.last = (time.monotonic(), cpu_seconds())
            self.done.set()

    def value_stale(self, uri):
        pass

    def value_changed(self, uri):
        pass

    def dp_removed(self, uri):
        pass

    def result(self, seconds):
        """As CountingListener.result of the C++ side: (received, in order, CPU share or -1)."""
        if not self.done.wait(seconds):
            return self.received, self.in_order, -1.0
        return self.received, self.in_order, (self.last[1] - self.first[1]) / (self.last[0] - self.first[0])


class Raising(Counter):
    """Listener handler that raises on every value."""

    def __init__(self):
        super().__init__(expected=-1.0)

    def new_value(self, value, uri):
        raise ValueError("this listener raises on every value")


class Probe(Counter):
    """Handler that only tells when the subscription is live."""

    def __init__(self):
        super().__init__(expected=-1.0)
        self.live = threading.Event()

    def new_value(self, value, uri):
        self.live.set()


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def listener_run(modules, db, host, port, seconds, kind):
    """One run: a listener of `kind` ("Python", "Python beside raising" or "C++") on a new data point
    that another process writes at RATE per second. Returns (CPU % of a core, writer rate, lost, in
    order)."""
    vimo, cc, ext = modules
    double = cc.QevBasicDataType.DOUBLE
    uri = cc.Uri(f"qev.vimo:///bench/py{os.getpid()}/listened{time.monotonic_ns()}")
    dp = db.create_data_point_double(uri)
    probe = Probe()
    probe_listener = vimo.subs.QevVimoDpSubscriptionDouble(probe, double)
    dp.subscribe(probe_listener)
    for _ in range(100):  # the channel subscription becomes live on the subscription thread
        dp.write_value(0.0)
        if probe.live.wait(0.1):
            break
    else:
        raise RuntimeError("the subscription did not become live")
    dp.unsubscribe(probe_listener)
    count = int(RATE * seconds)
    if kind != "C++":
        counter = Counter(float(count))
        dp.subscribe(vimo.subs.QevVimoDpSubscriptionDouble(counter, double))
        if kind == "Python beside raising":
            dp.subscribe(vimo.subs.QevVimoDpSubscriptionDouble(Raising(), double))
    else:
        counter = ext.CountingListener(float(count))
        ext.subscribe(dp, counter)
    out = subprocess.run([sys.executable, __file__, "--writer", uri.string(), str(count), str(RATE), host, str(port)],
                         capture_output=True, text=True, timeout=seconds * 10 + 60)
    if out.returncode != 0:
        raise RuntimeError("writer failed: " + out.stderr)
    received, in_order, share = counter.result(10)
    db.delete_data_point(uri)
    return 100.0 * share, int(out.stdout), count - received, in_order


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true", help="short runs (CTest)")
    parser.add_argument("--writer", nargs=5, metavar=("URI", "COUNT", "RATE", "HOST", "PORT"))
    args = parser.parse_args()
    if args.writer:
        uri, count, rate, host, port = args.writer
        writer(uri, int(count), float(rate), host, int(port))
        return 0

    address = os.environ.get("VIMO_TEST_REDIS")
    if not address:
        print("VIMO_TEST_REDIS is not set", file=sys.stderr)
        return 2
    host, port = address.rsplit(":", 1)
    port = int(port)
    config_dir = tempfile.mkdtemp(prefix="vimo-pybench-config-")
    os.environ["QEV_CONFIG_DIR"] = config_dir  # the writer's too
    try:
        return measure(args.smoke, host, port)
    finally:
        shutil.rmtree(config_dir, ignore_errors=True)


def measure(smoke, host, port):
    import QevConfigClientPyB as cc
    import QevVimoPyB as vimo
    import vimo_bench_ext as ext
    db, provider = start(host, port)
    standard = vimo.meta.MdVimoNumberDOUBLE()
    standard.set_instance_name("VimoDoubleStd")
    vimo.QevVimoUtil.save_or_update_metadata(standard)

    dp = db.create_data_point_double(cc.Uri(f"qev.vimo:///bench/py{os.getpid()}/calls"))
    per_call_comparison(vimo, ext, dp, calls=300 if smoke else 3000, runs=3 if smoke else 5)
    db.delete_data_point(dp.get_uri())

    provider.start_subscription()
    seconds = 1 if smoke else 5
    kinds = ("Python", "Python beside raising", "C++")
    runs = {kind: [] for kind in kinds}
    for _ in range(3):
        for kind in kinds:
            runs[kind].append(listener_run((vimo, cc, ext), db, host, port, seconds, kind))
    print(f"\nListener on one data point, another process writing {RATE}/s for {seconds} s, 3 runs each")
    for kind in kinds:
        for number, (share, rate, missing, in_order) in enumerate(runs[kind], 1):
            print(f"  {kind:21s} run {number}: writer rate {rate}/s, listener process CPU {share:.1f} % of a core, "
                  f"lost {missing}, {'in order' if in_order else 'OUT OF ORDER'}")
    cpu = {kind: statistics.median(run[0] for run in runs[kind]) for kind in kinds}
    lost = sum(run[2] for kind in kinds for run in runs[kind])
    print(f"  median CPU: Python listener {cpu['Python']:.1f} % (bar <= 20 %: "
          f"{'met' if cpu['Python'] <= 20 else 'MISSED'}), C++ listener {cpu['C++']:.1f} %, "
          f"ratio {cpu['Python'] / cpu['C++']:.2f}; lost {lost} (bar: none: {'met' if lost == 0 else 'MISSED'})")
    print(f"  median CPU of the Python listener beside one that raises on every value: "
          f"{cpu['Python beside raising']:.1f} %, ratio raising_listener {cpu['Python beside raising'] / cpu['Python']:.2f} "
          f"(no bar)")
    vimo.QevVimoProviderFactory.clear_all_data_point_providers()
    return 0 if lost == 0 and all(run[3] for kind in kinds for run in runs[kind]) else 1


if __name__ == "__main__":
    sys.exit(main())
