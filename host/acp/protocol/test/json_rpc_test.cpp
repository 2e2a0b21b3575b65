// Framing, message classification and error texts of the JSON-RPC vocabulary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/protocol/json_rpc.h"
#include "acp/protocol/json_write.h"
#include "util/utf8.h"

namespace acp::protocol {
namespace {

// Runs the chunks through one splitter and returns what came out, in order. Text left without a
// newline is tagged `<rest>`, so a test can tell it from a finished line: "d\ne" after "ab" and
// "c" gives "abcd" and then "<rest>e". Lines delivered before a failure are still returned; `ok`,
// when given, tells whether every feed succeeded.
std::vector<std::string> split(std::vector<std::string> chunks, std::size_t cap,
                               bool* ok = nullptr) {
  LineSplitter s(cap);
  std::vector<std::string> lines;
  bool good = true;
  // The short circuit matters: after a chunk is refused, `good` stays false and the splitter is
  // fed nothing more.
  for (const auto& c : chunks)
    good = good && s.feed(c, [&](std::string_view l) { lines.emplace_back(l); });
  // The tail is only asked for when no feed failed, so a refused line cannot show up as a `<rest>`
  // entry.
  if (good)
    if (auto rest = s.finish())
      lines.push_back("<rest>" + *rest);
  if (ok)
    *ok = good;
  return lines;
}

TEST(AcpProtocolFraming, SplitsLinesAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // The carriage return in "b\r" arrives one chunk before its newline, so the splitter can only
  // drop it once the whole line is known.
  const std::vector<Case> cases = {
      {"one line", {"{}\n"}, {"{}"}},
      {"two in one chunk", {"a\nb\n"}, {"a", "b"}},
      {"line split over chunks", {"ab", "c", "d\ne"}, {"abcd", "<rest>e"}},
      {"crlf endings", {"a\r\n", "b\r", "\n"}, {"a", "b"}},
      {"empty lines kept for the caller", {"\n\n"}, {"", ""}},
      {"unterminated tail", {"x"}, {"<rest>x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split(c.chunks, 1024), c.lines) << c.name;
}

TEST(AcpProtocolFraming, LineOverTheCapIsAHardError) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool ok;
  };
  // The cap of 8 counts the bytes of one line without its newline, however they are spread over
  // chunks. "12345" and "6789" make 9 and fail even though no newline has come yet, while the last
  // row passes with 15 bytes in one chunk because each of its lines has only 4.
  const std::vector<Case> cases = {
      {"exactly the cap", {"12345678\n"}, true},
      {"one over in one chunk", {"123456789\n"}, false},
      {"over across chunks without newline", {"12345", "6789"}, false},
      {"over across chunks with newline", {"12345", "6789\n"}, false},
      {"many short lines", {"1234\n1234\n1234\n"}, true},
  };
  for (const auto& c : cases) {
    // Starts as false so that a passing row depends on `split` having written the result.
    bool ok = false;
    split(c.chunks, 8, &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
  }
  // The default cap is 64 MiB, or 67108864 bytes. The braces give the shifted value the type of
  // `max_line()`, so the comparison has the same type on both sides.
  EXPECT_EQ(LineSplitter().max_line(), std::size_t{64} << 20);
}

TEST(AcpProtocolMessages, ClassifiesEveryShape) {
  // These values are compared with the variant index of Message, so they must stand in the order
  // of its alternatives. Reordering either one alone breaks the rows below.
  enum Kind { Req, Note, Resp, Bad };
  struct Case {
    const char* json;
    Kind kind;
    bool replies = false; // a Malformed that deserves an answer
  };
  // The Bad rows follow one pattern: something that is not an object, or an object with a `method`
  // member, gets an answer. An object without `method` gets none, whether it resembles a broken
  // response or has nothing but a version.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", Req},
      {R"({"jsonrpc":"2.0","id":"x","method":"m"})", Req},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1}})", Note},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", Resp},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"x"}})", Resp},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", Bad, true},
      {R"("text")", Bad, true},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", Bad, true},
      {R"({"id":1,"method":"m"})", Bad, true},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", Bad, true},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", Bad, true},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":3})", Bad, true},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"x"}})", Bad, false},
      {R"({"jsonrpc":"2.0","id":1})", Bad, false},
      {R"({"jsonrpc":"1.0","id":1,"result":1})", Bad, false},
      {R"({"jsonrpc":"2.0"})", Bad, false},
  };
  for (const auto& c : cases) {
    Message m = classify(Json::parse(c.json));
    EXPECT_EQ(static_cast<int>(m.index()), static_cast<int>(c.kind)) << c.json;
    // Only a Malformed carries a reply id; for the other kinds the pointer is null and the index
    // check above is the whole test.
    if (auto* bad = std::get_if<Malformed>(&m)) {
      EXPECT_EQ(bad->reply_id.has_value(), c.replies) << c.json;
    }
  }
  // The id of a request with a wrong version is kept for the answer; an unreadable id is null.
  auto wrong_version = classify(Json::parse(R"({"jsonrpc":"1.0","id":7,"method":"m"})"));
  EXPECT_EQ(*std::get<Malformed>(wrong_version).reply_id, Json(7));
  auto bad_id = classify(Json::parse(R"({"jsonrpc":"2.0","id":{},"method":"m"})"));
  // An id holding JSON null differs from an empty `reply_id`: the first is answered with
  // "id":null, the second is not answered at all.
  EXPECT_TRUE(std::get<Malformed>(bad_id).reply_id->is_null());
  auto err = classify(Json::parse(
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"Resource not found"}})"));
  EXPECT_EQ(std::get<Response>(err).outcome.error().code, codes::kResourceNotFound);
}

