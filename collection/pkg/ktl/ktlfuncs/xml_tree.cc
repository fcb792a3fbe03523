/*
 * Reads XML with expat in a single pass and turns the events either into a flat list of element
 * records or into a pugixml tree, and writes such a tree back as markup. A common base class owns
 * the parser, keeps the first failure and passes events to the subclass that builds the result.
 * Both builders collect character data in a run and flush it before the structure changes, so text
 * lands under the right element. A reader serves one Read call, and the text must stay alive
 * during it.
 */
#include "collection/pkg/ktl/ktlfuncs/xml_tree.h"

#include <expat.h>
#include <fmt/format.h>

#include <climits>

namespace kes::ktl::ktlfuncs::xml {
namespace {

// ASCII white space alone; a no-break space counts as text and is kept.
constexpr std::string_view kSpace = " \t\n\r\v\f";

// Returns a view into s, so it lives no longer than s does. For " x " both searches find index 1,
// giving one character; a blank string gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// One pass of expat over a text. Subclasses take the events; a handler that fails calls Stop with
// its error, and one that has read all it needs calls Finish.
class ExpatReader {
 public:
  ExpatReader() : p_(XML_ParserCreate(nullptr)) {
    XML_SetUserData(p_, this);
    // An external DTD subset is not loaded, so a name it might declare stays unknown and is
    // reported as skipped.
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(p_, &OnStart, &OnEnd);
    XML_SetCharacterDataHandler(p_, &OnText);
    XML_SetCommentHandler(p_, &OnComment);
    XML_SetProcessingInstructionHandler(p_, &OnPI);
    XML_SetCdataSectionHandler(p_, &OnStartCData, &OnEndCData);
    XML_SetXmlDeclHandler(p_, &OnDecl);
    XML_SetDoctypeDeclHandler(p_, &OnStartDoctype, &OnEndDoctype);
    // The Expand variant leaves expat's handling of internal entities alone, which the plain
    // default handler would switch off.
    XML_SetDefaultHandlerExpand(p_, &OnOther);
    XML_SetEntityDeclHandler(p_, &OnEntityDecl);
    XML_SetSkippedEntityHandler(p_, &OnSkippedEntity);
  }
  virtual ~ExpatReader() { XML_ParserFree(p_); }
  // The parser holds this object's address as its user data and is freed in the destructor, so a
  // copy would free it twice and send events to the wrong object.
  ExpatReader(const ExpatReader&) = delete;
  ExpatReader& operator=(const ExpatReader&) = delete;

  // The error of the reading: a handler's, or expat's as "line L, column C: what".
  Error Read(std::string_view text) {
    text_ = text;
    // XML_Parse takes the length as an int, so a larger size would not survive the cast below.
    if (text.size() > static_cast<size_t>(INT_MAX)) return NewError("document too large");
    // The whole text goes in as one final chunk, which makes expat's byte positions usable as
    // offsets into text_.
    const XML_Status st = XML_Parse(p_, text.data(), static_cast<int>(text.size()), XML_TRUE);
    // Stopping the parser also makes XML_Parse report an error, so the handler's own failure has
    // to be looked at first and a deliberate finish must not count as one.
    if (failure_) return failure_;
    if (st == XML_STATUS_ERROR && !finished_) {
      return Errorf("line {}, column {}: {}", XML_GetCurrentLineNumber(p_), XML_GetCurrentColumnNumber(p_),
                    XML_ErrorString(XML_GetErrorCode(p_)));
    }
    return Error();
  }

 protected:
  virtual void StartElement(const char* name, const char** atts) = 0;
  virtual void EndElement() = 0;
  virtual void Text(std::string_view s) = 0;
  virtual void StartCData() {}
  virtual void EndCData() {}
  virtual void Comment(const char*) {}
  virtual void ProcessingInstruction(const char*, const char*) {}
  virtual void Declaration(const char*, const char*, int) {}
  // The whole declaration's text between "<!" and ">".
  virtual void Doctype(std::string_view) {}
  // Characters outside the root element (white space).
  virtual void Outside(std::string_view) {}

  // Keeps the first error, since later events may fail as a consequence of it. XML_FALSE makes the
  // stop final rather than a pause.
  void Stop(Error err) {
    if (!failure_) failure_ = std::move(err);
    XML_StopParser(p_, XML_FALSE);
  }
  void Finish() {
    finished_ = true;
    XML_StopParser(p_, XML_FALSE);
  }
  // The offset just after the event being handled.
  size_t EventEnd() const {
    // For "<a></a>" the end tag starts at offset 3 and has 4 bytes, which gives 7.
    return static_cast<size_t>(XML_GetCurrentByteIndex(p_)) + static_cast<size_t>(XML_GetCurrentByteCount(p_));
  }
  // Expat may still deliver an event after a stop, such as the end of an empty element whose start
  // handler stopped it, so the callbacks ask this before passing anything on.
  bool Stopped() const { return failure_ || finished_; }

