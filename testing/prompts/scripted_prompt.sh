#!/bin/sh
# A stand-in for `zenity --question` in tests, started by the runtime in place of zenity through the
# development build's prompt switch. It takes zenity's arguments and answers as SCRIPTED_PROMPT_ANSWER says:
#   yes   exit code 0, as zenity's Yes
#   no    exit code 1, as zenity's No (also when the variable is unset)
#   hang  never answers: it waits until it is killed
# When SCRIPTED_PROMPT_LOG names a file, each start appends the line "start <pid>" to it, and the
# arguments of the latest start are written NUL-separated to that file's name with ".args" added.
if [ -n "${SCRIPTED_PROMPT_LOG:-}" ]; then
  printf '%s\0' "$@" > "$SCRIPTED_PROMPT_LOG.args"
  printf 'start %s\n' "$$" >> "$SCRIPTED_PROMPT_LOG"
fi
case "${SCRIPTED_PROMPT_ANSWER:-no}" in
  yes) exit 0 ;;
  hang) exec /bin/sleep 3600 ;;
  *) exit 1 ;;
esac
