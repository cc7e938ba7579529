// SPDX-License-Identifier: MIT
#include "smtp/peer_json.h"

#include <cstdint>
#include <cstdio>

namespace zel {
namespace {

using nlohmann::json;

// A first pass that builds nothing: nlohmann's parser keeps its own state
// on the heap, so a text of any depth costs one flag per level here, and
// the pass stops at the first level too many.
class DepthCheck final : public nlohmann::json_sax<json> {
 public:
  bool tooDeep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The outermost container is level 1: with the limit at 16, sixteen nested arrays pass and the
  // seventeenth sets tooDeep, and the false returned here makes the parser stop.
  bool Enter() {
    if (++depth_ > kMostJsonDepth) tooDeep = true;
    return !tooDeep;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

PeerJson ReadPeerJson(std::string_view text, json& out) {
  out = json();
  if (text.size() > kMostJsonBytes) return PeerJson::kTooLarge;
  DepthCheck check;
  const bool parsed = json::sax_parse(text.begin(), text.end(), &check);
  // Tested before `parsed`, which is false in this case too and would turn a depth refusal into
  // kNotJson.
  if (check.tooDeep) return PeerJson::kTooDeep;
  if (!parsed) return PeerJson::kNotJson;
  // With exceptions off, a failure here would give a discarded value, which is no object either; a
  // valid top-level array, string or number is refused by the same test.
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_object()) return PeerJson::kNotJson;
  out = std::move(value);
  return PeerJson::kRead;
}

std::string DescribePeerJson(PeerJson result) {
  switch (result) {
    case PeerJson::kRead:
      return "read";
    case PeerJson::kNotJson:
      return "not a JSON object";
    case PeerJson::kTooDeep:
      return "JSON nested deeper than " + std::to_string(kMostJsonDepth) + " levels";
    case PeerJson::kTooLarge:
      return "JSON longer than " + std::to_string(kMostJsonBytes / 1024) + " KiB";
  }
  return {};
}

std::string PeerWord(const json& value, std::size_t most) {
  std::string text;
  if (value.is_string()) {
    // Cuts by bytes, so a UTF-8 character may be split; its bytes all turn into '_' below.
    text = value.get_ref<const std::string&>().substr(0, most);
  } else if (value.is_number_unsigned()) {
    // Comes before the signed case because is_number_integer also holds for unsigned values, and
    // one above the int64_t maximum would come out wrong there.
    text = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    text = std::to_string(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    char digits[32];
    // Gives at most six significant digits: 0.12345678 comes out as 0.123457.
    std::snprintf(digits, sizeof digits, "%g", value.get<double>());
    text = digits;
  }
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    // A space is replaced as well, so that the result stays one word in the log: `a b` becomes
    // `a_b`.
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\\') c = '_';
  }
  return text;
}

}  // namespace zel
