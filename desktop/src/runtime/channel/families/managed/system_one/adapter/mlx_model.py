"""Loading of the MLX model from its required files."""

REQUIRED_FILES = 10
