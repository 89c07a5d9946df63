import QtQuick
import QtQuick.Controls

// A combo box as wide as its longest entry. While its list is open, gamepad navigation moves within
// the list rather than between controls.
ComboBox {
    id: box

    property int widestText: 0

    implicitWidth: widestText + leftPadding + rightPadding + (indicator ? indicator.width : 0) + 16

    TextMetrics {
        id: metrics
        font: box.font
    }

    function recomputeWidth() {
        let widest = 0
        for (let i = 0; i < count; i++) {
            metrics.text = textAt(i)
            widest = Math.max(widest, Math.ceil(metrics.width))
        }
        widestText = widest
    }

    onModelChanged: recomputeWidth()
    onCountChanged: recomputeWidth()
    onFontChanged: recomputeWidth()
    Component.onCompleted: recomputeWidth()

    function setGamepadMode(normal) {
        if (typeof SdlGamepadKeyNavigation !== "undefined") {
            SdlGamepadKeyNavigation.setUiNavMode(normal)
        }
    }

    popup.onOpened: setGamepadMode(true)
    popup.onClosed: setGamepadMode(false)
}
