import QtQml

// The screens' door to the service's JSON API: origin + "/api/" + path, with the headers the service
// expects, a fresh CSRF token fetched right before every call with a body, the too-old-client hook
// (426), and late answers dropped: a request carries the snapshot its owner gave when it left, and its
// answer reaches the caller only if the owner's snapshot is still the same.
QtObject {
    id: service

    // Returns the owner's current snapshot (account, session, epoch...) as a string.
    property var snapshot: function() { return "" }

    // Set by any answer with status 426: this client is too old for the service.
    signal updateRequired()

    function url(path) {
        return orvoProfile.serviceOrigin + "/api/" + path
    }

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
        if (orvoProfile.serviceOrigin === "") {
            done(0, {}, false)
            return
        }
        const xhr = new XMLHttpRequest()
        xhr.onreadystatechange = function() {
            if (xhr.readyState !== XMLHttpRequest.DONE) {
                return
            }
            if (xhr.status === 426) {
                service.updateRequired()
            }
            if (taken !== service.snapshot()) {
                console.info("Service answer to", method, path, "dropped: the account changed meanwhile")
                return
            }
            const parsed = xhr.responseText.length > 0 ? orvoProfile.parseServiceAnswer(xhr.responseText)
                                                       : { "ok": false, "value": {} }
            done(xhr.status, parsed.value, parsed.ok)
        }
        xhr.open(method, url(path))
        xhr.setRequestHeader("Accept", "application/json")
        xhr.setRequestHeader("X-Orvo-Platform", "windows")
        xhr.setRequestHeader("X-Orvo-Version", orvoProfile.clientVersion)
        if (extraHeaders) {
            for (const name in extraHeaders) {
                xhr.setRequestHeader(name, extraHeaders[name])
            }
        }
        if (body !== null) {
            xhr.setRequestHeader("Content-Type", "application/json")
            xhr.send(JSON.stringify(body))
        } else {
            xhr.send()
        }
    }
}
