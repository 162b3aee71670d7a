#!/bin/sh
# Runs a command against a keyring daemon of its own: a private D-Bus
# session bus, a temporary home and data folder, and a gnome-keyring-daemon
# whose login keyring is created and unlocked with a password read from
# standard input. The user's own keyring is never reached. Exits 77 (the
# test is skipped) where dbus-run-session or gnome-keyring-daemon is not
# installed.
set -eu

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "dbus-run-session or gnome-keyring-daemon is not installed: skipped"
  exit 77
fi

if [ "${KELTO_PRIVATE_KEYRING:-}" != "1" ]; then
  KELTO_PRIVATE_KEYRING=1 exec dbus-run-session -- "$0" "$@"
fi

home=$(mktemp -d)
keyring_pid=
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT INT TERM
mkdir -p "$home/data" "$home/config" "$home/run"
chmod 700 "$home" "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
# No display: a prompt the daemon would show is dismissed.
unset DISPLAY WAYLAND_DISPLAY

printf '%s' "kelto-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$home/keyring.out" 2>"$home/keyring.err" &
keyring_pid=$!

# The daemon owns the Secret Service name once it is ready.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "the keyring daemon did not start"
    cat "$home/keyring.err"
    exit 1
  fi
  sleep 0.1
done

"$@"
