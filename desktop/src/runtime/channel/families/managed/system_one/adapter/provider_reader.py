"""Reads the engine's answer body into per-question answers."""

MAX_ANSWER_BYTES = 4 * 1024 * 1024
