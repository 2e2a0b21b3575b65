// A terminal's whole content as text, plain or with the escape sequences that reproduce it.
//
//   Formatter plain(terminal, FormatterFormat::plain, kDefaultFormatterExtra, /*trim=*/true);
//   std::string text = plain.format();     // the content at this moment
//
// Dispose of (or destroy) a formatter before the terminal it formats.
#pragma once

#include <string>

#include "vtbind/bindings/native_bindings.h"
#include "vtbind/impl/release.h"

namespace vtbind {

class Terminal;

class Formatter {
public:
  Formatter(const Terminal& terminal, FormatterFormat format,
            const FormatterExtra& extra = kDefaultFormatterExtra, bool trim = false);
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  [[nodiscard]] std::string format() const;
  void dispose() { release_.run(); }

private:
  NativeBindings* bindings_;
  Handle handle_;
  Release release_;
};

} // namespace vtbind
