// XML reading for the XML converters. expat is the one strict reader: it refuses undefined
// entities, duplicate attributes and control characters; entity declarations are refused and no
// external entity or DTD is ever loaded. ReadXMLElements gives ParseXML its element records;
// ParseNodes builds a pugixml document from the same reader for the converters that query trees
// with XPath 1.0. Every walk over a tree keeps its position in explicit stacks, never in recursion.
#pragma once

#include <cstddef>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::ktl::ktlfuncs::xml {

// Elements nested deeper than this below the starting node are refused.
inline constexpr int kMaxNestingDepth = 10000;
// "exceeded maximum XML nesting depth of 10000"
Error NestingDepthExceeded();

// One element as ParseXML reads it: its local name, attributes (local name and value, in document
// order), its own text (every run of character data trimmed, runs joined), its parent (an index
// into the record list, which holds the elements in document order) and its number of children.
struct ElementRecord {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  size_t parent = 0;  // the root's is 0 too
  size_t children = 0;
  int depth = 0;
};

// The root element and everything in it; nothing may follow the root's end tag. Errors:
// "unmarshal xml: %w" around the reader's error ("decode next token: %w" around it once inside
// the root) or the depth error, and "trailing bytes after parsing xml".
Result<std::vector<ElementRecord>> ReadXMLElements(std::string_view text);

// The local part of a qualified name ("p:a" gives "a").
std::string_view LocalName(std::string_view qualified);

// The document tree of a text ("parse xml: %w" on failure). Declarations, document type
// declarations, comments, processing instructions, CDATA sections and white space outside the
// root are nodes of their own; no declaration is added that the text lacks.
Result<std::unique_ptr<pugi::xml_document>> ParseNodes(std::string_view text);

// The children of top written one after another: no indentation, no self-closing tags, texts and
// attribute values escaped (&amp; &#39; &lt; &gt; &#34;), white space around texts stripped only
// below an element whose xml:space is "default".
std::string Serialize(const pugi::xml_node& top);

}  // namespace kes::ktl::ktlfuncs::xml
