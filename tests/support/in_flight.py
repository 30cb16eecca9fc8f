"""Code run while a long call is provably in flight, with no sleeping and hoping.

The long call runs on the main thread while a signal is kept coming. Python runs the
handler between bytecodes, and a call in C++ that polls for Ctrl-C (the simulator's
step, the batched engines: at most every 50 ms, on the main thread only) runs it from
inside the call. The handler hands ``overlap`` to another thread and waits for it, so
the long call cannot move on while ``overlap`` runs.
"""

from __future__ import annotations

import signal
import threading
import time
from typing import Any, Callable

__all__ = ["run_overlapping"]

_SIGNAL = signal.SIGUSR1


def run_overlapping(long_call: Callable[[], Any], overlap: Callable[[], bool],
                    ready: Callable[[], bool] | None = None) -> tuple[Any, bool]:
    """Calls ``long_call()`` here (the main thread) and, from within it, ``overlap()`` on
    another thread, until ``overlap`` returns True (False: not inside the call yet, ask
    again at the next poll). ``ready()``, asked on this thread first, says whether the
    call now holds what the overlap needs it to hold.

    Returns what ``long_call`` returned and whether ``overlap`` said True while it ran.
    An exception in ``overlap`` is raised here once ``long_call`` has returned.
    """
    main = threading.main_thread().ident
    if threading.get_ident() != main:
        raise RuntimeError("run_overlapping runs the long call on the main thread: only there are signals polled")
    # Reentrant: the handler may run while this thread holds it below.
    wake = threading.Condition(threading.RLock())
    state: dict[str, Any] = {"done": False, "stopped": False, "error": None, "want": True, "sent": False}

    def sender() -> None:
        # One signal at a time, the next once the handler has asked for it: a signal sent
        # from the handler itself would be handled inside the handler, again and again.
        while True:
            with wake:
                wake.wait_for(lambda: state["want"] or state["stopped"])
                if state["stopped"]:
                    return
                state["want"], state["sent"] = False, True
                signal.pthread_kill(main, _SIGNAL)

    def overlap_on_a_thread() -> None:
        try:
            state["done"] = bool(overlap())
        except BaseException as error:  # noqa: BLE001 - raised by the caller
            state["error"], state["done"] = error, True

    def handler(signum: int, frame: Any) -> None:
        # Never raises: an exception here would stop the long call as Ctrl-C does.
        with wake:
            state["sent"] = False
            if state["done"] or state["stopped"]:
                return
        try:
            if ready is None or ready():
                worker = threading.Thread(target=overlap_on_a_thread)
                worker.start()
                worker.join()
        except BaseException as error:  # noqa: BLE001 - raised by the caller
            state["error"], state["done"] = error, True
        with wake:
            if not state["done"]:
                state["want"] = True
                wake.notify()

    previous = signal.signal(_SIGNAL, handler)
    thread = threading.Thread(target=sender, daemon=True)
    try:
        thread.start()
        result = long_call()
    finally:
        with wake:
            state["stopped"] = True
            wake.notify()
        thread.join()
        while state["sent"]:  # the last signal is on its way: let it land before the handler goes
            time.sleep(0.001)
        signal.signal(_SIGNAL, previous)
    if state["error"] is not None:
        raise state["error"]
    return result, state["done"]
