// Fuzzes the XML tree builder with XPath: the first line is an XPath expression, the rest a
// document. The document is read into a tree and run through every tree converter with that
// expression and with a few fixed ones. A document that reads is written out and must read back
// to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/ktlfuncs/xml.h"
#include "collection/pkg/ktl/ktlfuncs/xml_tree.h"
#include "core/base/fatal.h"

namespace {

using namespace kes::ktl::ktlfuncs;  // NOLINT

// Only crashes and sanitizer reports matter here, not the results.
template <class T>
void Discard(const kes::Result<T>&) {}

void RunAll(std::string_view doc, const XPath& xpath) {
  Discard(GetXMLText(doc, xpath));
  Discard(InsertXMLText(doc, xpath, "<n a='1'>t</n>"));
  Discard(RemoveXMLText(doc, xpath));
  Discard(ConvertAttributesToElementsXMLText(doc, xpath));
  Discard(ConvertTextToElementsXMLText(doc, xpath, "value"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view expr = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  const std::string_view doc = nl == std::string_view::npos ? in : in.substr(nl + 1);
  static const auto fixed = [] {
    std::vector<XPathPtr> out;
    for (const char* e : {"/", "//*", "//@*", "//text()", "//node()|//@*"}) out.push_back(*CompileXPath(e));
    return out;
  }();
  if (auto x = CompileXPath(expr); x.ok()) RunAll(doc, **x);
  for (const auto& x : fixed) RunAll(doc, *x);
  Discard(ParseSimplifiedXMLText(doc));
  auto tree = xml::ParseNodes(doc);
  if (!tree.ok()) return 0;
  const std::string once = xml::Serialize(**tree);
  // A declared encoding other than UTF-8 no longer describes the written text.
  if (once.find("encoding=") != std::string::npos) return 0;
  auto again = xml::ParseNodes(once);
  if (!once.empty() && !again.ok()) kes::Fatal("written document does not read back: " + again.error().Message());
  if (again.ok() && xml::Serialize(**again) != once) kes::Fatal("written document reads back differently");
  return 0;
}
