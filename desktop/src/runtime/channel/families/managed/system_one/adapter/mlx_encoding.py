"""Encoding of requests for the MLX engine."""

CONTEXT_TOKENS = 16384
