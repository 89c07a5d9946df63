import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import SdlGamepadKeyNavigation 1.0

// The access screen: sign-in and account creation with the service (or through Discord), then, once
// signed in, the dashboard of the account's cloud PC (OrvoMachineHome).
// A focus scope, so the stack giving the page focus hands it on to the e-mail field.
FocusScope {
    id: access
    objectName: signedIn ? qsTr("Minha conta") : qsTr("Entrar")
    property bool toolBarVisible: !signedIn

    // Signed out while empty.
    property string email: ""
    readonly property bool signedIn: email !== ""
    property bool busy: false
    property bool creating: false
    property string notice: ""
    property bool noticeIsError: true

    // The plan as the service last told it ("plan": active, expiresAt in Unix seconds).
    property bool planKnown: false
    property bool planActive: false
    property real planExpiresAt: 0
    property bool planRefreshing: false

    property string termsVersion: ""
    property bool updateRequired: false
    property string latestVersion: ""
    property bool updateAvailable: false
    // The installer download (verified against releaseHash; see orvoProfile.downloadClientUpdate).
    property string releaseHash: ""
    property string attemptedVersion: ""
    property string updateDirectory: ""
    property int updateProgress: -1
    property bool updateDownloading: false
    property bool updateFailed: false

    // Discord sign-in in flight.
    property string discordMode: ""
    property int discordPolls: 0
    property string discordUsername: ""
    property string discordEmail: ""

    // Every reset starts a new epoch: answers to requests sent before it are dropped.
    property int accountEpoch: 0

    OrvoService {
        id: service
        snapshot: function() { return access.accountEpoch + "|" + access.email }
        onUpdateRequired: access.updateRequired = true
    }

    // The sign-in forms are columns of fields and buttons: a gamepad walks them as the settings page,
    // with Tab and Space. The dashboard keeps the arrows.
    readonly property bool gamepadTabMode: !signedIn && StackView.status === StackView.Active
    onGamepadTabModeChanged: SdlGamepadKeyNavigation.setUiNavMode(gamepadTabMode)

    // The e-mail field takes the keyboard as soon as the page shows, so a person can type at once.
    StackView.onActivated: if (!signedIn) emailField.forceActiveFocus()
    onSignedInChanged: if (!signedIn) emailField.forceActiveFocus()

    Component.onCompleted: {
        emailField.forceActiveFocus()
        checkRelease()
        readLocale()
        service.get("account", function(status, value, ok) {
            if (status === 200 && ok && typeof value.email === "string" && value.email !== "") {
                console.info("Service session still valid: signed in without typing")
                signIn(value.email)
            }
        })
    }

    // ---- service calls ----------------------------------------------------------------------

    function checkRelease() {
        service.get("client/release", function(status, value, ok) {
            if (status !== 200 || !ok || typeof value.windows !== "object" || value.windows === null) {
                return
            }
            const release = value.windows
            latestVersion = typeof release.latestVersion === "string" ? release.latestVersion : ""
            releaseHash = typeof release.sha256 === "string" ? release.sha256 : ""
            updateAvailable = isVersionBelow(orvoProfile.clientVersion, latestVersion)
            const minimum = String(release.minimumVersion === undefined ? "" : release.minimumVersion).split(".").map(Number)
            if (minimum.length !== 3 || !minimum.every(isFinite)) {
                return
            }
            const installed = orvoProfile.clientVersion.split(".").map(Number)
            for (let i = 0; i < 3; i++) {
                if (installed[i] < minimum[i]) {
                    updateRequired = true
                    return
                }
                if (installed[i] > minimum[i]) {
                    return
                }
            }
        })
    }

    Timer {
        interval: 60000
        repeat: true
        running: true
        onTriggered: access.checkRelease()
    }

    Connections {
        target: orvoProfile
        function onClientUpdateProgress(percent) { access.updateProgress = percent }
        function onClientUpdateFinished(ok, location) {
            access.updateDownloading = false
            access.updateFailed = !ok
            access.updateDirectory = ok ? location : ""
        }
    }

    // The automatic background download is left to the Windows build; here the button starts it, and
    // a verified installer is shown in its folder, never run.
    function downloadUpdate() {
        if (updateDownloading || !/^[0-9a-fA-F]{64}$/.test(releaseHash)) {
            return false
        }
        attemptedVersion = latestVersion
        updateFailed = false
        updateDirectory = ""
        updateProgress = -1
        updateDownloading = true
        orvoProfile.downloadClientUpdate(latestVersion, releaseHash)
        return true
    }

    function updateAction() {
        if (updateDirectory !== "") {
            orvoProfile.openInstallerFolder()
        } else if (!downloadUpdate()) {
            orvoProfile.openServicePage("/downloads/OrvoDeruz-Setup.exe")
        }
    }

    function isVersionBelow(installed, latest) {
        const pattern = /^[0-9]+\.[0-9]+\.[0-9]+$/
        if (!pattern.test(installed) || !pattern.test(latest)) {
            return false
        }
        const a = installed.split(".").map(Number)
        const b = latest.split(".").map(Number)
        for (let i = 0; i < 3; i++) {
            if (a[i] !== b[i]) {
                return a[i] < b[i]
            }
        }
        return false
    }

    // The language the user chose on the website; read at load, at sign-in and with every plan read,
    // so a change there reaches the open window.
    function readLocale() {
        service.get("client/locale", function(status, value, ok) {
            if (status === 200 && ok && typeof value.language === "string") {
                orvoProfile.setLanguage(value.language)
            }
        })
    }

    function signIn(address) {
        email = address
        notice = ""
        busy = false
        readLocale()
        readPlan()
    }

    // GET "plan": {active, expiresAt}. 401 and 403 mean the session is gone.
    function readPlan() {
        if (!signedIn || planRefreshing) {
            return
        }
        planRefreshing = true
        const epoch = accountEpoch
        service.get("plan", function(status, value, ok) {
            if (epoch === accountEpoch) {
                planRefreshing = false
            }
            if (status === 200 && ok) {
                planKnown = true
                planActive = value.active === true
                planExpiresAt = typeof value.expiresAt === "number" ? value.expiresAt : 0
                if (notice === qsTr("Não conseguimos atualizar seu plano. Tentaremos novamente em instantes.")) {
                    notice = ""
                }
                machineHome.refreshMachine()
            } else if (status === 401 || status === 403) {
                expireAccount()
            } else {
                showNotice(qsTr("Não conseguimos atualizar seu plano. Tentaremos novamente em instantes."), true)
            }
        })
    }

    Timer {
        interval: 5000
        repeat: true
        running: access.signedIn
        onTriggered: {
            access.readLocale()
            access.readPlan()
        }
    }

    Timer {
        interval: 60000
        repeat: true
        running: true
        onTriggered: access.checkRelease()
    }

    function showNotice(text, isError) {
        notice = text
        noticeIsError = isError
    }

    function submit() {
        if (busy || signedIn) {
            return
        }
        if (creating && !termsBox.checked) {
            showNotice(qsTr("Aceite os termos para criar a conta."), true)
            return
        }
        const address = emailField.text.trim()
        const password = passwordField.text
        // Cleared before anything leaves, whatever the answer.
        passwordField.text = ""
        busy = true
        notice = ""
        if (creating) {
            const acceptTerms = termsBox.checked
            service.post("register", { "email": address, "password": password, "name": nameField.text.trim(),
                                       "phone": phoneField.text.trim() },
                         function(status) {
                             busy = false
                             if (status >= 200 && status < 300) {
                                 creating = false
                                 showNotice(qsTr("Conta criada. Entre com seu e-mail e sua senha."), false)
                             } else {
                                 showNotice(failureText(status), true)
                             }
                         },
                         function(csrf, body) {
                             body.termsVersion = acceptTerms && typeof csrf.termsVersion === "string" ? csrf.termsVersion : ""
                         })
        } else {
            service.post("login", { "email": address, "password": password, "remember": rememberBox.checked },
                         function(status) {
                             busy = false
                             if (status >= 200 && status < 300) {
                                 console.info("Service sign-in succeeded")
                                 signIn(address)
                             } else {
                                 console.info("Service sign-in failed with status", status)
                                 showNotice(failureText(status), true)
                             }
                         })
        }
    }

    function failureText(status) {
        if (status === 429) {
            return qsTr("Muitas tentativas. Aguarde alguns minutos.")
        }
        if (status === 401) {
            return qsTr("Confira o e-mail e a senha.")
        }
        if (status === 400 || status === 409) {
            return qsTr("Confira os dados do cadastro.")
        }
        return qsTr("O serviço de acesso está indisponível.")
    }

    function expireAccount() {
        console.info("Service session expired")
        orvoProfile.setPresenceSession("")
        resetAccount()
        showNotice(qsTr("Seu acesso terminou. Entre novamente para consultar o plano."), true)
        service.post("logout", {}, function() {})
    }

    function askLogout() {
        logoutDialog.open()
    }

    function logout() {
        orvoProfile.setPresenceSession("")
        service.post("logout", {}, function(status) {
            if ((status >= 200 && status < 300) || status === 401) {
                console.info("Signed out of the service")
                resetAccount()
                readLocale()
            } else {
                showNotice(qsTr("Não foi possível sair da conta."), true)
            }
        })
    }

    function resetAccount() {
        discordTimer.stop()
        discordMode = ""
        accountEpoch++
        email = ""
        planKnown = false
        planActive = false
        planExpiresAt = 0
        planRefreshing = false
        busy = false
        notice = ""
        orvoProfile.setPresenceSession("")
        machineHome.reset()
    }

    // ---- Discord ------------------------------------------------------------------------------

    function startDiscord(mode) {
        if (busy || discordMode !== "") {
            return
        }
        busy = true
        notice = ""
        service.post("auth/discord/start", { "mode": mode }, function(status, value, ok) {
            const url = ok && typeof value.url === "string" ? value.url : ""
            if (status !== 200 || !orvoProfile.openDiscordAuthorization(url)) {
                busy = false
                showNotice(qsTr("Login pelo Discord ainda não está disponível. Use seu e-mail por enquanto."), true)
                return
            }
            discordMode = mode
            discordPolls = 0
            showNotice(qsTr("Conclua a autorização do Discord no navegador."), false)
            discordTimer.start()
        })
    }

    Timer {
        id: discordTimer
        interval: 2000
        repeat: false
        onTriggered: access.pollDiscord()
    }

    function pollDiscord() {
        if (discordMode === "") {
            return
        }
        discordPolls++
        if (discordPolls > 150) {
            endDiscord(qsTr("A autorização expirou. Tente novamente."))
            return
        }
        service.post("auth/discord/status", {}, function(status, value, ok) {
            if (discordMode === "") {
                return
            }
            const state = status === 200 && ok && typeof value.state === "string" ? value.state : ""
            if (state === "pending") {
                discordTimer.start()
            } else if (state === "authenticated" && typeof value.email === "string" && value.email !== "") {
                endDiscord("")
                signIn(value.email)
            } else if (state === "signup_required") {
                endDiscord("")
                discordUsername = typeof value.username === "string" ? value.username : ""
                discordEmail = typeof value.email === "string" ? value.email : ""
                if (typeof value.termsVersion === "string") {
                    termsVersion = value.termsVersion
                }
                discordSignupDialog.open()
            } else if (state === "linked") {
                endDiscord(qsTr("Discord vinculado. Se você tem plano ativo, o cargo Cliente chega em instantes."), false)
            } else if (state === "unlinked") {
                endDiscord(qsTr("Este e-mail já tem conta. Entre com e-mail e senha e vincule o Discord em Minha conta."))
            } else if (state === "email_unverified") {
                endDiscord(qsTr("Confirme seu e-mail no Discord e tente novamente."))
            } else if (state === "conflict") {
                endDiscord(qsTr("Este Discord já está vinculado a outra conta Orvo Deruz."))
            } else {
                endDiscord(qsTr("Não foi possível concluir a autorização do Discord."))
            }
        })
    }

    function endDiscord(text, isError) {
        discordTimer.stop()
        discordMode = ""
        busy = false
        if (text !== "") {
            showNotice(text, isError === undefined ? true : isError)
        } else {
            notice = ""
        }
    }

    function discordSignup() {
        if (!discordTermsBox.checked) {
            discordSignupDialog.signupNotice = qsTr("Aceite os termos para criar a conta.")
            return
        }
        busy = true
        service.post("auth/discord/signup", { "phone": "" }, function(status, value, ok) {
            busy = false
            if (status === 200 && ok && typeof value.email === "string" && value.email !== "") {
                discordSignupDialog.close()
                signIn(value.email)
            } else if (status === 410) {
                discordSignupDialog.signupNotice = qsTr("A autorização expirou. Clique em Entrar com Discord novamente.")
            } else if (status === 409) {
                discordSignupDialog.signupNotice = qsTr("Não foi possível criar a conta com este Discord ou e-mail.")
            } else {
                discordSignupDialog.signupNotice = qsTr("Não foi possível criar a conta agora. Tente novamente.")
            }
        }, function(csrf, body) {
            body.termsVersion = typeof csrf.termsVersion === "string" ? csrf.termsVersion : access.termsVersion
        })
    }

    // ---- the screen ---------------------------------------------------------------------------

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#1b0b3a" }
            GradientStop { position: 0.55; color: "#0d0815" }
            GradientStop { position: 1.0; color: "#05030a" }
        }
    }

    Image {
        visible: !access.signedIn
        source: "qrc:/res/orvo-logo.png"
        opacity: 0.08
        fillMode: Image.PreserveAspectFit
        width: parent.width * 0.6
        height: parent.height * 0.8
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
    }

    Flickable {
        id: signInView
        visible: !access.signedIn
        anchors.fill: parent
        contentHeight: Math.max(height, panel.implicitHeight + 64)
        boundsBehavior: Flickable.StopAtBounds

        Pane {
            id: panel
            width: Math.min(410, signInView.width - 32)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(32, (signInView.height - implicitHeight) / 2)
            padding: 24
            Material.elevation: 6
            Material.background: "#160d27"

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 10

                RowLayout {
                    spacing: 10
                    Image {
                        source: "qrc:/res/orvo-logo.png"
                        sourceSize.height: 36
                        Layout.preferredHeight: 36
                        fillMode: Image.PreserveAspectFit
                    }
                    Label {
                        text: "Orvo Deruz"
                        font.pointSize: 18
                        font.bold: true
                    }
                }

                Label {
                    text: access.creating ? qsTr("Criar conta") : qsTr("Acesse sua conta Orvo Deruz")
                    font.pointSize: 14
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }

                TextField {
                    id: emailField
                    objectName: "emailField"
                    placeholderText: qsTr("E-mail")
                    maximumLength: 254
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    Layout.fillWidth: true
                    focus: true
                    onAccepted: passwordField.forceActiveFocus()
                }

                TextField {
                    id: passwordField
                    objectName: "passwordField"
                    placeholderText: qsTr("Senha")
                    echoMode: TextInput.Password
                    maximumLength: 128
                    Layout.fillWidth: true
                    onAccepted: access.creating ? nameField.forceActiveFocus() : access.submit()
                }

                TextField {
                    id: nameField
                    visible: access.creating
                    placeholderText: qsTr("Nome completo")
                    maximumLength: 120
                    Layout.fillWidth: true
                    onAccepted: phoneField.forceActiveFocus()
                }

                TextField {
                    id: phoneField
                    visible: access.creating
                    placeholderText: qsTr("Telefone")
                    maximumLength: 24
                    inputMethodHints: Qt.ImhDialableCharactersOnly
                    Layout.fillWidth: true
                    onAccepted: access.submit()
                }

                RowLayout {
                    visible: access.creating
                    Layout.fillWidth: true
                    CheckBox {
                        id: termsBox
                        text: qsTr("Li e aceito os termos de uso")
                    }
                    Label {
                        text: "<a href=\"terms\">" + qsTr("Ver termos") + "</a>"
                        linkColor: Material.accent
                        onLinkActivated: orvoProfile.openServicePage("/termos.html")
                    }
                }

                CheckBox {
                    id: rememberBox
                    visible: !access.creating
                    text: qsTr("Manter meu login neste PC")
                }

                Button {
                    objectName: "submitButton"
                    text: access.busy ? qsTr("Aguarde...") : (access.creating ? qsTr("Criar conta") : qsTr("Entrar"))
                    enabled: !access.busy
                    highlighted: true
                    Layout.fillWidth: true
                    onClicked: access.submit()
                }

                Button {
                    text: qsTr("Entrar com Discord")
                    enabled: !access.busy
                    flat: true
                    Material.foreground: "#b9a6ff"
                    Layout.fillWidth: true
                    onClicked: access.startDiscord("login")
                }

                Label {
                    objectName: "noticeLabel"
                    visible: access.notice !== ""
                    text: access.notice
                    color: access.noticeIsError ? "#ff8a9a" : "#9be7b4"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                Button {
                    text: access.creating ? qsTr("Já tenho conta") : qsTr("Criar uma conta")
                    flat: true
                    enabled: !access.busy
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: {
                        access.creating = !access.creating
                        access.notice = ""
                    }
                }
            }
        }
    }

    // Signed in: the dashboard of the cloud PC.
    OrvoMachineHome {
        id: machineHome
        visible: access.signedIn
        enabled: access.signedIn
        anchors.fill: parent
        access: access
        service: service
    }

    NavigableDialog {
        id: logoutDialog
        text: qsTr("Sair da conta?")
        standardButtons: Dialog.Yes | Dialog.No
        onAccepted: access.logout()
    }

    Dialog {
        id: discordSignupDialog
        property string signupNotice: ""
        title: qsTr("Criar conta com Discord")
        modal: true
        anchors.centerIn: Overlay.overlay
        standardButtons: Dialog.Cancel
        onAboutToShow: {
            signupNotice = ""
            discordTermsBox.checked = false
        }
        onOpened: discordTermsBox.forceActiveFocus(Qt.TabFocusReason)

        ColumnLayout {
            spacing: 8
            Label { text: qsTr("Usuário do Discord: %1").arg(access.discordUsername) }
            Label { text: qsTr("E-mail: %1").arg(access.discordEmail) }
            RowLayout {
                CheckBox {
                    id: discordTermsBox
                    text: qsTr("Li e aceito os termos de uso")
                }
                Label {
                    text: "<a href=\"terms\">" + qsTr("Ver termos") + "</a>"
                    linkColor: Material.accent
                    onLinkActivated: orvoProfile.openServicePage("/termos.html")
                }
            }
            Label {
                visible: discordSignupDialog.signupNotice !== ""
                text: discordSignupDialog.signupNotice
                color: "#ff8a9a"
                wrapMode: Text.Wrap
                Layout.maximumWidth: 400
            }
            Button {
                text: qsTr("Criar conta")
                highlighted: true
                enabled: !access.busy
                onClicked: access.discordSignup()
                Keys.onReturnPressed: access.discordSignup()
            }
        }
    }

    // A client the service no longer accepts: nothing else can be used.
    Rectangle {
        visible: access.updateRequired
        anchors.fill: parent
        color: "#0d0815"
        z: 100
        MouseArea { anchors.fill: parent; hoverEnabled: true }

        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(520, parent.width - 64)
            spacing: 16
            Label {
                text: qsTr("Atualização necessária")
                font.pointSize: 20
                font.bold: true
            }
            Label {
                text: qsTr("Instale a versão atual do Orvo Deruz para continuar. Sua conta e seu plano serão mantidos.")
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Button {
                text: access.updateDownloading ? qsTr("Baixando...")
                    : access.updateDirectory !== "" ? qsTr("Abrir pasta do instalador")
                    : qsTr("Atualizar agora")
                enabled: !access.updateDownloading
                highlighted: true
                onClicked: access.updateAction()
            }
            Label {
                visible: access.updateFailed
                text: qsTr("Falha no download — tentar novamente")
                color: "#ff8a9a"
            }
        }
    }
}
