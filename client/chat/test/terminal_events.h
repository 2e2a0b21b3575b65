// Terminal stream events and the screen text of a terminal, for tests of what terminal streams
// feed.
#pragma once

#include <optional>
#include <string>

#include <QString>

#include "client/termview/controller.h"
#include "varo/session/v1/session.pb.h"

namespace client::chat::test {

namespace spb = varo::session::v1;

inline spb::TerminalEvent delta(std::string data) {
  spb::TerminalEvent e;
  e.set_delta(std::move(data));
  return e;
}
inline spb::TerminalExit exitWith(std::optional<int> code, std::optional<std::string> signal = {}) {
  spb::TerminalExit x;
  if (code) {
    x.set_exit_code(static_cast<quint32>(*code));
  }
  if (signal) {
    x.set_signal(*signal);
  }
  return x;
}
inline spb::TerminalEvent exitEvent(std::optional<int> code,
                                    std::optional<std::string> signal = {}) {
  spb::TerminalEvent e;
  *e.mutable_exit() = exitWith(code, std::move(signal));
  return e;
}
inline spb::TerminalEvent sizeEvent(int cols, int rows) {
  spb::TerminalEvent e;
  e.mutable_size()->set_cols(cols);
  e.mutable_size()->set_rows(rows);
  return e;
}

inline QString screenText(termview::TerminalControllerImpl& c) {
  auto f = c.createFormatter(vtbind::FormatterFormat::plain, vtbind::kDefaultFormatterExtra, true);
  return QString::fromStdString(f->format());
}

} // namespace client::chat::test
