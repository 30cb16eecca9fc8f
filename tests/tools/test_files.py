"""Writes that never destroy a file: the old one stays whole until the new one is complete."""

from __future__ import annotations

import errno

import pytest

from velmora_tools._files import write_bytes


@pytest.mark.parametrize("failure", [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()])
def test_a_write_that_fails_half_way_leaves_the_old_file_and_no_partial_one(tmp_path, failure):
    target = tmp_path / "old.json"
    target.write_bytes(b"the old contents")

    def half(handle):
        handle.write(b"half of the new")
        handle.flush()
        assert target.read_bytes() == b"the old contents"  # written elsewhere until complete
        raise failure

    with pytest.raises(type(failure)) as raised:
        write_bytes(target, half)
    assert target.read_bytes() == b"the old contents"
    assert [p.name for p in tmp_path.iterdir()] == ["old.json"]
    if isinstance(failure, OSError):
        assert raised.value.filename == str(target) and raised.value.errno == errno.ENOSPC

