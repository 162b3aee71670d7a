"""The model ids and the runtime targets each may run on."""

TARGETS = {
    "mlx-community/norrel-flash-4bit": ("apple_silicon",),
    "ggml-org/Norrel-Flash-GGUF:Norrel-Flash-Q4_K_M.gguf": ("nvidia_cuda", "apple_silicon_compat"),
}
