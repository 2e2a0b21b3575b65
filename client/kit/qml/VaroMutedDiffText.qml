import QtQuick
import Varo.Kit

Text { textFormat: Text.PlainText; font: Theme.tokens.font(VaroTextStyle.BodySmall, 11, 0); color: Theme.tokens.textSecondary }
