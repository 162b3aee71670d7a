"""Runs the probes of a pending qualification and gathers the experiment."""

PROBES_PER_PURPOSE = 11
CORPUS_CASES = 8
