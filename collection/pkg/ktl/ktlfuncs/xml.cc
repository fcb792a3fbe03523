/*
 * Implements the XML converters: functions on text, and the factories that expose them. Most text
 * functions parse into a pugixml tree, select nodes with a compiled XPath, edit or copy those
 * nodes and serialize the result; the two Parse functions build maps instead. The factories
 * compile the XPath while the function is being built, so a call only evaluates it. Tree walks go
 * through PreOrder or run backwards over a list of nodes in document order, so the walks here take
 * no stack per level of nesting. Edits are made on a private tree, and an error returns no partly
 * changed text.
 */
#include "collection/pkg/ktl/ktlfuncs/xml.h"

#include <algorithm>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"
#include "collection/pkg/ktl/ktlfuncs/xml_tree.h"
#include "core/base/text.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pcommon/value.h"
#include "core/pdata/xpdata/map_builder.h"

namespace kes::ktl::ktlfuncs {

// Wraps a compiled query so that evaluation failures come back as Result errors and no pugixml
// exception reaches the callers. Build it through CompileXPath, which deals with the failures of
// the constructor.
class XPath {
 public:
  explicit XPath(const std::string& expression) : query_(expression.c_str()) {}

  // The nodes selected from n in document order, or the evaluation's error.
  Result<pugi::xpath_node_set> Select(const pugi::xml_node& n) const {
    try {
      // An expression such as count(//a) compiles but yields a number, so it fails only here, with
      // an xpath_exception.
      pugi::xpath_node_set out = query_.evaluate_node_set(n);
      // pugixml does not promise document order for an evaluated set. GetXMLText's output and the
      // order of converted attributes depend on this sort.
      out.sort();
      return out;
    } catch (const pugi::xpath_exception& e) {
      return NewError(e.what());
    } catch (const std::bad_alloc&) {
      return NewError("out of memory while evaluating the xpath");
    }
  }
  const pugi::xpath_parse_result& result() const { return query_.result(); }

 private:
  pugi::xpath_query query_;
};

namespace {

using DocPtr = std::unique_ptr<pugi::xml_document>;

// Walks a subtree in document order from its top node (depth 0), without recursion.
class PreOrder {
 public:
  explicit PreOrder(pugi::xml_node top) : top_(top), n_(top) {}
  const pugi::xml_node& node() const { return n_; }
  int depth() const { return depth_; }
  // Moves to the next node, below the current one unless descend is false; false at the end.
  bool Next(bool descend = true) {
    // Passing false skips everything below the current node; the walk then goes on with its next
    // sibling or that of an ancestor.
    if (descend && n_.first_child()) {
      n_ = n_.first_child();
      ++depth_;
      return true;
    }
    // Climbs until a node has a next sibling, and stops at the top so that the top's own siblings
    // are never entered. For a holding b and c the walk is a, b, c, then back to a and false. It
    // follows live links, so the current node must not be removed before the next call.
    while (n_ != top_) {
      if (n_.next_sibling()) {
        n_ = n_.next_sibling();
        return true;
      }
      n_ = n_.parent();
      --depth_;
    }
    return false;
  }

