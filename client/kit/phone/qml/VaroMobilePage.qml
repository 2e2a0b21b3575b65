import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A phone page: a top bar (none without a title, a title view and actions) over the body, both
// made in their own creation context (bound components may read the page's ids). With a
// side panel, the side-panel layout lies over the page, and the system's back closes an open
// panel first (`panelOpen`, `closePanel()`). `canGoBack` adds the back control, which calls
// `back()`.
Item {
    id: varoPage
    property string title: ""
    property Component titleView: null
    property alias actions: actionRow.children
    property Component body: null
    property Component sidePanel: null
    property int headerStyle: VaroPageHeaderStyle.Standard
    property bool canGoBack: false
    signal back()
    readonly property bool hasTopBar: title !== "" || titleView !== null || actions.length > 0
    readonly property VaroMobileSidePanelLayout panelLayout: panelLoader.item as VaroMobileSidePanelLayout
    readonly property bool panelOpen: panelLayout !== null && panelLayout.controller.open
    function closePanel() { if (panelLayout) panelLayout.close() }

    Rectangle { anchors.fill: parent; color: Kit.Theme.tokens.background }

    Item {
        anchors.fill: parent
        Rectangle {
            id: bar
            objectName: "phoneTopBar"
            visible: varoPage.hasTopBar
            width: parent.width
            height: visible ? 56 : 0
            color: varoPage.headerStyle === VaroPageHeaderStyle.CompactSurface
                   ? Kit.Theme.tokens.surfaceContainer : Kit.Theme.tokens.background
            Row {
                id: lead
                anchors.verticalCenter: parent.verticalCenter
                x: 4
                VaroMobileIconButton {
                    objectName: "phoneBack"
                    visible: varoPage.canGoBack
                    iconCode: 0xE048
                    tooltip: "Back"
                    handler: () => varoPage.back()
                }
            }
            Item {
                anchors.left: lead.right
                anchors.leftMargin: varoPage.canGoBack ? 4 : 16
                anchors.right: actionRow.left
                anchors.verticalCenter: parent.verticalCenter
                height: 40
                VaroMobileText {
                    objectName: "phonePageTitle"
                    visible: varoPage.titleView === null
                    anchors.fill: parent
                    text: varoPage.title
                    variant: Kit.VaroTextVariant.TitleLarge
                    maximumLineCount: 1
                }
                Kit.VaroComponentHost { anchors.fill: parent; sourceComponent: varoPage.titleView }
            }
            Row {
                id: actionRow
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Kit.VaroComponentHost {
            objectName: "phonePageBody"
            anchors.top: bar.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            sourceComponent: varoPage.body
        }
    }
    // The side panel, while the page has one, slides in over the page.
    Loader {
        id: panelLoader
        anchors.fill: parent
        active: varoPage.sidePanel !== null
        sourceComponent: VaroMobileSidePanelLayout {}
        onLoaded: varoPage.showPanel(item)
    }
    function showPanel(layout) { layout.panel = Qt.binding(() => varoPage.sidePanel) }
}
