"""Runs tools/hostsim with a start state its command line cannot set: a game already running
(--running-game ID, as if started earlier by this client) or no apps at all (--no-apps). Every other
argument goes to hostsim unchanged."""

import os
import sys

sys.path.insert(0, os.path.join(os.environ["VANTORELL_SOURCE_DIR"], "tools", "hostsim"))

import host_state  # noqa: E402
import hostsim  # noqa: E402


def main(argv):
    running_game = 0
    no_apps = False
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] == "--running-game":
            running_game = int(argv[i + 1])
            i += 2
            continue
        if argv[i] == "--no-apps":
            no_apps = True
        else:
            rest.append(argv[i])
        i += 1

    original_init = host_state.HostState.__init__

    def patched_init(self, *args, **kwargs):
        original_init(self, *args, **kwargs)
        self.running_game = running_game
        if no_apps:
            self.apps = []

    host_state.HostState.__init__ = patched_init
    return hostsim.main(rest)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
