import QtQuick
import QtQuick.Controls
import SdlGamepadKeyNavigation 1.0

// A combo box as wide as its longest entry. While its list is open, gamepad navigation uses the arrows
// (up and down move within the list, A picks) rather than Tab, and returns to the page's mode after.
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

    property bool tabModeBeforePopup: false

    popup.onOpened: {
        tabModeBeforePopup = SdlGamepadKeyNavigation.getUiNavMode()
        SdlGamepadKeyNavigation.setUiNavMode(false)
    }
    popup.onClosed: SdlGamepadKeyNavigation.setUiNavMode(tabModeBeforePopup)
}
