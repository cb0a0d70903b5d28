#!/usr/bin/env bash
echo "The preparation tool is not finished yet; nothing to demonstrate." >&2
exit 1