 private:
  pugi::xml_node top_;
  pugi::xml_node n_;
  int depth_ = 0;
};

bool IsElement(const pugi::xml_node& n) { return n.type() == pugi::node_element; }
bool IsText(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Attribute values by local name; of two with one local name the later value takes the earlier's
// place.
void FillStringMap(pcommon::Map dst, const std::vector<std::pair<std::string, std::string>>& kv) {
  constexpr size_t kFew = 8;  // looked up one by one
  if (kv.size() <= kFew) {
    for (const auto& [k, v] : kv) dst.PutStr(k, v);
    return;
  }
  // Maps a name to its slot in entries, so a repeated name costs one hash lookup. The views point
  // into kv, which outlives them. With a=1, b=2, a=3 the entries end as a=3, b=2.
  std::unordered_map<std::string_view, size_t> index;
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  entries.reserve(kv.size());
  for (const auto& [k, v] : kv) {
    auto [it, added] = index.try_emplace(k, entries.size());
    if (added) {
      entries.emplace_back(k, v);
    } else {
      entries[it->second].second = v;
    }
  }
  // The index has left one entry per name, so no key is appended twice.
  xpdata::MapBuilder b;
  b.EnsureCapacity(static_cast<int64_t>(entries.size()));
  for (const auto& [k, v] : entries) b.AppendEmpty(k).SetStr(v);
  b.UnsafeIntoMap(dst);
}

// ParseSimplifiedXML's value of one element, built after its children's.
struct SimplifiedValue {
  // kNone means that the parent leaves the element out: it has no text or child elements, or all
  // its child elements came to nothing.
  enum Kind { kNone, kString, kMap } kind = kNone;
  // Points into the parsed document, so it must be used while that document is alive.
  std::string_view text;
  std::optional<pcommon::OwnedMap> map;
  // Levels of maps and lists in this value: 0 for a string, 1 for a map of strings, 2 for a map
  // that holds a list of strings.
  int nesting = 0;
};

// The map of node's child elements from their values: a name that occurs once holds its value, a
// repeated name a list of the values that exist.
Result<SimplifiedValue> SimplifiedMap(const pugi::xml_node& node, std::vector<SimplifiedValue>& values,
                                      const std::unordered_map<pugi::xml_node_struct*, size_t>& index) {
  // Names are counted before anything is built, so the second pass knows at a name's first
  // occurrence whether it needs a list.
  std::unordered_map<std::string_view, int> counts;
  size_t children = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (!IsElement(c)) continue;
    ++counts[xml::LocalName(c.name())];
    ++children;
  }
  SimplifiedValue out;
  out.kind = SimplifiedValue::kMap;
  out.nesting = 1;
  xpdata::MapBuilder b;
  // An upper bound: repeated names share one entry and elements without a value get none.
  b.EnsureCapacity(static_cast<int64_t>(children));
  std::unordered_map<std::string_view, pcommon::Slice> lists;
  size_t entries = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (!IsElement(c)) continue;
    // The child's value must be complete by now, and the child must be in index;
    // ParseSimplifiedXMLText ensures both by listing every element and working from the last to
    // the first.
    SimplifiedValue& v = values[index.at(c.internal_object())];
    if (v.kind == SimplifiedValue::kNone) continue;
    const std::string_view name = xml::LocalName(c.name());
    pcommon::Value dst;
    int level = 1;
    // The count includes elements without a value, so <b/><b>1</b> gives b a list holding just
    // "1", not the plain string.
    if (counts[name] == 1) {
      dst = b.AppendEmpty(name);
      ++entries;
    } else {
      auto it = lists.find(name);
      if (it == lists.end()) {
        // The list is created at the first occurrence that has a value, which fixes its place
        // among the map's entries.
        it = lists.emplace(name, b.AppendEmpty(name).SetEmptySlice()).first;
        ++entries;
      }
      dst = it->second.AppendEmpty();
      // An item in a list sits one level deeper than a direct entry. A map of nesting 1 inside a
      // list therefore brings this map to 2 + 1 = 3.
      level = 2;
    }
    if (v.kind == SimplifiedValue::kString) {
      dst.SetStr(v.text);
      out.nesting = std::max(out.nesting, level);
    } else {
      v.map->MoveTo(dst.SetEmptyMap());
      // A child's map is consumed once, by its parent, and dropped here instead of being held
      // until the whole tree is done.
      v.map.reset();
      out.nesting = std::max(out.nesting, level + v.nesting);
    }
  }
  if (out.nesting > pcommon::kMaxValueNestingDepth) return ValueNestingTooDeep();
  // The map is set even when no entry was made, because the caller takes the document's map
  // without looking at kind.
  out.map.emplace(pcommon::NewMap());
  b.UnsafeIntoMap(*out.map);
  if (entries == 0) out.kind = SimplifiedValue::kNone;
  return out;
}

// The node's text, or its name when it has none (attributes, elements, instructions).
std::string NodeText(const pugi::xpath_node& xn) {
  if (xn.attribute()) return std::string(xml::LocalName(xn.attribute().name()));
  const pugi::xml_node& n = xn.node();
  if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata || n.type() == pugi::node_comment) return n.value();
  return std::string(xml::LocalName(n.name()));
}

