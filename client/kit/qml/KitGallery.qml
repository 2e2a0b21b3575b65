import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// Every control of the kit in its states, side by side, in four pages: controls, forms and
// states, shared components, and open overlays. The screenshot tests and `--gallery` show it.
Rectangle {
    id: gallery
    property int page: 0
    // Narrow pages (the phone size) get cards no wider than the page.
    readonly property real cardMax: width - 24
    color: Theme.tokens.background

    Flickable {
        anchors.fill: parent
        contentHeight: pages.height + 24
        clip: true
        Item {
            id: pages
            x: 12
            y: 12
            width: gallery.width - 24
            height: children[gallery.page].height
            Flow { id: controls; visible: gallery.page === 0; width: parent.width; spacing: 10
                GalleryCard { title: "Text variants and tones"
                    VaroText { text: "Headline"; variant: VaroTextVariant.HeadlineLarge }
                    VaroText { text: "Title medium"; variant: VaroTextVariant.TitleMedium }
                    VaroText { text: "Body medium, normal"; variant: VaroTextVariant.BodyMedium }
                    VaroText { text: "Body small, muted"; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Muted }
                    VaroText { text: "Compact, subtle"; variant: VaroTextVariant.Compact; tone: VaroTextTone.Subtle }
                    VaroText { text: "Faint"; tone: VaroTextTone.Faint }
                    VaroText { text: "Accent"; tone: VaroTextTone.Accent }
                    VaroText { text: "Error"; tone: VaroTextTone.Error }
                    VaroText { text: "Disabled"; tone: VaroTextTone.Disabled }
                    VaroText { text: "let monospace = true"; variant: VaroTextVariant.BodyMonospace }
                }
                GalleryCard { title: "Buttons"
                    Flow { width: parent.width; spacing: 6
                        VaroButton { text: "Primary"; handler: () => {} }
                        VaroButton { text: "Delete"; destructive: true; handler: () => {} }
                        VaroButton { text: "Outline"; outlined: true; handler: () => {} }
                        VaroButton { text: "Both"; outlined: true; destructive: true; handler: () => {} }
                        VaroButton { text: "Disabled" }
                    }
                    Row {
                        VaroIconButton { icon: 0xE145; tooltip: "Sync"; handler: () => {} }
                        VaroIconButton { icon: 0xE081; tooltip: "Add"; tone: VaroIconButtonTone.Accent; handler: () => {} }
                        VaroIconButton { icon: 0xE18E; tooltip: "Disabled" }
                        VaroWindowControlButton { icon: 0xE12A; tooltip: "Hide sidebar (⌘B)"; handler: () => {} }
                        VaroWindowControlButton { icon: 0xE048; tooltip: "Back (⌘[)" }
                        VaroWindowControlButton { icon: 0xE049; tooltip: "Forward (⌘])"; handler: () => {} }
                        VaroWindowControlButton { icon: 0xE172; tooltip: "New Agent (⌘N)"; handler: () => {} }
                    }
                    Flow { width: parent.width; spacing: 4
                        VaroGhostButton { objectName: "galleryHoveredGhost"; icon: 0xE081; label: "Neutral"; handler: () => {} }
                        VaroGhostButton { icon: 0xE145; label: "Accent"; tone: VaroGhostButtonTone.Accent; handler: () => {} }
                        VaroGhostButton { icon: 0xE18E; label: "Danger"; tone: VaroGhostButtonTone.Danger; handler: () => {} }
                        VaroGhostButton { icon: 0xE1F9; label: "Disabled" }
                    }
                }
                GalleryCard { title: "Icons and indicators"
                    Flow { width: parent.width; spacing: 6
                        Repeater {
                            model: [0xE048, 0xE049, 0xE04A, 0xE06C, 0xE06D, 0xE06F, 0xE070, 0xE076, 0xE077, 0xE078, 0xE081, 0xE093, 0xE09E, 0xE0A9, 0xE0B2, 0xE0CC, 0xE0D7, 0xE0D9, 0xE0E2, 0xE0E8, 0xE116, 0xE125, 0xE12A, 0xE13C, 0xE13D, 0xE13E, 0xE145, 0xE153, 0xE154, 0xE158, 0xE167, 0xE172, 0xE181, 0xE18E, 0xE1B2, 0xE1BB, 0xE1D0, 0xE1F9, 0xE226, 0xE227, 0xE247, 0xE29A, 0xE29C, 0xE345, 0xE431, 0xE43F, 0xE45D, 0xE4B0]
                            delegate: VaroIcon { required property int modelData; icon: modelData; size: 16; tone: VaroIconTone.Muted }
                        }
                    }
                    Row { spacing: 8
                        Repeater {
                            model: [VaroIndicatorTone.Accent, VaroIndicatorTone.Muted, VaroIndicatorTone.Activity, VaroIndicatorTone.Tertiary, VaroIndicatorTone.Error, VaroIndicatorTone.Positive]
                            delegate: VaroStatusDot { required property int modelData; tone: modelData; size: 10 }
                        }
                        VaroStatusDot { tone: VaroIndicatorTone.Activity; size: 10; pulsing: true }
                        VaroActivityIndicator { size: 16 }
                        VaroActivityIndicator { size: 22; color: Theme.tokens.activity }
                    }
                    VaroOnlineIndicator {}
                    VaroLabeledIndicator { tone: VaroIndicatorTone.Error; label: "Offline" }
                    VaroDivider {}
                    Item { width: parent.width; height: 16
                        VaroHairline { axis: Qt.Vertical; x: 20 }
                        VaroHairline { axis: Qt.Vertical; x: 40 }
                    }
                }
                GalleryCard { title: "Banner and callout"; preferredWidth: Math.min(420, gallery.cardMax)
                    VaroErrorBanner { message: "Server connection lost. Please reconnect."; actions: [{label: "Retry", handler: () => {}}, {label: "Dismiss", handler: () => {}}] }
                    VaroCalloutSurface {
                        VaroCalloutHeader { icon: 0xE158; title: "Permission Required"
                            VaroCalloutIconButton { icon: 0xE1B2; label: "Dismiss permission request"; handler: () => {} }
                        }
                        Item { width: 1; height: Theme.calloutSectionGap }
                        VaroText { width: parent.width; text: "Run `npm test` in /work/project?"; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Muted }
                        Item { width: 1; height: Theme.calloutSectionGap }
                        VaroCalloutActions {
                            VaroCalloutButton { label: "Allow once"; primary: true; handler: () => {} }
                            VaroCalloutButton { label: "Always allow"; handler: () => {} }
                            VaroCalloutButton { label: "Reject"; handler: () => {} }
                        }
                    }
                }
                GalleryCard { title: "Dialog pieces"; preferredWidth: Math.min(440, gallery.cardMax)
                    VaroDialogSurface {
                        VaroDialogTitle { text: "Remove project" }
                        Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
                        VaroDialogBodyText { text: "Remove “varo” from the sidebar? Its sessions stay on the server." }
                        Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
                        VaroDialogActions { busy: true
                            VaroButton { text: "Cancel"; outlined: true; handler: () => {} }
                            VaroButton { text: "Removing…"; destructive: true }
                        }
                    }
                }
                GalleryCard { title: "Detail header"; preferredWidth: Math.min(520, gallery.cardMax)
                    VaroWindowChrome { width: parent.width; height: 40; inset: 0
                        VaroDetailHeader { title: "Fix the flaky reconnect test"; icon: 0xE1BB; iconTooltip: "Demo agent"; metaItems: [{icon: 0xE43F, label: "main"}, {icon: 0xE43F, label: "Code"}]; trailingInset: true
                            Row { spacing: 2; VaroWindowControlButton { icon: 0xE431; tooltip: "Open session details"; handler: () => {} } }
                        }
                    }
                    VaroWindowChrome { width: parent.width; height: 40; inset: 60
                        VaroDetailHeader { title: "Stepped aside for the window controls"; icon: 0xE1BB; iconDimmed: true }
                    }
                }
            }
            Flow { id: forms; visible: gallery.page === 1; width: parent.width; spacing: 10
                GalleryCard { title: "State views"; preferredWidth: Math.min(300, gallery.cardMax)
                    VaroDesktopStateView { width: parent.width; icon: 0xE45D; title: "No agents found"; details: "Install one from the registry."
                        VaroButton { text: "Open agents"; outlined: true; handler: () => {} }
                    }
                    VaroDesktopRetryState { width: parent.width; message: "Server connection lost."; retryHandler: () => {} }
                }
                GalleryCard { title: "Inputs and selects"; preferredWidth: Math.min(340, gallery.cardMax)
                    VaroTextField { label: "Command"; helperText: "Runs in the project folder."; text: "npm run dev"; minLines: 2; maxLines: 4 }
                    VaroTextField { label: "Disabled"; text: "read only"; inputEnabled: false }
                    VaroInlineControlWrap {
                        VaroInlineSelect { icon: 0xE0D7; value: "/work/varo"; placeholder: "Project"; items: [{value: "/work/varo", label: "varo", icon: 0xE0D7}, {value: "", label: "Chats", icon: 0xE116}]; changeHandler: (v) => {}; footers: [{label: "Add project…", icon: 0xE081, handler: () => {}}] }
                        VaroInlineSelect { icon: 0xE1BB; value: "demo"; placeholder: "Agent"; items: [{value: "demo", label: "Demo agent", icon: 0xE1BB}]; changeHandler: (v) => {}; splitAction: () => {}; splitTooltip: "Agent settings" }
                        VaroInlineSelect { icon: 0xE0E2; placeholder: "No worktrees" }
                    }
                    VaroSplitMenuButton { label: "Open in"; items: [{id: "a", label: "Editor", icon: "qrc:/qt/qml/Varo/Kit/gallery-icon.png"}, {id: "b", label: "Terminal", icon: "qrc:/qt/qml/Varo/Kit/gallery-icon.png"}]; selectedId: "b" }
                    VaroSelectField { label: "Workspace"; items: [{value: "a", label: "varo"}, {value: "b", label: "website"}]; value: "a"; changeHandler: (v) => {} }
                }
                GalleryCard { title: "Hero"; preferredWidth: Math.min(460, gallery.cardMax)
                    VaroMonochromeIllustratedHero { anchors.horizontalCenter: parent.horizontalCenter; imageSize: 64; imageAsset: ":/qt/qml/Varo/Kit/gallery-icon.png"; title: "What are we building today?" }
                }
            }
            Flow { id: components; visible: gallery.page === 2; width: parent.width; spacing: 10
                GalleryCard { title: "Expandable sections"
                    VaroExpandableSection { expanded: true; content: Component { Column { VaroText { text: "Open section, first row" } VaroText { text: "Open section, second row" } } } }
                    VaroExpandableSection { expanded: false; content: Component { VaroText { text: "never built" } } }
                    VaroText { text: "(a closed section above takes no room)"; tone: VaroTextTone.Faint }
                }
                GalleryCard { title: "Activity disclosures"; preferredWidth: Math.min(460, gallery.cardMax)
                    VaroActivityDisclosure { title: "Edit"; detail: "client/kit/theme.cpp"; additions: 3; deletions: 1; statusText: "Running"; statusTone: VaroDisclosureStatusTone.Activity; initiallyExpanded: true
                        body: Component { Column {
                            VaroDiffLineRow { kind: VaroDiffKind.Context; number: 12; text: "namespace client::kit {" }
                            VaroDiffLineRow { kind: VaroDiffKind.Removed; number: 13; text: "int answer = 41;" }
                            VaroDiffLineRow { kind: VaroDiffKind.Added; number: 13; text: "int answer = 42;" }
                            VaroDiffLineRow { kind: VaroDiffKind.Gap }
                            VaroDiffLineRow { kind: VaroDiffKind.Context; text: "} // namespace client::kit" }
                        } }
                    }
                    VaroActivityDisclosure { title: "Read a long file whose title runs on and on so that the paragraph wraps onto a second line and is cut there"; detail: "/usr/share/doc/very/long/path/README.md"; body: Component { VaroText { text: "body" } } }
                    VaroActivityDisclosure { title: "Search"; statusText: "Failed"; statusTone: VaroDisclosureStatusTone.Danger }
                    VaroActivityDisclosure { title: "Think"; additions: 3 }
                }
                GalleryCard { title: "Scrollbar, remote icons, delayed reveal"
                    ListView {
                        width: parent.width
                        height: 90
                        clip: true
                        model: 20
                        contentY: 60
                        delegate: VaroText { required property int index; text: "Row " + index; variant: VaroTextVariant.BodySmall }
                        T.ScrollBar.vertical: VaroScrollbar { shown: true }
                    }
                    Row { spacing: 8
                        VaroRemoteSvgIcon { url: "http://example.invalid/refused.svg"; fallbackIcon: 0xE1BB; size: 20 }
                        VaroRemoteSvgIcon { url: "ftp://example.invalid/refused.svg"; fallbackIcon: 0xE1BB; size: 20; color: Theme.tokens.accent }
                        VaroRemoteSvgIcon { url: ""; fallbackIcon: 0xE29C; size: 20 }
                    }
                    VaroDelayedReveal { delay: 0; VaroText { text: "Revealed after the wait" } }
                }
                GalleryCard { title: "Split layout"; preferredWidth: Math.min(600, gallery.cardMax)
                    VaroPaneTheme { width: parent.width; height: 160
                        MultiPane {
                            anchors.fill: parent
                            controller: PaneController { entries: [{id: "sidebar", pixels: 220, minSize: 180, maxSize: 300}, {id: "detail", fraction: 1, minSize: 200}] }
                            paneDelegate: Rectangle {
                                id: pane
                                property string paneId: ""
                                color: paneId === "sidebar" ? Theme.tokens.surfaceLowest : Theme.tokens.background
                                VaroText { anchors.centerIn: parent; text: pane.paneId; tone: VaroTextTone.Muted }
                            }
                        }
                    }
                }
                GalleryCard { title: "Context menu region"; preferredWidth: Math.min(300, gallery.cardMax)
                    Rectangle { width: parent.width; height: 40; radius: 6; color: Theme.tokens.surfaceContainer
                        VaroText { anchors.centerIn: parent; text: "Secondary-click here"; tone: VaroTextTone.Muted }
                        VaroContextMenu { id: galleryMenu; objectName: "galleryContextMenu"; actions: [{label: "Rename", icon: 0xE1F9, handler: () => {}}, {label: "Delete Session", icon: 0xE18E, destructive: true, handler: () => {}}] }
                    }
                }
            }
            Item { id: overlays; visible: gallery.page === 3; width: parent.width; height: 600
                Row { spacing: 200
                    VaroInlineSelect { id: openSelect; objectName: "galleryOpenSelect"; icon: 0xE0D7; value: "p3"; placeholder: "Project"
                        items: [{value: "p1", label: "varo", icon: 0xE0D7}, {value: "p2", label: "website", icon: 0xE0D7}, {value: "p3", label: "a project with a very long name that is cut", icon: 0xE0D7}, {value: "", label: "Chats", icon: 0xE116}]
                        changeHandler: (v) => {}; footers: [{label: "Add project…", icon: 0xE081, handler: () => {}}] }
                    VaroSplitMenuButton { id: openSplit; objectName: "galleryOpenSplit"; label: "Open in"; items: [{id: "a", label: "Editor", icon: "qrc:/qt/qml/Varo/Kit/gallery-icon.png"}, {id: "b", label: "Terminal", icon: "qrc:/qt/qml/Varo/Kit/gallery-icon.png"}] }
                    VaroButton { id: tipped; objectName: "galleryTooltipTarget"; text: "Hover me"; handler: () => {}
                        VaroTooltip { id: shownTip; message: "A tooltip that opens 500 ms after the pointer entered its target" }
                    }
                }
                Rectangle { y: 420; width: 300; height: 40; radius: 6; color: Theme.tokens.surfaceContainer
                    VaroText { anchors.centerIn: parent; text: "Secondary-click here"; tone: VaroTextTone.Muted }
                    VaroContextMenu { id: overlayMenu; actions: [{label: "Rename", icon: 0xE1F9, handler: () => {}}, {label: "Delete Session", icon: 0xE18E, destructive: true, handler: () => {}}] }
                }
            }
        }
    }
    // The overlays page opens its popovers once it is shown.
    function openOverlays() {
        openSelect.toggleMenu()
        openSplit.openMenu()
        overlayMenu.openAt(20, 30)
    }
}
