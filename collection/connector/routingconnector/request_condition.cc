/*
 * Parses a condition such as request["X-Tenant"] == "acme" and tests it against the metadata of a
 * request. Parsing finds the one comparator, splits the text there, checks the form of both sides
 * and strips their wrapping to get name and value. Matching looks the name up in the incoming gRPC
 * metadata first and in the client metadata after that, stopping at the first value that passes.
 */
#include "collection/connector/routingconnector/request_condition.h"

#include <re2/re2.h>

#include <vector>

#include "core/client/client.h"
#include "core/config/configgrpc/configgrpc.h"

namespace kes::routingconnector {

namespace {

// Compiled on first use and kept until the process ends. The capturing group is needed, as FindAll
// reads its matches from it.
const RE2& Comparators() {
  static const RE2* re = new RE2("(==|!=)");
  return *re;
}
const RE2& NamePattern() {
  static const RE2* re = new RE2(R"(request\[".*"\])");
  return *re;
}
const RE2& ValuePattern() {
  static const RE2* re = new RE2(R"(".*")");
  return *re;
}

// At most `limit` non-overlapping matches of re (one capturing group) in text, left to right.
std::vector<std::string_view> FindAll(const RE2& re, std::string_view text, int limit) {
  std::vector<std::string_view> out;
  // The matches are views into text, so they must not outlive it.
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (static_cast<int>(out.size()) < limit && RE2::FindAndConsume(&input, re, &match)) {
    out.emplace_back(match.data(), match.size());
  }
  return out;
}

// Returns one part more than there are separators, empty parts included: "a==" gives "a" and "".
// sep must not be empty, or the search would never advance.
std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t pos = text.find(sep); pos != std::string_view::npos; pos = text.find(sep, start)) {
    parts.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool Contains(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

Result<RequestCondition> ParseRequestCondition(std::string_view text) {
  if (text.empty()) return NewError("condition is empty");
  // Two matches are enough to tell one comparator from several. The quotes are not considered, so
  // a comparator inside the value counts too.
  const auto found = FindAll(Comparators(), text, 2);
  if (found.empty()) return NewError("condition does not contain a valid comparator");
  if (found.size() > 1) return NewError("condition contains multiple comparators");
  const std::string_view comparator = found[0];
  const auto parts = SplitAll(text, comparator);
  if (parts.size() < 2) return NewError("condition does not contain a valid comparator");
  if (parts.size() > 2) return NewError("condition contains multiple comparators");
  std::string_view left = TrimSpace(parts[0]);
  std::string_view right = TrimSpace(parts[1]);
  if (!Contains(NamePattern(), left)) {
    return NewError("condition must have format 'request[\"<name>\"] <comparator> <value>'");
  }
  if (!Contains(ValuePattern(), right)) {
    return NewError("condition must have format 'request[\"<name>\"] <comparator> \"<value>\"'");
  }
  // The check above ensures two quotes, so "" passes and gives an empty value.
  if (right.starts_with('"')) right.remove_prefix(1);
  if (right.ends_with('"')) right.remove_suffix(1);
  // Nine characters for request[" and two for the closing "], which leaves X-Tenant of
  // request["X-Tenant"].
  if (left.starts_with("request[\"")) left.remove_prefix(9);
  if (left.ends_with("\"]")) left.remove_suffix(2);
  RequestCondition out;
  out.attribute_name_ = std::string(left);
  out.value_ = std::string(right);
  out.equal_ = comparator == "==";
  return out;
}

// One passing value is enough, whatever the others are. A name without values in either place
// gives false, also for !=.
bool RequestCondition::Matches(const Context& ctx) const {
  if (const client::Metadata* md = configgrpc::IncomingMetadataFromContext(ctx)) {
    for (const auto& v : md->Get(attribute_name_)) {
      if (Test(v)) return true;
    }
  }
  // Reached also when gRPC metadata was present but none of its values passed.
  for (const auto& v : client::FromContext(ctx).Metadata.Get(attribute_name_)) {
    if (Test(v)) return true;
  }
  return false;
}

}  // namespace kes::routingconnector
