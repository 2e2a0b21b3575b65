import QtQuick

// A tile's trailing buttons, wrapped onto further lines when the row is too narrow for them.
Flow {
    spacing: 8
    layoutDirection: Qt.LeftToRight
}
