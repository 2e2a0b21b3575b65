import QtQuick

// Callout buttons wrapped onto as many lines as needed.
Flow { width: parent ? parent.width : implicitWidth; spacing: 8 }