// Nested objects `levels` deep: {"a":{"a":...{}}}.
std::string objects(std::size_t levels) {
  std::string text;
  // Starts at 1 because the innermost `{}` is itself a level. With `levels` 3 the loop writes two
  // openers, and two closing braces follow the `{}`.
  for (std::size_t i = 1; i < levels; ++i)
    text += "{\"a\":";
  // `levels` must be at least 1: the count is unsigned, so 0 would wrap around to a huge length.
  return text + "{}" + std::string(levels - 1, '}');
}

// The one-pass parse refuses what nests too deeply and otherwise reads as nlohmann's own parse;
// the walk over a parsed value draws the line at the same depth.
TEST(AcpProtocolMessages, ParsingStopsAtTheNestingLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  const std::string deepest = std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']');
  // Only brackets outside strings count towards the depth. The key row is built to sit exactly at
  // the limit, one object around `kMaxNesting - 1` arrays, so counting the bracket inside its key
  // would push it over. The mixed row adds three levels around text that is already at the limit.
  const std::vector<Case> cases = {
      {"arrays at the limit", deepest, true},
      {"arrays past it", "[" + deepest + "]", false},
      {"objects at the limit", objects(kMaxNesting), true},
      {"objects past it", objects(kMaxNesting + 1), false},
      {"mixed past it", "{\"x\":[1,{\"y\":" + deepest + "}]}", false},
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"braces after an escaped quote", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"a bracket and an escaped quote in a key",
       "{\"\\\"[\":" + std::string(kMaxNesting - 1, '[') + std::string(kMaxNesting - 1, ']') + "}",
       true},
      {"a scalar", "42", true},
      {"deep and unfinished", std::string(60000, '['), false},
      {"not JSON", "[1,2", false},
      {"trailing text", "[] x", false},
  };
  for (const auto& c : cases) {
    Json value = parse_within(c.text);
    EXPECT_EQ(!value.is_discarded(), c.parses) << c.name;
    // With exceptions off, nlohmann returns a discarded value for bad text. It sets no nesting
    // limit of its own, so rows that are valid but too deep still yield a value on which the walk
    // can be tested.
    Json reference = Json::parse(c.text, nullptr, /*allow_exceptions=*/false);
    if (!reference.is_discarded()) {
      EXPECT_EQ(depth_within(reference), c.parses) << c.name;
    }
    if (c.parses) {
      EXPECT_EQ(value, reference) << c.name;
    }
  }
  // The limit can be passed in. In the small text below, the outer object, its array, the object
  // within and the empty array make four levels, so 4 accepts and 3 refuses. A scalar has no level
  // and passes even with 0.
  EXPECT_FALSE(depth_within(Json::parse(deepest), kMaxNesting - 1));
  EXPECT_TRUE(depth_within(Json::parse(R"({"a":[1,{"b":[]}]})"), 4));
  EXPECT_FALSE(depth_within(Json::parse(R"({"a":[1,{"b":[]}]})"), 3));
  EXPECT_TRUE(depth_within(Json("text"), 0));
}

