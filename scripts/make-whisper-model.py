#!/usr/bin/env python3
"""Writes a Whisper model with random weights in whisper.cpp's ggml file format.

Tests and benchmarks run the real whisper-cli on it: it loads, computes exactly as much as a
real model of the same dimensions and writes a transcript of made-up words. The same seed
always gives the same bytes.

    make-whisper-model.py [--size tiny-test|base] [--seed N] OUTPUT
"""

import argparse
import math
import os
import random
import struct
import sys

MAGIC = 0x67676D6C
FTYPE_F16 = 1  # 2-D weights in f16, the rest in f32
TENSOR_F32 = 0
TENSOR_F16 = 1
N_FFT = 201  # 1 + 400 / 2: the bins of whisper.cpp's 400-point FFT
SAMPLE_RATE = 16000

# whisper.cpp places its special tokens (end of text, languages, tasks, 1501 timestamps) at
# fixed ids from 50257 up and treats n_vocab >= 51865 as multilingual, so every size keeps the
# real vocabulary size; the loader names the ids past the written tokens itself.
SIZES = {
    "tiny-test": dict(n_vocab=51865, n_audio_ctx=1500, n_audio_state=4, n_audio_head=1, n_audio_layer=1,
                      n_text_ctx=448, n_text_state=4, n_text_head=1, n_text_layer=1, n_mels=80,
                      written_tokens=512),
    "base": dict(n_vocab=51865, n_audio_ctx=1500, n_audio_state=512, n_audio_head=8, n_audio_layer=6,
                 n_text_ctx=448, n_text_state=512, n_text_head=8, n_text_layer=6, n_mels=80,
                 written_tokens=50257),
}

HPARAM_ORDER = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
                "n_text_state", "n_text_head", "n_text_layer", "n_mels"]


def tensors(h):
    """(name, ggml dims with ne[0] first, tensor type, kind) in the shapes whisper_model_load makes."""
    a, t, v = h["n_audio_state"], h["n_text_state"], h["n_vocab"]
    out = [
        ("encoder.positional_embedding", [a, h["n_audio_ctx"]], TENSOR_F32, "embedding"),
        ("encoder.conv1.weight", [3, h["n_mels"], a], TENSOR_F16, "weight"),
        ("encoder.conv1.bias", [1, a], TENSOR_F32, "bias"),
        ("encoder.conv2.weight", [3, a, a], TENSOR_F16, "weight"),
        ("encoder.conv2.bias", [1, a], TENSOR_F32, "bias"),
        ("encoder.ln_post.weight", [a], TENSOR_F32, "norm"),
        ("encoder.ln_post.bias", [a], TENSOR_F32, "bias"),
    ]

    def block(prefix, n):
        return [
            (prefix + "mlp_ln.weight", [n], TENSOR_F32, "norm"),
            (prefix + "mlp_ln.bias", [n], TENSOR_F32, "bias"),
            (prefix + "mlp.0.weight", [n, 4 * n], TENSOR_F16, "weight"),
            (prefix + "mlp.0.bias", [4 * n], TENSOR_F32, "bias"),
            (prefix + "mlp.2.weight", [4 * n, n], TENSOR_F16, "weight"),
            (prefix + "mlp.2.bias", [n], TENSOR_F32, "bias"),
        ]

    def attention(prefix, ln, n):
        return [
            (prefix + ln + ".weight", [n], TENSOR_F32, "norm"),
            (prefix + ln + ".bias", [n], TENSOR_F32, "bias"),
            (prefix + ln[:-3] + ".query.weight", [n, n], TENSOR_F16, "weight"),
            (prefix + ln[:-3] + ".query.bias", [n], TENSOR_F32, "bias"),
            (prefix + ln[:-3] + ".key.weight", [n, n], TENSOR_F16, "weight"),
            (prefix + ln[:-3] + ".value.weight", [n, n], TENSOR_F16, "weight"),
            (prefix + ln[:-3] + ".value.bias", [n], TENSOR_F32, "bias"),
            (prefix + ln[:-3] + ".out.weight", [n, n], TENSOR_F16, "weight"),
            (prefix + ln[:-3] + ".out.bias", [n], TENSOR_F32, "bias"),
        ]

    for i in range(h["n_audio_layer"]):
        prefix = f"encoder.blocks.{i}."
        out += block(prefix, a) + attention(prefix, "attn_ln", a)

    out += [
        ("decoder.positional_embedding", [t, h["n_text_ctx"]], TENSOR_F32, "embedding"),
        ("decoder.token_embedding.weight", [t, v], TENSOR_F16, "weight"),
        ("decoder.ln.weight", [t], TENSOR_F32, "norm"),
        ("decoder.ln.bias", [t], TENSOR_F32, "bias"),
    ]
    for i in range(h["n_text_layer"]):
        prefix = f"decoder.blocks.{i}."
        out += block(prefix, t) + attention(prefix, "attn_ln", t) + attention(prefix, "cross_attn_ln", t)
    return out


