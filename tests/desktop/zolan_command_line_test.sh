#!/bin/sh
# zolan --version and --help answer without a display (they run before any
# window system is touched); an unknown option is a usage error.
# Usage: zolan_command_line_test.sh ZOLAN VERSION
set -u
zolan="$1"
version="$2"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
failed=0

check() {
    # check NAME EXPECTED_STATUS PATTERN ARGS...
    name="$1"; expected="$2"; pattern="$3"; shift 3
    output=$("$zolan" "$@" 2>&1)
    status=$?
    if [ "$status" -ne "$expected" ]; then
        echo "FAIL $name: exit status $status, expected $expected"; echo "$output"; failed=1
    elif ! printf '%s\n' "$output" | grep -q -- "$pattern"; then
        echo "FAIL $name: output lacks '$pattern'"; echo "$output"; failed=1
    else
        echo "ok   $name"
    fi
}

check "--version" 0 "^zolan $version\$" --version
check "--help" 0 "^usage: zolan" --help
check "unknown option" 2 "unknown option --no-such-option" --no-such-option
check "not our URL" 2 "not a thtp: or thchat: URL" https://example.com/
exit $failed
