"""Turns a page's controls into the numbered lines a request carries."""


def control_line(index, kind, label):
    return f"E{index:04d} | {kind} | {label}"