// Whether two values are the same down to the kind of every number (nlohmann's equality calls
// 1 and 1u and 1.0 equal; a peer reading our copy of a value would not).
bool same(const Json& a, const Json& b) {
  // Signed, unsigned and floating numbers have different types in nlohmann, so this is where 1, 1u
  // and 1.0 part. Equal sizes also let the loops below step through both values without running
  // past the end of `b`.
  if (a.type() != b.type() || a.size() != b.size()) {
    return false;
  }
  if (a.is_object()) {
    // Json keeps its members sorted by key, so objects with the same keys line up when walked side
    // by side.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(ia.value(), ib.value())) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  // Comparing the written text also tells -0.0 from 0.0, which compare equal as numbers. By
  // default `dump()` throws on strings that are not UTF-8, so this suits values read from text,
  // where such strings are refused.
  return a.dump() == b.dump();
}

// Lines are read by our own reader: it builds what nlohmann's parse of the same text builds, and
// refuses what nlohmann refuses.
TEST(AcpProtocolMessages, ReadsEveryLineAsNlohmannDoes) {
  using namespace std::string_literals;
  // The long integers sit at the edges of the 64-bit types: 18446744073709551615 still fits
  // unsigned and -9223372036854775808 still fits signed, while one step beyond each is read as a
  // floating number. For a repeated key the last value wins. The `s` suffix keeps the bytes after
  // an embedded NUL, which a plain literal would lose on conversion to a string.
  const std::vector<std::string> accepted = {
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,"x",null,true,false]}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n",
      R"(["\u00e9\ud83d\ude00","\u0000","\"\\\/\b\f\n\r\t","é😀"])",
      R"([0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808])",
      R"([-9223372036854775809,1.5,-0.0,1.0,1e3,1E-3,2.5e+10,123456789012345678901234567890])",
      R"([5e-324,1.7976931348623157e308,0.1,-1.25e-7])",
      "true",
      "false",
      "null",
      R"("text")",
      "-0",
      "1e2",
      "7",
      R"({"a":1,"a":"last"})",
      R"({"\u0041\n":{"":[]},"b":[[],{}]})",
      "\xEF\xBB\xBF{\"bom\":true}",
      // Past the size whose buffers the reader lets go of; the lines after it are read anew.
      "[\"" + std::string(std::size_t{3} << 20, 'x') + "\",{\"k\":[\"\\n\"]}]",
      // nlohmann takes a NUL byte for the end of the text.
      "{}\0 x"s,
      "[1,2] \0]"s,
      " 12 \0"s,
      "12\0 3"s,
  };
  // Several rows are near twins of accepted ones: a byte order mark is taken only at the very
  // start, a NUL ends the text and so leaves an open array unfinished, and 1e400 is valid grammar
  // but too large for a double. The literal with the mark is split because the hex escape would
  // otherwise swallow the digit after it.
  const std::vector<std::string> refused = {
      "",
      "   ",
      "[1,]",
      R"({"a":1,})",
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[+1]",
      "[1e]",
      "[0x10]",
      "[NaN]",
      "[Infinity]",
      "[-Infinity]",
      "[tru]",
      "[truex]",
      "[nul]",
      "[nulls]",
      "[fals]",
      R"({"a" 1})",
      R"({"a":})",
      "{a:1}",
      "{'a':1}",
      "[1 2]",
      R"(["unterminated])",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\ud800\ud800"])",
      "[\"a\x01b\"]",
      "[\"\x1f\"]",
      "[\"\xff\"]",
      "[\"\xc0\x80\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xe2\x82\"]",
      "[1e400]",
      "[-1e400]",
      "{}}",
      "[]]",
      "{} {}",
      "1 2",
      "[1]x",
      R"("a" x)",
      "tru",
      "nulll",
      "-",
      "[",
      "{",
      "}",
      "]",
      ",",
      ":",
      "[\xEF\xBB\xBF"
      "1]",
      "\xEF\xBB\xBF",
      "[1,\0]"s,
      "[\"a\0\"]"s,
      R"({"a":1 "b":2})",
      R"({"a":1,,"b":2})",
      "[,1]",
      R"({,"a":1})",
      R"({"a"})",
      R"({1:2})",
      "[1]]",
      "[[1]",
  };
  for (const auto& text : accepted) {
    const Json ours = parse_within(text);
    const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Checks the table rather than our reader: a row that nlohmann itself refuses belongs in the
    // other list.
    ASSERT_FALSE(reference.is_discarded()) << text;
    EXPECT_TRUE(same(ours, reference)) << text << "\n" << ours.dump();
  }
  for (const auto& text : refused) {
    ASSERT_TRUE(Json::parse(text, nullptr, /*allow_exceptions=*/false).is_discarded()) << text;
    EXPECT_TRUE(parse_within(text).is_discarded()) << text;
  }
}

