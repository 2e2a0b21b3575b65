import QtQuick

// Icon buttons in a row sized to its content.
Row {
    spacing: 0
}
