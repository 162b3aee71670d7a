"""The identity the runtime presents when it prepares a qualification."""

CONTRACT = "kelto.system_one.v1"


def adapter_fingerprint(digests):
    """The fingerprint over the adapter files' SHA-256 digests, keyed by name."""
    from .qualification import canonical_digest
    return canonical_digest(digests)
