"""Measures a recording of the desktop's sound: clicks, music and silence.

Input is what `Recording.stop()` returns: interleaved float32 stereo samples
at 44100 Hz (an array('f')). Everything here uses the standard library;
band-limiting is done by sox, which is much faster than a Python filter.

The three questions an acceptance test asks, and how they are answered:
- Are there key clicks? `clicks()` finds short transients: a 2 ms window
  whose peak stands far above the level of the 40 ms before it and whose
  sound has died back down 40 to 60 ms later.
- Is there music? `tonal_energy()` is the RMS of the 60-2000 Hz band with the
  moments of the clicks cut out, so clicks alone give (almost) nothing.
- Do new notes start after some moment? `note_onsets()` follows the same
  band's loudness with the clicks held over, and reports each place where it
  rises well above its recent floor and stays up, as a note does and a click
  does not. A reverb tail only falls, so it starts nothing.
"""

from __future__ import annotations

import array
import math
import operator
import os
import subprocess
import tempfile
from dataclasses import dataclass

SAMPLE_RATE = 44100


def to_mono(samples: array.array, channels: int = 2) -> array.array:
    """The average of the channels of interleaved samples."""
    if channels == 1:
        return array.array("f", samples)
    left, right = samples[0::2], samples[1::2]
    return array.array("f", (0.5 * (a + b) for a, b in zip(left, right)))


def segment(mono: array.array, start: float, end: float | None = None, rate: int = SAMPLE_RATE) -> array.array:
    """The part of a mono signal between start and end seconds (end: to the last sample)."""
    first = max(0, int(start * rate))
    last = len(mono) if end is None else min(len(mono), int(end * rate))
    return mono[first:last]


def peak(mono: array.array) -> float:
    if not mono:
        return 0.0
    return max(max(mono), -min(mono))


def rms(mono: array.array) -> float:
    if not mono:
        return 0.0
    return math.sqrt(math.fsum(map(operator.mul, mono, mono)) / len(mono))


def is_silent(mono: array.array, threshold: float = 1e-4) -> bool:
    """Whether no sample of the segment reaches threshold (1e-4 is -80 dBFS)."""
    return peak(mono) < threshold


def envelope(mono: array.array, window: int, kind: str = "peak") -> list[float]:
    """Per consecutive window of `window` samples: its peak (kind "peak") or RMS."""
    result = []
    for start in range(0, len(mono) - window + 1, window):
        part = mono[start:start + window]
        result.append(peak(part) if kind == "peak" else rms(part))
    return result


def band_pass(mono: array.array, lo: float = 60.0, hi: float | None = 2000.0,
              rate: int = SAMPLE_RATE) -> array.array:
    """The signal limited to lo..hi Hz (hi None: above lo) by sox's linear-phase sinc filter,
    which does not shift it in time."""
    with tempfile.TemporaryDirectory(prefix="varnelo-audio-") as folder:
        source, filtered = os.path.join(folder, "in.raw"), os.path.join(folder, "out.raw")
        data = array.array("f", mono)
        with open(source, "wb") as f:
            data.tofile(f)
        raw = ["-t", "raw", "-r", str(rate), "-e", "floating-point", "-b", "32", "-c", "1", "-L"]
        subprocess.run(["sox"] + raw + [source] + raw + [filtered, "sinc", f"{lo:g}-{hi:g}" if hi else f"{lo:g}"],
                       check=True, capture_output=True, timeout=120)
        result = array.array("f")
        with open(filtered, "rb") as f:
            result.frombytes(f.read())
    return result


@dataclass(frozen=True)
class Click:
    time: float  # seconds from the start of the signal
    peak: float  # peak amplitude in the first 10 ms