 private:
  static ExpatReader* Self(void* data) { return static_cast<ExpatReader*>(data); }
  static void OnStart(void* d, const XML_Char* name, const XML_Char** atts) {
    if (!Self(d)->Stopped()) Self(d)->StartElement(name, atts);
  }
  static void OnEnd(void* d, const XML_Char*) {
    if (!Self(d)->Stopped()) Self(d)->EndElement();
  }
  static void OnText(void* d, const XML_Char* s, int len) {
    if (!Self(d)->Stopped()) Self(d)->Text(std::string_view(s, static_cast<size_t>(len)));
  }
  static void OnComment(void* d, const XML_Char* s) {
    ExpatReader* r = Self(d);
    // Comments within the DOCTYPE are already part of the declaration's text, and passing them on
    // would write them twice.
    if (!r->Stopped() && !r->in_doctype_) r->Comment(s);
  }
  static void OnPI(void* d, const XML_Char* target, const XML_Char* data) {
    ExpatReader* r = Self(d);
    if (!r->Stopped() && !r->in_doctype_) r->ProcessingInstruction(target, data);
  }
  static void OnStartCData(void* d) {
    if (!Self(d)->Stopped()) Self(d)->StartCData();
  }
  static void OnEndCData(void* d) {
    if (!Self(d)->Stopped()) Self(d)->EndCData();
  }
  static void OnDecl(void* d, const XML_Char* version, const XML_Char* encoding, int standalone) {
    // Only a document's own declaration (version given), not an external entity's text declaration.
    if (!Self(d)->Stopped() && version != nullptr) Self(d)->Declaration(version, encoding, standalone);
  }
  static void OnStartDoctype(void* d, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    ExpatReader* r = Self(d);
    r->in_doctype_ = true;
    // expat reports the declaration once it has read its name and identifiers.
    r->doctype_start_ = r->text_.rfind("<!DOCTYPE", static_cast<size_t>(XML_GetCurrentByteIndex(r->p_)));
  }
  static void OnEndDoctype(void* d) {
    ExpatReader* r = Self(d);
    r->in_doctype_ = false;
    const size_t end = r->EventEnd();
    // These checks keep the subtraction below from wrapping around. For "<!DOCTYPE a>" the start
    // is 0 and the end 12, so 9 characters from offset 2 give "DOCTYPE a".
    if (r->Stopped() || end > r->text_.size() || r->doctype_start_ == std::string_view::npos ||
        r->doctype_start_ + 3 > end) {
      return;
    }
    // From after "<!" to before ">".
    r->Doctype(r->text_.substr(r->doctype_start_ + 2, end - r->doctype_start_ - 3));
  }
  static void OnOther(void* d, const XML_Char* s, int len) {
    ExpatReader* r = Self(d);
    if (!r->Stopped() && !r->in_doctype_) r->Outside(std::string_view(s, static_cast<size_t>(len)));
  }
  static void OnEntityDecl(void* d, const XML_Char* name, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    // With declarations refused, what remains to expand is the predefined entities and character
    // references, so output cannot grow through nested entities.
    Self(d)->Stop(Errorf("entity declarations are not supported: {}", name));
  }
  static void OnSkippedEntity(void* d, const XML_Char* name, int) {
    // Expat carries on after a skipped reference, which would silently lose text; stopping turns
    // it into an error.
    Self(d)->Stop(Errorf("undefined entity: {}", name));
  }

  XML_Parser p_;
  std::string_view text_;
  Error failure_;
  bool finished_ = false;
  bool in_doctype_ = false;
  size_t doctype_start_ = 0;
};

// ParseXML's records.
class RecordReader final : public ExpatReader {
 public:
  // In document order, so a parent comes before its children.
  std::vector<ElementRecord> records;
  bool root_done = false;
  // Offset just past the root's end tag, where reading stops; the caller compares it with the
  // text's length.
  size_t root_end = 0;