TEST(AcpProtocolMessages, EncodesOneCompactLine) {
  // Comparing parsed values leaves member order out of it; the exact bytes are compared in the
  // next test.
  EXPECT_EQ(
      Json::parse(encode_request(5, "session/new", Json{{"cwd", "/x\ny"}})),
      Json::parse(R"({"jsonrpc":"2.0","id":5,"method":"session/new","params":{"cwd":"/x\ny"}})"));
  // A newline ends a message on the wire, so one inside the encoded text would split it in two.
  EXPECT_EQ(encode_notification("a", Json{{"k", 1}}).find('\n'), std::string::npos);
  EXPECT_EQ(
      Json::parse(encode_response(Json("id"), std::unexpected(RpcError::method_not_found("x")))),
      Json::parse(
          R"({"jsonrpc":"2.0","id":"id","error":{"code":-32601,"message":"Method not found","data":{"method":"x"}}})"));
  // A null id has to be written out as a member, not left out.
  EXPECT_EQ(Json::parse(encode_response(Json(nullptr), Json::object())),
            Json::parse(R"({"jsonrpc":"2.0","id":null,"result":{}})"));
  // Text that is not UTF-8 must not make encoding throw.
  EXPECT_NO_THROW((void)encode_notification("m", Json{{"t", std::string("\xff\xfe")}}));
}