def clicks(samples: array.array, channels: int = 2, rate: int = SAMPLE_RATE, ratio: float = 3.0,
           floor: float = 0.005, decay_within: float = 0.05, decay_to: float = 0.3,
           window_ms: float = 2.0, high_pass: float | None = 1000.0) -> list[Click]:
    """Short transients in a recording, in time order.

    They are looked for above `high_pass` Hz (None: the whole band), where a
    click's edge is loud and the music, whose notes lie below 2 kHz and are
    softened by the reverb, is quiet.
    A window is a click's onset when its peak is above `floor` and `ratio`
    times the median level of the 40 ms before it, and the sound falls again
    within `decay_within` seconds: the 20 ms after that have a mean level under
    `decay_to` of the click's peak (or under twice the level before it, for a
    click on top of a steady sound). One onset per 30 ms at most.
    """
    mono = to_mono(samples, channels)
    if high_pass:
        mono = band_pass(mono, high_pass, None, rate)
    window = max(1, int(rate * window_ms / 1000))
    env = envelope(mono, window)
    per_second = rate / window
    before = max(1, int(0.040 * per_second))
    peak_span = max(1, int(0.010 * per_second))
    decay_start = int(decay_within * per_second)
    decay_end = decay_start + max(1, int(0.020 * per_second))
    refractory = int(0.030 * per_second)

    found: list[Click] = []
    last = -refractory - 1
    for i in range(len(env)):
        if i - last <= refractory or env[i] < floor:
            continue
        previous = sorted(env[max(0, i - before):i]) or [0.0]
        level = previous[len(previous) // 2]
        if env[i] < ratio * level:
            continue
        top = max(env[i:i + peak_span])
        after = env[i + decay_start:i + decay_end]
        if not after:
            break  # too close to the end to tell whether it decays
        if sum(after) / len(after) >= max(decay_to * top, 2.0 * level):
            continue
        found.append(Click(time=i * window / rate, peak=top))
        last = i
    return found


def _click_mask(count: int, click_list: list[Click], per_second: float, before: float = 0.005,
                after: float = 0.065) -> list[bool]:
    """Which envelope windows a click (from `before` ahead of it to `after` past it) covers."""
    mask = [False] * count
    for c in click_list:
        first = max(0, int((c.time - before) * per_second))
        last = min(count, int(math.ceil((c.time + after) * per_second)) + 1)
        for j in range(first, last):
            mask[j] = True
    return mask


def tonal_energy(samples: array.array, lo: float = 60.0, hi: float = 2000.0, channels: int = 2,
                 rate: int = SAMPLE_RATE, start: float = 0.0, end: float | None = None,
                 click_list: list[Click] | None = None) -> float:
    """RMS of the lo..hi Hz band between start and end seconds, the clicks' moments left out.

    The clicks are found with clicks() unless given. Music played through a
    reverb keeps this band busy between clicks; clicks alone leave it near
    zero. Compare with e.g. 1e-3 (-60 dBFS).
    """
    if click_list is None:
        click_list = clicks(samples, channels, rate)
    band = band_pass(to_mono(samples, channels), lo, hi, rate)
    window = int(rate * 0.005)
    per_second = rate / window
    squares = [rms(band[k:k + window]) ** 2 for k in range(0, len(band) - window + 1, window)]
    mask = _click_mask(len(squares), click_list, per_second)
    first = int(start * per_second)
    last = len(squares) if end is None else min(len(squares), int(end * per_second))
    kept = [squares[j] for j in range(first, last) if not mask[j]]
    if not kept:
        return 0.0
    return math.sqrt(sum(kept) / len(kept))


def note_onsets(samples: array.array, lo: float = 60.0, hi: float = 2000.0, channels: int = 2,
                rate: int = SAMPLE_RATE, rise: float = 1.6, floor: float = 2e-3, sustain: float = 0.08,
                click_list: list[Click] | None = None) -> list[float]:
    """Times (seconds) at which a new musical note starts in the lo..hi Hz band.

    The band's RMS in 10 ms windows is followed with every click's moment
    held at the level just before it. An onset is a window at least `rise`
    times the lowest level of the 100 ms before it and above `floor`, where the
    level stays above that threshold for `sustain` seconds: a note rings on,
    a click is gone. Reverb and echoes of older notes fall away and do not
    count, unless an echo is as strong as a new note (give a delay line's
    echoes time to die before asking).
    """
    if click_list is None:
        click_list = clicks(samples, channels, rate)
    band = band_pass(to_mono(samples, channels), lo, hi, rate)
    window = int(rate * 0.010)
    per_second = rate / window
    env = envelope(band, window, "rms")
    mask = _click_mask(len(env), click_list, per_second)
    held, level = [], 0.0
    for value, covered in zip(env, mask):
        if not covered:
            level = value
        held.append(level)

    lookback = int(0.100 * per_second)
    hold = max(1, int(sustain * per_second))
    onsets: list[float] = []
    i = lookback
    while i < len(held) - hold:
        base = min(held[i - lookback:i])
        threshold = max(floor, rise * base)
        if held[i] >= threshold and held[i - 1] < threshold and min(held[i:i + hold]) >= threshold:
            onsets.append(i / per_second)
            i += hold
            continue
        i += 1
    return onsets


def notes_started_after(samples: array.array, t: float, **options) -> list[float]:
    """The note onsets (see note_onsets) later than t seconds; empty when no new note starts."""
    return [onset for onset in note_onsets(samples, **options) if onset > t]


def goertzel_power(mono: array.array, frequency: float, rate: int = SAMPLE_RATE) -> float:
    """Mean power of one frequency in the signal (a sine of amplitude A gives about A*A/4)."""
    if not mono:
        return 0.0
    coefficient = 2.0 * math.cos(2.0 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in mono:
        s1, s2 = x + coefficient * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return power / (len(mono) * len(mono))
