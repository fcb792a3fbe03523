/*
 * Builds the HTML fragments of the diagnostic pages as strings and writes them to a stream. Each
 * public writer hands its complete fragment to Emit as one string, so a fragment goes out in a
 * single write. Inserted data passes through AppendHTML, AppendQueryValue or AppendURL depending
 * on where it lands, while literal markup is appended raw. The only shared state is constant. A
 * full page needs the header first and the footer last, since the header leaves the body element
 * open.
 */
#include "core/service/internal/zpages/templates.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace kes::service::zpages {

namespace {

// Element text and attribute values.
void AppendHTML(std::string& out, std::string_view s) {
  // Each input byte is handled once, so the "&" of an added entity is not escaped again. Bytes
  // above 0x7F pass unchanged, which keeps UTF-8 sequences whole.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        // HTML text cannot carry a NUL byte, so it becomes U+FFFD, the replacement character,
        // written in UTF-8.
        out += "\xEF\xBF\xBD";
        break;
      default:
        out.push_back(c);
    }
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes one byte as "%" and two lower-case hex digits: "/" is 0x2F, so the digits are kHex[2] and
// kHex[15], giving "%2f". The parameter is unsigned because a negative char would index outside
// kHex.
void AppendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A value placed in the query part of a link address: everything but unreserved characters is
// percent-encoded ("/" and "&" included). The result holds no HTML-special character.
void AppendQueryValue(std::string& out, std::string_view s) {
  // Works byte by byte: a space becomes "%20", not "+", and a two-byte UTF-8 character becomes two
  // escapes.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
}

// Decides whether AppendURL keeps an address. One without a scheme passes as relative, as
// "pipelinez" does. In "?t=a:b" the "?" at 0 comes before the ":" at 4, so it passes too.
// "JavaScript:x" is lowered to "javascript" and refused, as is ":x", whose scheme is empty.
bool SafeScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  // A ":" after "/", "?" or "#" is not a scheme separator.
  size_t stop = url.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return true;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// A whole link address: unsafe schemes are neutralised, characters that may not appear in an
// address are percent-encoded, then the result is escaped for the attribute.
void AppendURL(std::string& out, std::string_view url) {
  if (!SafeScheme(url)) {
    // The replacement has no HTML-special character, so it can skip AppendHTML, and "#" keeps the
    // link on the current page.
    out += "#ZgotmplZ";
    return;
  }
  std::string norm;
  for (unsigned char c : url) {
    // The reserved characters keep the structure of the address, and "%" is kept so that "a%20b"
    // is not encoded twice. The view leaves out the literal's closing zero, so a NUL byte is not
    // found and becomes "%00".
    if (Unreserved(c) || std::string_view("!#$&'()*+,/:;=?@[]%").find(static_cast<char>(c)) != std::string_view::npos) {
      norm.push_back(static_cast<char>(c));
    } else {
      AppendPercent(norm, c);
    }
  }
  // "&" and "'" survive the loop above, so this step must follow it: "?a&b" ends as "?a&amp;b".
  AppendHTML(out, norm);
}

bool Even(size_t index) { return index % 2 == 0; }
const std::string& GetKey(const std::pair<std::string, std::string>& p) { return p.first; }
const std::string& GetValue(const std::pair<std::string, std::string>& p) { return p.second; }

const char* Bool(bool b) { return b ? "true" : "false"; }

// The row is left open; the caller appends the closing tag.
void RowStart(std::string& out, size_t index) {
  out += Even(index) ? "  <tr style=\"background: #eee\">\n" : "  <tr>\n";
}

constexpr std::string_view kSeparator = "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n";
constexpr std::string_view kTableStart = "<table style=\"border-spacing: 0\">\n";
constexpr std::string_view kTableEnd = "</table>\n";

// Only text is escaped; align goes in raw and must be a literal.
void Cell(std::string& out, std::string_view align, std::string_view text) {
  out += "    <td style=\"text-align: ";
  out += align;
  out += "\">";
  AppendHTML(out, text);
  out += "</td>\n";
}

// The title is appended unescaped, so pass literals, not data.
void HeadCell(std::string& out, std::string_view align, std::string_view title) {
  out += "    <td style=\"text-align: ";
  out += align;
  out += "\"><b>";
  out += title;
  out += "</b></td>\n";
}

// One link to a pipeline component of the pipelines table.
void ComponentLink(std::string& out, std::string_view pipeline, std::string_view name, std::string_view kind) {
  // kind goes in raw, so callers pass literals. The separators are written "&amp;" because they
  // stand inside an attribute; a browser reads them back as "&". name appears twice,
  // percent-encoded in the address and HTML-escaped as the link text.
  out += "<a href=\"?zpipelinename=";
  AppendQueryValue(out, pipeline);
  out += "&amp;zcomponentname=";
  AppendQueryValue(out, name);
  out += "&amp;zcomponentkind=";
  out += kind;
  out += "\">";
  AppendHTML(out, name);
  out += "</a>";
}

// The page's own style: the pages load nothing from elsewhere.
constexpr std::string_view kStyle =
    "body { font-family: sans-serif; font-size: 14px; margin: 16px; color: #212121; }\n"
    "    h2 { font-weight: 400; }\n"
    "    h6 { font-size: 14px; font-weight: 500; margin: 12px 0 4px; }\n"
    "    td { padding: 2px 4px; }\n"
    "    a { color: #3f51b5; text-decoration: none; }\n"
    "    a:hover { text-decoration: underline; }\n";

// Writes the rendered fragment; a refused write is logged as the process's standard logger does
// ("2006/01/02 15:04:05 message").
void Emit(std::ostream& w, const std::string& out) {
  // The stream tests false once failbit or badbit is set, including when it was already bad before
  // the call.
  if (w.write(out.data(), static_cast<std::streamsize>(out.size()))) return;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // localtime_r fills the local tm instead of a buffer shared by the process, so writers on
  // several threads can log at once.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s zpages: executing template: write to the output stream failed\n", stamp);
}

}  // namespace

