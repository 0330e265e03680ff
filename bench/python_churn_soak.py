"""Churn soak of the Python module on the Redis provider (VIMO_TEST_REDIS): a service whose data
points come and go. Run by hand; CTest runs a 20 s smoke of it.

A pool of subscribed data points is kept at a fixed size while data points are created, subscribed,
written, dropped and deleted at a fixed rate. Each new data point is subscribed one of three ways,
and dropped the matching way:
  - plain: a handler that does not keep the data point; the data point object is dropped;
  - unsubscribed: the listener is unsubscribed first, then the data point object is dropped;
  - keeper: a handler that keeps its data point and its listener (self.dp = dp); the handler is
    dropped and Python's collector, left to run on its own, frees the cycle.
Every data point is deleted once dropped. Printed every interval: the Redis channels this process
holds (of this run's data points, and in all), Redis used_memory, this process's RSS, the
data points churned and the dropped keepers still alive, each sample taken right after a collection
(gc.collect(), as a service that runs the collector every interval would; between samples Python's
collector runs on its own, and the keepers it has not reached yet keep their channels); at the end the growth of used_memory and RSS after the first 2 minutes
(bar: under 5 %) and whether the channels stayed within the pool.

Usage: python_churn_soak.py [--minutes M] [--rate R] [--pool N] [--interval S] [--smoke]
       (the modules are imported from PYTHONPATH: <build>/python)
"""
import argparse
import gc
import os
import shutil
import socket
import sys
import tempfile
import time
import weakref

WAYS = ("plain", "unsubscribed", "keeper")


