/*
 * Parses container image references with RE2 patterns and rewrites digested ones into one full
 * form. Parsing first matches the whole text against the grammar, then splits the name into domain
 * and path, and last holds the digest to stricter rules than the grammar has. The plain entry
 * point reports the parts as written, with a default tag. The canonical one first adds the default
 * registry and library path to short names, then parses the expanded text and requires a digest.
 * The patterns are compiled once and shared.
 */
#include "collection/internal/common/docker/docker.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/log/field.h"

namespace kes::docker {
namespace {

// Counts the name with its domain, but neither tag nor digest.
constexpr size_t kNameTotalLengthMax = 255;
constexpr std::string_view kDefaultDomain = "docker.io";
constexpr std::string_view kLegacyDefaultDomain = "index.docker.io";
constexpr std::string_view kOfficialRepoPrefix = "library/";

// The reference grammar:
//   reference := name [ ":" tag ] [ "@" digest ]
//   name      := [domain "/"] path-component ["/" path-component]*
//   domain    := host [":" port]; host := domain-name | IPv4 | "[" IPv6 "]"
//   path-component := [a-z0-9]+ (separator [a-z0-9]+)*;  separator := [_.] | "__" | "-"+
//   tag       := [\w][\w.-]{0,127}
//   digest    := algorithm ":" hex{32,};  algorithm := [A-Za-z][A-Za-z0-9]* ([+._-] [A-Za-z][A-Za-z0-9]*)*
struct Grammar {
  // The members are initialized in the order of declaration and each string is built from earlier
  // ones, so a piece must stay above its users.
  std::string alnum = "[a-z0-9]+";
  std::string separator = "(?:[._]|__|[-]+)";
  std::string path_component = alnum + "(?:" + separator + alnum + ")*";
  // A label is one letter or digit, or begins and ends with one: "a-b" matches, "-a" does not.
  std::string domain_component = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
  std::string domain_name = domain_component + "(?:\\." + domain_component + ")*";
  std::string ipv6 = "\\[(?:[a-fA-F0-9:]+)\\]";
  std::string host = "(?:" + domain_name + "|" + ipv6 + ")";
  std::string domain = host + "(?::[0-9]+)?";
  std::string remote = path_component + "(?:/" + path_component + ")*";
  std::string name = "(?:" + domain + "/)?" + remote;
  std::string tag = "[\\w][\\w.-]{0,127}";
  // Wider than what is finally accepted: it takes unknown algorithms and upper-case hex, which
  // ValidateDigest then refuses with a more exact message.
  std::string digest = "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][0-9a-fA-F]{32,}";

  // Three capturing groups deliver name, tag and digest. The pieces inside use (?:...), because a
  // further capturing group would shift the results Parse reads.
  RE2 reference{"(" + name + ")(?::(" + tag + "))?(?:@(" + digest + "))?"};
  RE2 anchored_name{"(?:(" + domain + ")/)?(" + remote + ")"};
  RE2 identifier{"[a-f0-9]{64}"};
};

// Compiling the patterns is costly, so it happens once, on the first call.
const Grammar& G() {
  static const Grammar g;
  return g;
}

Error ErrReferenceInvalidFormat() {
  static const Error e = NewError("invalid reference format");
  return e;
}

// A reference in parts. An empty domain, tag or hex means that the part was not given; algorithm
// and hex are filled together.
struct Reference {
  std::string domain;
  std::string path;
  std::string tag;
  std::string algorithm;
  std::string hex;

