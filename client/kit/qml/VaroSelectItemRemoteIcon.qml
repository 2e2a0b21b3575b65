import QtQuick
import Varo.Kit

VaroRemoteSvgIcon { size: 14; fallbackIcon: 0xE1BB; color: Theme.tokens.textSecondary }
