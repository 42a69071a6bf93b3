#!/bin/sh
# A stand-in for nuvel-ui-worker in tests, started by the runtime in its place through the development
# build's UI worker switch. Each start takes the next word of SCRIPTED_UI_WORKER_MODES (the last word once
# they run out; "answer" when unset) and behaves so:
#   answer      the ready line, then an empty inspection result for each request, its id echoed
#   wrong_id    the ready line, then every answer carries an id that is not the request's
#   oversized   the ready line, then an answer line of 131,073 bytes with its line feed (one over the bound)
#   exact       the ready line, then a valid failure answer of exactly 131,072 bytes with its line feed
#   exit        the ready line, then it reads one request and exits without answering
#   exit_unread the ready line, then it exits once a request comes, leaving all but its first byte unread
#   hang        the ready line, then it never answers: it waits until it is killed
#   no_ready    it exits at once, before its ready line
# When SCRIPTED_UI_WORKER_LOG names a file, each start appends "start <pid> <mode>" to it and each request
# line read is appended to that file's name with ".requests" added.
log=${SCRIPTED_UI_WORKER_LOG:-/dev/null}
starts=0
if [ -f "$log" ]; then starts=$(grep -c '^start ' "$log"); fi
set -- ${SCRIPTED_UI_WORKER_MODES:-answer}
mode=answer
index=0
for word in "$@"; do
  mode=$word
  [ "$index" -ge "$starts" ] && break
  index=$((index + 1))
done
printf 'start %s %s\n' "$$" "$mode" >> "$log"

if [ "$mode" = no_ready ]; then exit 3; fi
printf '{"ready":true}\r\n'
[ "$mode" = hang ] && exec /bin/sleep 3600
# A byte at a time, so the rest of the request stays in the socket as the worker ends.
if [ "$mode" = exit_unread ]; then dd bs=1 count=1 of=/dev/null 2>/dev/null; exit 0; fi

# Prints `$1` copies of the letter x.
letters() { head -c "$1" /dev/zero | tr '\0' x; }

while IFS= read -r line; do
  [ "$log" != /dev/null ] && printf '%s\n' "$line" >> "$log.requests"
  id=$(printf '%s' "$line" | sed -n 's/^{"id":"\([^"]*\)".*/\1/p')
  case "$mode" in
    exit) exit 0 ;;
    wrong_id) printf '{"id":"not-%s","result":{"ok":true}}\r\n' "$id" ;;
    oversized) printf '{"id":"%s","result":{"ok":false,"error":"' "$id"; letters 131000; printf '"}}\r\n' ;;
    exact)
      # 131,072 bytes in all: the fixed part, the error letters and the line end.
      head_bytes=$(printf '{"id":"%s","result":{"ok":false,"error":"' "$id" | wc -c)
      printf '{"id":"%s","result":{"ok":false,"error":"' "$id"
      letters $((131072 - head_bytes - 5))
      printf '"}}\r\n' ;;
    *) printf '{"id":"%s","result":{"ok":true,"summary":"Read Windows UI controls.","data":{"effect":"none","elements":[],"pid":1,"status":"observed","truncated":false,"window_id":"0x1"}}}\r\n' "$id" ;;
  esac
done
