"""The MLX engine's HTTP service on its loopback endpoint."""

PATH = "/v1/systemone"
