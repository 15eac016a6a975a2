#!/usr/bin/python3
"""Reference ranking of the lexical index, computed with numpy.

Usage: lexical_oracle.py CASE_JSON  ->  JSON on standard output

CASE_JSON: {"texts": [...], "query": "...", "k": K}. Terms are runs of two or
more ASCII letters, digits or "_", lower-cased; a term's dimension is its
64-bit FNV-1a hash modulo 512. idf(d) = ln((N + 1) / (df(d) + 1)) + 1; a text's
vector holds (1 + ln count) * idf per dimension, L2-normalised. Output: the
cosine similarity of every text's vector with the query's ("scores") and the
indices of the k best ("top").
"""
import json
import re
import sys

import numpy as np

case = json.load(open(sys.argv[1], encoding="utf-8"))
texts, query, k = case["texts"], case["query"], case["k"]
D = 512


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def counts(text):
    c = np.zeros(D)
    for t in re.findall(rb"[A-Za-z0-9_]+", text.encode()):
        if len(t) >= 2:
            c[fnv1a(t.lower()) % D] += 1
    return c


C = np.stack([counts(t) for t in texts])
df = (C > 0).sum(axis=0)
idf = np.log((len(texts) + 1.0) / (df + 1.0)) + 1.0


def vector(c):
    v = np.where(c > 0, (np.log(np.where(c > 0, c, 1)) + 1.0) * idf, 0.0)
    n = np.sqrt((v * v).sum())
    return v / n if n > 0 else v


E = np.stack([vector(c) for c in C])
scores = E @ vector(counts(query))
top = np.argsort(-scores, kind="stable")[:k]
json.dump({"scores": scores.tolist(), "top": top.tolist()}, sys.stdout)