 private:
  void StartElement(const char* name, const char** atts) override {
    // Text before a child belongs to the parent, so it must be stored before the new element
    // becomes the innermost one.
    FlushRun();
    const int depth = static_cast<int>(open_.size());
    // The root has depth 0, so kMaxNestingDepth + 1 levels are accepted.
    if (depth > kMaxNestingDepth) return Stop(NestingDepthExceeded());
    // The root gets 0, its own index, so it is told apart by its depth and not by its parent.
    const size_t parent = open_.empty() ? 0 : open_.back();
    if (!open_.empty()) ++records[parent].children;
    // The size before emplace_back is the new record's index. Indices are kept because growing the
    // vector moves the records.
    open_.push_back(records.size());
    ElementRecord& r = records.emplace_back();
    r.tag = LocalName(name);
    r.depth = depth;
    r.parent = parent;
    // Expat ends the name and value pairs with a null name. Dropping prefixes can make two names
    // equal; both pairs are kept, in order.
    for (const char** a = atts; a[0] != nullptr; a += 2) r.attributes.emplace_back(LocalName(a[0]), a[1]);
  }
  void EndElement() override {
    FlushRun();
    open_.pop_back();
    if (open_.empty()) {
      root_done = true;
      root_end = EventEnd();
      // Nothing after the root is parsed, so a trailing comment or line break is reported as
      // trailing bytes and not as a syntax matter.
      Finish();
    }
  }
  void Text(std::string_view s) override {
    // Expat may split one text into pieces, as "a &amp; b" into "a ", "&" and " b". Trimming each
    // piece would yield "a&b", so they are joined first.
    if (!open_.empty()) run_.append(s);
  }
  void StartCData() override { FlushRun(); }
  void EndCData() override { FlushRun(); }
  void Comment(const char*) override { FlushRun(); }
  void ProcessingInstruction(const char*, const char*) override { FlushRun(); }

  void FlushRun() {
    // Each run is trimmed alone, so " x " followed by a CDATA " <y> " gives "x<y>", and a blank
    // run adds nothing.
    if (!open_.empty() && !run_.empty()) records[open_.back()].text.append(TrimSpace(run_));
    run_.clear();
  }

  std::vector<size_t> open_;
  std::string run_;
};

// A pugixml tree.
class TreeBuilder final : public ExpatReader {
 public:
  // cur_ is a handle into the caller's document, which must outlive the builder. It points at the
  // innermost open element, or at the document itself.
  explicit TreeBuilder(pugi::xml_document& doc) : cur_(doc) {}

 private:
  void StartElement(const char* name, const char** atts) override {
    Flush();
    // Checked before counting the new element, so the limit is the same as in RecordReader.
    if (depth_ > kMaxNestingDepth) return Stop(NestingDepthExceeded());
    ++depth_;
    cur_ = cur_.append_child(pugi::node_element);
    cur_.set_name(name);
    for (const char** a = atts; a[0] != nullptr; a += 2) cur_.append_attribute(a[0]).set_value(a[1]);
  }
  void EndElement() override {
    Flush();
    --depth_;
    cur_ = cur_.parent();
  }
  void Text(std::string_view s) override { run_.append(s); }
  void StartCData() override { Flush(); }
  void EndCData() override {
    // A CDATA section gets its node even when empty. Its start flushed the ordinary text, so run_
    // holds the section's characters alone.
    cur_.append_child(pugi::node_cdata).set_value(run_.c_str());
    run_.clear();
  }
  void Comment(const char* s) override {
    Flush();
    cur_.append_child(pugi::node_comment).set_value(s);
  }
  void ProcessingInstruction(const char* target, const char* data) override {
    Flush();
    pugi::xml_node pi = cur_.append_child(pugi::node_pi);
    pi.set_name(target);
    pi.set_value(data);
  }
  void Declaration(const char* version, const char* encoding, int standalone) override {
    pugi::xml_node decl = cur_.append_child(pugi::node_declaration);
    decl.set_name("xml");
    decl.append_attribute("version").set_value(version);
    if (encoding != nullptr) decl.append_attribute("encoding").set_value(encoding);
    // Expat passes -1 when the attribute is absent, 1 for yes and 0 for no.
    if (standalone != -1) decl.append_attribute("standalone").set_value(standalone == 1 ? "yes" : "no");
  }
  void Doctype(std::string_view text) override {
    cur_.append_child(pugi::node_doctype).set_value(std::string(text).c_str());
  }
  void Outside(std::string_view s) override {
    // White space between the declaration, the DOCTYPE and the root is kept as text nodes, so
    // those line breaks survive rewriting.
    if (depth_ == 0 && TrimSpace(s).empty() && !s.empty())
      cur_.append_child(pugi::node_pcdata).set_value(std::string(s).c_str());
  }

  void Flush() {
    if (run_.empty()) return;
    cur_.append_child(pugi::node_pcdata).set_value(run_.c_str());
    run_.clear();
  }

