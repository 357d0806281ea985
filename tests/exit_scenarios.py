"""Programs whose daemon threads are still inside a native call when the
interpreter exits. Up to 3.13 the interpreter ends such a thread where it
next asks for the interpreter lock, by unwinding its stack (the cleanups of
our C++ frames run then, without the lock); from 3.14 on it leaves the thread
waiting there for good, our frames and what they hold in place. Either way
the process must exit with the program's own status, without a fatal
message, and without waiting for the thread (a hang ends in run_program's
timeout).

REALISTIC: programs as users write them; whether a thread is caught inside a
native call at the moment of exit varies from run to run (tools/exit-soak
runs them many times).

PARKED: one program per kind of entry point, deterministic. The daemon
thread is kept inside the native call, in Python code the call runs
(`park()`: sets `entered`, then wakes every millisecond, asking for the
interpreter lock each time); the main thread waits for `entered` and ends.
Once finalisation has begun, `Linger` keeps the interpreter lock free for a
moment (as any finaliser that waits does), so the parked thread asks for it
then, inside the native call, and is ended there (up to 3.13) or left
waiting (3.14 on).
"""

import subprocess
import sys

REALISTIC = {
    # A pool's worker thread, marked daemon, still recycling blocks.
    "tree-worker": """
import threading, time
from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.memory_block import MemoryBlock
tree = FastRedBlackTree()
for i in range(64): tree.insert(4096, MemoryBlock(i * 4096, 4096))
def worker(i=0):
    while True:
        b = MemoryBlock(i % 64 * 4096, 4096); i += 1
        tree.delete(4096, b) and tree.insert(4096, b)
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.05)
""",
    # A monitoring thread polling the machine's capabilities.
    "probe-monitor": """
import threading, time
from vantrel.native import hardware_probe
def monitor():
    while True:
        hardware_probe.detect_capabilities()
threading.Thread(target=monitor, daemon=True).start()
time.sleep(0.05)
""",
    # A daemon thread waiting for the tree's lock, which the main thread
    # holds up to its last line.
    "tree-lock-wait": """
import threading, time
from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.memory_block import MemoryBlock
tree = FastRedBlackTree()
lock = tree.get_write_lock()
lock.acquire()
def worker():
    while True:
        tree.insert(4096, MemoryBlock(0, 4096))
        tree.remove_ge(4096)
threading.Thread(target=worker, daemon=True).start()
time.sleep(0.02)
lock.release()
""",
}

PARK = """
import sys, threading, time
entered = threading.Event()
def park(sleep=time.sleep):
    entered.set()
    while True:
        sleep(0.001)
class Linger:
    def __init__(self, first=None):
        self.first, self.sleep = first, time.sleep
    def __del__(self):
        if self.first is not None: self.first()
        self.sleep(0.3)
def linger(first=None):
    # Held by a module of its own: the parked thread's frames keep this
    # module's globals alive past finalisation, that module is released then.
    holder = type(sys)("_linger")
    holder.linger = Linger(first)
    sys.modules["_linger"] = holder
"""

