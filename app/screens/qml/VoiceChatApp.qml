import QtQuick
import QtQuick.Controls.Material
import QtQuick.Window
import TesselVoice

// The application root: title, the one dark theme, and the home page.
Item {
    id: app
    readonly property string title: "Tessel Voice"

    Material.theme: Material.Dark
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.background: Theme.pageBackground
    Material.foreground: Theme.headingText

    // The window the root is shown in carries the application's title.
    Binding {
        target: app.Window.window
        property: "title"
        value: app.title
        when: app.Window.window !== null
    }

    VoiceHomePage {
        id: page
        objectName: "voiceHomePage"
        anchors.fill: parent

        HomeScreen {
            anchors.fill: parent
            pageState: page.pageState
        }
    }
}
