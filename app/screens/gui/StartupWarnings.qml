import QtQuick
import QtQuick.Controls
import StreamingPreferences 1.0
import SystemProperties 1.0

// The warnings a GUI launch gives once the system query has answered: a 32-bit build on a 64-bit
// PC, no hardware video decoding, gamepads without a mapping. Starts that query.
Item {
    id: warnings

    // The preference value that forces software decoding.
    readonly property int forcedSoftwareDecoding: 2

    function start() {
        if (SystemProperties.isWow64) {
            show(qsTr("This version of Orvo Deruz is not optimized for your PC. Please download the '%1' "
                      + "version for the best streaming performance.").arg(SystemProperties.friendlyNativeArchName))
        }
        SystemProperties.startAsyncLoad()
    }

    function show(text) {
        console.warn("Start-up warning:", text)
        queue.push(text)
        if (!dialog.opened) {
            showNext()
        }
    }

    property var queue: []
    function showNext() {
        if (queue.length === 0) {
            return
        }
        dialog.text = queue.shift()
        dialog.open()
    }

    Connections {
        target: SystemProperties
        function onHasHardwareAccelerationChanged() {
            if (SystemProperties.hasHardwareAcceleration
                    || StreamingPreferences.videoDecoderSelection === warnings.forcedSoftwareDecoding) {
                return
            }
            if (SystemProperties.isRunningXWayland) {
                warnings.show(qsTr("Hardware acceleration doesn't work on XWayland. Continuing on XWayland may "
                                   + "result in poor streaming performance. Try running with QT_QPA_PLATFORM=wayland "
                                   + "or switch to X11."))
            } else {
                warnings.show(qsTr("Your GPU driver or video decoder does not support hardware accelerated video "
                                   + "decoding. Streaming performance may be severely degraded in this "
                                   + "configuration."))
            }
        }
        function onUnmappedGamepadsChanged() {
            if (SystemProperties.unmappedGamepads.length > 0) {
                warnings.show(qsTr("Orvo Deruz detected gamepads without a mapping:") + "\n"
                              + SystemProperties.unmappedGamepads)
            }
        }
    }

    NavigableMessageDialog {
        id: dialog
        iconText: "!"
        onClosed: warnings.showNext()
    }
}
