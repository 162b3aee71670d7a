"""The decision head of the MLX model: winner probabilities per question."""

CONFIDENCE_KIND = "winner_probability"