// The encoder writes strings itself; the text it writes is the one nlohmann's dump writes, byte
// for byte, including its replacement of text that is not UTF-8.
TEST(AcpProtocolMessages, EncodedValuesAreWhatNlohmannWrites) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"plain", Json("hello world")},
      {"quotes and backslashes", Json(R"(say "hi" \ bye)")},
      {"named escapes", Json("\b\f\n\r\t")},
      {"other control bytes and DEL", Json(std::string("\x01\x1f\x00\x7f", 4))},
      {"two, three and four byte UTF-8",
       Json("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf")},
      {"lone continuation byte", Json(std::string("a\x80"
                                                  "b"))},
      {"overlong", Json(std::string("\xc0\x80 \xe0\x80\x80"))},
      {"surrogate", Json(std::string("\xed\xa0\x80"))},
      {"past U+10FFFF", Json(std::string("\xf4\x90\x80\x80"))},
      {"truncated at the end", Json(std::string("ok \xe2\x82"))},
      {"keys escaped too", Json{{"k\"\n\xc3\xa9", {1, -2, 3.5, 1e300, true, nullptr}}}},
      {"numbers", Json::array({0, -9223372036854775807LL - 1, 18446744073709551615ULL, 0.1, -0.0})},
      {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}, {"s", ""}}},
      {"nested", Json::parse(R"({"z":[{"y":[["x"]]},{}],"a":{"b":{"c":"d\u0001"}}})")},
  };
  for (const auto& [name, value] : cases) {
    // The envelope is spelled out by hand, so this also fixes the member order. In the raw literal
    // `\n` is a backslash and a letter, which is the escaped form the encoder must produce for the
    // real newline in the method name.
    const auto reference = R"({"jsonrpc":"2.0","method":"m\n","params":)" +
                           value.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
    EXPECT_EQ(encode_notification("m\n", value), reference) << name;
    const auto answer = R"({"jsonrpc":"2.0","id":"\t","result":)" +
                        value.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
    EXPECT_EQ(encode_response(Json("\t"), value), answer) << name;
  }
}

