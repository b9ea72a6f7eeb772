#!/usr/bin/env python3
"""Makes the benchmarks' tree: 50,000 small text files in 1,110 directories
(a0..a9/b0..b9/c0..c9, 50 files each), the same every time; about one line
in a hundred ends in "needle".

  bench/make_tree.py DIR
"""
import os
import random
import sys

random.seed(11)
top = sys.argv[1]
words = "alpha beta gamma delta tree walk entry name level open read file".split()
for a in range(10):
    for b in range(10):
        for c in range(10):
            d = os.path.join(top, "a%d" % a, "b%d" % b, "c%d" % c)
            os.makedirs(d)
            for f in range(50):
                line = " ".join(random.choice(words) for _ in range(random.randint(10, 60)))
                if random.random() < 0.01:
                    line += " needle"
                with open(os.path.join(d, "file%02d.txt" % f), "w") as out:
                    out.write(line + "\n")
