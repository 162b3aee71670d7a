"""Checks on the answers the engine returns for one request."""


def probability(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("not a probability")
    if not 0.0 <= float(value) <= 1.0:
        raise ValueError("not a probability")
    return float(value)