  std::string Name() const { return domain.empty() ? path : domain + "/" + path; }
  std::string String() const {
    std::string s = Name();
    if (!tag.empty()) s += ":" + tag;
    if (!hex.empty()) s += "@" + algorithm + ":" + hex;
    return s;
  }
};

// Checks a digest "algorithm:hex" for a known algorithm and its exact length of lower-case hex.
Error ValidateDigest(std::string_view d, std::string* algorithm, std::string* hex) {
  // Refuses a missing colon and an empty part on either side of it.
  const size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == d.size()) return NewError("invalid checksum digest format");
  const std::string_view alg = d.substr(0, colon);
  const std::string_view h = d.substr(colon + 1);
  // Two hex digits for each byte of the hash: sha384 has 48 bytes, hence 96.
  size_t want = 0;
  if (alg == "sha256") {
    want = 64;
  } else if (alg == "sha384") {
    want = 96;
  } else if (alg == "sha512") {
    want = 128;
  } else {
    return NewError("unsupported digest algorithm");
  }
  if (h.size() != want) return NewError("invalid checksum digest length");
  if (!std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return NewError("invalid checksum digest format");
  }
  *algorithm = std::string(alg);
  *hex = std::string(h);
  // An empty Error is success and tests as false. The outputs are written just before this, so a
  // failed check leaves them as they were.
  return Error();
}

// Optional parts that are missing come back empty. The failure messages go from the specific to
// the general one.
Result<Reference> Parse(std::string_view s) {
  const Grammar& g = G();
  std::string name, tag, digest;
  if (!RE2::FullMatch(s, g.reference, &name, &tag, &digest)) {
    if (s.empty()) return NewError("repository name must have at least one component");
    std::string lower(s);
    // Tries again in lower case just to pick the message: "NGINX" would match as "nginx", so the
    // case is to blame, while "nginx:" fails both ways and gets the general text.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (RE2::FullMatch(lower, g.reference)) return NewError("invalid reference format: repository name must be lowercase");
    return ErrReferenceInvalidFormat();
  }
  if (name.size() > kNameTotalLengthMax) {
    return Errorf("repository name must not be more than {} characters", kNameTotalLengthMax);
  }
  Reference r;
  // The domain is taken whenever the first part can be one, so "team/app" splits into domain
  // "team" and path "app". Name() joins them again, so the text is unaffected; callers that need
  // the real registry must put it in front first.
  if (!RE2::FullMatch(name, g.anchored_name, &r.domain, &r.path)) return ErrReferenceInvalidFormat();
  r.tag = tag;
  if (!digest.empty()) {
    if (Error err = ValidateDigest(digest, &r.algorithm, &r.hex)) return err;
  }
  return r;
}

}  // namespace

Result<ImageRef> ParseImageName(std::string_view image) {
  Result<Reference> r = Parse(image);
  if (!r.ok()) return r.error();
  const Reference& ref = r.value();
  if (ref.path.empty()) return NewError("cannot retrieve image name");
  ImageRef out;
  out.Repository = ref.Name();
  // The default applies to a digested reference without a tag too.
  out.Tag = ref.tag.empty() ? "latest" : ref.tag;
  out.SHA256 = ref.hex;
  out.Algorithm = ref.algorithm;
  return out;
}

Result<std::string> CanonicalImageRef(std::string_view image) {
  const Error not_canonical = NewError("not canonical image reference");
  // A bare identifier or a bare digest has no name.
  if (RE2::FullMatch(image, G().identifier)) return not_canonical;
  {
    // The parts are discarded. No error here means that the whole text is a digest.
    std::string alg, hex;
    if (!ValidateDigest(image, &alg, &hex)) return not_canonical;
  }
  // Expand short names to the default registry and library path.
  std::string domain, remainder;
  const size_t slash = image.find('/');
  const std::string_view first = slash == std::string_view::npos ? std::string_view() : image.substr(0, slash);
  std::string first_lower(first);
  std::transform(first_lower.begin(), first_lower.end(), first_lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The first segment counts as a registry if it has a dot or colon, is "localhost", or has an
  // upper-case letter, which no path may contain. So "quay.io:443/a/b" keeps its host, while
  // "team/app" goes to docker.io.
  if (slash == std::string_view::npos ||
      (first.find_first_of(".:") == std::string_view::npos && first != "localhost" && first_lower == first)) {
    domain = kDefaultDomain;
    remainder = image;
  } else {
    domain = first;
    remainder = image.substr(slash + 1);
  }
  // Must come before the library prefix is added, so that "index.docker.io/nginx" also ends as
  // "docker.io/library/nginx".
  if (domain == kLegacyDefaultDomain) domain = kDefaultDomain;
  if (domain == kDefaultDomain && remainder.find('/') == std::string::npos) remainder = std::string(kOfficialRepoPrefix) + remainder;
  std::string remainder_lower = remainder;
  std::transform(remainder_lower.begin(), remainder_lower.end(), remainder_lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (remainder_lower != remainder) {
    return Errorf("invalid reference format: repository name ({}) must be lowercase", remainder);
  }
  // With a domain always in front, Parse takes that one as the domain and leaves the remainder to
  // the path.
  Result<Reference> r = Parse(domain + "/" + remainder);
  if (!r.ok()) return r.error();
  if (r.value().path.empty() || r.value().hex.empty()) return not_canonical;
  return r.value().String();
}

void LogParseError(const Error& err, std::string_view image, const log::Logger& logger) {
  logger.Debug(err.Message(), log::String("image", std::string(image)));
}

}  // namespace kes::docker
