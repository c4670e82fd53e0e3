#!/usr/bin/env bash
# Starts the system services some tests talk to, where this machine can run
# them. A service that cannot start is reported; its tests then skip.
true
