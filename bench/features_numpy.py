"""numpy peer of bench_features: log-mel features of 240 s of 16 kHz audio.

Same recipe and same audio as the C++ benchmark, written as numpy at its best:
one strided view of all frames, one batched real FFT (the window's offset in
the zero-padded frame is a circular shift, which leaves the power unchanged, so
the FFT runs on the 400 windowed samples padded to 512), one float32 matrix
product, then log and per-band normalisation.

Usage: /usr/bin/python3 bench/features_numpy.py [--threads N] [--repeat R]
  --threads N  BLAS threads (default 1, to compare with the one-thread C++
               figure; 0 leaves numpy's default)
"""
import argparse
import os
import sys
import time


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--repeat", type=int, default=10)
    return p.parse_args()


ARGS = parse()
if ARGS.threads > 0:
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
        os.environ[var] = str(ARGS.threads)

import numpy as np  # noqa: E402  (after the thread settings)

SECONDS = 240.0
RATE = 16000
N_FFT, HOP, WIN, N_MELS = 512, 160, 400, 128
PREEMPHASIS = np.float32(0.97)
GUARD = np.float32(2.0 ** -24)
EPSILON = np.float32(1e-5)


def bench_audio():
    t = np.arange(int(SECONDS * RATE)) / RATE
    chirp = np.sin(2.0 * np.pi * (50.0 * t + (7450.0 / (2.0 * SECONDS)) * t * t))
    tone = np.sin(2.0 * np.pi * 440.0 * t)
    swell = 0.5 + 0.4 * np.sin(2.0 * np.pi * 0.1 * t)
    return (swell * (0.6 * chirp + 0.2 * tone)).astype(np.float32)


def filterbank():
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0

    def hz_to_mel(f):
        return f / f_sp if f < 1000.0 else min_log_mel + np.log(f / 1000.0) / logstep

    mels = np.linspace(0.0, hz_to_mel(RATE / 2.0), N_MELS + 2)
    edges = np.where(mels < min_log_mel, mels * f_sp, 1000.0 * np.exp((mels - min_log_mel) * logstep))
    freqs = np.arange(N_FFT // 2 + 1) * RATE / N_FFT
    gaps = np.diff(edges)
    lower = (freqs[None, :] - edges[:-2, None]) / gaps[:-1, None]
    upper = (edges[2:, None] - freqs[None, :]) / gaps[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper)).astype(np.float32)
    return weights * (2.0 / (edges[2:] - edges[:-2])).astype(np.float32)[:, None]


def hann():
    k = np.arange(WIN, dtype=np.float32)
    return np.float32(0.5) - np.cos((k * np.float32(6.2831855)) / np.float32(WIN - 1)) * np.float32(0.5)


def features(x, fb_t, window):
    y = np.empty_like(x)
    y[0] = x[0]
    np.subtract(x[1:], PREEMPHASIS * x[:-1], out=y[1:])
    padded = np.pad(y, N_FFT // 2)
    frames = len(y) // HOP
    offset = (N_FFT - WIN) // 2
    view = np.lib.stride_tricks.sliding_window_view(padded, N_FFT)[::HOP][:frames, offset:offset + WIN]
    spectrum = np.fft.rfft(view * window, n=N_FFT, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32)
    logmel = np.log(power @ fb_t + GUARD)
    mean = logmel.mean(axis=0)
    std = logmel.std(axis=0, ddof=1)
    return (logmel - mean) / (std + EPSILON)


def main():
    audio = bench_audio()
    fb_t = np.ascontiguousarray(filterbank().T)
    window = hann()
    features(audio[: RATE * 10], fb_t, window)  # warm-up
    best = float("inf")
    for _ in range(ARGS.repeat):
        start = time.perf_counter()
        out = features(audio, fb_t, window)
        best = min(best, time.perf_counter() - start)
    assert out.shape == (len(audio) // HOP, N_MELS)
    threads = ARGS.threads if ARGS.threads > 0 else "default"
    print(f"numpy {np.__version__}, BLAS threads {threads}: best of {ARGS.repeat}: {best * 1000:.1f} ms "
          f"for {SECONDS:.0f} s of audio, {SECONDS / best:.0f} audio-seconds per second")
    return 0


if __name__ == "__main__":
    sys.exit(main())
