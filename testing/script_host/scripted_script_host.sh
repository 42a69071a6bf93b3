#!/bin/sh
# A stand-in for pwsh in tests, started by the runtime in place of PowerShell through the development
# build's script host switch. It reads the runner's whole input from standard input, checks that it opens
# with the runner's prologue, takes the Base64 text out of the one line that dot-sources the script, and
# runs the decoded script with /bin/sh, so that the script's output, exit code and duration are real.
# Exit code 97: the input did not have the runner's form.
input=$(cat)
first=$(printf '%s\n' "$input" | head -n 1)
[ "$first" = "\$ErrorActionPreference='Stop'" ] || { echo "scripted host: no prologue" >&2; exit 97; }
encoded=$(printf '%s\n' "$input" |
  sed -n "s/^\. (\[ScriptBlock\]::Create(\[Text\.Encoding\]::UTF8\.GetString(\[Convert\]::FromBase64String('\([A-Za-z0-9+\/=]*\)'))))\$/\1/p")
[ -n "$encoded" ] || { echo "scripted host: no script line" >&2; exit 97; }
script=$(printf '%s' "$encoded" | base64 -d) || { echo "scripted host: bad Base64" >&2; exit 97; }
exec /bin/sh -c "$script"
