"""The trial launch that measures the MLX engine before it may serve."""

MAX_PARALLEL_REQUESTS = 1
