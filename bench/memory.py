"""Memory figures: the peak of one layout and the growth over many calls.

The peak of one call is measured in a fresh interpreter (a subprocess of
this benchmark): free heap pages are handed back to the kernel, the
kernel's resident high-water mark is reset, and the peak is the mark after
the call minus the resident size before it (C++ and Python allocations
alike, at page granularity).  `tracemalloc` adds the exact peak of the
Python allocator alone (it does not see the C++ heap).  The growth over
many calls is read in this process from three counters: resident memory,
the bytes malloc has handed out (glibc `mallinfo2`, C++ allocations
included) and the Python allocator's block count.
"""

import ctypes
import gc
import json
import os
import resource
import subprocess
import sys
import tracemalloc


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
        "fsmblks", "uordblks", "fordblks", "keepcost")]


def _mallinfo():
    try:
        libc = ctypes.CDLL(None)
        fn = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = _MallInfo2
    return fn


_MALLINFO = _mallinfo()


def heap_in_use():
    """Bytes malloc has handed out and not got back (None off glibc)."""
    if _MALLINFO is None:
        return None
    info = _MALLINFO()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def max_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def snapshot():
    gc.collect()
    return {"rss": rss_bytes(), "heap": heap_in_use(),
            "py_blocks": sys.getallocatedblocks()}


def growth(call, circuits, marks=(100, 10_000)):
    """Call `call(circuit, seed)` cycling through `circuits`; a snapshot
    after each count in `marks`; returns {mark: snapshot}."""
    out = {}
    done = 0
    for mark in marks:
        while done < mark:
            call(circuits[done % len(circuits)], done % 7)
            done += 1
        out[mark] = snapshot()
    return out


def tracemalloc_peak(fn):
    """Peak bytes the Python allocator held during fn(), above the start."""
    gc.collect()
    tracemalloc.start()
    try:
        base, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        fn()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - base


def peak_in_subprocess(script, kind):
    """Run `script --probe-peak KIND` and read its JSON line."""
    proc = subprocess.run([sys.executable, script, "--probe-peak", kind],
                          capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(f"peak probe {kind} failed: {proc.stderr.strip()[-400:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return None


def _reset_high_water_mark():
    """Let the kernel forget the resident peak so far (Linux >= 4.0):
    VmHWM restarts from the current resident size."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _trim_heap():
    # Hand free heap pages back to the kernel, so that memory the call
    # allocates shows up as new resident pages.
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def probe(fn_setup):
    """Body of the subprocess: `fn_setup()` returns (warm, run); warm() runs
    a small call first so that one-time module set-up is not counted.
    Returns the resident peak of run() above the resident size before it
    (VmHWM after a reset; with no reset support, ru_maxrss, which can then
    hide a peak under an earlier one) and the malloc figures."""
    warm, run = fn_setup()
    warm()
    gc.collect()
    _trim_heap()
    reset = _reset_high_water_mark()
    rss0 = _status_kb("VmRSS")
    heap0 = heap_in_use()
    maxrss0 = max_rss_bytes()
    run()
    hwm = _status_kb("VmHWM") if reset else max_rss_bytes()
    heap1 = heap_in_use()
    return {"rss_before": rss0, "hwm_after": hwm, "hwm_reset": reset,
            "maxrss_before": maxrss0, "peak_growth": max(0, hwm - rss0),
            "heap_before": heap0, "heap_after": heap1}
