"""Code run while a long call is provably in flight, with no sleeping and hoping.

``HookedLock`` stands for a lock the call takes: right after it grants the lock the
first time, it runs ``overlap`` on another thread and waits for it.

In ``run_overlapping`` the long call runs on the main thread while a signal is kept
coming. Python runs the handler between bytecodes, and a call in C++ that polls for
Ctrl-C (the batched engines, the simulator's step: at most every 50 ms, on the main
thread only) runs it from inside the call. The handler hands ``overlap`` to another
thread and waits for it, so the long call cannot move on while ``overlap`` runs.
"""

from __future__ import annotations

import signal
import threading
import time
from typing import Any, Callable

__all__ = ["HookedLock", "run_overlapping"]

_SIGNAL = signal.SIGUSR1
# An overlap still running after this long waits for the long call instead of being
# refused: reported, rather than waited for forever.
_OVERLAP_TIMEOUT = 60.0


def _on_a_thread(overlap: Callable[[], Any]) -> tuple[Any, BaseException | None]:
    """What ``overlap()`` returned or raised, run on another thread while this one waits."""
    outcome: list[Any] = [None, None]

    def run() -> None:
        try:
            outcome[0] = overlap()
        except BaseException as error:  # noqa: BLE001 - handed to the caller
            outcome[1] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(_OVERLAP_TIMEOUT)
    if worker.is_alive():
        return None, AssertionError(f"the overlapping call still runs after {_OVERLAP_TIMEOUT:.0f} s: "
                                    "it waits for the long call instead of being refused")
    return outcome[0], outcome[1]


class HookedLock:
    """Wraps ``lock``: the first acquisition it grants runs ``overlap()`` on another thread
    before returning, so ``overlap`` runs while the acquiring call holds the lock."""

    def __init__(self, lock: Any, overlap: Callable[[], Any]):
        self.lock = lock
        self._overlap = overlap
        self.ran_while_held = False
        self._error: BaseException | None = None

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        got = self.lock.acquire(blocking, timeout)
        if got and not self.ran_while_held:
            self.ran_while_held = True
            _, self._error = _on_a_thread(self._overlap)
        return got

    def check(self) -> None:
        """Raises what ``overlap`` raised."""
        if self._error is not None:
            raise self._error

    def release(self) -> None:
        self.lock.release()

    def locked(self) -> bool:
        return self.lock.locked()

    def __enter__(self) -> bool:
        return self.acquire()

    def __exit__(self, *exc: Any) -> None:
        self.release()


def run_overlapping(long_call: Callable[[], Any], overlap: Callable[[], bool]) -> tuple[Any, bool]:
    """Calls ``long_call()`` here (the main thread) and, from within it, ``overlap()`` on
    another thread, until ``overlap`` returns True (False: not inside the call yet, ask
    again at the next poll).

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

    def handler(signum: int, frame: Any) -> None:
        # Never raises: an exception here would stop the long call as Ctrl-C does.
        with wake:
            state["sent"] = False
            if state["done"] or state["stopped"]:
                return
        try:
            inside, error = _on_a_thread(overlap)
        except BaseException as failure:  # noqa: BLE001 - raised by the caller
            inside, error = False, failure
        with wake:
            if error is not None:
                state["error"], state["done"] = error, True
            elif inside:
                state["done"] = True
            else:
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
