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


def thread_count():
    return len(os.listdir("/proc/self/task"))


def settle_threads():
    """The process's thread count once no thread of ours is running, taken after a thread has
    been started and joined (a sanitizer starts a helper thread of its own at the first one)."""
    gc.collect()
    worker = threading.Thread(target=lambda: None)
    worker.start()
    worker.join()
    # A joined thread may linger in /proc/self/task for a moment.
    wait_for(lambda: str(worker.native_id) not in os.listdir("/proc/self/task"), limit_s=10.0)
    return thread_count()


def threads_come_back_to(count):
    """Whether the thread count comes back to `count`: every thread joined and gone."""
    gc.collect()
    return wait_for(lambda: thread_count() == count, limit_s=10.0) is not None
