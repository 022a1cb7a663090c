#!/bin/sh
# Renders the application icons from mark.svg (needs rsvg-convert from librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for size in 32 128; do
  rsvg-convert -w "$size" -h "$size" mark.svg -o "${size}x${size}.png"
done
