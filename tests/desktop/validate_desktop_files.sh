#!/bin/sh
# The desktop entry and the AppStream metainfo pass the distribution's own
# validators. Exit 77 (skipped) when a validator is not installed.
# Usage: validate_desktop_files.sh RESOURCES_DESKTOP_FOLDER
set -u
folder="$1"
for tool in desktop-file-validate appstreamcli; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
done
failed=0
desktop-file-validate "$folder/org.zolan.Messenger.desktop" || failed=1
appstreamcli validate --no-net "$folder/org.zolan.Messenger.metainfo.xml" || failed=1
exit $failed