// Values written on their own: in their own member order, and text that is not UTF-8 either
// replaced as the wire does or refused without a trace in the output.
TEST(AcpProtocolMessages, AppendedValuesKeepOrderOrAreRefusedWhole) {
  // "z" stands before "a" on purpose: a sorting Json would swap them, so matching the ordered dump
  // shows that insertion order survives.
  nlohmann::ordered_json ordered = {{"z", "\xc3\xa9\n"},
                                    {"a", {{"y", 1}, {"b", Json::array({2.5})}}}};
  std::string out = "x";
  EXPECT_TRUE(append_json(out, ordered, InvalidUtf8::Refuse));
  EXPECT_EQ(out, "x" + ordered.dump());

  // The bad byte comes last, after text that can be written. A writer that appends as it goes must
  // therefore cut `out` back to its old length when it refuses, which the leading "x" makes
  // visible.
  const Json bad = {{"a", "ok"}, {"b", {"fine", std::string("\xff")}}};
  out = "x";
  EXPECT_FALSE(append_json(out, bad, InvalidUtf8::Refuse));
  EXPECT_EQ(out, "x");
  EXPECT_FALSE(append_json(out, nlohmann::ordered_json(bad), InvalidUtf8::Refuse));
  EXPECT_EQ(out, "x");
  // Without a policy argument, invalid text is replaced and the call succeeds.
  EXPECT_TRUE(append_json(out, bad));
  EXPECT_EQ(out, "x" + bad.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The prefix said to fit a room is the longest whole-character text the writer keeps within it.
TEST(AcpProtocolMessages, TheTextPrefixThatFitsIsTheLongestTheWriterKeepsWithinTheRoom) {
  const std::vector<std::string> texts = {
      "plain words",
      "say \"it\"\n\tback\\slash",
      std::string("\x01\x1f\x7f\x00z", 5),
      "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac",
      "\x1b\xf0\x9f\x98\x80\x07\xc3\xa9\"",
  };
  // Measures the escaped size of a text. Refusing invalid UTF-8 doubles as a check that the
  // prefixes passed in end between characters.
  auto written = [](std::string_view text) {
    std::string out;
    EXPECT_TRUE(append_json(out, Json(std::string(text)), InvalidUtf8::Refuse));
    return out.size() - 2; // less the quotes
  };
  for (const auto& text : texts) {
    // Goes one byte past the full written size, so the rooms include none at all, an exact fit and
    // one with space to spare.
    for (std::size_t room = 0; room <= written(text) + 1; ++room) {
      SCOPED_TRACE(testing::Message() << text << " in " << room);
      // The byte count is rounded down to the start of a character before use, so the test only
      // ever cuts between characters.
      const auto keep = util::utf8_floor(text, json_text_prefix(text, room));
      EXPECT_LE(written(std::string_view(text).substr(0, keep)), room);
      if (keep == text.size())
        continue;
      // Proves that the prefix is the longest by adding one whole character. For the text starting
      // with "\x01", written as six bytes, a room of 5 keeps nothing, and the next prefix needs 6.
      const auto next = keep + util::decode_utf8(text, keep).length;
      EXPECT_GT(written(std::string_view(text).substr(0, next)), room) << "a longer one fits";
    }
  }
}

TEST(AcpProtocolMessages, ErrorTexts) {
  struct Case {
    RpcError error;
    std::string text;
  };
  // String data follows the message bare, other data follows as JSON, and null data counts as
  // none.
  const std::vector<Case> cases = {
      {RpcError::internal_error(Json("unhandled message")), "Internal error: unhandled message"},
      {RpcError::internal_error(), "Internal error"},
      {RpcError::method_not_found("x/y"), R"(Method not found: {"method":"x/y"})"},
      {RpcError::from_json(Json{{"code", 5}, {"message", "odd"}, {"data", nullptr}}), "odd"},
      {RpcError::connection_closed(), "Internal error: connection closed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.to_string(), c.text);
  // Something that is not an error object still becomes a usable error, with the internal error
  // code.
  EXPECT_EQ(RpcError::from_json(Json("nonsense")).code, codes::kInternalError);
}

// A peer may name a method megabytes long in every request: the answer echoes only the start of
// the name, cut between characters.
TEST(AcpProtocolMessages, MethodNotFoundEchoesACutName) {
  const std::string accent = "\xc3\xa9";        // two bytes
  const std::string emoji = "\xf0\x9f\x98\x80"; // four bytes
  // The one and two leading ASCII bytes shift the characters that follow, so that an evenly
  // divisible limit falls inside one. With a limit of 8, "a" and three accents fill 7 bytes, and
  // "ab" and one emoji fill 6; hence the limits less 1 and less 2 expected below.
  std::string accents = "a";
  std::string emojis = "ab";
  std::string mixed;
  for (int i = 0; i < 100'000; ++i) {
    accents += accent;
    emojis += emoji;
    mixed += (i % 3 == 0 ? emoji : i % 3 == 1 ? accent : "\x01");
  }
  struct Case {
    const char* name;
    std::string method;
    std::size_t echoed; // bytes of the name the answer carries
  };
  const std::vector<Case> cases = {
      {"a short name whole", "fs/read_text_file", 17},
      {"a name of exactly the limit", std::string(kEchoedMethodBytes, 'm'), kEchoedMethodBytes},
      {"a megabyte of ASCII", std::string(1 << 20, 'm'), kEchoedMethodBytes},
      {"the limit inside a two-byte character", accents, kEchoedMethodBytes - 1},
      {"the limit inside a four-byte character", emojis, kEchoedMethodBytes - 2},
      {"mixed characters", mixed, util::utf8_floor(mixed, kEchoedMethodBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = RpcError::method_not_found(c.method);
    // Stops here if the data is absent, since the next line dereferences it.
    ASSERT_TRUE(error.data && (*error.data)["method"].is_string());
    const auto echoed = (*error.data)["method"].get<std::string>();
    EXPECT_EQ(echoed.size(), c.echoed);
    EXPECT_TRUE(c.method.starts_with(echoed));
    EXPECT_TRUE(util::is_valid_utf8(echoed));
    // Escaping makes a control character six bytes long at most.
    EXPECT_LE(encode_response(Json(1), std::unexpected(error)).size(),
              6 * kEchoedMethodBytes + 100);
  }
}

} // namespace
} // namespace acp::protocol
