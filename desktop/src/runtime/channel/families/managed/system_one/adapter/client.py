"""Begins, polls and cancels jobs through the desktop's control channel."""

POLL_INTERVAL_SECONDS = 0.25
TIMEOUT_MS = 30_000
