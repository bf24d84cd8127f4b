"""Independent float64 reference of the log-mel features, for test_audio.

Usage: features_reference.py OUTDIR

Writes little-endian raw arrays into OUTDIR:
  mono.f32          test signal, 16 kHz mono (float32)
  stereo.f32        test signal, 16 kHz interleaved stereo (float32)
  filterbank.f64    mel filterbank, 128 x 257
  mono.f64          features of mono.f32, T x 128
  stereo.f64        features of stereo.f32, T x 128

The signal has 0.25 s of silence (so the log guard shows), then a rising chirp
with noise that runs to the last sample (so the end padding shows), and a
length that is not a multiple of the hop.
"""
import sys
from pathlib import Path

import numpy as np

RATE = 16000
N_FFT = 512
HOP = 160
WIN = 400
N_MELS = 128
PREEMPHASIS = float(np.float32(0.97))
GUARD = 2.0 ** -24
EPSILON = 1e-5


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f < 1000.0, f / f_sp, min_log_mel + np.log(np.maximum(f, 1e-300) / 1000.0) / logstep)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m < min_log_mel, m * f_sp, 1000.0 * np.exp((m - min_log_mel) * logstep))


def filterbank(n_fft=N_FFT, n_mels=N_MELS, rate=RATE):
    edges = mel_to_hz(np.linspace(0.0, hz_to_mel(rate / 2.0), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * rate / n_fft
    gaps = np.diff(edges)
    lower = (freqs[None, :] - edges[:-2, None]) / gaps[:-1, None]
    upper = (edges[2:, None] - freqs[None, :]) / gaps[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    return weights * (2.0 / (edges[2:] - edges[:-2]))[:, None]


def features(samples, channels, fb):
    x = np.asarray(samples, dtype=np.float64)
    if channels > 1:
        groups = -(-len(x) // channels)
        x = np.pad(x, (0, groups * channels - len(x))).reshape(groups, channels).sum(axis=1) / channels
    y = x.copy()
    y[1:] = x[1:] - PREEMPHASIS * x[:-1]
    padded = np.pad(y, N_FFT // 2)
    frames = len(y) // HOP
    window = np.zeros(N_FFT)
    offset = (N_FFT - WIN) // 2
    window[offset:offset + WIN] = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(WIN) / (WIN - 1))
    starts = np.arange(frames) * HOP
    chunks = padded[starts[:, None] + np.arange(N_FFT)[None, :]] * window
    power = np.abs(np.fft.rfft(chunks, axis=1)) ** 2
    logmel = np.log(power @ fb.T + GUARD)
    if frames >= 2:
        logmel = (logmel - logmel.mean(axis=0)) / (logmel.std(axis=0, ddof=1) + EPSILON)
    return logmel


def signal(seconds, seed, f0, f1):
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE) + 37
    t = np.arange(n) / RATE
    sweep = 0.5 * np.sin(2.0 * np.pi * (f0 * t + (f1 - f0) * t * t / (2.0 * t[-1])))
    x = sweep + 0.2 * rng.standard_normal(n)
    x[: RATE // 4] = 0.0
    return x.astype(np.float32)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    fb = filterbank()
    fb.astype("<f8").tofile(out / "filterbank.f64")

    mono = signal(2.0, 1234, 60.0, 7800.0)
    mono.astype("<f4").tofile(out / "mono.f32")
    features(mono, 1, fb).astype("<f8").tofile(out / "mono.f64")

    right = signal(2.0, 99, 3000.0, 200.0)
    stereo = np.stack([mono, right], axis=1).reshape(-1)
    stereo.astype("<f4").tofile(out / "stereo.f32")
    features(stereo, 2, fb).astype("<f8").tofile(out / "stereo.f64")


if __name__ == "__main__":
    main()