  pugi::xml_node cur_;
  int depth_ = 0;
  std::string run_;
};

// Works on decoded values, so every "&" is escaped: "1&" becomes "1&amp;". One pass suffices,
// since added references are not read again. Other bytes, including UTF-8 sequences, pass
// unchanged.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
}

void AppendAttributes(std::string& out, const pugi::xml_node& n) {
  for (pugi::xml_attribute a : n.attributes()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    AppendEscaped(out, a.value());
    out += '"';
  }
}

// The node's own markup, or its start tag for an element.
void AppendNode(std::string& out, const pugi::xml_node& n, bool strip) {
  switch (n.type()) {
    case pugi::node_element:
      out += '<';
      out += n.name();
      AppendAttributes(out, n);
      out += '>';
      break;
    // Trimming applies to plain text; CDATA below keeps its spaces and is not escaped.
    case pugi::node_pcdata: AppendEscaped(out, strip ? TrimSpace(n.value()) : std::string_view(n.value())); break;
    case pugi::node_cdata:
      out += "<![CDATA[";
      out += n.value();
      out += "]]>";
      break;
    case pugi::node_comment:
      out += "<!--";
      out += n.value();
      out += "-->";
      break;
    case pugi::node_doctype:
      out += "<!";
      out += n.value();
      out += '>';
      break;
    case pugi::node_pi:
      out += "<?";
      out += n.name();
      // An instruction without data is written without a space, as "<?p?>".
      if (*n.value() != '\0') {
        out += ' ';
        out += n.value();
      }
      out += "?>";
      break;
    case pugi::node_declaration:
      out += "<?";
      out += n.name();
      AppendAttributes(out, n);
      out += "?>";
      break;
    default: break;
  }
}

void AppendEndTag(std::string& out, const pugi::xml_node& n) {
  out += "</";
  out += n.name();
  out += '>';
}

}  // namespace

Error NestingDepthExceeded() { return Errorf("exceeded maximum XML nesting depth of {}", kMaxNestingDepth); }

// "p:a" gives "a". Names without a colon, with more than one, or with one at either end, such as
// ":a" or "a:", come back whole. The result is a view into the argument.
std::string_view LocalName(std::string_view qualified) {
  const size_t colon = qualified.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == qualified.size() ||
      qualified.find(':', colon + 1) != std::string_view::npos) {
    return qualified;
  }
  return qualified.substr(colon + 1);
}

Result<std::vector<ElementRecord>> ReadXMLElements(std::string_view text) {
  RecordReader r;
  if (Error err = r.Read(text)) {
    // The depth error is recognised by its message. An error before the first element has no token
    // prefix either, which the empty record list shows.
    if (err.Message() == NestingDepthExceeded().Message() || r.records.empty()) return Wrap(err, "unmarshal xml");
    return Wrap(Wrap(err, "decode next token"), "unmarshal xml");
  }
  if (!r.root_done) return NewError("unmarshal xml: no element found");
  // For "<a>\n</a>\n" the root ends at 8 and the text at 9, so even a final line break is refused.
  if (r.root_end != text.size()) return NewError("trailing bytes after parsing xml");
  // A member of a local object is not moved implicitly, so without std::move the whole list would
  // be copied.
  return std::move(r.records);
}

Result<std::unique_ptr<pugi::xml_document>> ParseNodes(std::string_view text) {
  // Held on the heap so that node handles stay valid when the document changes hands.
  auto doc = std::make_unique<pugi::xml_document>();
  TreeBuilder b(*doc);
  if (Error err = b.Read(text)) return Wrap(err, "parse xml");
  return doc;
}

// Writes the children of top, not top itself. The walk uses a loop instead of recursion, so
// thousands of nested levels do not use up the call stack.
std::string Serialize(const pugi::xml_node& top) {
  std::string out;
  // Per open element: whether texts below it are stripped.
  std::vector<bool> strip{false};
  pugi::xml_node n = top.first_child();
  while (n) {
    AppendNode(out, n, strip.back());
    if (n.type() == pugi::node_element) {
      // Other values of xml:space leave the inherited setting in place.
      bool s = strip.back();
      if (pugi::xml_attribute space = n.attribute("xml:space")) {
        const std::string_view v = space.value();
        if (v == "default") s = true;
        if (v == "preserve") s = false;
      }
      // A childless element pushes nothing and is closed at once, which is why <b/> is written as
      // <b></b>.
      if (n.first_child()) {
        strip.push_back(s);
        n = n.first_child();
        continue;
      }
      AppendEndTag(out, n);
    }
    // On to the next node in document order, closing the elements left behind.
    while (!n.next_sibling() && n.parent() != top) {
      n = n.parent();
      strip.pop_back();
      AppendEndTag(out, n);
    }
    n = n.next_sibling();
  }
  return out;
}

}  // namespace kes::ktl::ktlfuncs::xml
