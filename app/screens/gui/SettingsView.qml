import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import StreamingPreferences 1.0
import SystemProperties 1.0
import SdlGamepadKeyNavigation 1.0

// The settings page: seven sections, one at a time behind tabs. Every control edits one streaming
// preference; the preferences are saved when the page is left, destroyed, or the program closes.
FocusScope {
    id: settingsPage
    objectName: qsTr("Settings")

    // The section shown first (the dashboard opens the first one).
    property int initialSection: 0
    property bool saved: false

    function save() {
        StreamingPreferences.save()
        console.info("Settings saved")
    }

    StackView.onActivating: {
        saved = false
        SdlGamepadKeyNavigation.setUiNavMode(true)
        // The tab of the shown section, not the bar: the bar itself shows no focus, and Tab from it
        // leaves the page for the toolbar.
        if (SdlGamepadKeyNavigation.getConnectedGamepads() > 0) {
            const tab = tabs.itemAt(tabs.currentIndex)
            ;(tab ? tab : tabs).forceActiveFocus(Qt.TabFocusReason)
        }
    }
    StackView.onDeactivating: {
        SdlGamepadKeyNavigation.setUiNavMode(false)
        save()
    }
    Component.onDestruction: save()
    Connections {
        target: Qt.application
        function onAboutToQuit() { settingsPage.save() }
    }

    // Changing resolution, frame rate or YUV 4:4:4 brings the bitrate to its default while automatic
    // bitrate is on.
    function recomputeBitrate() {
        if (StreamingPreferences.autoAdjustBitrate) {
            StreamingPreferences.bitrateKbps = StreamingPreferences.getDefaultBitrate(
                StreamingPreferences.width, StreamingPreferences.height, StreamingPreferences.fps,
                StreamingPreferences.enableYUV444)
        }
    }
    readonly property int defaultBitrate: StreamingPreferences.getDefaultBitrate(
        StreamingPreferences.width, StreamingPreferences.height, StreamingPreferences.fps,
        StreamingPreferences.enableYUV444)
    readonly property int maximumBitrate: StreamingPreferences.unlockBitrate ? 500000 : 150000

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs
            objectName: "settingsTabs"
            Layout.fillWidth: true
            currentIndex: settingsPage.initialSection
            Material.background: "#150c24"
            Repeater {
                model: [qsTr("Imagem e desempenho"), qsTr("Som da transmissão"), qsTr("Computador remoto"),
                        qsTr("Aparência do cliente"), qsTr("Teclado e mouse"), qsTr("Controle de jogo"),
                        qsTr("Rede e compatibilidade")]
                TabButton {
                    text: modelData
                    width: implicitWidth
                }
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex

            // 0: picture and performance
            SettingsSection {
                OrvoSettingsCard {
                    title: qsTr("Imagem e desempenho")
                    Layout.fillWidth: true

                    Label { text: qsTr("Resolution and FPS") }
                    RowLayout {
                        spacing: 12
                        AutoResizingComboBox {
                            id: resolutionBox
                            objectName: "resolutionBox"
                            textRole: "text"
                            model: ListModel { id: resolutionModel }
                            function rebuild() {
                                resolutionModel.clear()
                                const sizes = [[1280, 720, "720p"], [1920, 1080, "1080p"], [2560, 1440, "1440p"],
                                               [3840, 2160, "4K"]]
                                function present(w, h) {
                                    return sizes.some(function(s) { return s[0] === w && s[1] === h })
                                }
                                function insert(w, h, label) {
                                    if (w <= 0 || h <= 0 || present(w, h)) return
                                    let i = 0
                                    while (i < sizes.length && sizes[i][0] * sizes[i][1] <= w * h) i++
                                    sizes.splice(i, 0, [w, h, label])
                                }
                                for (let display = 0; display < 16; display++) {
                                    const nativeSize = SystemProperties.getNativeResolution(display)
                                    if (nativeSize.width === 0) break
                                    insert(nativeSize.width, nativeSize.height,
                                           qsTr("Native") + " (" + nativeSize.width + "×" + nativeSize.height + ")")
                                    const safe = SystemProperties.getSafeAreaResolution(display)
                                    insert(safe.width, safe.height, qsTr("Native (Excluding Notch)") + " ("
                                           + safe.width + "×" + safe.height + ")")
                                }
                                const max = SystemProperties.maximumResolution
                                let selected = -1
                                for (const s of sizes) {
                                    if (max.width > 0 && (s[0] > max.width || s[1] > max.height)) continue
                                    if (s[0] === StreamingPreferences.width && s[1] === StreamingPreferences.height)
                                        selected = resolutionModel.count
                                    resolutionModel.append({ "text": s[2], "w": s[0], "h": s[1] })
                                }
                                if (selected < 0) {
                                    selected = resolutionModel.count
                                    resolutionModel.append({ "text": qsTr("Custom") + " (" + StreamingPreferences.width
                                                             + "×" + StreamingPreferences.height + ")",
                                                             "w": StreamingPreferences.width,
                                                             "h": StreamingPreferences.height })
                                } else {
                                    resolutionModel.append({ "text": qsTr("Custom"), "w": 0, "h": 0 })
                                }
                                currentIndex = selected
                                recomputeWidth()
                            }
                            Component.onCompleted: rebuild()
                            onActivated: function(index) {
                                const entry = resolutionModel.get(index)
                                if (entry.w === 0) {
                                    customResolutionDialog.open()
                                    return
                                }
                                StreamingPreferences.width = entry.w
                                StreamingPreferences.height = entry.h
                                settingsPage.recomputeBitrate()
                            }
                        }
                        AutoResizingComboBox {
                            id: fpsBox
                            objectName: "fpsBox"
                            textRole: "text"
                            model: ListModel { id: fpsModel }
                            function rebuild() {
                                fpsModel.clear()
                                const rates = [30, 60, 90, 120, 144]
                                const refresh = SystemProperties.getRefreshRate(0)
                                if (refresh > 0 && rates.indexOf(refresh) < 0) rates.push(refresh)
                                if (rates.indexOf(StreamingPreferences.fps) < 0) rates.push(StreamingPreferences.fps)
                                rates.sort(function(a, b) { return a - b })
                                for (const r of rates) fpsModel.append({ "text": qsTr("%1 FPS").arg(r), "fps": r })
                                fpsModel.append({ "text": qsTr("Custom"), "fps": 0 })
                                currentIndex = rates.indexOf(StreamingPreferences.fps)
                                recomputeWidth()
                            }
                            Component.onCompleted: rebuild()
                            onActivated: function(index) {
                                const fps = fpsModel.get(index).fps
                                if (fps === 0) {
                                    customFpsDialog.open()
                                    return
                                }
                                StreamingPreferences.fps = fps
                                settingsPage.recomputeBitrate()
                            }
                        }
                    }

                    Label {
                        objectName: "bitrateTitle"
                        text: qsTr("Video bitrate: %1 Mbps").arg((StreamingPreferences.bitrateKbps / 1000).toFixed(1))
                    }
                    RowLayout {
                        Slider {
                            id: bitrateSlider
                            Layout.preferredWidth: 420
                            from: 500
                            to: settingsPage.maximumBitrate
                            stepSize: 500
                            snapMode: Slider.SnapOnRelease
                            value: StreamingPreferences.bitrateKbps
                            onMoved: {
                                StreamingPreferences.autoAdjustBitrate = false
                                StreamingPreferences.bitrateKbps = Math.round(value / 500) * 500
                            }
                        }
                        Button {
                            visible: StreamingPreferences.bitrateKbps !== settingsPage.defaultBitrate
                            flat: true
                            text: qsTr("Use Default (%1 Mbps)").arg((settingsPage.defaultBitrate / 1000).toFixed(1))
                            onClicked: {
                                StreamingPreferences.autoAdjustBitrate = true
                                StreamingPreferences.bitrateKbps = settingsPage.defaultBitrate
                            }
                        }
                    }

                    Label { text: qsTr("Display mode") }
                    AutoResizingComboBox {
                        enabled: !SystemProperties.rendererAlwaysFullScreen
                        textRole: "text"
                        model: {
                            const recommended = StreamingPreferences.recommendedFullScreenMode
                            const other = recommended === StreamingPreferences.WM_FULLSCREEN
                                ? StreamingPreferences.WM_FULLSCREEN_DESKTOP : StreamingPreferences.WM_FULLSCREEN
                            function name(mode) {
                                return mode === StreamingPreferences.WM_FULLSCREEN ? qsTr("Fullscreen")
                                     : mode === StreamingPreferences.WM_FULLSCREEN_DESKTOP ? qsTr("Borderless windowed")
                                     : qsTr("Windowed")
                            }
                            return [{ "text": name(recommended) + " " + qsTr("(Recommended)"), "mode": recommended },
                                    { "text": name(other), "mode": other },
                                    { "text": name(StreamingPreferences.WM_WINDOWED), "mode": StreamingPreferences.WM_WINDOWED }]
                        }
                        currentIndex: {
                            for (let i = 0; i < model.length; i++)
                                if (model[i].mode === StreamingPreferences.windowMode) return i
                            return 0
                        }
                        onActivated: function(index) { StreamingPreferences.windowMode = model[index].mode }
                    }
                    CheckBox {
                        text: qsTr("V-Sync")
                        checked: StreamingPreferences.enableVsync
                        onToggled: {
                            StreamingPreferences.enableVsync = checked
                            if (!checked) StreamingPreferences.framePacing = false
                        }
                    }
                    CheckBox {
                        text: qsTr("Frame pacing")
                        enabled: StreamingPreferences.enableVsync
                        checked: StreamingPreferences.enableVsync && StreamingPreferences.framePacing
                        onToggled: StreamingPreferences.framePacing = checked
                    }
                }
            }

            // 1: sound
            SettingsSection {
                OrvoSettingsCard {
                    title: qsTr("Som da transmissão")
                    Layout.fillWidth: true
                    Label { text: qsTr("Audio configuration") }
                    AutoResizingComboBox {
                        model: [qsTr("Stereo"), qsTr("5.1 surround sound"), qsTr("7.1 surround sound")]
                        currentIndex: StreamingPreferences.audioConfig
                        onActivated: function(index) { StreamingPreferences.audioConfig = index }
                    }
                    CheckBox {
                        text: qsTr("Play audio on host PC")
                        checked: StreamingPreferences.playAudioOnHost
                        onToggled: StreamingPreferences.playAudioOnHost = checked
                    }
                    CheckBox {
                        text: qsTr("Mute audio stream when Vantorell is not the active window")
                        checked: StreamingPreferences.muteOnFocusLoss
                        onToggled: StreamingPreferences.muteOnFocusLoss = checked
                    }
                }
            }

            // 2: remote computer
            SettingsSection {
                OrvoSettingsCard {
                    title: qsTr("Computador remoto")
                    Layout.fillWidth: true
                    CheckBox {
                        text: qsTr("Optimize game settings for streaming")
                        checked: StreamingPreferences.gameOptimizations
                        onToggled: StreamingPreferences.gameOptimizations = checked
                    }
                    CheckBox {
                        text: qsTr("Quit app on host PC after ending stream")
                        checked: StreamingPreferences.quitAppAfter
                        onToggled: StreamingPreferences.quitAppAfter = checked
                    }
                }
            }

            // 3: client appearance
            SettingsSection {
                OrvoSettingsCard {
                    title: qsTr("Aparência do cliente")
                    Layout.fillWidth: true
                    Label { text: qsTr("Language") }
                    RowLayout {
                        AutoResizingComboBox {
                            id: languageBox
                            textRole: "text"
                            model: [
                                { "text": qsTr("Automatic"), "value": StreamingPreferences.LANG_AUTO },
                                { "text": "English", "value": StreamingPreferences.LANG_EN },
                                { "text": "Português (Brasil)", "value": StreamingPreferences.LANG_PT_BR },
                                { "text": "Português", "value": StreamingPreferences.LANG_PT },
                                { "text": "Español", "value": StreamingPreferences.LANG_ES },
                                { "text": "Français", "value": StreamingPreferences.LANG_FR },
                                { "text": "Deutsch", "value": StreamingPreferences.LANG_DE },
                                { "text": "Italiano", "value": StreamingPreferences.LANG_IT }
                            ]
                            currentIndex: {
                                for (let i = 0; i < model.length; i++)
                                    if (model[i].value === StreamingPreferences.language) return i
                                return 0
                            }
                            onActivated: function(index) {
                                StreamingPreferences.language = model[index].value
                                if (StreamingPreferences.retranslate()) {
                                    languageTip.visible = false
                                    window.clearOnBack = true
                                } else {
                                    languageTip.visible = true
                                }
                            }
                        }
                        Label {
                            id: languageTip
                            visible: false
                            text: qsTr("You must restart Vantorell for this change to take effect")
                            color: "#ffcf6a"
                        }
                    }
                    Label { text: qsTr("GUI display mode") }
                    AutoResizingComboBox {
                        model: [qsTr("Windowed"), qsTr("Maximized"), qsTr("Fullscreen")]
                        currentIndex: StreamingPreferences.uiDisplayMode
                        onActivated: function(index) { StreamingPreferences.uiDisplayMode = index }
                    }
                    CheckBox {
                        text: qsTr("Show connection quality warnings")
                        checked: StreamingPreferences.connectionWarnings
                        onToggled: StreamingPreferences.connectionWarnings = checked
                    }
                    CheckBox {
                        text: qsTr("Show configuration warnings")
                        checked: StreamingPreferences.configurationWarnings
                        onToggled: StreamingPreferences.configurationWarnings = checked
                    }
                    CheckBox {
                        visible: SystemProperties.hasDiscordIntegration
                        text: qsTr("Discord Rich Presence integration")
                        checked: StreamingPreferences.richPresence
                        onToggled: StreamingPreferences.richPresence = checked
                    }
                    CheckBox {
                        text: qsTr("Keep the display awake while streaming")
                        checked: StreamingPreferences.keepAwake
                        onToggled: StreamingPreferences.keepAwake = checked
                    }
                }
            }

            // 4: keyboard and mouse
            SettingsSection {
                OrvoSettingsCard {
                    title: qsTr("Teclado e mouse")
                    Layout.fillWidth: true
                    CheckBox {
                        text: qsTr("Optimize mouse for remote desktop instead of games")
                        checked: StreamingPreferences.absoluteMouseMode
                        onToggled: StreamingPreferences.absoluteMouseMode = checked
                    }
                    Label { text: qsTr("Capture system keyboard shortcuts") }
                    AutoResizingComboBox {
                        model: [qsTr("Never"), qsTr("In fullscreen"), qsTr("Always")]
                        currentIndex: StreamingPreferences.captureSysKeysMode
                        onActivated: function(index) { StreamingPreferences.captureSysKeysMode = index }
                    }
                    CheckBox {
                        text: qsTr("Use touchscreen as a virtual trackpad")
                        checked: !StreamingPreferences.absoluteTouchMode
                        onToggled: StreamingPreferences.absoluteTouchMode = !checked
                    }
                    CheckBox {
                        text: qsTr("Swap left and right mouse buttons")
                        checked: StreamingPreferences.swapMouseButtons
                        onToggled: StreamingPreferences.swapMouseButtons = checked
                    }
                    CheckBox {
                        text: qsTr("Reverse mouse scrolling direction")
                        checked: StreamingPreferences.reverseScrollDirection
                        onToggled: StreamingPreferences.reverseScrollDirection = checked
                    }
                }
            }

            // 5: gamepads
            SettingsSection {
                OrvoSettingsCard {
                    title: qsTr("Controle de jogo")
                    Layout.fillWidth: true
                    Label {
                        text: qsTr("Recognised controllers: %1").arg(SdlGamepadKeyNavigation.getConnectedGamepads())
                    }
                    Label {
                        visible: SystemProperties.unmappedGamepads !== ""
                        text: qsTr("Unmapped controllers: %1").arg(SystemProperties.unmappedGamepads)
                        color: "#ffcf6a"
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    CheckBox {
                        text: qsTr("Swap A/B and X/Y gamepad buttons")
                        checked: StreamingPreferences.swapFaceButtons
                        onToggled: StreamingPreferences.swapFaceButtons = checked
                    }
                    CheckBox {
                        text: qsTr("Force gamepad #1 always connected")
                        checked: !StreamingPreferences.multiController
                        onToggled: StreamingPreferences.multiController = !checked
                    }
                    CheckBox {
                        text: qsTr("Enable mouse control with gamepads by holding the 'Start' button")
                        checked: StreamingPreferences.gamepadMouse
                        onToggled: StreamingPreferences.gamepadMouse = checked
                    }
                    CheckBox {
                        text: qsTr("Process gamepad input when Vantorell is in the background")
                        checked: StreamingPreferences.backgroundGamepad
                        onToggled: StreamingPreferences.backgroundGamepad = checked
                    }
                }
            }

            // 6: network and compatibility
            SettingsSection {
                OrvoSettingsCard {
                    title: qsTr("Rede e compatibilidade")
                    Layout.fillWidth: true
                    Label { text: qsTr("Video decoder") }
                    AutoResizingComboBox {
                        model: [qsTr("Automatic (Recommended)"), qsTr("Force hardware decoding"),
                                qsTr("Force software decoding")]
                        currentIndex: StreamingPreferences.videoDecoderSelection
                        onActivated: function(index) { StreamingPreferences.videoDecoderSelection = index }
                    }
                    Label { text: qsTr("Video codec") }
                    AutoResizingComboBox {
                        textRole: "text"
                        model: [{ "text": qsTr("Automatic (Recommended)"), "value": StreamingPreferences.VCC_AUTO },
                                { "text": "H.264", "value": StreamingPreferences.VCC_FORCE_H264 },
                                { "text": "HEVC (H.265)", "value": StreamingPreferences.VCC_FORCE_HEVC },
                                { "text": "AV1", "value": StreamingPreferences.VCC_FORCE_AV1 }]
                        currentIndex: {
                            for (let i = 0; i < model.length; i++)
                                if (model[i].value === StreamingPreferences.videoCodecConfig) return i
                            return 0
                        }
                        onActivated: function(index) { StreamingPreferences.videoCodecConfig = model[index].value }
                    }
                    CheckBox {
                        text: qsTr("Enable HDR (Experimental)")
                        enabled: SystemProperties.supportsHdr
                        checked: StreamingPreferences.enableHdr
                        onToggled: StreamingPreferences.enableHdr = checked
                    }
                    Label { text: qsTr("Renderer") }
                    AutoResizingComboBox {
                        textRole: "text"
                        model: [{ "text": qsTr("Automatic (Recommended)"), "value": StreamingPreferences.RS_AUTO },
                                { "text": "Vulkan", "value": StreamingPreferences.RS_VULKAN }]
                        currentIndex: StreamingPreferences.rendererSelection === StreamingPreferences.RS_VULKAN ? 1 : 0
                        onActivated: function(index) { StreamingPreferences.rendererSelection = model[index].value }
                    }
                    CheckBox {
                        text: qsTr("Enable YUV 4:4:4 (Experimental)")
                        checked: StreamingPreferences.enableYUV444
                        onToggled: {
                            StreamingPreferences.enableYUV444 = checked
                            settingsPage.recomputeBitrate()
                        }
                    }
                    CheckBox {
                        text: qsTr("Unlock bitrate limit (Experimental)")
                        checked: StreamingPreferences.unlockBitrate
                        onToggled: {
                            StreamingPreferences.unlockBitrate = checked
                            if (!checked && StreamingPreferences.bitrateKbps > 150000)
                                StreamingPreferences.bitrateKbps = 150000
                        }
                    }
                    CheckBox {
                        text: qsTr("Automatically find PCs on the local network (Recommended)")
                        checked: StreamingPreferences.enableMdns
                        onToggled: StreamingPreferences.enableMdns = checked
                    }
                    CheckBox {
                        text: qsTr("Automatically detect blocked connections (Recommended)")
                        checked: StreamingPreferences.detectNetworkBlocking
                        onToggled: StreamingPreferences.detectNetworkBlocking = checked
                    }
                    CheckBox {
                        objectName: "performanceOverlayBox"
                        text: qsTr("Show performance stats while streaming")
                        checked: StreamingPreferences.showPerformanceOverlay
                        onToggled: StreamingPreferences.showPerformanceOverlay = checked
                    }
                }
            }
        }
    }

    // A size of one's own: 256..8192 per side.
    NavigableDialog {
        id: customResolutionDialog
        title: qsTr("Custom resolution")
        standardButtons: Dialog.Ok | Dialog.Cancel
        onOpened: { widthField.text = StreamingPreferences.width; heightField.text = StreamingPreferences.height }
        onAccepted: {
            const w = parseInt(widthField.text), h = parseInt(heightField.text)
            if (w >= 256 && w <= 8192 && h >= 256 && h <= 8192) {
                StreamingPreferences.width = w
                StreamingPreferences.height = h
                settingsPage.recomputeBitrate()
            }
            resolutionBox.rebuild()
        }
        onRejected: resolutionBox.rebuild()
        RowLayout {
            TextField {
            id: widthField
            validator: IntValidator { bottom: 256; top: 8192 }
            inputMethodHints: Qt.ImhDigitsOnly
        }
            Label { text: "×" }
            TextField {
            id: heightField
            validator: IntValidator { bottom: 256; top: 8192 }
            inputMethodHints: Qt.ImhDigitsOnly
        }
        }
    }
    NavigableDialog {
        id: customFpsDialog
        title: qsTr("Custom frame rate")
        standardButtons: Dialog.Ok | Dialog.Cancel
        onOpened: fpsField.text = StreamingPreferences.fps
        onAccepted: {
            const fps = parseInt(fpsField.text)
            if (fps >= 10 && fps <= 9999) {
                StreamingPreferences.fps = fps
                settingsPage.recomputeBitrate()
            }
            fpsBox.rebuild()
        }
        onRejected: fpsBox.rebuild()
        TextField {
            id: fpsField
            validator: IntValidator { bottom: 10; top: 9999 }
            inputMethodHints: Qt.ImhDigitsOnly
        }
    }
}