def redis_command(address, *arguments):
    """One command on a new connection; a bulk string, an integer or a list of bulk strings."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as connection:
        request = f"*{len(arguments)}\r\n" + "".join(f"${len(a.encode())}\r\n{a}\r\n" for a in arguments)
        connection.sendall(request.encode())
        reply = connection.makefile("rb")

        def read():
            line = reply.readline().rstrip(b"\r\n")
            kind, rest = line[:1], line[1:]
            if kind == b"$":
                return None if int(rest) < 0 else reply.read(int(rest) + 2)[:-2].decode()
            if kind == b"*":
                return [read() for _ in range(int(rest))]
            if kind == b":":
                return int(rest)
            if kind == b"-":
                raise RuntimeError(rest.decode())
            return rest.decode()

        return read()


def used_memory(address):
    info = redis_command(address, "INFO", "memory")
    return next(int(line.split(":")[1]) for line in info.splitlines() if line.startswith("used_memory:"))


def rss_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))


class Handler:
    """Counts what it hears; heard[0] is shared by all handlers of the run."""

    def __init__(self, heard):
        self.heard = heard

    def new_value(self, value, uri):
        self.heard[0] += 1

    value_stale = value_changed = dp_removed = lambda self, uri: None


class Keeper(Handler):
    def __init__(self, vimo, double, dp, heard):
        super().__init__(heard)
        self.dp = dp
        self.listener = vimo.subs.QevVimoDpSubscriptionDouble(self, double)
        dp.subscribe(self.listener)


def run(args, address):
    import QevConfigClientPyB as cc
    import QevVimoPyB as vimo
    double = cc.QevBasicDataType.DOUBLE
    vimo.QevVimoGlobal.set_write_enabled(True)
    vimo.QevVimoGlobal.get_vimo_db_configuration().db_subscriber_socket_timeout_ms = 250
    factory = vimo.QevVimoFactory
    factory.set_configurable_mode(factory.ConfigurableMode.USER_CONFIGURABLE_MODE)
    db = factory.get_instance_with_config(vimo.QevVimoConfigClass())
    host, port = address.rsplit(":", 1)
    provider = vimo.QevVimoRedisDataPointProvider(vimo.QevVimoConfigClass(), host, int(port))
    vimo.QevVimoProviderFactory.register_regular_data_point_provider(0, provider)
    vimo.QevVimoProviderFactory.register_pub_sub_data_point_provider(provider)
    provider.start_subscription()
    standard = vimo.meta.MdVimoNumberDOUBLE()
    standard.set_instance_name("VimoDoubleStd")
    vimo.QevVimoUtil.save_or_update_metadata(standard)

    prefix = f"soak{os.getpid()}"
    heard = [0]
    pool = []  # (uri, way, what keeps the subscription)
    churned = {way: 0 for way in WAYS}
    keepers_freed = []  # weak references to dropped keepers
    counter = 0

    def subscribe_new():
        nonlocal counter
        counter += 1
        way = WAYS[counter % len(WAYS)]
        uri = cc.Uri(f"qev.vimo:///{prefix}/dp{counter}")
        db.create_data_point_double(uri).write_value(0.5)
        dp = db.get_data_point_double(uri)
        if way == "keeper":
            held = Keeper(vimo, double, dp, heard)
        else:
            listener = vimo.subs.QevVimoDpSubscriptionDouble(Handler(heard), double)
            dp.subscribe(listener)
            held = (dp, listener) if way == "unsubscribed" else dp
        dp.write_value(1.0)
        pool.append((uri, way, held))

    def drop_oldest():
        uri, way, held = pool.pop(0)
        if way == "unsubscribed":
            dp, listener = held
            dp.unsubscribe(listener)
        elif way == "keeper":
            keepers_freed.append(weakref.ref(held))
        del held
        db.delete_data_point(uri)
        churned[way] += 1

    def channels():
        """(this run's channels, all channels and patterns), of one listing."""
        everything = redis_command(address, "PUBSUB", "CHANNELS")
        ours = sum(f"/{prefix}/" in channel for channel in everything)
        return ours, len(everything) + redis_command(address, "PUBSUB", "NUMPAT")

    samples = []  # (seconds, our channels, all channels, used_memory, rss)
    print(f"pool {args.pool} data points, churn {args.rate}/s, {args.minutes} min, Redis {address}")
    print(f"{'time':>6s} {'our ch':>7s} {'all ch':>7s} {'used_memory':>12s} {'RSS':>12s} {'churned':>8s} "
          f"{'keepers alive':>13s}", flush=True)
    begin = time.monotonic()
    next_sample = begin
    step = 1.0 / args.rate
    next_step = begin
    end = begin + args.minutes * 60
    while True:
        now = time.monotonic()
        if now >= next_sample:
            gc.collect()  # the dropped keepers' cycles that the collector's own runs have not reached yet
            keepers_freed[:] = [ref for ref in keepers_freed if ref() is not None]
            ours, everything = channels()
            sample = (now - begin, ours, everything, used_memory(address), rss_bytes())
            samples.append(sample)
            print(f"{sample[0]:6.0f} {ours:7d} {everything:7d} {sample[3]:12d} {sample[4]:12d} "
                  f"{sum(churned.values()):8d} {len(keepers_freed):13d}", flush=True)
            next_sample += args.interval
        if now >= end:
            break
        if now < next_step:
            time.sleep(min(next_step, next_sample) - now)
            continue
        next_step += step
        subscribe_new()
        if len(pool) > args.pool:
            drop_oldest()

    while pool:
        drop_oldest()
    settle = time.monotonic() + 20
    while (channels()[0] > 0 or any(ref() is not None for ref in keepers_freed)) and time.monotonic() < settle:
        gc.collect()  # a cycle a library thread held for a moment goes at a later collection
        time.sleep(0.5)
    left = channels()[0]
    alive = sum(ref() is not None for ref in keepers_freed)
    print(f"after dropping the pool: our channels {left}, keepers alive {alive}, churned {churned}")
    return report(args, samples, left == 0 and alive == 0)


def report(args, samples, released):
    """Exit status: 0 when everything dropped was let go, the channels stayed within the pool (and
    one interval's churn), and, over a run longer than 4 minutes, used_memory and RSS grew less than
    5 % after the first 2 minutes."""
    bounded = all(s[1] <= args.pool + args.rate * args.interval for s in samples)
    print(f"channels of this run within the pool throughout: {'yes' if bounded else 'NO'}; "
          f"all let go at the end: {'yes' if released else 'NO'}")
    level = True
    at_two = [s for s in samples if s[0] >= 120]
    if args.minutes > 4 and at_two:
        base, last = at_two[0], samples[-1]
        for name, index in (("Redis used_memory", 3), ("RSS", 4)):
            growth = 100.0 * (last[index] - base[index]) / base[index]
            level = level and growth < 5.0
            print(f"{name}: {base[index]} at {base[0]:.0f} s, {last[index]} at {last[0]:.0f} s: growth "
                  f"{growth:+.1f} % (bar < 5 %: {'met' if growth < 5.0 else 'MISSED'})")
    return 0 if released and bounded and level else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--rate", type=float, default=50.0, help="data points churned per second")
    parser.add_argument("--pool", type=int, default=300, help="data points subscribed at any time")
    parser.add_argument("--interval", type=float, default=30.0, help="seconds between samples")
    parser.add_argument("--smoke", action="store_true", help="20 s, small pool (CTest)")
    args = parser.parse_args()
    if args.smoke:
        args.minutes, args.rate, args.pool, args.interval = 1 / 3, 20.0, 30, 5.0
    address = os.environ.get("VIMO_TEST_REDIS")
    if not address:
        print("VIMO_TEST_REDIS is not set", file=sys.stderr)
        return 2
    config_dir = tempfile.mkdtemp(prefix="vimo-pysoak-config-")
    os.environ["QEV_CONFIG_DIR"] = config_dir
    try:
        return run(args, address)
    finally:
        shutil.rmtree(config_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
