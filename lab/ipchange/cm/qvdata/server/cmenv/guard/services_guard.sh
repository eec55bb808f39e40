#!/bin/bash
# CM's guard (run once a second while it has this name): starts every DM Server service that is
# not running. One line per run, one per service it started.
echo "$(date '+%F %T') guard: check"
/etc/lab/ipchange/svc missing dm
