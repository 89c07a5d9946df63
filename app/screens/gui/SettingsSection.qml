import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One section of the settings page: its cards in a column that scrolls when the window is short.
ScrollView {
    id: section
    default property alias cards: column.data
    clip: true
    contentWidth: availableWidth

    ColumnLayout {
        id: column
        width: Math.min(section.availableWidth - 48, 900)
        x: 24
        y: 16
        spacing: 16
    }
}
