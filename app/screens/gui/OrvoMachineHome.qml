import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The dashboard of the signed-in account: the assigned cloud PC's life as the service reports it
// (queue, preparation, ready, end), its private-network invite and onboarding, and connect, which
// warms the VPN route, probes the PC and hands over to the pairing copy. The access screen owns the
// account and the plan; this page owns everything about the machine and resets it with the account.
FocusScope {
    id: home

    // The access screen: email, planActive, planKnown, planExpiresAt, notice, showNotice, expireAccount.
    required property var access
    required property var service

    property int page: 0

    // ---- machine state ------------------------------------------------------------------------------
    property string machinePhase: "idle"
    property int queuePosition: 0
    property string currentSession: ""
    property var assignedMachine: null
    property string visitToken: newVisitToken()
    property var networkAccess: null
    property var accessInfo: null
    property int setupStep: 0
    property int inviteEpoch: 0
    property bool connecting: false
    property string connectingHost: ""
    property string connectingSession: ""
    property string relayWarning: ""
    property string phaseNotice: ""
    property string renewMessage: ""
    property bool machineRefreshing: false
    property bool accessRefreshing: false
    property bool accessInfoRefreshing: false
    property bool renewing: false
    property bool busy: false
    property bool firstAccessDone: false
    property bool tutorialShown: false
    property int tutorialStep: 1
    property bool probeFailed: false
    property bool probing: false
    property bool copied: false

    readonly property bool ready: machinePhase === "ready"
    readonly property bool queued: machinePhase === "queued"
    readonly property bool ending: machinePhase === "revoking" || machinePhase === "resetting"
    readonly property bool preparing: machinePhase === "provisioning" || machinePhase === "resuming"
                                      || (busy && machinePhase === "idle")
    readonly property bool maintenance: machinePhase === "quarantined"
    readonly property string machineHost: assignedMachine && typeof assignedMachine.host === "string"
                                          ? assignedMachine.host : ""
    readonly property bool vpnMachine: isVpnHost(machineHost)
    readonly property bool firstAccessDue: accessInfo !== null && accessInfo.firstAccess === true
                                           && !firstAccessDone && setupStep < 3
    readonly property string inviteUrl: {
        if (ready && networkAccess && typeof networkAccess.inviteUrl === "string" && networkAccess.inviteUrl !== "")
            return networkAccess.inviteUrl
        if (accessInfo && typeof accessInfo.inviteUrl === "string")
            return accessInfo.inviteUrl
        return ""
    }
    readonly property string statusLabel: connecting ? qsTr("CONECTANDO")
                                        : ready ? qsTr("ONLINE")
                                        : queued ? qsTr("NA FILA")
                                        : preparing ? qsTr("PREPARANDO")
                                        : ending ? qsTr("ENCERRANDO")
                                        : maintenance ? qsTr("MANUTENÇÃO")
                                        : qsTr("OFFLINE")

    readonly property var knownPhases: ["idle", "queued", "provisioning", "resuming", "ready", "revoking",
                                        "resetting", "quarantined"]

    function newVisitToken() {
        return Date.now() + "-" + Math.random().toString(36).slice(2)
    }

    function isVpnHost(host) {
        return /^100\.(6[4-9]|[7-9][0-9]|1[01][0-9]|12[0-7])\.[0-9]{1,3}\.[0-9]{1,3}$/.test(host)
    }

    function noticeIs(text) { return access.notice === text }

    // Called by the access screen's reset: everything of the machine goes with the account.
    function reset() {
        connectTimer.stop()
        launchHold.stop()
        page = 0
        machinePhase = "idle"
        queuePosition = 0
        currentSession = ""
        assignedMachine = null
        networkAccess = null
        accessInfo = null
        setupStep = 0
        inviteEpoch++
        connecting = false
        connectingHost = ""
        connectingSession = ""
        relayWarning = ""
        phaseNotice = ""
        renewMessage = ""
        machineRefreshing = false
        accessRefreshing = false
        accessInfoRefreshing = false
        renewing = false
        busy = false
        firstAccessDone = false
        tutorialShown = false
        probeFailed = false
        probing = false
        visitToken = newVisitToken()
    }

    // ---- machine refresh ----------------------------------------------------------------------------

    // With every active plan read: the heartbeat while queued keeps the place, else a plain read.
    function refreshMachine() {
        if (!access.signedIn || !access.planActive || machineRefreshing) {
            return
        }
        machineRefreshing = true
        const done = function(status, value, ok) {
            machineRefreshing = false
            if (status === 200) {
                applyMachine(value, ok)
                if (noticeIs(qsTr("Não conseguimos atualizar sua máquina. Tentaremos novamente em instantes."))) {
                    access.notice = ""
                }
            } else if (status === 403) {
                access.expireAccount()
            } else {
                access.showNotice(qsTr("Não conseguimos atualizar sua máquina. Tentaremos novamente em instantes."), true)
            }
        }
        if (machinePhase === "queued") {
            service.post("machine/heartbeat", { "visit": visitToken }, done)
        } else {
            service.get("machine", done, { "X-Orvo-Visit": visitToken })
        }
    }

    // A record that cannot be read as a whole changes nothing: the last good state stays.
    function validRecord(value, ok) {
        if (!ok || typeof value !== "object" || value === null) {
            console.warn("Machine record refused: not a JSON object")
            return false
        }
        if (value.state !== undefined && knownPhases.indexOf(value.state) < 0) {
            console.warn("Machine record refused: unknown state", String(value.state).slice(0, 32))
            return false
        }
        if (value.sessionId !== undefined && (typeof value.sessionId !== "string" || value.sessionId.length > 128)) {
            console.warn("Machine record refused: sessionId is not a short string")
            return false
        }
        if (value.position !== undefined && value.position !== null
                && (typeof value.position !== "number" || !Number.isInteger(value.position)
                    || value.position < 0 || value.position > 100000)) {
            console.warn("Machine record refused: queue position out of range", String(value.position).slice(0, 32))
            return false
        }
        const phase = phaseOf(value)
        if (phase === "ready" && (typeof value.machine !== "object" || value.machine === null
                                  || typeof value.machine.host !== "string" || value.machine.host === "")) {
            console.warn("Machine record refused: ready without a machine host")
            return false
        }
        return true
    }

    function phaseOf(value) {
        if (typeof value.state === "string") {
            return value.state
        }
        return value.assigned === true ? "ready" : "idle"
    }

    function applyMachine(value, ok) {
        if (!validRecord(value, ok)) {
            return
        }
        const session = typeof value.sessionId === "string" ? value.sessionId : ""
        if (session !== currentSession) {
            console.info("Machine session changed")
            networkAccess = null
            accessInfo = null
            relayWarning = ""
            renewMessage = ""
            setupStep = 0
            currentSession = session
        }
        const oldPhase = machinePhase
        machinePhase = phaseOf(value)
        if (machinePhase !== "idle") {
            busy = false
        }
        const active = access.planActive
        orvoProfile.setPresenceSession(machinePhase === "ready" && active ? session : "")
        queuePosition = typeof value.position === "number" ? value.position : 0
        assignedMachine = active && machinePhase === "ready" ? value.machine : null
        if (oldPhase !== machinePhase) {
            console.info("Machine phase", machinePhase)
        }

        let text = ""
        if (machinePhase === "queued") {
            text = qsTr("Você está na posição %1 da fila. Mantenha o app aberto. Sair da fila ou fechar o app remove sua posição.").arg(queuePosition)
        } else if (machinePhase === "provisioning") {
            text = qsTr("Preparando seu PC: criando uma máquina limpa, iniciando o Windows e liberando o acesso privado. Aguarde alguns minutos.")
        } else if (ending) {
            text = qsTr("Encerrando a sessão e apagando seus dados da máquina. Aguarde a confirmação.")
        } else if (maintenance) {
            text = qsTr("Máquina em manutenção. A vaga está bloqueada até a limpeza ser confirmada.")
        } else if (ready) {
            text = relayWarning !== "" ? relayWarning : qsTr("Seu PC está pronto. Autorize o convite desta sessão e conecte.")
        } else if (machinePhase === "idle") {
            if (value.reason === "priority_preemption") {
                text = qsTr("Sua sessão terminou para liberar um primeiro acesso prioritário. Solicite novamente para entrar no fim da fila.")
            } else if (value.reason === "idle_timeout") {
                text = qsTr("Sessão encerrada após 30 minutos sem atividade.")
            } else if (value.reason === "session_limit") {
                text = qsTr("Você atingiu o limite de 7 horas. Solicite outra sessão para voltar à fila.")
            }
        }
        // Only a change of the phase's own text replaces the notice: the 5 s refresh must not wipe a
        // failure the user has not read yet.
        if (machinePhase !== "resuming" && text !== phaseNotice) {
            phaseNotice = text
            access.showNotice(text, false)
        }

        refreshNetworkAccess()
        if (accessInfo === null || oldPhase !== machinePhase) {
            refreshAccessInfo()
        }
    }

    // ---- start, leave, stop ---------------------------------------------------------------------

    function startMachine() {
        if (busy || !access.planActive) {
            return
        }
        busy = true
        service.post("machine/start", { "visit": visitToken }, function(status, value, ok) {
            if (status === 200) {
                applyMachine(value, ok)
            } else if (status === 403) {
                access.expireAccount()
                return
            } else {
                access.showNotice(qsTr("Não conseguimos atualizar sua máquina. Tentaremos novamente em instantes."), true)
            }
            busy = false
        })
    }

    function leaveQueue() {
        service.post("machine/leave", { "visit": visitToken }, function(status, value, ok) {
            if (status === 200) {
                applyMachine(value, ok)
            }
        })
    }

    function stopMachine() {
        service.post("machine/stop", {}, function(status, value, ok) {
            if (status === 200) {
                applyMachine(value, ok)
            } else {
                access.showNotice(qsTr("Não foi possível confirmar o encerramento. Tente novamente."), true)
            }
        })
    }

    // ---- network access and invites ---------------------------------------------------------------

    function refreshNetworkAccess() {
        if (!vpnMachine) {
            networkAccess = null
            setupStep = 0
            return
        }
        if (accessRefreshing || renewing) {
            return
        }
        accessRefreshing = true
        const taken = [access.email, machineHost, currentSession, inviteEpoch].join("|")
        const current = function() { return [access.email, machineHost, currentSession, inviteEpoch].join("|") }
        service.get("machine/access", function(status, value, ok) {
            accessRefreshing = false
            if (taken !== current() || !vpnMachine) {
                console.info("Network access answer dropped: the session changed meanwhile")
                return
            }
            if (status !== 200 || !ok) {
                return
            }
            networkAccess = value
            if (value.canIssueInvite === true) {
                service.post("machine/access", {}, function(issued, answer, good) {
                    if (taken !== current() || !vpnMachine) {
                        return
                    }
                    if (issued === 200 && good) {
                        networkAccess = answer
                    } else {
                        access.showNotice(qsTr("O convite está temporariamente indisponível."), true)
                    }
                })
            }
        })
    }

    function refreshAccessInfo() {
        if (!access.signedIn || !access.planActive || accessInfoRefreshing) {
            return
        }
        accessInfoRefreshing = true
        const taken = [access.email, currentSession, inviteEpoch].join("|")
        service.get("machine/access", function(status, value, ok) {
            accessInfoRefreshing = false
            if (taken !== [access.email, currentSession, inviteEpoch].join("|")) {
                console.info("Access info answer dropped: the session changed meanwhile")
                return
            }
            if (status === 200 && ok) {
                accessInfo = value
            }
        })
    }

    function renewInvite() {
        if (!ready || renewing) {
            return
        }
        renewing = true
        inviteEpoch++
        const taken = [access.email, currentSession, machinePhase].join("|")
        service.post("machine/access/renew", {}, function(status, value, ok) {
            renewing = false
            if (taken !== [access.email, currentSession, machinePhase].join("|")) {
                return
            }
            const state = ok && typeof value.state === "string" ? value.state : ""
            if (status === 200 && state === "renewed" && typeof value.inviteUrl === "string") {
                if (networkAccess) {
                    networkAccess = Object.assign({}, networkAccess, { "inviteUrl": value.inviteUrl })
                }
                if (accessInfo) {
                    accessInfo = Object.assign({}, accessInfo, { "inviteUrl": value.inviteUrl })
                }
                renewMessage = typeof value.remaining === "number" && value.remaining > 0
                        ? qsTr("Novo link pronto. O anterior deixou de valer. Restam %1 nesta sessão.").arg(value.remaining)
                        : qsTr("Novo link pronto. O anterior deixou de valer. Este foi o último desta sessão.")
            } else if (status === 200 && state === "cooldown") {
                renewMessage = qsTr("Aguarde %1 s para gerar outro link.").arg(typeof value.retryAfter === "number" ? value.retryAfter : 60)
            } else if (status === 200 && state === "limit") {
                renewMessage = qsTr("Limite de links desta sessão atingido. Fale com o suporte.")
            } else if (status === 409) {
                renewMessage = qsTr("Ligue sua máquina para gerar um novo link.")
            } else if (status === 429) {
                renewMessage = qsTr("Muitas tentativas. Aguarde um minuto.")
            } else {
                renewMessage = qsTr("Não foi possível gerar um novo link agora.")
            }
        })
    }

    // The invite host, an ellipsis, and at most the last 6 characters of its last segment.
    function maskedInvite(url) {
        const match = /^[a-z]+:\/\/([^\/?#]+)([^?#]*)/i.exec(url)
        if (!match) {
            return ""
        }
        const segments = match[2].split("/").filter(function(s) { return s !== "" })
        const last = segments.length > 0 ? segments[segments.length - 1] : ""
        return match[1] + "/…/" + (last.length > 6 ? "••••" + last.slice(-6) : last)
    }

    // ---- onboarding -------------------------------------------------------------------------------

    function testConnection() {
        if (probing) {
            return
        }
        if (machineHost === "" || !ready) {
            probeFailed = true
            return
        }
        probing = true
        probeFailed = false
        onboardingProbe.host = machineHost
        orvoProfile.probeAssignedMachine(machineHost)
    }

    QtObject {
        id: onboardingProbe
        property string host: ""
    }

    // ---- connect ----------------------------------------------------------------------------------

    function enterMachine() {
        if (connecting || launchHold.running || !ready || machineHost === "") {
            return
        }
        connectingHost = machineHost
        connectingSession = currentSession
        connecting = true
        connectTimer.restart()
        console.info("Connecting to the machine")
        orvoProfile.tailscalePing(connectingHost)
        orvoProfile.probeAssignedMachine(connectingHost)
    }

    function finishConnect(reachable) {
        if (!connecting) {
            return
        }
        connecting = false
        connectTimer.stop()
        if (currentSession !== connectingSession || !ready || machineHost !== connectingHost) {
            console.info("Connect attempt dropped: the machine changed meanwhile")
            return
        }
        if (reachable && orvoProfile.openAssignedMachine(connectingHost)) {
            console.info("Pairing copy started")
            launchHold.restart()
            return
        }
        console.info("Connect attempt failed: reachable", reachable)
        access.showNotice(qsTr("Não conseguimos conectar. Verifique o acesso e tente novamente."), true)
        page = 2
        tutorialShown = true
        tutorialStep = 3
        probeFailed = true
        refreshNetworkAccess()
        refreshAccessInfo()
    }

    // A probe on a near machine answers within a double click: the second click of it must not start a
    // second pairing copy, whose window would only report the first one's lock.
    Timer {
        id: launchHold
        interval: 5000
        repeat: false
    }

    Timer {
        id: connectTimer
        interval: 6000
        repeat: false
        onTriggered: home.finishConnect(false)
    }

    Connections {
        target: orvoProfile
        function onAssignedMachineProbeFinished(host, reachable) {
            if (home.connecting && host === home.connectingHost) {
                home.finishConnect(reachable)
            }
            if (home.probing && host === onboardingProbe.host) {
                home.probing = false
                home.probeFailed = !reachable
                if (reachable && home.accessInfo !== null && home.accessInfo.firstAccess === true) {
                    home.completeOnboarding()
                }
            }
        }
        function onTailscalePingFinished(host, ok, direct, milliseconds, jitter, via) {
            if (host !== home.machineHost) {
                return
            }
            if (ok && !direct) {
                home.relayWarning = qsTr("Sua conexão com a máquina está passando por um relay do Tailscale (%1 ms). Isso aumenta o atraso: desative outras VPNs, use cabo e reinicie o Tailscale ou o roteador.").arg(milliseconds)
                home.access.showNotice(home.relayWarning, true)
            } else {
                home.relayWarning = ""
            }
        }
    }

    function completeOnboarding() {
        service.post("machine/onboarding/complete", {}, function(status) {
            if (status === 200 || status === 204) {
                setupStep = 3
                firstAccessDone = true
                refreshNetworkAccess()
            } else {
                access.showNotice(qsTr("Não foi possível salvar sua preparação. Tente novamente."), true)
            }
        })
    }

    // The dashboard's one big action.
    function powerAction() {
        if (connecting) {
            return
        }
        if (ready) {
            if (firstAccessDue) {
                page = 2
            } else {
                enterMachine()
            }
        } else if (!access.planActive) {
            orvoProfile.openServicePage("/#planos")
        } else if (machinePhase === "idle" && !busy) {
            startMachine()
        }
    }

    // ---- the screen -------------------------------------------------------------------------------

    Shortcut { sequence: "Ctrl+1"; onActivated: home.page = 0 }
    Shortcut { sequence: "Ctrl+2"; onActivated: home.page = 1 }
    Shortcut { sequence: "Ctrl+3"; onActivated: home.page = 2 }
    Shortcut { sequence: "Ctrl+4"; onActivated: home.page = 3 }

    readonly property var pageTitles: [qsTr("Início"), qsTr("Minha máquina"), qsTr("Acesso"), qsTr("Minha conta")]

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // The rail.
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 210
            color: "#120a22"

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 6

                RowLayout {
                    spacing: 8
                    Layout.bottomMargin: 16
                    Image {
                        source: "qrc:/res/orvo-logo.png"
                        sourceSize.height: 30
                        Layout.preferredHeight: 30
                        fillMode: Image.PreserveAspectFit
                    }
                    Label { text: "Orvo Deruz"; font.bold: true; font.pointSize: 14 }
                }

                Repeater {
                    model: 4
                    delegate: ItemDelegate {
                        objectName: "railPage" + index
                        Layout.fillWidth: true
                        highlighted: home.page === index
                        text: home.pageTitles[index] + (marked ? "  •" : "")
                        readonly property bool marked: index === 1 ? (home.ready || home.queued || home.preparing)
                                                     : index === 2 ? (home.firstAccessDue || home.inviteUrl !== "")
                                                     : false
                        onClicked: home.page = index
                    }
                }
                ItemDelegate {
                    Layout.fillWidth: true
                    text: qsTr("Configurações")
                    onClicked: if (typeof window.openSettings === "function") window.openSettings()
                }
                Item { Layout.fillHeight: true }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // The header.
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 64
                color: "#160d27"
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 20
                    // Room for the window's "My PCs" corner button.
                    anchors.rightMargin: 110
                    spacing: 14
                    Label {
                        objectName: "pageTitle"
                        text: home.pageTitles[home.page]
                        font.pointSize: 16
                        font.bold: true
                    }
                    Item { Layout.fillWidth: true }
                    Label { text: qsTr("Conectado como %1").arg(home.access.email); opacity: 0.8 }
                    Label {
                        objectName: "machineStatus"
                        text: home.statusLabel
                        font.bold: true
                        color: home.ready ? "#5ee38f" : (home.queued || home.preparing || home.connecting) ? "#ffcf5c" : "#b9a6ff"
                    }
                    Button { text: qsTr("Suporte"); flat: true; onClicked: orvoProfile.openServicePage("/") }
                    Button { text: qsTr("Avisos"); flat: true; onClicked: home.page = 1 }
                }
            }

            // The current notice, on every page.
            Label {
                objectName: "dashboardNotice"
                visible: home.access.notice !== ""
                text: home.access.notice
                color: home.access.noticeIsError ? "#ff8a9a" : "#9be7b4"
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.margins: 16
                font.pointSize: 12
            }

            StackLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: home.page

                OrvoHomePage { home: home }
                OrvoMachinePage { home: home }
                OrvoAccessPage { home: home }
                OrvoAccountPage { home: home }
            }
        }
    }
}
