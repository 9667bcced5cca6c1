#!/usr/bin/python3
"""Writes a valid ggml Whisper model whose decoder always prints a chosen phrase.

The file has the real format (magic, hyper-parameters, mel filters, vocabulary, tensors), so
whisper-cli loads and runs it like ggml-base.bin. Every weight is zero except:
  - the token embeddings of the phrase's tokens (and of <|notimestamps|> and <|endoftext|>),
    each a one-hot "state" vector;
  - the first decoder block's MLP, which maps each state to the next one's.
Attention and the encoder contribute nothing, so the token after <|notimestamps|> is the
phrase's first, each phrase token is followed by the next, and the last by <|endoftext|>,
whatever the audio and the prompt. --shape base gives the real base model's sizes (for speed
measurements); the default is a few megabytes.

Standard library only: make_model.py OUT "texto a decir" [--shape tiny|base]
"""
import argparse
import struct
import sys

N_VOCAB = 51865          # multilingual: ids 50257 and up are special tokens
N_BASE_TOKENS = 50257    # stored in the file; the loader adds the specials
EOT, NOT = 50257, 50363  # <|endoftext|>, <|notimestamps|>

SHAPES = {
    # n_audio_ctx, state, heads, audio layers, text ctx, text layers, ftype (1: f16 matrices;
    # the encoder's convolution runs in f16 only)
    "tiny": (1500, 32, 1, 4, 448, 4, 1),
    "base": (1500, 512, 8, 6, 448, 6, 1),
}
N_MELS, N_FFT = 80, 201
SCALE_IN, GAIN = 10.0, 100.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("phrase")
    p.add_argument("--shape", choices=sorted(SHAPES), default="tiny")
    a = p.parse_args()
    audio_ctx, d, heads, a_layers, text_ctx, t_layers, ftype = SHAPES[a.shape]

    words = a.phrase.split()
    pieces = [" " + w for w in words]  # whisper's tokens carry their leading blank
    if len(pieces) + 2 > d:
        sys.exit("phrase too long for this shape")
    # Vocabulary: id 1 is the blank (the decoder looks it up), the phrase follows, the rest are
    # distinct fillers.
    vocab = ["!", " "] + pieces
    vocab += ["\u2063%d" % i for i in range(len(vocab), N_BASE_TOKENS)]
    chain = [NOT] + [2 + i for i in range(len(pieces))] + [EOT]
    state = {tok: i for i, tok in enumerate(chain)}

    with open(a.out, "wb") as f:
        w = f.write
        w(struct.pack("<I", 0x67676D6C))
        w(struct.pack("<11i", N_VOCAB, audio_ctx, d, heads, a_layers, text_ctx, d, heads, t_layers, N_MELS, ftype))
        w(struct.pack("<ii", N_MELS, N_FFT))
        w(bytes(4 * N_MELS * N_FFT))
        w(struct.pack("<i", len(vocab)))
        for tok in vocab:
            b = tok.encode("utf-8")
            w(struct.pack("<I", len(b)))
            w(b)

        big = 1 if ftype == 1 else 0  # ggml type of the weight matrices

        def tensor(name, ne, ttype=0, values=None):
            nb = name.encode()
            w(struct.pack("<iii", len(ne), len(nb), ttype))
            w(struct.pack("<%di" % len(ne), *ne))
            w(nb)
            count = 1
            for n in ne:
                count *= n
            size = 2 if ttype == 1 else 4
            if values is None:
                w(bytes(size * count))
                return
            data = bytearray(size * count)
            fmt = "<e" if ttype == 1 else "<f"
            for index, v in values.items():
                struct.pack_into(fmt, data, size * index, v)
            w(bytes(data))

        ones = lambda n: {i: 1.0 for i in range(n)}

        tensor("encoder.positional_embedding", [d, audio_ctx])
        tensor("encoder.conv1.weight", [3, N_MELS, d], big)
        tensor("encoder.conv1.bias", [1, d])
        tensor("encoder.conv2.weight", [3, d, d], big)
        tensor("encoder.conv2.bias", [1, d])
        tensor("encoder.ln_post.weight", [d], 0, ones(d))
        tensor("encoder.ln_post.bias", [d])
        for i in range(a_layers):
            pre = "encoder.blocks.%d." % i
            for ln in ("mlp_ln", "attn_ln"):
                tensor(pre + ln + ".weight", [d], 0, ones(d))
                tensor(pre + ln + ".bias", [d])
            tensor(pre + "mlp.0.weight", [d, 4 * d], big)
            tensor(pre + "mlp.0.bias", [4 * d])
            tensor(pre + "mlp.2.weight", [4 * d, d], big)
            tensor(pre + "mlp.2.bias", [d])
            for m in ("query", "key", "value", "out"):
                tensor(pre + "attn.%s.weight" % m, [d, d], big)
                if m != "key":
                    tensor(pre + "attn.%s.bias" % m, [d])

        tensor("decoder.positional_embedding", [d, text_ctx])
        # Row t of the embedding is token t's vector; the logits are its dot products too.
        tensor("decoder.token_embedding.weight", [d, N_VOCAB], big,
               {tok * d + state[tok]: SCALE_IN for tok in chain})
        tensor("decoder.ln.weight", [d], 0, ones(d))
        tensor("decoder.ln.bias", [d])
        for i in range(t_layers):
            pre = "decoder.blocks.%d." % i
            for ln in ("mlp_ln", "attn_ln", "cross_attn_ln"):
                tensor(pre + ln + ".weight", [d], 0, ones(d))
                tensor(pre + ln + ".bias", [d])
            if i == 0:
                # Hidden unit k copies the normalised state k; output k+1 receives it, amplified.
                tensor(pre + "mlp.0.weight", [d, 4 * d], big, {k * d + k: 1.0 for k in range(len(chain))})
                tensor(pre + "mlp.0.bias", [4 * d])
                tensor(pre + "mlp.2.weight", [4 * d, d], big,
                       {(k + 1) * 4 * d + k: GAIN for k in range(len(chain) - 1)})
            else:
                tensor(pre + "mlp.0.weight", [d, 4 * d], big)
                tensor(pre + "mlp.0.bias", [4 * d])
                tensor(pre + "mlp.2.weight", [4 * d, d], big)
            tensor(pre + "mlp.2.bias", [d])
            for kind in ("attn", "cross_attn"):
                for m in ("query", "key", "value", "out"):
                    tensor(pre + "%s.%s.weight" % (kind, m), [d, d], big)
                    if m != "key":
                        tensor(pre + "%s.%s.bias" % (kind, m), [d])
    return 0


if __name__ == "__main__":
    sys.exit(main())
