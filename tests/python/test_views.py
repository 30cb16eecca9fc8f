"""Arrays read from properties stay valid however the simulator's members change later."""

from __future__ import annotations

import gc

import numpy as np

import velmora
from bound_members import MEMBERS, PROPERTIES


def test_held_arrays_survive_steps_and_resets(island):
    sim = velmora.velmora(island, _random_seed=3, _source_fuel=5000, _max_contamination_value=3)
    held = []
    for episode in range(3):
        sim.reset(_seed=episode + 1)
        for step in range(8):
            arrays = {name: getattr(sim, name) for name in MEMBERS}
            snapshot = {name: array.copy() for name, array in arrays.items()}
            held.append((arrays, snapshot))
            sim.step()
            # Particles come and go every step: an array read before keeps what it showed.
            np.testing.assert_array_equal(arrays["contamination_position"], snapshot["contamination_position"])
        if episode == 1:
            # A reset that fails part-way replaces members too.
            try:
                sim.reset(_wind_speed=[1.0, 2.0], _contamination_position=np.zeros((3, 1)))
            except RuntimeError:
                pass
    for arrays, snapshot in held:
        for name in (n for n in MEMBERS if n != "density"):
            np.testing.assert_array_equal(arrays[name], snapshot[name])
        assert arrays["density"].shape == snapshot["density"].shape
        assert arrays["density"].sum() >= 0  # readable


def test_arrays_outlive_the_last_reference_to_the_simulator(island):
    sim = velmora.velmora(island, _random_seed=3)
    sim.reset()
    sim.step()
    positions = sim.contamination_position
    expected = positions.copy()
    sim.step()
    del sim
    gc.collect()
    np.testing.assert_array_equal(positions, expected)


def test_fresh_reads_show_the_current_state(island):
    sim = velmora.velmora(island, _random_seed=3)
    sim.reset()
    old = sim.contamination_position
    for _ in range(4):
        sim.step()
    current = sim.contamination_position
    assert current.shape[1] == sim.density.sum()
    assert not np.shares_memory(old, current)


def test_many_simulators_with_views_release_their_storage(island):
    # Views are tracked per simulator; the bookkeeping goes with the simulator.
    for seed in range(200):
        sim = velmora.velmora(island, _random_seed=seed)
        sim.reset()
        held = sim.contamination_position
        sim.step()
        assert held.base is sim
        del sim, held
    gc.collect()


def test_held_arrays_follow_the_member_table(island):
    # The binding registers exactly these properties, in this order.
    names = [n for n, v in vars(velmora.velmora).items() if isinstance(v, property)]
    assert names == list(MEMBERS)
    sim = velmora.velmora(island, _random_seed=3, _source_fuel=5000)
    sim.reset(_seed=1)
    held = {name: getattr(sim, name) for name in MEMBERS}
    sim.step()
    sim.reset(_seed=2)
    for name, (_, _, replaced_by) in PROPERTIES.items():
        # Storage a call replaced was handed to the arrays still viewing it.
        assert np.shares_memory(held[name], getattr(sim, name)) == (not replaced_by), name
