// Strict reader of the index document. It reads the records directly from the text so that
// every failure can say which rule broke and where: unknown keys are skipped, known keys may
// occur once, required keys must be present, and each value must have the expected JSON type.

#include "registry/index.h"
#include "util/try.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.h"

namespace registry {
namespace {

// Deeper nesting is only possible inside skipped values; the cap keeps hostile input from
// exhausting the stack.
constexpr std::size_t kMaxDepth = 128;

// Readers record a plain byte offset; it is turned into a line and column once, when the read has
// failed.
struct Failure {
  std::string message;
  std::size_t pos; // bytes read when reading stopped
};

template <class T> using Result = std::expected<T, Failure>;

// A recursive descent parser over one cursor, pos_, which moves forward and is not rewound. A
// reader that succeeds leaves pos_ just past its value, without skipping the whitespace behind it,
// and the caller deals with what follows. After a failure pos_ stays wherever reading stopped, so
// a Reader serves for one document.
class Reader {
public:
  explicit Reader(std::string_view in) : in_(in) {}

  Result<RegistryIndex> read_document() {
    RegistryIndex index;
    index = TRY(read_index(0));
    skip_ws();
    // The value must be the whole document: a second value after the closing brace fails here,
    // while trailing blanks and newlines are accepted.
    if (pos_ < in_.size())
      return fail_next("trailing characters");
    return index;
  }

private:
  // One field of a record: its key, whether it must be present, and how its value is read.
  struct Field {
    std::string_view key;
    bool required;
    // Called with pos_ just past the colon, possibly on whitespace, and with the depth of the
    // value to be read.
    std::function<Result<void>(std::size_t depth)> read;
  };

  // Borrowed, so the text must outlive the Reader. The strings placed in the records are copies.
  std::string_view in_;
  std::size_t pos_ = 0;

  std::unexpected<Failure> fail_at(std::string message, std::size_t pos) const {
    return std::unexpected(Failure{std::move(message), pos});
  }
  // A failure that counts the offending byte as read.
  std::unexpected<Failure> fail_next(std::string message) const {
    // The cap matters when pos_ is already at the end, where there is no further byte to count.
    return fail_at(std::move(message), std::min(pos_ + 1, in_.size()));
  }
  std::unexpected<Failure> fail_eof(std::string message) const {
    return fail_at(std::move(message), in_.size());
  }

  // Exactly the four whitespace characters of JSON; a form feed or a no-break space is left in
  // place and fails as an unexpected byte.
  void skip_ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return;
      ++pos_;
    }
  }

  // Next significant byte, without consuming it.
  Result<char> peek_value() {
    skip_ws();
    if (pos_ >= in_.size())
      return fail_eof("EOF while parsing a value");
    return in_[pos_];
  }

  // Stops at the first byte that differs: nulx fails with four bytes counted as read. What follows
  // the word is left to the caller, so in nullx the x is refused later, as a missing separator or
  // as trailing characters.
  Result<void> read_literal(std::string_view word) {
    for (const char expected : word) {
      if (pos_ >= in_.size())
        return fail_eof("EOF while parsing a value");
      if (in_[pos_] != expected)
        return fail_next("expected ident");
      ++pos_;
    }
    return {};
  }

