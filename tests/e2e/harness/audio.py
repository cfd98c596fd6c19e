# SPDX-License-Identifier: GPL-3.0-or-later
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
- Do new notes start after some moment? `note_onsets()` follows the
  loudness of each semitone from C3 to A6 with the clicks held over, and
  reports each place where one climbs far above its recent level and stays
  up, as a note does and a click does not. A reverb tail only fades in each
  band, so it starts nothing, while a new note shows even under older ones.
"""

from __future__ import annotations

import array
import math
import operator
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass

SAMPLE_RATE = 44100


def read_sound_file(path: str, rate: int = SAMPLE_RATE) -> array.array:
    """Any file sox reads, as interleaved float32 stereo samples at rate (as a recording is)."""
    result = subprocess.run(["sox", "-V1", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-L",
                             "-r", str(rate), "-c", "2", "-"], check=True, capture_output=True, timeout=120)
    samples = array.array("f")
    samples.frombytes(result.stdout)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def write_sound_file(samples: array.array, path: str, channels: int = 2, rate: int = SAMPLE_RATE) -> str:
    """Saves interleaved float32 samples as a sound file sox can write (by its name: .wav, .flac ...)."""
    data = array.array("f", samples)
    if sys.byteorder != "little":
        data.byteswap()
    subprocess.run(["sox", "-V1", "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-r", str(rate),
                    "-c", str(channels), "-", path], input=data.tobytes(), check=True, capture_output=True,
                   timeout=120)
    return path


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


def clicks(samples: array.array, channels: int = 2, rate: int = SAMPLE_RATE, ratio: float = 4.0,
           floor: float = 0.005, decay_within: float = 0.05, decay_to: float = 0.3,
           window_ms: float = 2.0, high_pass: float | None = 4000.0) -> list[Click]:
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


# Every semitone from C3 to A6: the accompaniment's pentatonic notes are among
# them whatever its key, and its 60-2000 Hz band holds their fundamentals.
PITCHES = [130.81 * 2 ** (k / 12) for k in range(46)]
_ANALYSIS_RATE = 8000  # enough for 1.8 kHz, and each band filter runs 5x faster


def without_clicks(samples: array.array, click_list: list[Click], channels: int = 2, rate: int = SAMPLE_RATE,
                   before: float = 0.003, after: float = 0.060) -> array.array:
    """A mono copy with each click's moment faded out to silence (3 ms fades).

    Narrow band filters ring long after a broadband click, and a noise
    burst's share of each band is random, so clicks are cut out before
    filtering; the short holes they leave are bridged afterwards.
    """
    mono = to_mono(samples, channels)
    fade = int(0.003 * rate)
    for c in click_list:
        first = max(0, int((c.time - before) * rate))
        last = min(len(mono), int((c.time + after) * rate))
        for k in range(max(0, first - fade), min(len(mono), last + fade)):
            if k < first:
                mono[k] *= (first - k) / fade
            elif k >= last:
                mono[k] *= (k - last + 1) / fade
            else:
                mono[k] = 0.0
    return mono


def pitch_envelopes(samples: array.array, channels: int = 2, rate: int = SAMPLE_RATE,
                    frame: float = 0.02, pitches: list[float] | None = None) -> list[list[float]]:
    """For each pitch, the RMS of a quarter-tone-wide band around it, per `frame` seconds.

    A sustained note shows in its own band and (less) in its neighbours'; a
    click spreads thinly over all of them.
    """
    pitches = pitches or PITCHES
    mono = to_mono(samples, channels) if channels != 1 else samples
    raw = ["-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-L"]
    result = []
    with tempfile.TemporaryDirectory(prefix="varnelo-audio-") as folder:
        source, low_rate = os.path.join(folder, "in.raw"), os.path.join(folder, "low.raw")
        with open(source, "wb") as f:
            array.array("f", mono).tofile(f)
        subprocess.run(["sox"] + raw + ["-r", str(rate), source] + raw + [low_rate, "rate", str(_ANALYSIS_RATE)],
                       check=True, capture_output=True, timeout=120)
        window = int(_ANALYSIS_RATE * frame)
        for pitch in pitches:
            band_path = os.path.join(folder, "band.raw")
            lo, hi = pitch * 2 ** (-1 / 24), pitch * 2 ** (1 / 24)
            subprocess.run(["sox"] + raw + ["-r", str(_ANALYSIS_RATE), low_rate] + raw
                           + [band_path, "sinc", "-t", f"{pitch * 0.03:g}", f"{lo:g}-{hi:g}"],
                           check=True, capture_output=True, timeout=120)
            band = array.array("f")
            with open(band_path, "rb") as f:
                band.frombytes(f.read())
            result.append(envelope(band, window, "rms"))
    return result


def note_onsets(samples: array.array, channels: int = 2, rate: int = SAMPLE_RATE, rise: float = 3.0,
                floor: float = 2e-3, sustain: float = 0.08, reference: float = 0.3,
                broadband: float = 0.3, prominence: float = 0.3, click_list: list[Click] | None = None,
                pitches: list[float] | None = None) -> list[float]:
    """Times (seconds) at which new musical notes start, pitch by pitch.

    The clicks are cut out (see without_clicks), then each semitone band (see
    pitch_envelopes) is followed on its own. A band has an onset where its
    level climbs to `rise` times the highest it was in the `reference`
    seconds before, and above `floor`, and stays at least half that for
    `sustain` seconds: a note rings on, a click is gone. It must also reach
    `prominence` of the loudest band of those seconds, so the splash a
    stopping note leaves in the bands next to it does not count. Looking pitch by
    pitch lets a note be seen while others still ring, and a reverb's tail,
    which only fades in each band, starts nothing. Onsets within 150 ms of
    each other are one event; an event in more than `broadband` of the bands
    at once is a noise burst, not a note. Echoes of a delay line are new
    onsets of old notes: give them time to die away before asking.
    """
    frame = 0.02
    if click_list is None:
        click_list = clicks(samples, channels, rate)
    raw_envelopes = pitch_envelopes(without_clicks(samples, click_list, channels, rate), 1, rate, frame, pitches)
    # A 100 ms running maximum bridges the short gaps clicks and beating
    # leave in a ringing note.
    envelopes = [[max(e[max(0, j - 4):j + 1]) for j in range(len(e))] for e in raw_envelopes]
    per_second = 1.0 / frame
    count = min(len(e) for e in envelopes) if envelopes else 0
    lookback = max(1, int(reference * per_second))
    hold = max(1, int(sustain * per_second))

    # The loudest band, frame by frame: a new note stands out against what
    # was sounding, where the spectral splash of a note being cut off, seen
    # in the bands next to it, is far softer than the note was.
    loudest = [max(e[j] for e in envelopes) for j in range(count)]

    events: list[tuple[int, int, float]] = []  # (frame, band, level)
    for band, env in enumerate(envelopes):
        i = lookback
        while i < count - hold:
            threshold = max(floor, rise * max(env[i - lookback:i]), prominence * max(loudest[i - lookback:i]))
            if env[i] >= threshold and min(env[i:i + hold]) >= 0.5 * threshold:
                # The band filter is linear-phase: its answer to a step passes
                # half its height at the step, while its first stir comes
                # early. So the note starts where the raw level reaches half
                # of what it rises to.
                raw = raw_envelopes[band]
                top = max(raw[i:i + lookback])
                start = i
                while start < count - 1 and raw[start] < 0.5 * top:
                    start += 1
                events.append((start, band, top))
                # One note is one onset: go on from where its attack peaks.
                while i + 1 < count and env[i + 1] >= env[i]:
                    i += 1
                i += hold
                continue
            i += 1

    onsets: list[float] = []
    # A note's attack splashes into the bands beside it: what starts within
    # 150 ms is one note, placed where a band at least half as loud as its
    # own starts.
    events.sort()
    group: list[tuple[int, int, float]] = []
    for event in events + [(count + 1000, -1, 0.0)]:
        if group and event[0] - group[0][0] > int(0.15 * per_second):
            bands = {b for _, b, _ in group}
            if len(bands) <= broadband * len(envelopes):
                strongest = max(level for _, _, level in group)
                onsets.append(next(f for f, _, level in group if level >= 0.5 * strongest) / per_second)
            group = []
        group.append(event)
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


def level_ratio_at_switches(samples: array.array, marks: list[float], quieter: list[bool],
                            window: float = 0.1, search: float = 0.6, channels: int = 2,
                            rate: int = SAMPLE_RATE, answered: list[float] | None = None) -> float:
    """How much quieter a sound is at one of two levels than at the other, from a recording
    in which the level was switched back and forth while the sound went on.

    marks are the times just before each switch was asked for, quieter whether that switch
    went to the quieter level. Within search seconds after each mark the switch itself is
    found, as the sharpest step in 10 ms loudness in the expected direction, and the RMS
    of the window seconds after it is compared with that of the window before. Comparing
    neighbouring moments, up and down in turn, keeps a changing passage (which notes the
    music happens to play) out of the answer. Samples that are exactly zero (the gaps a
    starved sound server leaves) are not counted, and the answer is the geometric mean of
    the switches' ratios (downward ones inverted), a fifth of them at each end left out.

    answered, when given, holds the time each switch's request had been answered: the
    search then runs from the mark to search seconds after the answer (never past the next
    mark), so a request that a loaded machine took long to deliver is still found whole.
    """
    mono = to_mono(samples, channels)
    frame = int(rate * 0.01)
    side = max(1, int(round(window / 0.01)))

    def loudness(frames: list[tuple[float, int]]) -> float:
        total = math.fsum(f[0] for f in frames)
        count = sum(f[1] for f in frames)
        return total / count if count else 0.0

    logs = []
    for n, (mark, down) in enumerate(zip(marks, quieter)):
        span = search + (max(0.0, answered[n] - mark) if answered else 0.0)
        if n + 1 < len(marks):
            span = max(search, min(span, marks[n + 1] - mark - window))
        steps = int(span / 0.01)
        first = int((mark - window) * rate)
        frames = []  # (sum of squares, samples that are not exactly zero)
        for i in range(side + steps + side + 2):
            part = [v for v in mono[max(0, first + i * frame):max(0, first + (i + 1) * frame)] if v != 0.0]
            frames.append((math.fsum(map(operator.mul, part, part)), len(part)))
        best = None
        for s in range(side, side + steps):
            before = loudness(frames[s - 5:s]) + 1e-30
            after = loudness(frames[s + 1:s + 6]) + 1e-30
            step = math.log(after / before) * (1 if down else -1)
            if best is None or step < best[0]:
                best = (step, s)
        s = best[1]
        # The frame of the step (and its glide) belongs to neither side.
        before = loudness(frames[s - side:s]) + 1e-30
        after = loudness(frames[s + 1:s + 1 + side]) + 1e-30
        ratio = math.log(after / before) / 2  # energy to RMS
        logs.append(ratio if down else -ratio)
    if not logs:
        raise ValueError("no switches to measure")
    logs.sort()
    cut = len(logs) // 5
    kept = logs[cut:len(logs) - cut] if len(logs) - 2 * cut > 0 else logs
    return math.exp(math.fsum(kept) / len(kept))