void WriteHTMLPageHeader(std::ostream& w, const HeaderData& data) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n  <title>";
  AppendHTML(out, data.Title);
  // "data:," is an empty inline icon, which keeps browsers from asking the server for one.
  out += "</title>\n  <link rel=\"shortcut icon\" href=\"data:,\">\n  <style>\n    ";
  out += kStyle;
  out += "  </style>\n</head>\n<body>\n<h2>";
  AppendHTML(out, data.Title);
  out += "</h2>\n";
  Emit(w, out);
}

void WriteHTMLPageFooter(std::ostream& w) { Emit(w, "</body>\n</html>\n"); }

void WriteHTMLComponentHeader(std::ostream& w, const ComponentHeaderData& data) {
  std::string out = "<h6>";
  if (data.Link) {
    out += "<a href=\"";
    AppendURL(out, data.ComponentEndpoint);
    out += "\">";
    AppendHTML(out, data.Name);
    out += "</a>";
  } else {
    AppendHTML(out, data.Name);
  }
  out += "</h6>\n";
  Emit(w, out);
}

void WriteHTMLPropertiesTable(std::ostream& w, const PropertiesTableData& data) {
  std::string out = "<b>";
  AppendHTML(out, data.Name);
  out += ":</b>\n";
  out += kTableStart;
  for (size_t i = 0; i < data.Properties.size(); ++i) {
    RowStart(out, i);
    // HeadCell does not fit here, since it would append the key unescaped.
    out += "    <td style=\"text-align: center\"><b>";
    AppendHTML(out, GetKey(data.Properties[i]));
    out += "</b></td>\n";
    out += kSeparator;
    Cell(out, "center", GetValue(data.Properties[i]));
    out += "  </tr>\n";
  }
  out += kTableEnd;
  Emit(w, out);
}

void WriteHTMLExtensionsSummaryTable(std::ostream& w, const SummaryExtensionsTableData& data) {
  std::string out(kTableStart);
  for (size_t i = 0; i < data.Rows.size(); ++i) {
    const auto& row = data.Rows[i];
    RowStart(out, i);
    out += "    <td style=\"text-align: center\"><a href=\"?zextensionname=";
    AppendQueryValue(out, row.FullName);
    out += "\">";
    AppendHTML(out, row.FullName);
    out += "</a></td>\n  </tr>\n";
  }
  out += kTableEnd;
  Emit(w, out);
}

void WriteHTMLPipelinesSummaryTable(std::ostream& w, const SummaryPipelinesTableData& data) {
  std::string out(kTableStart);
  // The heading row does not use RowStart, so the first data row still has index 0 and is shaded.
  out += "  <tr>\n";
  HeadCell(out, "left", "FullName");
  out += kSeparator;
  HeadCell(out, "center", "InputType");
  out += kSeparator;
  HeadCell(out, "center", "MutatesData");
  out += kSeparator;
  HeadCell(out, "center", "Receivers");
  out += kSeparator;
  HeadCell(out, "center", "Processors");
  out += kSeparator;
  HeadCell(out, "center", "Exporters");
  out += "  </tr>\n";
  for (size_t i = 0; i < data.Rows.size(); ++i) {
    const auto& row = data.Rows[i];
    RowStart(out, i);
    Cell(out, "left", row.FullName);
    out += kSeparator;
    Cell(out, "center", row.InputType);
    out += kSeparator;
    Cell(out, "center", Bool(row.MutatesData));
    out += kSeparator;
    out += "    <td style=\"text-align: center\">";
    for (const auto& r : row.Receivers) {
      ComponentLink(out, row.FullName, r, "receiver");
      out += "<br>";
    }
    out += "</td>\n";
    out += kSeparator;
    // One arrow leads and one follows each processor: two processors give three arrows, none gives
    // one.
    out += "    <td style=\"text-align: center\">&rarr;";
    for (const auto& p : row.Processors) {
      ComponentLink(out, row.FullName, p, "processor");
      out += "&rarr;";
    }
    out += "</td>\n";
    out += kSeparator;
    out += "    <td style=\"text-align: center\">";
    for (const auto& e : row.Exporters) {
      ComponentLink(out, row.FullName, e, "exporter");
      out += "<br>";
    }
    out += "</td>\n  </tr>\n";
  }
  out += kTableEnd;
  Emit(w, out);
}

void WriteHTMLFeaturesTable(std::ostream& w, const FeatureGateTableData& data) {
  std::string out(kTableStart);
  out += "  <tr>\n";
  HeadCell(out, "left", "ID");
  for (std::string_view title : {"Enabled", "Description", "Stage", "From Version", "To Version", "Reference URL"}) {
    out += kSeparator;
    HeadCell(out, "center", title);
  }
  out += "  </tr>\n";
  for (size_t i = 0; i < data.Rows.size(); ++i) {
    const auto& row = data.Rows[i];
    RowStart(out, i);
    Cell(out, "left", row.ID);
    out += kSeparator;
    // The views point into row and into the literals of Bool, which outlive the loop. ReferenceURL
    // is shown as plain text, not as a link.
    for (std::string_view v :
         {std::string_view(Bool(row.Enabled)), std::string_view(row.Description), std::string_view(row.Stage),
          std::string_view(row.FromVersion), std::string_view(row.ToVersion), std::string_view(row.ReferenceURL)}) {
      Cell(out, "center", v);
      out += kSeparator;
    }
    out += "  </tr>\n";
  }
  out += kTableEnd;
  Emit(w, out);
}

}  // namespace kes::service::zpages