// Wraps the texts of node and of every element below it in elements of the given name wherever a
// text has siblings that are texts or elements.
Error ConvertTextToElements(const pugi::xml_node& node, std::string_view name) {
  // The XPath may select comments, texts and other nodes that cannot hold elements; these are left
  // as they are without an error.
  if ((node.type() != pugi::node_document && !IsElement(node)) || !node.first_child()) return Error();
  std::vector<pugi::xml_node> elements;
  PreOrder w(node);
  do {
    const pugi::xml_node& n = w.node();
    // The comparison with node admits a document node, which is not an element but can be the top
    // of the walk.
    if (n == node || IsElement(n)) {
      // Depth counts from the selected node. The check runs before this call wraps anything.
      if (w.depth() > xml::kMaxNestingDepth) return xml::NestingDepthExceeded();
      elements.push_back(n);
    }
  } while (w.Next(w.node() == node || IsElement(w.node())));
  const std::string element_name(name);
  std::vector<pugi::xml_node> texts;
  // Children before their parents: a wrapped text is never counted again.
  for (size_t i = elements.size(); i-- > 0;) {
    pugi::xml_node e = elements[i];
    texts.clear();
    size_t element_children = 0;
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (IsElement(c)) ++element_children;
      // Plain text alone is collected: a CDATA section is neither counted nor wrapped.
      if (c.type() == pugi::node_pcdata) texts.push_back(c);
    }
    // With the name "value", <a>x<b/>y</a> has two texts and one element and becomes
    // <a><value>x</value><b/><value>y</value></a>. In <a>x</a> the sum is 1, so the text stays
    // bare.
    if (texts.empty() || texts.size() + element_children < 2) continue;
    for (const pugi::xml_node& t : texts) {
      // The wrapper goes in before the text and the text then moves into it, which keeps its place
      // among the siblings. The texts were gathered beforehand because moving one would break a
      // walk along next_sibling.
      pugi::xml_node wrapper = e.insert_child_before(pugi::node_element, t);
      wrapper.set_name(element_name.c_str());
      wrapper.append_move(t);
    }
  }
  return Error();
}

// The literal XPath of a record field, or the default when it is absent or empty.
Result<XPathPtr> XPathArgument(const Arguments& a, size_t i, std::string_view default_expression) {
  // An empty default marks the XPath as required, the same test by which NewXPathFactory chooses
  // the parameter's kind.
  if (default_expression.empty()) return CompileXPath(a.Get<std::string>(i));
  const std::string expression = a.GetOptional<std::string>(i).GetOr("");
  return CompileXPath(expression.empty() ? default_expression : std::string_view(expression));
}

// A converter of (target, XPath literal) whose body maps the target's text to the result text.
using XPathBody = Result<std::string> (*)(std::string_view, const XPath&);
// The factory keeps default_expression as a view, so the characters must outlive it; the callers
// pass string literals.
dyn::FactoryPtr NewXPathFactory(std::string name, std::string check_text, XPathBody body,
                                std::string_view default_expression) {
  return NewStandardFactory(
      std::move(name),
      {RequiredParam("Target", ParamKind::kStringGetter), default_expression.empty()
                                                              ? RequiredParam("XPath", ParamKind::kString)
                                                              : OptionalParam("XPath", ParamKind::kString)},
      std::move(check_text), [body, default_expression](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        // The argument positions follow the order of the parameter list above.
        auto target = a.Get<StringGetterPtr>(0);
        auto xpath = XPathArgument(a, 1, default_expression);
        if (!xpath.ok()) return xpath.error();
        // The closure shares ownership of the compiled XPath, so all calls of this function use
        // one query and none compiles it again.
        return ExprFunc([target, body, xpath = *xpath](const Context& ctx, TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          auto out = body(*s, *xpath);
          if (!out.ok()) return out.error();
          return Value::Str(std::move(*out));
        });
      });
}

}  // namespace

