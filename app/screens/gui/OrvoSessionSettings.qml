import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import StreamingPreferences 1.0

// The session settings of the machine page: what the next stream uses, changed here and saved 350 ms
// after the last change.
ColumnLayout {
    id: settings
    spacing: 10

    readonly property var qualities: [[1280, 720, "720p"], [1920, 1080, "1080p"], [2560, 1440, "1440p"], [3840, 2160, "4K"]]
    readonly property var rates: [30, 60, 90, 120, 144]
    readonly property int maxBitrate: StreamingPreferences.unlockBitrate ? 500000 : 150000
    readonly property bool unstableProfile: StreamingPreferences.width === 1280 && StreamingPreferences.height === 720
                                            && !StreamingPreferences.autoAdjustBitrate && StreamingPreferences.bitrateKbps <= 8000

    function resolutionLabel(w, h) {
        if (h >= 2160) return "4K"
        if (h >= 1440) return "1440p"
        if (h >= 1080) return "1080p"
        if (h >= 720) return "720p"
        return w + "×" + h
    }

    function mbps(kbps) { return (kbps / 1000).toFixed(1) }

    function changed() { saveTimer.restart() }

    function recomputeBitrate() {
        if (StreamingPreferences.autoAdjustBitrate) {
            StreamingPreferences.bitrateKbps = StreamingPreferences.getDefaultBitrate(
                        StreamingPreferences.width, StreamingPreferences.height, StreamingPreferences.fps,
                        StreamingPreferences.enableYUV444)
        }
    }

    Timer {
        id: saveTimer
        interval: 350
        onTriggered: StreamingPreferences.save()
    }
    Component.onDestruction: if (saveTimer.running) StreamingPreferences.save()

    Label {
        objectName: "sessionSummary"
        text: resolutionLabel(StreamingPreferences.width, StreamingPreferences.height) + " · " + StreamingPreferences.fps
              + " FPS · " + mbps(StreamingPreferences.bitrateKbps) + " Mbps"
        font.pointSize: 15
        font.bold: true
    }
    Label {
        text: [qsTr("Tela cheia"), qsTr("Janela sem bordas"), qsTr("Janela")][Math.max(0, Math.min(2, StreamingPreferences.windowMode))]
              + (StreamingPreferences.captureSysKeysMode !== 0 ? qsTr(" · modo imersivo") : "")
              + (StreamingPreferences.showPerformanceOverlay ? qsTr(" · estatísticas") : "")
        opacity: 0.8
    }

    RowLayout {
        spacing: 6
        Label { text: qsTr("Qualidade"); Layout.preferredWidth: 110 }
        Repeater {
            model: settings.qualities
            delegate: Button {
                text: modelData[2]
                checkable: true
                checked: StreamingPreferences.width === modelData[0] && StreamingPreferences.height === modelData[1]
                onClicked: {
                    StreamingPreferences.width = modelData[0]
                    StreamingPreferences.height = modelData[1]
                    settings.recomputeBitrate()
                    settings.changed()
                }
            }
        }
    }
    RowLayout {
        spacing: 6
        Label { text: qsTr("Quadros"); Layout.preferredWidth: 110 }
        Repeater {
            model: settings.rates
            delegate: Button {
                text: modelData + " FPS"
                checkable: true
                checked: StreamingPreferences.fps === modelData
                onClicked: {
                    StreamingPreferences.fps = modelData
                    settings.recomputeBitrate()
                    settings.changed()
                }
            }
        }
    }
    RowLayout {
        spacing: 8
        Label { text: qsTr("Bitrate"); Layout.preferredWidth: 110 }
        Slider {
            id: bitrateSlider
            from: 500
            to: settings.maxBitrate
            stepSize: 500
            value: StreamingPreferences.bitrateKbps
            Layout.preferredWidth: 320
            onMoved: {
                StreamingPreferences.autoAdjustBitrate = false
                StreamingPreferences.bitrateKbps = value
                settings.changed()
            }
        }
        Label {
            text: settings.mbps(StreamingPreferences.bitrateKbps) + " Mbps · "
                  + qsTr("≈ %1 GB por hora").arg((StreamingPreferences.bitrateKbps / 1000 * 0.45).toFixed(1))
        }
        Button {
            text: qsTr("Padrão")
            flat: true
            onClicked: {
                StreamingPreferences.autoAdjustBitrate = true
                settings.recomputeBitrate()
                settings.changed()
            }
        }
    }
    RowLayout {
        spacing: 6
        Label { text: qsTr("Tela"); Layout.preferredWidth: 110 }
        Repeater {
            model: [qsTr("Tela cheia"), qsTr("Janela sem bordas"), qsTr("Janela")]
            delegate: Button {
                text: modelData
                checkable: true
                checked: StreamingPreferences.windowMode === index
                onClicked: {
                    StreamingPreferences.windowMode = index
                    settings.changed()
                }
            }
        }
    }
    RowLayout {
        spacing: 6
        Label { text: qsTr("Latência"); Layout.preferredWidth: 110 }
        Button {
            text: qsTr("Mínima")
            checkable: true
            checked: !StreamingPreferences.enableVsync
            onClicked: { StreamingPreferences.enableVsync = false; StreamingPreferences.framePacing = false; settings.changed() }
        }
        Button {
            text: qsTr("Equilibrada")
            checkable: true
            checked: StreamingPreferences.enableVsync && !StreamingPreferences.framePacing
            onClicked: { StreamingPreferences.enableVsync = true; StreamingPreferences.framePacing = false; settings.changed() }
        }
        Button {
            text: qsTr("Suave")
            checkable: true
            checked: StreamingPreferences.enableVsync && StreamingPreferences.framePacing
            onClicked: { StreamingPreferences.enableVsync = true; StreamingPreferences.framePacing = true; settings.changed() }
        }
    }
    Flow {
        Layout.fillWidth: true
        spacing: 12
        Switch {
            id: powerPlanSwitch
            text: qsTr("Desempenho máximo durante o jogo")
            checked: orvoProfile.tuning("powerPlan", true)
            onToggled: orvoProfile.setTuning("powerPlan", checked)
        }
        Switch {
            text: qsTr("Perfil para conexão instável")
            checked: settings.unstableProfile
            onToggled: {
                if (checked) {
                    StreamingPreferences.width = 1280
                    StreamingPreferences.height = 720
                    StreamingPreferences.fps = 60
                    StreamingPreferences.autoAdjustBitrate = false
                    StreamingPreferences.bitrateKbps = 8000
                } else {
                    StreamingPreferences.width = 1920
                    StreamingPreferences.height = 1080
                    StreamingPreferences.fps = 60
                    StreamingPreferences.autoAdjustBitrate = true
                    settings.recomputeBitrate()
                }
                settings.changed()
            }
        }
        Switch {
            text: qsTr("Modo imersivo")
            checked: StreamingPreferences.captureSysKeysMode !== 0
            onToggled: { StreamingPreferences.captureSysKeysMode = checked ? 1 : 0; settings.changed() }
        }
        Switch {
            text: qsTr("Estatísticas na tela")
            checked: StreamingPreferences.showPerformanceOverlay
            onToggled: { StreamingPreferences.showPerformanceOverlay = checked; settings.changed() }
        }
    }
}
