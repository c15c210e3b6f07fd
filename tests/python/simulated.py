"""The simulated controller program run from a test, and waiting for what it streams."""
import gc
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

# Gripper values the simulated controller reports when a test asks for them.
GRIPPER = (0.5, 1.5, 2.5)
# Every arm command kind and the gripper's MIT kind.
ALL_CAPABILITIES = "0x7f"


def free_udp_port():
    """A loopback UDP port that nothing holds now (the host side binds it next)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SimulatedController:
    """One run of the simulated controller program. It streams arm states to the host's port on
    loopback from the start, since the host's UDP transport learns its peer from the first
    datagram it receives."""

    def __init__(self, program, options):
        if not program.exists():
            pytest.fail(f"{program} is missing: build the tests first")
        self.port = free_udp_port()
        self.uri = f"udp://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            [str(program), "--peer-port", str(self.port), *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if not ready.startswith("simulated controller on"):
            _, err = self.process.communicate(timeout=30)
            pytest.fail(f"the simulated controller did not start: {ready!r} {err!r}")
        self.commands_received = None
        self.lease_requests = None

    def lease_requests_so_far(self):
        """The lease durations asked for until now (in ms, in order), the program still running."""
        self.process.send_signal(signal.SIGUSR1)
        line = self.process.stdout.readline()
        found = re.fullmatch(r"lease requests so far \(ms\):(.*)\n", line)
        assert found, f"the simulated controller answered {line!r}"
        return [int(d) for d in found.group(1).split()]

    def stop(self):
        """Ends the program; returns how many streamed commands it received. The lease durations
        asked for (in ms, in order) are in lease_requests afterwards."""
        if self.process.poll() is None:
            self.process.terminate()
        out, _ = self.process.communicate(timeout=30)
        if self.commands_received is None:
            found = re.search(r"(\d+) commands received", out)
            self.commands_received = int(found.group(1)) if found else 0
            leases = re.search(r"^lease requests \(ms\):(.*)$", out, re.MULTILINE)
            self.lease_requests = [int(d) for d in leases.group(1).split()] if leases else []
        return self.commands_received


def wait_for(predicate, limit_s=20.0):
    """Polls `predicate` until it gives a true value (returned) or the limit passes (None). The
    limit only keeps a broken run from hanging; nothing is asserted about the time taken."""
    deadline = time.monotonic() + limit_s
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value or None
        time.sleep(0.0005)


def next_state(reader, where=lambda state: True):
    """The next new state (seq not 0) from `reader.read_once()` for which `where` holds."""
    def fresh():
        state = reader.read_once()
        return state if state.seq != 0 and where(state) else None

    state = wait_for(fresh)
    assert state is not None, "no matching state arrived"
    return state


def thread_ids():
    """The kernel ids of this process's threads now."""
    return frozenset(int(tid) for tid in os.listdir("/proc/self/task"))


def settled_thread_ids():
    """The process's threads before a step, with garbage collected first, taken after a thread
    has been started and joined (a sanitizer starts a helper thread of its own at the first one).

    A set of ids, never a count: the kernel still lists a joined thread for a moment, and a count
    that held it would never be come back to. A set holds that thread too, it may leave whenever
    it will, and a thread a step leaves running is one that the set does not hold."""
    gc.collect()
    worker = threading.Thread(target=lambda: None)
    worker.start()
    worker.join()
    return thread_ids()


def threads_started_since(baseline):
    """The threads listed now that `baseline` (a set of ids) does not hold."""
    return thread_ids() - baseline


def open_descriptors():
    """This process's open descriptors now: each number and what it refers to. A number is not
    enough, since a new descriptor may be given the number of one closed since."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except FileNotFoundError:
            pass  # the listing's own descriptor, closed by now
    return found


def threads_left_behind(baseline):
    """Waits until every thread that `baseline` does not hold has gone (all joined and left);
    gives those that have not, empty once all have."""
    gc.collect()
    left = [threads_started_since(baseline)]

    def none_left():
        left[0] = threads_started_since(baseline)
        return not left[0]

    wait_for(none_left, limit_s=10.0)
    return left[0]


def descriptors_opened_since(baseline):
    """The descriptors open now that `baseline` (from open_descriptors) does not hold, or that
    refer to something else. Not waited for: a call closes its descriptors before it returns."""
    gc.collect()
    return {fd: target for fd, target in open_descriptors().items() if baseline.get(fd) != target}
