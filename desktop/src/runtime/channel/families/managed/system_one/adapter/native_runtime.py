"""The engine process as the desktop launched it: receipt, endpoint, lane."""

SERVICE = "llama-system-one"
LANE = "system_one"