Result<XPathPtr> CompileXPath(std::string_view expression) {
  try {
    auto x = std::make_shared<const XPath>(std::string(expression));
    // A failed compilation can show up as an exception or in the query's result; both are turned
    // into the same "invalid xpath" error.
    if (!x->result()) return Wrap(NewError(x->result().description()), "invalid xpath");
    return XPathPtr(std::move(x));
  } catch (const pugi::xpath_exception& e) {
    return Wrap(NewError(e.what()), "invalid xpath");
  } catch (const std::bad_alloc&) {
    return Wrap(NewError("out of memory"), "invalid xpath");
  }
}

Result<Value> ParseXMLText(std::string_view text) {
  auto records = xml::ReadXMLElements(text);
  if (!records.ok()) return records.error();
  std::vector<xml::ElementRecord>& recs = *records;
  int nesting = 0;
  for (const auto& r : recs) {
    // Each step down adds two levels, the "children" list and the child's map; attributes or
    // children of the element itself add one more. A bare root at depth 0 gives 1, and a child
    // with attributes at depth 1 gives 2 + 1 + 1 = 4.
    nesting = std::max(nesting, 2 * r.depth + 1 + (r.attributes.empty() && r.children == 0 ? 0 : 1));
  }
  if (nesting > pcommon::kMaxValueNestingDepth) return ValueNestingTooDeep();
  // In document order every element's parent is filled first and holds a list for its children.
  auto root = pcommon::NewMap();
  // Slot i holds the "children" list of record i and is set only when that record has children. A
  // record's parent index must therefore be lower than its own.
  std::vector<pcommon::Slice> children(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    const xml::ElementRecord& r = recs[i];
    pcommon::Map m = i == 0 ? pcommon::Map(root) : children[r.parent].AppendEmpty().SetEmptyMap();
    // The exact number of entries: "tag" always, and one for each condition that holds.
    m.EnsureCapacity(1 + !r.text.empty() + !r.attributes.empty() + (r.children > 0));
    m.PutStr("tag", r.tag);
    if (!r.text.empty()) m.PutStr("content", r.text);
    if (!r.attributes.empty()) FillStringMap(m.PutEmptyMap("attributes"), r.attributes);
    if (r.children > 0) {
      children[i] = m.PutEmptySlice("children");
      children[i].EnsureCapacity(static_cast<int64_t>(r.children));
    }
  }
  return Value::OwnedPMap(std::move(root));
}

Result<Value> ParseSimplifiedXMLText(std::string_view text) {
  auto doc = xml::ParseNodes(text);
  if (!doc.ok()) return doc.error();
  // The document and its elements, parents first.
  std::vector<pugi::xml_node> nodes;
  // Keyed by the identity of the node inside the document, so elements with equal names stay
  // apart.
  std::unordered_map<pugi::xml_node_struct*, size_t> index;
  PreOrder w(**doc);
  do {
    const pugi::xml_node& n = w.node();
    if (n.type() == pugi::node_document || IsElement(n)) {
      index.emplace(n.internal_object(), nodes.size());
      nodes.push_back(n);
    }
  } while (w.Next(w.node().type() == pugi::node_document || IsElement(w.node())));
  std::vector<SimplifiedValue> values(nodes.size());
  // Going backwards through document order finishes children before their parents. Slot 0 is the
  // document itself, which is handled after the loop because it must yield a map even when nothing
  // is in it.
  for (size_t i = nodes.size(); i-- > 1;) {
    const pugi::xml_node& n = nodes[i];
    if (!n.first_child()) continue;
    const bool has_element = std::any_of(n.begin(), n.end(), IsElement);
    // Child elements win over text: <a>x<b>1</b></a> gives a the map {"b": "1"} and drops the x.
    // Attributes are not read at all.
    if (has_element) {
      auto v = SimplifiedMap(n, values, index);
      if (!v.ok()) return v.error();
      values[i] = std::move(*v);
    } else if (auto t = std::find_if(n.begin(), n.end(), IsText); t != n.end()) {
      // The first text node gives the value, and further ones in the same element are ignored.
      // CDATA counts as text here.
      values[i].kind = SimplifiedValue::kString;
      values[i].text = t->value();
    }
  }
  auto root = SimplifiedMap(nodes[0], values, index);
  if (!root.ok()) return root.error();
  return Value::OwnedPMap(std::move(*root->map));
}

