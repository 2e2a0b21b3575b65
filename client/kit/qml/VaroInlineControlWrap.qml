import QtQuick

// Controls in a row that wraps onto further rows, 6 apart.
Flow { spacing: 6; width: parent ? parent.width : implicitWidth }
