/*
 * Signs an HTTP request with AWS Signature Version 4. Sign first adds the date and session-token
 * headers to the request, then reduces method, path, query, headers and body hash to one canonical
 * text, hashes it, and signs that hash with a key derived from the secret. The helpers above it
 * bring each part into the single form that the receiving service will rebuild for itself, so any
 * difference in order, spacing or encoding makes the signature fail. The request must not change
 * in any signed part afterwards.
 */
#include "collection/internal/aws/sigv4/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "collection/internal/aws/awsconfig/query.h"
#include "collection/internal/common/digest/digest.h"

namespace kes::aws::sigv4 {
namespace {

// Stands in both the string to sign and the Authorization header, which have to agree.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Returns the raw 32 bytes, not hex, because each result serves as the key of the next step.
Result<std::string> RawHMAC(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(digest::SHA256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return NewError("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

struct URLParts {
  std::string scheme, host, path, query;
};

URLParts Split(std::string_view url) {
  URLParts p;
  size_t s = url.find("://");
  if (s != std::string_view::npos) {
    p.scheme = std::string(url.substr(0, s));
    url.remove_prefix(s + 3);
  }
  size_t end = url.find_first_of("/?#");
  p.host = std::string(url.substr(0, end));
  url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // The fragment goes first, so a '?' inside it is not taken for the start of a query.
  url = url.substr(0, url.find('#'));
  size_t q = url.find('?');
  p.path = std::string(url.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(url.substr(q + 1));
  // The default port is left out of the signed host.
  if ((p.scheme == "https" && p.host.ends_with(":443")) || (p.scheme == "http" && p.host.ends_with(":80"))) {
    p.host.erase(p.host.rfind(':'));
  }
  return p;
}

// Returns -1 for a character that is no hex digit, which PercentDecode uses as its test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or malformed escape is kept as it stands, so "100%" and "%zz" pass through
    // unchanged. A '+' is not turned into a blank either.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Parameters decoded, then encoded the one canonical way, sorted by name and value.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding first keeps an escaped parameter from being encoded twice, which would turn "%20"
    // into "%2520".
    pairs.emplace_back(URIEncode(PercentDecode(k)), URIEncode(PercentDecode(v)));
  }
  // Sorted in encoded form, and by value where names are equal: "b=2&a=1&a" becomes "a=&a=1&b=2".
  // A name without '=' still gets one.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

// Trimmed, with inner runs of white space collapsed into one blank.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing white space vanish: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Changes req in place, and signing again replaces the earlier signature. The time should be close
// to the service's clock, as it becomes part of the signature.
Result<Signature> Sign(metadatahttp::Request& req, const Credentials& creds, std::string_view region,
                       std::string_view service, std::chrono::system_clock::time_point t) {
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) return NewError("cannot sign without credentials");
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Sixteen characters such as "20150830T123600Z" plus the terminator; the first eight are the
  // date used in the scope and the key.
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string amz_date(stamp);
  const std::string date = amz_date.substr(0, 8);

  // An earlier signature must be gone before the headers are collected, or it would be signed too.
  // The headers set next must be in place by then for the opposite reason.
  req.headers.Del("Authorization");
  req.headers.Set("X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty()) req.headers.Set("X-Amz-Security-Token", creds.SessionToken);
  const URLParts url = Split(req.url);

  // The map keeps the lower-case names sorted, as the canonical form requires, and gives the
  // header block and the name list the same order.
  std::map<std::string, std::string> signed_headers;
  for (const auto& [name, values] : req.headers.map()) {
    const std::string lower = Lower(name);
    // Left unsigned, so a later change to these headers does not spoil the signature.
    if (lower == "user-agent" || lower == "expect" || lower == "x-amzn-trace-id") continue;
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined.push_back(',');
      joined += CanonicalValue(v);
    }
    auto [it, fresh] = signed_headers.emplace(lower, joined);
    // Reached when two spellings of a name differ only in case; their values are joined under one
    // name.
    if (!fresh) it->second += "," + joined;
  }
  // A Host header set by the caller wins over the host of the URL.
  if (!signed_headers.count("host")) signed_headers["host"] = url.host;

  std::string header_block, header_names;
  for (const auto& [name, value] : signed_headers) {
    header_block += name + ":" + value + "\n";
    if (!header_names.empty()) header_names.push_back(';');
    header_names += name;
  }
  auto payload_hash = digest::HexDigest(digest::SHA256(), req.body);
  if (!payload_hash.ok()) return payload_hash.error();

  Signature sig;
  // Each header line already ends in a line break, so the one in the format yields the empty line
  // between the headers and their names.
  sig.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method.empty() ? "GET" : req.method,
                                      url.path.empty() ? "/" : URIEncode(url.path, true), CanonicalQuery(url.query),
                                      header_block, header_names, *payload_hash);
  auto request_hash = digest::HexDigest(digest::SHA256(), sig.canonical_request);
  if (!request_hash.ok()) return request_hash.error();
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  sig.string_to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, *request_hash);

  // The key is derived in a chain over date, region, service and "aws4_request", the same parts in
  // the same order as in scope. A key is therefore good for one day, region and service only.
  Result<std::string> key = RawHMAC("AWS4" + creds.SecretAccessKey, date);
  for (std::string_view part : {region, service, std::string_view("aws4_request")}) {
    // Stops at the first failure so that its error is the one returned.
    if (!key.ok()) break;
    key = RawHMAC(*key, part);
  }
  if (!key.ok()) return key.error();
  auto signature = RawHMAC(*key, sig.string_to_sign);
  if (!signature.ok()) return signature.error();
  const std::string hex =
      digest::Hex(reinterpret_cast<const unsigned char*>(signature->data()), signature->size());
  sig.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, creds.AccessKeyID,
                                  scope, header_names, hex);
  req.headers.Set("Authorization", sig.authorization);
  return sig;
}

}  // namespace kes::aws::sigv4