# kind: (set-up, the daemon thread's native call). `linger()` is added
# unless the set-up calls it.
PARKED = {
    "argument-index": (
        "from vantrel.memory.block_index import FastRedBlackTree\n"
        "class Size:\n"
        "    def __index__(self): park()\n"
        "tree = FastRedBlackTree()\n",
        "tree.insert(Size(), object())"),
    "argument-int": (
        "from vantrel.memory.concurrency_core import AtomicCounter\n"
        "class Delta:\n"
        "    def __int__(self): park()\n"
        "counter = AtomicCounter()\n",
        "counter.increment(Delta())"),
    "argument-float": (
        "from vantrel.gpu.device_planning import recommend_headroom\n"
        "class Pressure:\n"
        "    def __float__(self): park()\n",
        "recommend_headroom(Pressure())"),
    "argument-bool": (
        "from vantrel.memory.concurrency_core import LockFreeStatistics\n"
        "class Flag:\n"
        "    def __bool__(self): park()\n"
        "stats = LockFreeStatistics()\n",
        "stats.record_allocation(64, Flag())"),
    "constructor": (
        "from vantrel.memory.block_index import FastRedBlackTree\n"
        "class Rate:\n"
        "    def __int__(self): park()\n",
        "FastRedBlackTree(Rate())"),
    "replaced-figure": (
        "from vantrel.memory.concurrency_core import AtomicCounter, LockFreeStatistics\n"
        "class Figure(AtomicCounter):\n"
        "    def increment(self, delta=1): park()\n"
        "stats = LockFreeStatistics()\n"
        "stats.bytes_allocated = Figure()\n",
        "stats.record_allocation(64)"),
    "overriding-subclass": (
        "from vantrel.memory.block_index import FastRedBlackTree\n"
        "class Tree(FastRedBlackTree):\n"
        "    def _sanitize_size(self, size): park()\n"
        "tree = Tree()\n",
        "tree.insert(64, object())"),
    "eq-in-delete": (
        "from vantrel.memory.block_index import FastRedBlackTree\n"
        "class Block:\n"
        "    def __eq__(self, other): park()\n"
        "    __hash__ = object.__hash__\n"
        "tree = FastRedBlackTree()\n"
        "for _ in range(4): tree.insert(64, Block())\n",
        "tree.delete(64, Block())"),
    # The finalised objects are made by the thread that releases them: on
    # the free-threaded build an object released by a thread other than the
    # one that made it is freed, and finalised, by its maker (the main
    # thread here) when that one next merges its counts.
    "finaliser-of-released-value": (
        "from vantrel.memory.concurrency_core import AtomicPointer\n"
        "class Held:\n"
        "    def __del__(self): park()\n"
        "cell = AtomicPointer()\n",
        "cell.store(Held()); cell.store(None)"),
    "finaliser-of-cleared-blocks": (
        "from vantrel.memory.block_index import FastRedBlackTree\n"
        "class Held:\n"
        "    def __del__(self): park()\n"
        "tree = FastRedBlackTree()\n",
        "for size in (64, 128, 64): tree.insert(size, Held())\n"
        "    tree.clear()"),
    "lock-wait": (
        # The main thread holds the tree's lock until finalisation has begun.
        "from vantrel.memory.block_index import FastRedBlackTree\n"
        "tree = FastRedBlackTree()\n"
        "lock = tree.get_write_lock()\n"
        "lock.acquire()\n"
        "linger(first=lock.release)\n",
        "entered.set(); tree.insert(64, object())"),
    "probe-affinity": (
        "import os\n"
        "from vantrel.native import hardware_probe\n"
        "os.sched_getaffinity = lambda pid: park()\n",
        "hardware_probe.detect_physical_cores()"),
    "probe-listdir": (
        "import os\n"
        "from vantrel.native import hardware_probe\n"
        "os.path.exists = lambda path: True\n"
        "os.listdir = lambda path: park()\n",
        "hardware_probe.detect_capabilities()"),
}


def parked_program(kind, status=0):
    setup, call = PARKED[kind]
    if "linger(" not in setup:
        setup += "linger()\n"
    return (PARK + setup +
            "def run():\n"
            f"    {call}\n"
            "threading.Thread(target=run, daemon=True).start()\n"
            "entered.wait()\n"
            "time.sleep(0.05)\n"
            + (f"sys.exit({status})\n" if status else ""))


# The address sanitizer keeps the poisoning of every frame that the forced
# unwind leaves without returning; its own next call on that stack then
# reports its bookkeeping as an overflow. So the exit programs stay out of the
# sanitizer run where threads are unwound at exit (up to 3.13); from 3.14 on
# nothing is unwound, and they run there too.
FORCED_UNWIND_UNDER_ASAN = ("the address sanitizer's runtime misreports its own stack bookkeeping after a "
                            "thread's frames were left by the forced unwind")
FORCED_UNWIND_AT_EXIT = sys.version_info < (3, 14)

FATAL_MARKS = ("terminate", "FATAL", "Fatal Python error", "Segmentation fault", "AddressSanitizer")


def run_program(program, python=sys.executable, env=None, timeout=60):
    """Runs `program`; returns its exit status and its stderr when that shows
    a fatal end (None otherwise)."""
    result = subprocess.run([python, "-c", program], capture_output=True, text=True, timeout=timeout, env=env)
    fatal = result.returncode < 0 or any(mark in result.stderr for mark in FATAL_MARKS)
    return result.returncode, (result.stderr or f"killed by signal {-result.returncode}") if fatal else None