Result<std::string> GetXMLText(std::string_view text, const XPath& xpath) {
  // Empty input gives empty output without reaching the parser.
  if (text.empty()) return std::string();
  auto doc = xml::ParseNodes(text);
  if (!doc.ok()) return doc.error();
  auto selected = xpath.Select(**doc);
  if (!selected.ok()) return selected.error();
  pugi::xml_document out;
  for (const pugi::xpath_node& xn : *selected) {
    if (xn.attribute()) {
      // An attribute contributes its bare value as a text node, with no name and nothing to
      // separate it from its neighbours.
      out.append_child(pugi::node_pcdata).set_value(xn.attribute().value());
      continue;
    }
    const pugi::xml_node& n = xn.node();
    if (IsElement(n) || n.type() == pugi::node_pcdata) {
      // The whole subtree is copied, so with //a an a nested in another a comes out twice, once
      // inside the outer one and once by itself. Comments, instructions and the document node
      // match no branch, so "/" gives no output.
      out.append_copy(n);
    } else if (n.type() == pugi::node_cdata) {
      // The section's content becomes an ordinary text node and loses its CDATA form.
      out.append_child(pugi::node_pcdata).set_value(n.value());
    }
  }
  return xml::Serialize(out);
}

Result<std::string> InsertXMLText(std::string_view text, const XPath& xpath, std::string_view sub_document) {
  // An empty target is an empty document, not an error, so the XPath "/" can still select it and
  // insert the sub-document there.
  DocPtr doc = std::make_unique<pugi::xml_document>();
  if (!text.empty()) {
    auto parsed = xml::ParseNodes(text);
    if (!parsed.ok()) return parsed.error();
    doc = std::move(*parsed);
  }
  auto sub = xml::ParseNodes(sub_document);
  if (!sub.ok()) return sub.error();
  // Errors are collected, so one call reports every wrongly selected node. A single one discards
  // the insertions made for the others.
  std::vector<Error> errs;
  auto selected = xpath.Select(*doc);
  if (!selected.ok()) errs.push_back(selected.error());
  if (selected.ok()) {
    // The selection is fixed before the first insertion, so inserted elements do not become
    // targets themselves. Each target receives its own copy of the sub-document's top nodes.
    for (const pugi::xpath_node& xn : *selected) {
      pugi::xml_node n = xn.node();
      if (xn.attribute() || (!IsElement(n) && n.type() != pugi::node_document)) {
        errs.push_back(NewError("InsertXML XPath selected non-element: " + text::Quote(NodeText(xn))));
        continue;
      }
      // A declaration or document type only ever goes to the top of a document.
      for (pugi::xml_node c = (*sub)->first_child(); c; c = c.next_sibling()) n.append_copy(c);
    }
  }
  if (!errs.empty()) return Join(errs, "\n");
  return xml::Serialize(*doc);
}