  // Takes exactly four digits in either case, building the value from the left: 20AC goes 2, 32,
  // 522, 8364. On success pos_ is just past the fourth digit.
  Result<unsigned> read_hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size())
        return fail_eof("EOF while parsing a string");
      const char c = in_[pos_];
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return fail_next("invalid escape");
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  // Reads the string starting at the quotation mark under pos_. Raw bytes must form UTF-8.
  Result<std::string> read_string() {
    std::string out;
    ++pos_; // opening quote
    while (true) {
      if (pos_ >= in_.size())
        return fail_eof("EOF while parsing a string");
      // Made unsigned so that bytes from 0x80 up compare as large values. With a signed char they
      // would be negative and be caught by the control character test.
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20)
        return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const util::Utf8Char ch = util::decode_utf8(in_, pos_);
        if (!ch.well_formed)
          return fail_next("invalid unicode code point");
        // The whole sequence is copied at once, so its continuation bytes are not examined again
        // as separate characters.
        out.append(in_.substr(pos_, ch.length));
        pos_ += ch.length;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= in_.size())
        return fail_eof("EOF while parsing a string");
      const char e = in_[pos_];
      switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Steps over the u, because read_hex4 expects pos_ on the first digit.
        ++pos_;
        unsigned cp = 0;
        cp = TRY(read_hex4());
        // A low surrogate is valid only as the second half of a pair, and that half is consumed
        // below, so one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return fail_at("lone trailing surrogate in hex escape", pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
            return fail_at("lone leading surrogate in hex escape", pos_);
          pos_ += 2;
          unsigned low = 0;
          low = TRY(read_hex4());
          if (low < 0xDC00 || low > 0xDFFF)
            return fail_at("lone leading surrogate in hex escape", pos_);
          // Each half carries ten bits above 0x10000. For D83D DE00 that is 0x10000 + 0xF400 +
          // 0x200 = 0x1F600, written out as one four-byte character.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        util::append_utf8(out, static_cast<char32_t>(cp));
        continue; // pos_ already past the escape
      }
      default:
        return fail_next("invalid escape");
      }
      ++pos_;
    }
  }

  // Reads a number and returns its text; `integral` tells whether it had no fraction or
  // exponent.
  Result<std::string_view> read_number(bool& integral) {
    // The caller must have seen a minus sign or a digit at pos_, which is why the first byte is
    // read without a bounds check. The returned text is a view into the input, not a copy.
    const std::size_t start = pos_;
    integral = true;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    auto need_digit = [&]() -> Result<void> {
      if (pos_ >= in_.size())
        return fail_eof("EOF while parsing a value");
      if (!digit())
        return fail_next("invalid number");
      return {};
    };
    if (in_[pos_] == '-')
      ++pos_;
    TRY(need_digit());
    // A leading zero stands alone. For 012 the number read is 0, and the caller then finds 1 where
    // a separator or the end should be.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit())
        ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      // The spelling decides, not the value: 1.0 and 1e2 are both non-integral.
      integral = false;
      ++pos_;
      TRY(need_digit());
      while (digit())
        ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      // The sign is optional, but a digit must follow: 1e+ at the end of the text fails as an
      // early end, 1e+x as an invalid number.
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-'))
        ++pos_;
      TRY(need_digit());
      while (digit())
        ++pos_;
    }
    return in_.substr(start, pos_ - start);
  }

  // Skipped values are checked as strictly as wanted ones, so a malformed value under an unknown
  // key still fails the document. The text that was read is thrown away.
  Result<void> skip_value(std::size_t depth) {
    char c = 0;
    c = TRY(peek_value());
    switch (c) {
    case '"': {
      TRY(read_string());
      return {};
    }
    case 'n':
      return read_literal("null");
    case 't':
      return read_literal("true");
    case 'f':
      return read_literal("false");
    case '[':
      // Recursion passes through read_items with the increased depth, so its limit also bounds
      // skipped nesting.
      return read_array(depth, [this](std::size_t d) { return skip_value(d); });
    case '{':
      // Keys inside a skipped object are ignored, so repeated ones are accepted there.
      return read_members(
          depth, [this](const std::string&, std::size_t, std::size_t d) { return skip_value(d); });
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        bool integral = false;
        TRY(read_number(integral));
        return {};
      }
      return fail_next("expected value");
    }
  }

  // The value under pos_ is of the wrong type: describe it, having read what describing it
  // takes, and fail.
  std::unexpected<Failure> invalid_type(std::string_view expected) {
    // If the value is itself malformed, that error is reported instead of the type mismatch.
    auto found = describe_value();
    if (!found)
      return std::unexpected(std::move(found.error()));
    // With 12 where text is wanted, the message is: invalid type: integer `12`, expected a string.
    // The position is then just after the 12.
    return fail_at(fmt::format("invalid type: {}, expected {}", *found, expected), pos_);
  }

  // Scalars are read to their end so the message can quote them. For an array or object just the
  // opening bracket is consumed, so the reported position lies right behind it and errors deeper
  // inside are not looked for.
  Result<std::string> describe_value() {
    char c = 0;
    c = TRY(peek_value());
    switch (c) {
    case 'n':
      TRY(read_literal("null"));
      return std::string("null");
    case 't':
      TRY(read_literal("true"));
      return std::string("boolean `true`");
    case 'f':
      TRY(read_literal("false"));
      return std::string("boolean `false`");
    case '"': {
      std::string s;
      s = TRY(read_string());
      return fmt::format("string \"{}\"", s);
    }
    case '[':
      ++pos_;
      return std::string("sequence");
    case '{':
      ++pos_;
      return std::string("map");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        bool integral = false;
        std::string_view text;
        text = TRY(read_number(integral));
        if (integral) {
          std::int64_t i = 0;
          std::uint64_t u = 0;
          const char* end = text.data() + text.size();
          if (std::from_chars(text.data(), end, i).ptr == end ||
              std::from_chars(text.data(), end, u).ptr == end)
            return fmt::format("integer `{}`", text);
        }
        return fmt::format("floating point `{}`", text);
      }
      return fail_next("expected value");
    }
  }

  // The comma-separated items of an array or object under pos_ (already known to be its
  // opening bracket) up to `close`; `item` reads one item at pos_. `what` names the container
  // in end-of-input messages.
  template <class Item>
  Result<void> read_items(std::size_t depth, char close, std::string_view what, Item&& item) {
    // The outermost container has depth 0, so 128 nested containers pass and the 129th is refused
    // before its items are read.
    if (depth >= kMaxDepth)
      return fail_next("recursion limit exceeded");
    ++pos_;
    skip_ws();
    if (pos_ >= in_.size())
      return fail_eof(fmt::format("EOF while parsing {}", what));
    // An empty container is settled here, so that inside the loop a closing bracket straight after
    // a comma can be treated as an error.
    if (in_[pos_] == close) {
      ++pos_;
      return {};
    }
    while (true) {
      // Whitespace has been skipped and the end ruled out on both ways to this call, so an item
      // may look at in_[pos_] directly. It must leave pos_ just past what it read.
      TRY(item(depth + 1));
      skip_ws();
      if (pos_ >= in_.size())
        return fail_eof(fmt::format("EOF while parsing {}", what));
      if (in_[pos_] == close) {
        ++pos_;
        return {};
      }
      if (in_[pos_] != ',')
        return fail_next(fmt::format("expected `,` or `{}`", close));
      // From here another item is required: [1,] fails as a trailing comma, and [1, at the end of
      // the text as a missing value.
      ++pos_;
      skip_ws();
      // The item after a comma is a value (an object's key included) that is missing.
      if (pos_ >= in_.size())
        return fail_eof("EOF while parsing a value");
      if (in_[pos_] == close)
        return fail_next("trailing comma");
    }
  }

  // Array under pos_ (already known to be '['); `element` reads one element at pos_.
  template <class Element> Result<void> read_array(std::size_t depth, Element&& element) {
    return read_items(depth, ']', "a list", element);
  }

  // Object under pos_ (already known to be '{'); `member` gets the key, the position right
  // after the key and the depth, and reads the value after the colon.
  template <class Member> Result<void> read_members(std::size_t depth, Member&& member) {
    return read_items(depth, '}', "an object", [&](std::size_t d) -> Result<void> {
      // No bounds check is needed, as read_items calls this with pos_ on a byte that is neither
      // whitespace nor the closing brace.
      if (in_[pos_] != '"')
        return fail_next("key must be a string");
      std::string key;
      key = TRY(read_string());
      // Kept because pos_ moves on past the colon, while a duplicate field is reported at the end
      // of its key.
      const std::size_t key_end = pos_;
      skip_ws();
      if (pos_ >= in_.size())
        return fail_eof("EOF while parsing an object");
      if (in_[pos_] != ':')
        return fail_next("expected `:`");
      ++pos_;
      return member(key, key_end, d);
    });
  }

  // A record: an object whose known keys are read by `fields`, each at most once.
  Result<void> read_record(std::size_t depth, std::string_view struct_name,
                           std::initializer_list<Field> fields) {
    char c = 0;
    c = TRY(peek_value());
    if (c != '{')
      return invalid_type(struct_name);
    // One flag per entry of fields, in the same order. It tells a key that was present from one
    // that left its target at the default.
    std::vector<bool> seen(fields.size(), false);
    TRY(read_members(
        depth, [&](const std::string& key, std::size_t key_end, std::size_t d) -> Result<void> {
          std::size_t i = 0;
          for (const Field& f : fields) {
            if (f.key == key) {
              // Tested before the value is read, so the second occurrence fails without
              // overwriting the first.
              if (seen[i])
                return fail_at(fmt::format("duplicate field `{}`", key), key_end);
              seen[i] = true;
              return f.read(d);
            }
            ++i;
          }
          return skip_value(d);
        }));
    // Missing keys can be known only once the object is closed, so the position is just past its
    // closing brace. The first one in the order of fields is named: an empty index object reports
    // version, not agents.
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (f.required && !seen[i])
        return fail_at(fmt::format("missing field `{}`", f.key), pos_);
      ++i;
    }
    return {};
  }

  // The depth is unused, since text cannot nest; the parameter gives this reader the same
  // signature as the others, as into requires.
  Result<std::string> read_text(std::size_t) {
    char c = 0;
    c = TRY(peek_value());
    if (c != '"')
      return invalid_type("a string");
    return read_string();
  }

  // null, or a value read by `value`.
  template <class T, class ReadValue>
  Result<std::optional<T>> read_nullable(std::size_t depth, ReadValue&& value) {
    char c = 0;
    c = TRY(peek_value());
    // No other JSON value starts with n, so one byte decides. A misspelt null fails in
    // read_literal.
    if (c == 'n') {
      TRY(read_literal("null"));
      return std::nullopt;
    }
    return value(depth);
  }

  // A sequence whose elements are read by `element`.
  template <class T, class ReadElement>
  Result<std::vector<T>> read_list(std::size_t depth, ReadElement&& element) {
    char c = 0;
    c = TRY(peek_value());
    if (c != '[')
      return invalid_type("a sequence");
    std::vector<T> out;
    TRY(read_array(depth, [&](std::size_t d) -> Result<void> {
      // Each element is finished before it is appended, and a failing one ends the whole list, so
      // no partial list is returned.
      T v;
      v = TRY(element(d));
      out.push_back(std::move(v));
      return {};
    }));
    return out;
  }

  Result<std::optional<std::string>> read_optional_text(std::size_t depth) {
    return read_nullable<std::string>(depth, [this](std::size_t d) { return read_text(d); });
  }

  Result<std::vector<std::string>> read_text_list(std::size_t depth) {
    return read_list<std::string>(depth, [this](std::size_t d) { return read_text(d); });
  }

  // A map whose values are read by `value`; a repeated key keeps the later value.
  template <class V, class ReadValue>
  Result<std::map<std::string, V>> read_map(std::size_t depth, ReadValue&& value) {
    char c = 0;
    c = TRY(peek_value());
    if (c != '{')
      return invalid_type("a map");
    std::map<std::string, V> out;
    TRY(read_members(depth,
                     [&](const std::string& key, std::size_t, std::size_t d) -> Result<void> {
                       V v;
                       v = TRY(value(d));
                       // This differs from read_record, where a repeated key is an error: here the
                       // keys are data, and for a given twice as 1 and then 2, the map keeps 2.
                       out.insert_or_assign(key, std::move(v));
                       return {};
                     }));
    return out;
  }

  // Values must be JSON strings; a number or null as a value fails with an invalid type error.
  Result<std::map<std::string, std::string>> read_env(std::size_t depth) {
    return read_map<std::string>(depth, [this](std::size_t d) { return read_text(d); });
  }

  // Assigns the result of `read` (a member function) to `target`.
  template <class T, class Read> auto into(T& target, Read read) {
    // The closure keeps a reference to target, so the record being filled must outlive the
    // read_record call. The callers below meet this by passing fields of their own local record.
    return [this, &target, read](std::size_t d) -> Result<void> {
      target = TRY((this->*read)(d));
      return {};
    };
  }

  Result<BinaryTarget> read_binary_target(std::size_t depth) {
    BinaryTarget t;
    // An absent optional key leaves its member as constructed: empty args and env, no sha256. A
    // null is accepted for sha256 with the same result, but refused for args and env.
    TRY(read_record(depth, "struct BinaryTarget",
                    {
                        {"archive", true, into(t.archive, &Reader::read_text)},
                        {"cmd", true, into(t.cmd, &Reader::read_text)},
                        {"args", false, into(t.args, &Reader::read_text_list)},
                        {"env", false, into(t.env, &Reader::read_env)},
                        {"sha256", false, into(t.sha256, &Reader::read_optional_text)},
                    }));
    return t;
  }

  Result<PackageDistribution> read_package(std::size_t depth) {
    PackageDistribution p;
    TRY(read_record(depth, "struct PackageDistribution",
                    {
                        {"package", true, into(p.package, &Reader::read_text)},
                        {"args", false, into(p.args, &Reader::read_text_list)},
                        {"env", false, into(p.env, &Reader::read_env)},
                    }));
    return p;
  }

  // A null and an absent key both give an empty optional; an object must be a complete package.
  Result<std::optional<PackageDistribution>> read_optional_package(std::size_t depth) {
    return read_nullable<PackageDistribution>(depth,
                                              [this](std::size_t d) { return read_package(d); });
  }

  // The keys are taken as they are, without a check against known names; each value has to be a
  // full target.
  Result<std::map<std::string, BinaryTarget>> read_binary_map(std::size_t depth) {
    return read_map<BinaryTarget>(depth, [this](std::size_t d) { return read_binary_target(d); });
  }

  Result<Distribution> read_distribution(std::size_t depth) {
    Distribution dist;
    // No key is required, so an empty object is a valid distribution that offers nothing.
    TRY(read_record(depth, "struct Distribution",
                    {
                        {"binary", false, into(dist.binary, &Reader::read_binary_map)},
                        {"npx", false, into(dist.npx, &Reader::read_optional_package)},
                        {"uvx", false, into(dist.uvx, &Reader::read_optional_package)},
                    }));
    return dist;
  }

  Result<Agent> read_agent(std::size_t depth) {
    Agent a;
    // The optional texts accept null, but authors and distribution do not: they may be left out,
    // yet when present must be a list and an object.
    TRY(read_record(depth, "struct Agent",
                    {
                        {"id", true, into(a.id, &Reader::read_text)},
                        {"name", true, into(a.name, &Reader::read_text)},
                        {"version", true, into(a.version, &Reader::read_text)},
                        {"description", true, into(a.description, &Reader::read_text)},
                        {"repository", false, into(a.repository, &Reader::read_optional_text)},
                        {"website", false, into(a.website, &Reader::read_optional_text)},
                        {"authors", false, into(a.authors, &Reader::read_text_list)},
                        {"license", false, into(a.license, &Reader::read_optional_text)},
                        {"icon", false, into(a.icon, &Reader::read_optional_text)},
                        {"distribution", false, into(a.distribution, &Reader::read_distribution)},
                    }));
    return a;
  }

  // Ids are not compared with each other, so the list may hold repeats, in document order.
  Result<std::vector<Agent>> read_agents(std::size_t depth) {
    return read_list<Agent>(depth, [this](std::size_t d) { return read_agent(d); });
  }

  Result<RegistryIndex> read_index(std::size_t depth) {
    RegistryIndex index;
    TRY(read_record(depth, "struct RegistryIndex",
                    {
                        {"version", true, into(index.version, &Reader::read_text)},
                        {"agents", true, into(index.agents, &Reader::read_agents)},
                    }));
    return index;
  }
};

