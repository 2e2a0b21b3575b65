// The JSON value encoder behind the ACP lines, for anyone who must write exactly what nlohmann's
// compact dump writes, only faster: plain runs of a string are copied at once, and the value goes
// straight into the caller's text.
//
//   std::string out = "[";
//   if (!acp::protocol::append_json(out, value, acp::protocol::InvalidUtf8::Refuse)) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace acp::protocol {

// What the encoder does with a string that is not UTF-8: write it with replacement characters,
// as the wire does, or refuse the value, as a store that must read its text back does.
enum class InvalidUtf8 { Replace, Refuse };

// Appends `value` as nlohmann's compact dump writes it, members in the value's own order. A
// refused value returns false and leaves `out` as it was (nlohmann's strict dump names the byte).
[[nodiscard]] bool append_json(std::string& out, const nlohmann::json& value,
                               InvalidUtf8 invalid = InvalidUtf8::Replace);
[[nodiscard]] bool append_json(std::string& out, const nlohmann::ordered_json& value,
                               InvalidUtf8 invalid = InvalidUtf8::Replace);

// The longest prefix of the UTF-8 text `s` whose form inside a JSON string, as append_json
// writes it, takes at most `room` bytes: its length, which may end inside a character (cut it
// with util::utf8_floor). Text that is not UTF-8 is written otherwise; the caller checks.
[[nodiscard]] std::size_t json_text_prefix(std::string_view s, std::size_t room);

} // namespace acp::protocol
