# A stand-in for the local web-search helper in tests: it speaks the helper's line protocol and answers
# from made-up results, as FIXTURE_SEARCH_MODE says:
#   normal       the ready line, then one reply per request with max_results results for the query
#   sleep        the ready line, then never answers a request
#   exit_after   the ready line, one reply, then it exits
#   not_ready    a first line that is not a ready line
#   bytes        the ready line, then replies of exactly FIXTURE_REPLY_BYTES bytes, line feed included
#   no_newline   the ready line, then a reply without its line feed, and it exits
#   failing      the ready line, then {"ok": false} with an error and two engines that did not answer
# When FIXTURE_SEARCH_LOG names a file, each start appends "start <pid>" to it.
import json
import os
import sys
import time
import urllib.parse

mode = os.environ.get("FIXTURE_SEARCH_MODE", "normal")
log = os.environ.get("FIXTURE_SEARCH_LOG")
if log:
    with open(log, "a") as f:
        f.write("start %d\n" % os.getpid())


def send(text):
    sys.stdout.write(text)
    sys.stdout.flush()


if mode == "not_ready":
    send(json.dumps({"ready": "true", "protocol": 1}) + "\n")
    time.sleep(3600)
send(json.dumps({"protocol": 1, "ready": True, "helper": "fixture"}) + "\n")

for line in sys.stdin:
    request = json.loads(line)
    if mode == "sleep":
        time.sleep(3600)
    if mode == "no_newline":
        send('{"ok": true, "results": []}')
        sys.exit(0)
    if mode == "failing":
        send(json.dumps({"ok": False, "error": "engines are down",
                         "unresponsive_engines": [["google", "timeout"], ["bing", "captcha"]]}) + "\n")
        continue
    if mode == "bytes":
        size = int(os.environ["FIXTURE_REPLY_BYTES"])
        head = '{"ok": true, "results": [], "pad": "'
        tail = '"}\n'
        send(head + "x" * (size - len(head) - len(tail)) + tail)
        continue
    results = [{"url": "https://example.com/%s/%d" % (urllib.parse.quote(request["query"]), i),
                "title": "Result %d for %s" % (i, request["query"]),
                "snippet": "Snippet %d" % i} for i in range(request["max_results"])]
    send(json.dumps({"ok": True, "results": results, "unresponsive_engines": [],
                     "raw_request": line}) + "\n")
    if mode == "exit_after":
        sys.exit(0)
