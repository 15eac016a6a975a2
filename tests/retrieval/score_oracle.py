#!/usr/bin/python3
"""Reference scores of the embeddings index, computed with numpy.

Usage: score_oracle.py CASE_JSON  ->  JSON on standard output

CASE_JSON: {"dim": D, "texts": [...], "query": "..."}. Tokens are runs of two
or more ASCII letters or digits, lower-cased; their XXH3-64 hashes come from
`xxhsum -H3` (an independent implementation). Output:
  "hashes":  token -> 16 hex digits
  "vectors": per text, the dense hashed term vector (bucket = hash mod D,
             counts, L2-normalised)
  "scores":  per text, 0.5 * max(0, dot(q, v)) + 0.5 * bm25 / max bm25, with
             BM25 k1 = 1.5, b = 0.75, idf = ln((N - df + .5) / (df + .5) + 1)
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

case = json.load(open(sys.argv[1], encoding="utf-8"))
dim, texts, query = case["dim"], case["texts"], case["query"]


def tokens(text):
    return [t.lower() for t in re.findall(rb"[A-Za-z0-9]+", text.encode()) if len(t) >= 2]


vocabulary = sorted({t for text in texts + [query] for t in tokens(text)})
hashes = {}
with tempfile.TemporaryDirectory() as d:
    paths = []
    for i, token in enumerate(vocabulary):
        p = os.path.join(d, str(i))
        with open(p, "wb") as f:
            f.write(token)
        paths.append(p)
    if paths:
        out = subprocess.run(["xxhsum", "-H3"] + paths, check=True, capture_output=True, text=True).stdout
        by_path = {}
        for line in out.splitlines():
            m = re.match(r"^XXH3 \((.*)\) = ([0-9a-f]{16})$", line)
            by_path[m.group(1)] = m.group(2)
        for token, p in zip(vocabulary, paths):
            hashes[token] = by_path[p]


def hashed(text):
    v = np.zeros(dim, dtype=np.float64)
    for t in tokens(text):
        v[int(hashes[t], 16) % dim] += 1.0
    norm = np.sqrt((v * v).sum())
    return (v / norm if norm > 0 else v).astype(np.float32)


E = np.stack([hashed(t) for t in texts])
q = hashed(query)
vector_part = np.maximum(E.astype(np.float64) @ q.astype(np.float64), 0.0) * 0.5

n = len(texts)
doc_tokens = [tokens(t) for t in texts]
lengths = np.array([len(t) for t in doc_tokens], dtype=np.float64)
avgdl = lengths.sum() / n if lengths.sum() > 0 else 1.0
bm25 = np.zeros(n)
for term in set(tokens(query)):
    tf = np.array([toks.count(term) for toks in doc_tokens], dtype=np.float64)
    df = (tf > 0).sum()
    if df == 0:
        continue
    idf = np.log((n - df + 0.5) / (df + 0.5) + 1.0)
    bm25 += np.where(tf > 0, tf * 2.5 * idf / ((lengths * 0.75 / avgdl + 0.25) * 1.5 + tf), 0.0)
keyword_part = bm25 * (0.5 / bm25.max()) if bm25.max() > 0 else bm25

json.dump({
    "hashes": {t.decode(): h for t, h in hashes.items()},
    "vectors": E.tolist(),
    "scores": (vector_part + keyword_part).tolist(),
}, sys.stdout)
