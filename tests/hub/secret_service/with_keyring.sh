#!/usr/bin/env bash
# Runs a command under a D-Bus session bus of its own that serves a fresh, unlocked GNOME keyring
# kept in a temporary home, so no test touches the user's bus or keyring. The command sees
# TALVORN_TEST_OWN_BUS set to that bus's address.
set -euo pipefail
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "with_keyring: $tool is missing (scripts/bootstrap)" >&2; exit 1; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" && mkdir -m 700 "$root/runtime"
export HOME="$root/home" XDG_DATA_HOME="$root/home/.local/share" XDG_CONFIG_HOME="$root/home/.config"
export XDG_RUNTIME_DIR="$root/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

# The keyring daemon leaves when its bus does, at the end of dbus-run-session.
dbus-run-session -- bash -c '
  set -euo pipefail
  export TALVORN_TEST_OWN_BUS="$DBUS_SESSION_BUS_ADDRESS"
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' with_keyring "$@"