def mel_filters(n_mels):
    """Triangular filters evenly spaced on the mel scale from 0 Hz to 8 kHz, n_mels x N_FFT."""
    def mel(hz):
        return 2595.0 * math.log10(1.0 + hz / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    top = mel(SAMPLE_RATE / 2)
    edges = [hz(top * i / (n_mels + 1)) for i in range(n_mels + 2)]
    bin_hz = [SAMPLE_RATE / 2 * k / (N_FFT - 1) for k in range(N_FFT)]
    values = []
    for m in range(n_mels):
        low, centre, high = edges[m], edges[m + 1], edges[m + 2]
        for f in bin_hz:
            rise = (f - low) / (centre - low)
            fall = (high - f) / (high - centre)
            values.append(max(0.0, min(rise, fall)) * 2.0 / (high - low))
    return values


def vocabulary(count):
    """Token 0 is a single space (whisper.cpp looks that token up); the rest are made-up words."""
    syllables = ["ka", "lo", "mi", "ne", "ru", "ta", "vo", "si", "de", "pa", "gu", "fe", "ho", "bi", "zu", "ja"]
    tokens = [b" "]
    for i in range(1, count):
        word, n = "", i
        while True:
            word += syllables[n % len(syllables)]
            n //= len(syllables)
            if n == 0:
                break
        tokens.append((" " + word if i % 3 else word).encode("ascii"))
    return tokens


# Weights are f16 bit patterns straight from random bytes: the low byte is the mantissa's low
# bits, the high byte comes through a table that keeps the sign and two mantissa bits and picks
# an exponent from 2^-9 to 2^-4, so |w| < 0.125 and activations stay far from f16 overflow.
_HIGH_BYTE = bytes((b & 0x80) | ((6 + (b >> 2) % 6) << 2) | (b & 0x03) for b in range(256))


def f16_random(rng, count):
    data = bytearray(2 * count)
    data[0::2] = rng.randbytes(count)
    data[1::2] = rng.randbytes(count).translate(_HIGH_BYTE)
    return bytes(data)


def f32_values(rng, count, kind):
    if kind == "norm":
        return [1.0 + rng.uniform(-0.1, 0.1) for _ in range(count)]
    if kind == "embedding":
        return [rng.uniform(-0.1, 0.1) for _ in range(count)]
    return [rng.uniform(-0.02, 0.02) for _ in range(count)]


def write_model(path, size, seed):
    h = SIZES[size]
    rng = random.Random(seed)
    tmp = path + ".partial"
    with open(tmp, "wb") as out:
        out.write(struct.pack("<I", MAGIC))
        out.write(struct.pack("<11i", *[h[k] for k in HPARAM_ORDER], FTYPE_F16))

        filters = mel_filters(h["n_mels"])
        out.write(struct.pack("<ii", h["n_mels"], N_FFT))
        out.write(struct.pack(f"<{len(filters)}f", *filters))

        tokens = vocabulary(h["written_tokens"])
        out.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            out.write(struct.pack("<I", len(token)))
            out.write(token)

        for name, dims, ttype, kind in tensors(h):
            encoded = name.encode("ascii")
            out.write(struct.pack("<iii", len(dims), len(encoded), ttype))
            out.write(struct.pack(f"<{len(dims)}i", *dims))
            out.write(encoded)
            count = math.prod(dims)
            if ttype == TENSOR_F16:
                out.write(f16_random(rng, count))
            else:
                out.write(struct.pack(f"<{count}f", *f32_values(rng, count, kind)))
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description="Write a random-weight Whisper model in ggml format.")
    parser.add_argument("--size", choices=sorted(SIZES), default="tiny-test")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("output")
    args = parser.parse_args()
    try:
        write_model(args.output, args.size, args.seed)
    except OSError as error:
        print(f"make-whisper-model: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
