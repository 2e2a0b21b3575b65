#include "wire/decode.h"

#include "util/utf8.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

namespace wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType t) {
  switch (t) {
  case WireType::Varint:
    return "Varint";
  case WireType::SixtyFourBit:
    return "SixtyFourBit";
  case WireType::LengthDelimited:
    return "LengthDelimited";
  case WireType::StartGroup:
    return "StartGroup";
  case WireType::EndGroup:
    return "EndGroup";
  case WireType::ThirtyTwoBit:
    return "ThirtyTwoBit";
  }
  return "?";
}

WireType expected_wire_type(const FieldDescriptor& f) {
  switch (f.type()) {
  case FieldDescriptor::TYPE_DOUBLE:
  case FieldDescriptor::TYPE_FIXED64:
  case FieldDescriptor::TYPE_SFIXED64:
    return WireType::SixtyFourBit;
  case FieldDescriptor::TYPE_FLOAT:
  case FieldDescriptor::TYPE_FIXED32:
  case FieldDescriptor::TYPE_SFIXED32:
    return WireType::ThirtyTwoBit;
  case FieldDescriptor::TYPE_STRING:
  case FieldDescriptor::TYPE_BYTES:
  case FieldDescriptor::TYPE_MESSAGE:
    return WireType::LengthDelimited;
  case FieldDescriptor::TYPE_GROUP:
    return WireType::StartGroup;
  default:
    return WireType::Varint;
  }
}

// Walks the encoding against the descriptors without building anything, so that every fault the
// runtime would tolerate is found before the runtime parses.
class Checker {
public:
  explicit Checker(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::optional<DecodeError> check(const Descriptor& d) {
    if (!message(d, end_, 0, false))
      return std::move(error_);
    return std::nullopt;
  }

private:
  bool fail(std::string reason) {
    error_.reason = std::move(reason);
    return false;
  }

  // The step a failure inside field `f` of `d` is reported under.
  void push_step(const Descriptor& d, const FieldDescriptor& f) {
    const auto* oneof = f.real_containing_oneof();
    error_.path.push_back({d.name(), oneof ? oneof->name() : f.name()});
  }

  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_)
        return fail("buffer underflow");
      const auto b = static_cast<std::uint8_t>(*p_++);
      if (i == 9 && b > 1)
        return fail("invalid varint");
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0)
        return true;
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& number, WireType& type) {
    std::uint64_t k = 0;
    if (!varint(k))
      return false;
    if (k > 0xffffffffu)
      return fail("invalid key value: " + std::to_string(k));
    const auto t = static_cast<std::uint32_t>(k & 7);
    if (t > 5)
      return fail("invalid wire type value: " + std::to_string(t));
    number = static_cast<std::uint32_t>(k >> 3);
    type = static_cast<WireType>(t);
    if (number == 0)
      return fail("invalid tag value: 0");
    return true;
  }

  bool take(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end_ - p_))
      return fail("buffer underflow");
    p_ += n;
    return true;
  }

  bool length(const char*& limit) {
    std::uint64_t n = 0;
    if (!varint(n))
      return false;
    if (n > static_cast<std::uint64_t>(end_ - p_))
      return fail("buffer underflow");
    limit = p_ + n;
    return true;
  }

  // Reads the fields of one message up to `limit` (a nested message) or up to the end group of
  // `group` (a group, limit being the outer limit).
  bool message(const Descriptor& d, const char* limit, int depth, bool map_entry) {
    const char* saved_end = end_;
    end_ = limit;
    while (p_ < end_) {
      std::uint32_t number = 0;
      WireType type{};
      if (!key(number, type))
        return false;
      const FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(number));
      if (f == nullptr) {
        if (type == WireType::EndGroup)
          return fail("unexpected end group tag");
        if (!skip(number, type, depth))
          return false;
        continue;
      }
      if (!field(*f, type, depth)) {
        // Faults inside a map entry are reported under the map field itself.
        if (!map_entry)
          push_step(d, *f);
        return false;
      }
    }
    end_ = saved_end;
    return true;
  }

  bool field(const FieldDescriptor& f, WireType type, int depth) {
    const WireType want = expected_wire_type(f);
    if (type != want) {
      return fail(std::string("invalid wire type: ") + wire_type_name(type) + " (expected " +
                  wire_type_name(want) + ")");
    }
    switch (type) {
    case WireType::Varint:
    case WireType::SixtyFourBit:
    case WireType::ThirtyTwoBit:
      return skip_scalar(type);
    case WireType::LengthDelimited:
      break;
    default:
      return fail("groups are not supported");
    }
    const char* limit = nullptr;
    if (!length(limit))
      return false;
    if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
      if (depth + 1 > kRecursionLimit)
        return fail("recursion limit reached");
      return message(*f.message_type(), limit, depth + 1, f.is_map());
    }
    const std::string_view value(p_, static_cast<std::size_t>(limit - p_));
    p_ = limit;
    if (f.type() == FieldDescriptor::TYPE_STRING && !util::is_valid_utf8(value))
      return fail("invalid string value: data is not UTF-8 encoded");
    return true;
  }

  // Steps over a value of one of the wire types that carry no length of their own.
  bool skip_scalar(WireType type) {
    if (type == WireType::Varint) {
      std::uint64_t v = 0;
      return varint(v);
    }
    return take(type == WireType::SixtyFourBit ? 8 : 4);
  }

  bool skip(std::uint32_t number, WireType type, int depth) {
    switch (type) {
    case WireType::Varint:
    case WireType::SixtyFourBit:
    case WireType::ThirtyTwoBit:
      return skip_scalar(type);
    case WireType::LengthDelimited: {
      const char* limit = nullptr;
      if (!length(limit))
        return false;
      p_ = limit;
      return true;
    }
    case WireType::StartGroup:
      return skip_group(number, depth + 1);
    case WireType::EndGroup:
      break;
    }
    return fail("unexpected end group tag");
  }

  bool skip_group(std::uint32_t number, int depth) {
    if (depth > kRecursionLimit)
      return fail("recursion limit reached");
    while (true) {
      if (p_ == end_)
        return fail("buffer underflow");
      std::uint32_t inner = 0;
      WireType type{};
      if (!key(inner, type))
        return false;
      if (type == WireType::EndGroup) {
        if (inner != number)
          return fail("unexpected end group tag");
        return true;
      }
      if (!skip(inner, type, depth))
        return false;
    }
  }

  const char* p_;
  const char* end_;
  DecodeError error_;
};

} // namespace

std::string DecodeError::to_string() const {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto& step : path) {
    s += step.message;
    s += '.';
    s += step.field;
    s += ": ";
  }
  s += reason;
  return s;
}

std::expected<void, DecodeError> decode(std::string_view bytes, google::protobuf::Message& out) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(DecodeError{{}, "message too large"});
  if (auto err = Checker(bytes).check(*out.GetDescriptor()))
    return std::unexpected(std::move(*err));
  std::unique_ptr<google::protobuf::Message> parsed(out.New());
  if (!parsed->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(DecodeError{{}, "invalid message"});
  parsed->DiscardUnknownFields();
  out.GetReflection()->Swap(&out, parsed.get());
  return {};
}

} // namespace wire
