"""The one error of the forcing readers."""

from __future__ import annotations

__all__ = ["ForcingError"]


class ForcingError(ValueError):
    """A forcing file or dataset that cannot be used, with the reason."""