Result<std::string> RemoveXMLText(std::string_view text, const XPath& xpath) {
  if (text.empty()) return std::string();
  auto doc = xml::ParseNodes(text);
  if (!doc.ok()) return doc.error();
  auto selected = xpath.Select(**doc);
  if (!selected.ok()) return selected.error();
  // Selected nodes are only recorded here: removing them at once could leave later entries of the
  // selection pointing at freed nodes.
  std::unordered_set<pugi::xml_node_struct*> remove, empty;
  std::unordered_map<pugi::xml_node_struct*, std::vector<pugi::xml_attribute>> attributes;
  for (const pugi::xpath_node& xn : *selected) {
    if (xn.attribute()) {
      // Grouped by owning element, because the walk below looks nodes up and an attribute is not a
      // node of its own in it.
      attributes[xn.parent().internal_object()].push_back(xn.attribute());
      continue;
    }
    const pugi::xml_node& n = xn.node();
    if (IsElement(n) || n.type() == pugi::node_cdata || n.type() == pugi::node_comment)
      remove.insert(n.internal_object());
    // A plain text is emptied in place instead of being removed. The document node and
    // instructions go into neither set, so selecting them changes nothing.
    if (n.type() == pugi::node_pcdata) empty.insert(n.internal_object());
  }
  // One walk: a removed node's subtree is not visited, so nothing inside it is touched.
  std::vector<pugi::xml_node> doomed;
  PreOrder w(**doc);
  bool descend = true;
  // The loop starts with a step, so the document node itself is passed over.
  while (w.Next(descend)) {
    pugi::xml_node n = w.node();
    descend = !remove.contains(n.internal_object());
    if (!descend) {
      // Removal waits until the walk is over, since the next step still needs this node's sibling
      // and parent links.
      doomed.push_back(n);
      continue;
    }
    if (empty.contains(n.internal_object())) n.set_value("");
    if (auto it = attributes.find(n.internal_object()); it != attributes.end()) {
      for (const pugi::xml_attribute& a : it->second) n.remove_attribute(a);
    }
  }
  // No listed node lies inside another, because the walk skipped the subtrees. For //a on
  // <a><a/></a> only the outer element is listed, so no handle refers to a node that has already
  // been freed.
  for (pugi::xml_node& n : doomed) n.parent().remove_child(n);
  return xml::Serialize(**doc);
}

Result<std::string> ConvertAttributesToElementsXMLText(std::string_view text, const XPath& xpath) {
  auto doc = xml::ParseNodes(text);
  if (!doc.ok()) return doc.error();
  auto selected = xpath.Select(**doc);
  if (!selected.ok()) return selected.error();
  for (const pugi::xpath_node& xn : *selected) {
    const pugi::xml_attribute a = xn.attribute();
    if (!a) continue;
    pugi::xml_node owner = xn.parent();
    // New elements go after the existing children: <a x="1" y="2"><b/></a> with //@* becomes
    // <a><b/><x>1</x><y>2</y></a>.
    pugi::xml_node e = owner.append_child(pugi::node_element);
    e.set_name(std::string(xml::LocalName(a.name())).c_str());
    e.append_child(pugi::node_pcdata).set_value(a.value());
    // Comes last because the name and value are read through the attribute handle, which removal
    // invalidates.
    owner.remove_attribute(a);
  }
  return xml::Serialize(**doc);
}

Result<std::string> ConvertTextToElementsXMLText(std::string_view text, const XPath& xpath,
                                                 std::string_view element_name) {
  auto doc = xml::ParseNodes(text);
  if (!doc.ok()) return doc.error();
  auto selected = xpath.Select(**doc);
  if (!selected.ok()) return selected.error();
  for (const pugi::xpath_node& xn : *selected) {
    if (xn.attribute()) continue;
    // Nested selections do no harm: after an outer element's pass each wrapped text is alone in
    // its wrapper, so a later pass over an inner element finds nothing to wrap. An error gives up
    // the whole result.
    if (Error err = ConvertTextToElements(xn.node(), element_name)) return err;
  }
  return xml::Serialize(**doc);
}

dyn::FactoryPtr NewParseXMLFactory() {
  return NewTextFactory("ParseXML", "ParseXMLFactory args must be of type *ParseXMLArguments[K]", &ParseXMLText);
}

