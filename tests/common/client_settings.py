"""Settings text for a program a test starts: the outside addresses it would otherwise fetch from at
start-up (the compatibility data, the gamepad mapping list) point at a closed loopback port or nowhere.
Each test adds its own lines after "[General]"."""

OUTSIDE_ENDPOINTS = "compatorigin=http://127.0.0.1:9\ngamepadmappingurl=\n"