JsonError to_json_error(std::string_view in, const Failure& f) {
  const std::size_t pos = std::min(f.pos, in.size());
  const std::string_view read = in.substr(0, pos);
  JsonError e;
  e.message = f.message;
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  // Counts bytes rather than characters, so a two-byte letter adds 2. It is 0 when the last byte
  // read was a newline.
  e.column = pos - line_start;
  return e;
}

std::expected<RegistryIndex, JsonError> read_index_text(std::string_view in) {
  Reader reader(in);
  auto result = reader.read_document();
  if (!result)
    return std::unexpected(to_json_error(in, result.error()));
  // The records own their strings, so the index stays valid after the input text is gone.
  return std::move(*result);
}

} // namespace

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<RegistryIndex, JsonError> RegistryIndex::from_json_str(std::string_view text) {
  return read_index_text(text);
}

// Takes the same path as the text form, because read_string checks the encoding itself. Outside
// strings, a byte that is not ASCII fails as an unexpected character.
std::expected<RegistryIndex, JsonError> RegistryIndex::from_json_slice(std::string_view bytes) {
  return read_index_text(bytes);
}

// A linear scan in document order, so the earlier of two equal ids wins; null when none matches.
// The pointer goes stale once the agents vector is changed or destroyed.
const Agent* RegistryIndex::find_agent(std::string_view id) const {
  for (const Agent& agent : agents) {
    if (agent.id == id)
      return &agent;
  }
  return nullptr;
}

std::string RegistryError::source_text() const {
  // The kind has to be tested first, since asking for the error that is not held makes std::get
  // throw.
  if (kind() == Kind::Fetch)
    return fetch_error().message;
  return parse_error().to_string();
}

std::string RegistryError::to_string() const {
  return (kind() == Kind::Fetch ? "failed to fetch registry: " : "failed to parse registry: ") +
         source_text();
}

std::string RegistryError::debug_string() const {
  // The text in parentheses is the display text, so a parse failure shows its line and column here
  // as well.
  return fmt::format("{}({})", kind() == Kind::Fetch ? "Fetch" : "Parse", source_text());
}

} // namespace registry
