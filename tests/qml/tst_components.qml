import QtQuick
import QtQuick.Controls
import QtTest
import SdlGamepadKeyNavigation 1.0
import "../../app/screens/gui"

// The shared components, driven through their keys and their layout.
Item {
    id: root
    width: 800
    height: 600

    Component {
        id: dialogComponent
        NavigableDialog { }
    }
    Component {
        id: errorComponent
        ErrorMessageDialog { }
    }
    Component {
        id: comboComponent
        AutoResizingComboBox { }
    }
    Component {
        id: gridComponent
        CenteredGridView {
            width: 350
            height: 300
            cellWidth: 100
            cellHeight: 50
            model: 7
            delegate: Rectangle { width: 100; height: 50; color: "#333" }
        }
    }
    Component {
        id: cardComponent
        OrvoSettingsCard {
            width: 300
            title: "Som da transmissão"
            Label { objectName: "content"; text: "Áudio" }
        }
    }

    SignalSpy { id: acceptedSpy; signalName: "accepted" }
    SignalSpy { id: rejectedSpy; signalName: "rejected" }

    TestCase {
        name: "NavigableDialog"
        when: windowShown

        function open(component, properties) {
            const dialog = createTemporaryObject(component, root, properties)
            dialog.open()
            tryCompare(dialog, "opened", true)
            return dialog
        }

        function focusedIndex(dialog) {
            return dialog.focusedIndex(dialog.buttons())
        }

        function test_keys_move_between_buttons_and_press_the_focused_one() {
            const dialog = open(dialogComponent, { text: "Sair da conta?", standardButtons: Dialog.Yes | Dialog.No })
            compare(dialog.iconText, "?")
            const buttons = dialog.buttons()
            compare(buttons.length, 2)
            compare(focusedIndex(dialog), 1, "the last button has focus when the dialog opens")
            keyClick(Qt.Key_Right)
            compare(focusedIndex(dialog), 1, "Right stops at the last button")
            keyClick(Qt.Key_Left)
            compare(focusedIndex(dialog), 0)
            keyClick(Qt.Key_Left)
            compare(focusedIndex(dialog), 0, "Left stops at the first button")

            acceptedSpy.target = dialog
            rejectedSpy.target = dialog
            acceptedSpy.clear()
            rejectedSpy.clear()
            const firstIsYes = buttons[0].text === dialog.standardButton(Dialog.Yes).text
            keyClick(Qt.Key_Return)
            tryCompare(dialog, "visible", false)
            compare(acceptedSpy.count, firstIsYes ? 1 : 0)
            compare(rejectedSpy.count, firstIsYes ? 0 : 1)

            const again = open(dialogComponent, { text: "Sair da conta?", standardButtons: Dialog.Yes | Dialog.No })
            acceptedSpy.target = again
            rejectedSpy.target = again
            acceptedSpy.clear()
            rejectedSpy.clear()
            keyClick(Qt.Key_Enter)
            tryCompare(again, "visible", false)
            compare(acceptedSpy.count + rejectedSpy.count, 1, "Enter presses the focused button")
        }

        function test_an_ok_dialog_shows_an_exclamation_mark_and_caps_its_text() {
            const dialog = open(dialogComponent, { text: "x".repeat(400) + " " + "y".repeat(400), standardButtons: Dialog.Ok })
            compare(dialog.iconText, "!")
            const label = findChild(dialog.contentItem, "dialogText")
            verify(label.width <= 400)
        }

        function test_error_dialog_offers_help_only_with_a_help_page() {
            const plain = open(errorComponent, { errorText: "Falhou" })
            compare(plain.buttons().length, 1)
            compare(plain.text, "Falhou")
            plain.close()

            const withHelp = open(errorComponent, { errorText: "Falhou", helpText: "Veja a ajuda", helpUrl: "https://example.invalid/help" })
            compare(withHelp.buttons().length, 2)
            withHelp.standardButton(Dialog.Help).clicked()
            tryVerify(function() { return withHelp.text.indexOf("Veja a ajuda") > 0 })
            verify(withHelp.text.indexOf("Falhou") === 0)
        }
    }

    TestCase {
        name: "Layouts"
        when: windowShown

        function test_combo_box_is_as_wide_as_its_longest_entry() {
            const box = createTemporaryObject(comboComponent, root, { model: ["720p", "1080p"] })
            const narrow = box.implicitWidth
            box.model = ["720p", "1080p", "Nativa (sem o entalhe) 3840×2160"]
            verify(box.implicitWidth > narrow + 50, box.implicitWidth + " vs " + narrow)
            box.model = ["720p"]
            verify(box.implicitWidth <= narrow)
        }

        // On a page walked with Tab (the settings page), an open list is walked with the arrows; closing
        // it gives the page its mode back, and elsewhere the arrows stay.
        function test_combo_list_switches_gamepad_navigation_to_the_arrows_while_open() {
            const box = createTemporaryObject(comboComponent, root, { model: ["720p", "1080p"] })
            for (const pageMode of [true, false]) {
                SdlGamepadKeyNavigation.setUiNavMode(pageMode)
                box.popup.open()
                tryCompare(box.popup, "opened", true)
                compare(SdlGamepadKeyNavigation.getUiNavMode(), false)
                box.popup.close()
                tryCompare(box.popup, "visible", false)
                compare(SdlGamepadKeyNavigation.getUiNavMode(), pageMode)
            }
        }

        function test_grid_centres_whole_cells() {
            const grid = createTemporaryObject(gridComponent, root)
            compare(grid.columns, 3)
            tryVerify(function() { return grid.itemAtIndex(2) !== null })
            // 350 - 3 * 100 = 50 spare pixels: 25 on each side.
            compare(grid.itemAtIndex(0).mapToItem(grid, 0, 0).x, 25)
            compare(grid.itemAtIndex(2).mapToItem(grid, 0, 0).x, 225)
            compare(grid.itemAtIndex(3).mapToItem(grid, 0, 0).x, 25, "the fourth cell starts the second row")
            grid.width = 420
            compare(grid.columns, 4)
            tryVerify(function() { return grid.itemAtIndex(0).mapToItem(grid, 0, 0).x === 10 && grid.itemAtIndex(3).mapToItem(grid, 0, 0).x === 310 })
        }

        // The grids' keys act on the current cell: a grid whose model fills after it was made (the app
        // list arrives later) still has one.
        function test_grid_filled_later_has_its_first_cell_current() {
            const rows = createTemporaryQmlObject("import QtQml.Models; ListModel { }", root)
            const grid = createTemporaryObject(gridComponent, root, { model: rows })
            compare(grid.currentIndex, -1)
            rows.append({ "name": "Desktop" })
            rows.append({ "name": "Steam" })
            tryCompare(grid, "currentIndex", 0)
        }

        function test_settings_card_puts_its_content_under_its_title() {
            const card = createTemporaryObject(cardComponent, root)
            const title = findChild(card, "cardTitle")
            const content = findChild(card, "content")
            compare(title.text, "Som da transmissão")
            verify(content.mapToItem(card, 0, 0).y > title.mapToItem(card, 0, 0).y + title.height - 1)
            verify(card.implicitHeight > title.height + content.height)
        }
    }
}