dyn::FactoryPtr NewParseSimplifiedXMLFactory() {
  return NewTextFactory("ParseSimplifiedXML", "ParseSimplifiedXML args must be of type *ParseSimplifiedXMLAguments[K]",
                        &ParseSimplifiedXMLText);
}

dyn::FactoryPtr NewGetXMLFactory() {
  return NewXPathFactory("GetXML", "GetXML args must be of type *GetXMLAguments[K]", &GetXMLText, "");
}

dyn::FactoryPtr NewRemoveXMLFactory() {
  return NewXPathFactory("RemoveXML", "RemoveXML args must be of type *RemoveXMLAguments[K]", &RemoveXMLText, "");
}

dyn::FactoryPtr NewConvertAttributesToElementsXMLFactory() {
  // The default selects every attribute of the document, which makes the XPath optional here.
  return NewXPathFactory("ConvertAttributesToElementsXML",
                         "ConvertAttributesToElementsXML args must be of type "
                         "*ConvertAttributesToElementsXMLAguments[K]",
                         &ConvertAttributesToElementsXMLText, "//@*");
}

dyn::FactoryPtr NewInsertXMLFactory() {
  // Registered directly because NewXPathFactory handles just one text getter, while here the
  // sub-document is evaluated on each call as well.
  return NewStandardFactory(
      "InsertXML",
      {RequiredParam("Target", ParamKind::kStringGetter), RequiredParam("XPath", ParamKind::kString),
       RequiredParam("SubDocument", ParamKind::kStringGetter)},
      "InsertXML args must be of type *InsertXMLAguments[K]", [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<StringGetterPtr>(0);
        auto xpath = XPathArgument(a, 1, "");
        if (!xpath.ok()) return xpath.error();
        auto sub = a.Get<StringGetterPtr>(2);
        return ExprFunc([target, xpath = *xpath, sub](const Context& ctx, TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          // Read only after the target succeeded, so when both getters would fail the target's
          // error is the one returned.
          auto d = sub->Get(ctx, t);
          if (!d.ok()) return d.error();
          auto out = InsertXMLText(*s, *xpath, *d);
          if (!out.ok()) return out.error();
          return Value::Str(std::move(*out));
        });
      });
}

dyn::FactoryPtr NewConvertTextToElementsXMLFactory() {
  return NewStandardFactory(
      "ConvertTextToElementsXML",
      {RequiredParam("Target", ParamKind::kStringGetter), OptionalParam("XPath", ParamKind::kString),
       OptionalParam("ElementName", ParamKind::kString)},
      "ConvertTextToElementsXML args must be of type *ConvertTextToElementsXMLAguments[K]",
      [](const dyn::FunctionContext&, const Arguments& a) -> Result<ExprFunc> {
        auto target = a.Get<StringGetterPtr>(0);
        // "/" selects the document node, so without an XPath the whole tree is converted.
        auto xpath = XPathArgument(a, 1, "/");
        if (!xpath.ok()) return xpath.error();
        // An empty name counts as absent, since an element needs a name.
        std::string name = a.GetOptional<std::string>(2).GetOr("");
        if (name.empty()) name = "value";
        return ExprFunc([target, xpath = *xpath, name](const Context& ctx, TCtx t) -> Result<Value> {
          auto s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          auto out = ConvertTextToElementsXMLText(*s, *xpath, name);
          if (!out.ok()) return out.error();
          return Value::Str(std::move(*out));
        });
      });
}

std::vector<dyn::FactoryPtr> XMLConverters() {
  return {NewParseXMLFactory(),
          NewParseSimplifiedXMLFactory(),
          NewGetXMLFactory(),
          NewInsertXMLFactory(),
          NewRemoveXMLFactory(),
          NewConvertAttributesToElementsXMLFactory(),
          NewConvertTextToElementsXMLFactory()};
}

}  // namespace kes::ktl::ktlfuncs
