"""Microvolts per ADC count, the rule the tool, the export and the simulated
probe use: the noise self-test reads its samples at gain 2000 (index 6) and
takes 0.732421875 uV per count there, so a count at gain G is
0.732421875 * 2000 / G uV, for the AP and LFP bands alike."""
from __future__ import annotations

GAINS = (50, 125, 250, 500, 1000, 1500, 2000, 3000)  # gain of each gain index
UV_PER_COUNT_AT_2000 = 0.732421875


def microvolts_per_count(gain_index):
    """Per channel, from a list of gain indices; None when the list is
    missing or an index is out of the table."""
    if gain_index is None:
        return None
    out = []
    for g in gain_index:
        if not isinstance(g, int) or not 0 <= g < len(GAINS):
            return None
        out.append(UV_PER_COUNT_AT_2000 * 2000 / GAINS[g])
    return out
