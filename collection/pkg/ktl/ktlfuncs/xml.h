// Converters that read and rewrite XML held in strings: ParseXML, ParseSimplifiedXML, GetXML,
// InsertXML, RemoveXML, ConvertAttributesToElementsXML and ConvertTextToElementsXML.
//
// XPath expressions are literals, compiled once when the statement is parsed; every evaluation
// reads its own tree and drops it after writing the result.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/functions.h"

namespace kes::ktl::ktlfuncs {

dyn::FactoryPtr NewParseXMLFactory();
dyn::FactoryPtr NewParseSimplifiedXMLFactory();
dyn::FactoryPtr NewGetXMLFactory();
dyn::FactoryPtr NewInsertXMLFactory();
dyn::FactoryPtr NewRemoveXMLFactory();
dyn::FactoryPtr NewConvertAttributesToElementsXMLFactory();
dyn::FactoryPtr NewConvertTextToElementsXMLFactory();

// The seven converters above.
std::vector<dyn::FactoryPtr> XMLConverters();

// The expression bodies, callable on their own (fuzz targets, benchmarks).
Result<dyn::Value> ParseXMLText(std::string_view text);
Result<dyn::Value> ParseSimplifiedXMLText(std::string_view text);

// A compiled XPath 1.0 expression, shared read-only by the evaluations of one statement.
class XPath;
using XPathPtr = std::shared_ptr<const XPath>;
// "invalid xpath: %w" when the expression does not compile.
Result<XPathPtr> CompileXPath(std::string_view expression);

Result<std::string> GetXMLText(std::string_view text, const XPath& xpath);
Result<std::string> InsertXMLText(std::string_view text, const XPath& xpath, std::string_view sub_document);
Result<std::string> RemoveXMLText(std::string_view text, const XPath& xpath);
Result<std::string> ConvertAttributesToElementsXMLText(std::string_view text, const XPath& xpath);
Result<std::string> ConvertTextToElementsXMLText(std::string_view text, const XPath& xpath,
                                                 std::string_view element_name);

}  // namespace kes::ktl::ktlfuncs
