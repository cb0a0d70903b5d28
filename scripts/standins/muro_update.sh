#!/bin/sh
# Stand-in for the board's update script: logs how it was started.
/.board-sim/standins/board_log "$0" "$@"
