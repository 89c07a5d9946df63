import QtQml

// The screens' door to the service's JSON API, sent by orvoProfile through the engine's network stack:
// the headers the service expects, a fresh CSRF token fetched right before every call with a body, the
// too-old-client hook (426), and late answers dropped: a request carries the snapshot its owner gave
// when it left, and its answer reaches the caller only if the owner's snapshot is still the same.
QtObject {
    id: service

    // Returns the owner's current snapshot (account, session, epoch...) as a string.
    property var snapshot: function() { return "" }

    // Set by any answer with status 426: this client is too old for the service.
    signal updateRequired()

    // done(status, value, ok): value is the answer's JSON object (or {}), ok says whether the body
    // was a JSON object at all. Status 0 means no answer (network failure, refused origin).
    function get(path, done, extraHeaders) {
        send("GET", path, null, done, extraHeaders, snapshot())
    }

    // beforeSend(csrfAnswer, body) may add fields from the CSRF answer (termsVersion) to the body.
    function post(path, body, done, beforeSend) {
        const taken = snapshot()
        send("GET", "csrf", null, function(status, value, ok) {
            const token = ok && typeof value.token === "string" ? value.token : ""
            if (status !== 200 || token === "") {
                console.warn("Service CSRF token unavailable for", path, "status", status)
                done(status === 200 ? 0 : status, {}, false)
                return
            }
            const payload = body ? body : {}
            if (beforeSend) {
                beforeSend(value, payload)
            }
            send("POST", path, payload, done, { "X-CSRF-Token": token }, taken)
        }, null, taken)
    }

    function send(method, path, body, done, extraHeaders, taken) {
        const headers = {
            "Accept": "application/json",
            "X-Orvo-Platform": "windows",
            "X-Orvo-Version": orvoProfile.clientVersion
        }
        if (extraHeaders) {
            for (const name in extraHeaders) {
                headers[name] = extraHeaders[name]
            }
        }
        if (body !== null) {
            headers["Content-Type"] = "application/json"
        }
        orvoProfile.sendServiceRequest(method, path, headers, body !== null ? JSON.stringify(body) : "",
                                       function(status, value, ok) {
            if (status === 426) {
                service.updateRequired()
            }
            if (taken !== service.snapshot()) {
                console.info("Service answer to", method, path, "dropped: the account changed meanwhile")
                return
            }
            done(status, value, ok)
        })
    }
}
