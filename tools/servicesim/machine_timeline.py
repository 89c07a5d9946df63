"""The cloud PC's life as servicesim plays it: a queue whose position moves, preparation, a ready machine
with a private address, the invite into its network, the end of a session, and the PIN a person types on
the website, handed to the simulated host. Imports nothing of the client.

The timeline is driven by the clock and read whenever a machine call arrives; every step length is
scriptable through the control listener ({"timeline": {...}})."""

import os
import secrets
import time


class MachineTimeline:
    """One account's machine; every method is called with the service state's lock held."""

    def __init__(self, host="100.100.1.2", pin_file=""):
        self.settings = {
            "queue": 3,              # position given at start
            "queueStepSeconds": 2.0, # one place forward per step
            "prepareSeconds": 3.0,   # provisioning before ready
            "endSeconds": 2.0,       # revoking before idle
            "host": host,            # the machine's private address once ready
            "game": "Desktop",       # what presence reports
            "firstAccess": False,
            "renewals": 3,
            "idleReason": "",       # reason given with the idle state after a stop
        }
        self.pin_file = pin_file
        self.visits = []             # visit tokens of start, heartbeat and leave, in order
        self.pins = 0                # PINs handed to the host
        self.fixed = None            # a record scripted as it is ({"machine": {...}})
        self._reset()

    def _reset(self):
        self.session_id = ""
        self.phase = "idle"
        self.since = time.time()
        self.started_at = 0
        self.invite = ""
        self.invites_left = 0
        self.reason = ""

    def configure(self, settings):
        self.settings.update(settings)

    def set_fixed(self, record):
        self.fixed = dict(record) if record is not None else None

    def _advance(self):
        now = time.time()
        s = self.settings
        if self.phase == "queued":
            queue_time = max(0, int(s["queue"]) - 1) * float(s["queueStepSeconds"])
            if now - self.since >= queue_time + float(s["queueStepSeconds"]):
                self.phase, self.since = "provisioning", self.since + queue_time + float(s["queueStepSeconds"])
        if self.phase == "provisioning" and now - self.since >= float(s["prepareSeconds"]):
            self.phase, self.since = "ready", self.since + float(s["prepareSeconds"])
            self.started_at = int(now)
        if self.phase == "revoking" and now - self.since >= float(s["endSeconds"]):
            self.phase, self.since = "idle", now
            self.session_id = ""

    def record(self):
        if self.fixed is not None:
            return dict(self.fixed)
        self._advance()
        record = {"sessionId": self.session_id, "state": self.phase, "position": 0}
        if self.phase == "queued":
            steps = int((time.time() - self.since) / float(self.settings["queueStepSeconds"]))
            record["position"] = max(1, int(self.settings["queue"]) - steps)
        if self.phase == "ready":
            record["machine"] = {"host": self.settings["host"]}
            record["presence"] = {"observedAt": int(time.time()), "startedAt": self.started_at,
                                  "game": self.settings["game"]}
        if self.phase == "idle" and self.reason:
            record["reason"] = self.reason
        return record

    # --- calls --------------------------------------------------------------------------------------

    def start(self, visit):
        self.visits.append(("start", visit))
        self.fixed = None
        self._advance()
        if self.phase in ("idle",):
            self._reset()
            self.session_id = secrets.token_hex(8)
            self.phase, self.since = "queued", time.time()
            self.invites_left = int(self.settings["renewals"])
        return self.record()

    def heartbeat(self, visit):
        self.visits.append(("heartbeat", visit))
        return self.record()

    def leave(self, visit):
        self.visits.append(("leave", visit))
        self._advance()
        if self.phase == "queued":
            self._reset()
        return self.record()

    def stop(self):
        self._advance()
        if self.phase in ("queued", "provisioning", "ready"):
            self.phase, self.since = "revoking", time.time()
            self.reason = self.settings["idleReason"]
            self.invite = ""
        return self.record()

    def access(self, origin, issue):
        self._advance()
        ready = self.phase == "ready"
        if issue and ready and not self.invite:
            self.invite = origin + "/invite/" + secrets.token_urlsafe(12)
        return {"firstAccess": bool(self.settings["firstAccess"]), "inviteUrl": self.invite if ready else "",
                "canIssueInvite": ready and not self.invite}

    def renew(self, origin):
        self._advance()
        if self.phase != "ready":
            return 409, {"error": "not_ready"}
        if self.invites_left <= 0:
            return 200, {"state": "limit"}
        self.invites_left -= 1
        self.invite = origin + "/invite/" + secrets.token_urlsafe(12)
        return 200, {"state": "renewed", "inviteUrl": self.invite, "remaining": self.invites_left}

    def onboarding_complete(self):
        self.settings["firstAccess"] = False

    def type_pin(self, pin):
        """What the website does with the PIN a person typed: hands it to the machine's host."""
        if not self.pin_file:
            return False
        partial = self.pin_file + ".part"
        with open(partial, "w") as f:
            f.write(str(pin))
        os.replace(partial, self.pin_file)
        self.pins += 1
        return True

    def state(self):
        return {"phase": self.phase, "sessionId": self.session_id, "visits": list(self.visits), "pins": self.pins}
