/*
 * Checks the XML converters by evaluating KTL expressions against small documents and comparing
 * the printed result or the error text. Rows pass the document in attributes["in"] and, for
 * InsertXML, the inserted one in attributes["in2"]. Generated chains of nested elements probe the
 * depth limits from both sides. A further test builds random documents and compares GetXMLText
 * with xmllint, and the last one evaluates shared statements from several threads.
 */
#include "collection/pkg/ktl/ktlfuncs/xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"
#include "collection/pkg/ktl/ktlfuncs/text_parsing_testutil.h"
#include "collection/pkg/ktl/ktlfuncs/xml_tree.h"
#include "core/pdata/pcommon/value.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {
namespace {

using testutil::ConverterFixture;
using testutil::ExpectCases;

// GoogleTest builds a new fixture object for each test, so no test sees converter state left by
// another.
class XMLTest : public ::testing::Test {
 protected:
  ConverterFixture f_{XMLConverters()};
};

// levels elements nested in each other, the innermost holding inner.
std::string Chain(int levels, std::string_view inner = "", std::string_view name = "e") {
  // Chain(2, "t") gives "<e><e>t</e></e>". The inner text is pasted as markup, so it may hold
  // elements of its own.
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<" + std::string(name) + ">";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "</" + std::string(name) + ">";
  return s;
}

// Content is made of text runs, trimmed one by one and then joined without a separator. In the
// third row the runs are "x", "<y>", "z", "w" and "v", cut by the CDATA section, the element and
// the comment, which gives "x<y>zwv". Prefixes are dropped, so xmlns:p becomes "p", and p:x="1"
// and x="3" meet under "x", where the later value stays.
TEST_F(XMLTest, ParseXML) {
  const std::string too_deep = "error: " + ValueNestingTooDeep().Message();
  // Each level of elements costs two levels of maps and lists.
  const int deepest = (pcommon::kMaxValueNestingDepth - 1) / 2;
  // Errors gain "decode next token" once the root's start tag has been read. The mismatched tag
  // comes after it; the duplicate attribute and the entity declaration come before any element is
  // recorded. The depth rows sit on the edges: 10002 levels fail in the reader, while 10001 pass
  // it and fail as a value. The row with <f x='1'/> has as many elements as the longest accepted
  // chain, and just its attributes map takes it over the limit.
  ExpectCases(
      f_,
      {
          {"ParseXML(attributes[\"in\"])", "<a x='1'>hi<b/>there</a>",
           R"({"attributes":{"x":"1"},"children":[{"tag":"b"}],"content":"hithere","tag":"a"})"},
          {"ParseXML(attributes[\"in\"])", "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a>\n<a/>", R"({"tag":"a"})"},
          {"ParseXML(attributes[\"in\"])", "<a> x <![CDATA[ <y> ]]> z <b>in</b> w <!--c--> v </a>",
           R"({"children":[{"content":"in","tag":"b"}],"content":"x<y>zwv","tag":"a"})"},
          {"ParseXML(attributes[\"in\"])", "<a>&amp;&lt;&#65;&#x42;</a>", R"({"content":"&<AB","tag":"a"})"},
          {"ParseXML(attributes[\"in\"])", R"(<p:a xmlns:p="u" xmlns="d" p:x="1" y="2" x="3"><p:b/></p:a>)",
           R"({"attributes":{"p":"u","x":"3","xmlns":"d","y":"2"},"children":[{"tag":"b"}],"tag":"a"})"},
          {"ParseXML(attributes[\"in\"])", "<a>\n</a>\n", "error: trailing bytes after parsing xml"},
          {"ParseXML(attributes[\"in\"])", "<a/><!--c-->", "error: trailing bytes after parsing xml"},
          {"ParseXML(attributes[\"in\"])", "", "error: unmarshal xml: line 1, column 0: no element found"},
          {"ParseXML(attributes[\"in\"])", "<a><b></a>",
           "error: unmarshal xml: decode next token: line 1, column 8: mismatched tag"},
          {"ParseXML(attributes[\"in\"])", "<a>&foo;</a>",
           "error: unmarshal xml: decode next token: line 1, column 3: undefined entity"},
          {"ParseXML(attributes[\"in\"])", "<a x=\"1\" x=\"2\"/>",
           "error: unmarshal xml: line 1, column 9: duplicate attribute"},
          {"ParseXML(attributes[\"in\"])", "<a>\x01</a>",
           "error: unmarshal xml: decode next token: line 1, column 3: not well-formed (invalid token)"},
          {"ParseXML(attributes[\"in\"])", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
           "error: unmarshal xml: entity declarations are not supported: e"},
          {"ParseXML(attributes[\"in\"])", "<!DOCTYPE a SYSTEM \"file:///etc/hostname\"><a>&x;</a>",
           "error: unmarshal xml: decode next token: undefined entity: x"},
          // Depth: the reader's limit, and the data model's before it.
          {"ParseXML(attributes[\"in\"])", Chain(xml::kMaxNestingDepth + 2),
           "error: unmarshal xml: exceeded maximum XML nesting depth of 10000"},
          {"ParseXML(attributes[\"in\"])", Chain(xml::kMaxNestingDepth + 1), too_deep},
          {"ParseXML(attributes[\"in\"])", Chain(deepest + 2), too_deep},
          {"ParseXML(attributes[\"in\"])", Chain(deepest, "<f x='1'/>"), too_deep},
          {"ParseXML(attributes[\"missing\"])", "", "error: expected string but got nil"},
      });
  // The longest chain that still fits, one element less than the rejected deepest + 2. The start
  // of the output is enough to tell a value from an error.
  EXPECT_EQ(f_.Eval("ParseXML(attributes[\"in\"])", Chain(deepest + 1)).substr(0, 20), R"({"children":[{"child)");
}

// Repeated names gather into a list and a single one stays a plain value. Attributes, empty
// elements and text beside child elements are dropped, and text keeps its outer spaces, unlike in
// ParseXML. For "<![CDATA[ c ]]>t" the first run is the one kept. An element whose children all
// vanish vanishes too, so Chain(5000) without text gives {} rather than a depth error.
TEST_F(XMLTest, ParseSimplifiedXML) {
  const std::string too_deep = "error: " + ValueNestingTooDeep().Message();
  // An element costs one level here, not two as in ParseXML, so max elements around a text just
  // fit. A list costs one more: max - 2 elements, the map holding x and its list make max levels,
  // and one more element is too deep.
  const int max = pcommon::kMaxValueNestingDepth;
  ExpectCases(
      f_, {
              {"ParseSimplifiedXML(attributes[\"in\"])", "<r><a>1</a><a>2</a><b><c>3</c></b><d/></r>",
               R"({"r":{"a":["1","2"],"b":{"c":"3"}}})"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "<a>text<b>x</b></a>", R"({"a":{"b":"x"}})"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "<a q='1'> x </a>", R"({"a":" x "})"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "<r><a>1</a><a/><a><!--c--></a><a><e/></a></r>",
               R"({"r":{"a":["1"]}})"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "<r><a><x>1</x></a><a>2</a></r>",
               R"({"r":{"a":[{"x":"1"},"2"]}})"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "<r><e><d/></e></r>", "{}"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "<a><![CDATA[ c ]]>t</a>", R"({"a":" c "})"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "<p:a xmlns:p='u'><p:b>1</p:b><b>2</b></p:a>",
               R"({"a":{"b":["1","2"]}})"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "", "error: parse xml: line 1, column 0: no element found"},
              {"ParseSimplifiedXML(attributes[\"in\"])", Chain(max, "t"),
               [&] {
                 // One map per element, the innermost holding the text, then as many closing
                 // braces.
                 std::string s;
                 for (int i = 0; i < max; ++i) s += "{\"e\":";
                 return s + "\"t\"" + std::string(max, '}');
               }()},
              {"ParseSimplifiedXML(attributes[\"in\"])", Chain(max + 1, "t"), too_deep},
              {"ParseSimplifiedXML(attributes[\"in\"])", Chain(max - 2, "<x>1</x><x>2</x>"),
               [&] {
                 // The two x elements share one list, so the innermost map has a single key.
                 std::string s;
                 for (int i = 0; i < max - 2; ++i) s += "{\"e\":";
                 return s + "{\"x\":[\"1\",\"2\"]}" + std::string(max - 2, '}');
               }()},
              {"ParseSimplifiedXML(attributes[\"in\"])", Chain(max - 1, "<x>1</x><x>2</x>"), too_deep},
              {"ParseSimplifiedXML(attributes[\"in\"])", Chain(5000), "{}"},
              {"ParseSimplifiedXML(attributes[\"in\"])", Chain(xml::kMaxNestingDepth + 2),
               "error: parse xml: exceeded maximum XML nesting depth of 10000"},
          });
}

// Selections are written one after another with nothing between them. An attribute gives its
// escaped value, CDATA comes out as escaped text, and comments and processing instructions give
// nothing. A match inside another match is written twice, once within the outer one and once
// alone. The xml:space setting counts from the selected node down: choosing //b ignores "default"
// on its parent, while choosing /a trims " t " to "t" but leaves " u " under "preserve".
TEST_F(XMLTest, GetXML) {
  struct XPathCase {
    std::string xpath, in, want;
  };
  const XPathCase cases[] = {
      {"/a/b", "<a><b>1</b><b>2</b></a>", "<b>1</b><b>2</b>"},
      {"/a/b/@id", "<a><b id='1&amp;'/><b id=\"2'\"/></a>", "1&amp;2&#39;"},
      {"/a/b", "", ""},
      {"/a/node()", "<a>x<![CDATA[<y>]]><!--c--><?p d?></a>", "x&lt;y&gt;"},
      {"//b", "<a xml:space='default'><b>  t  <c> u </c></b></a>", "<b>  t  <c> u </c></b>"},
      {"/a", "<a xml:space='default'> t <c xml:space='preserve'> u </c></a>",
       "<a xml:space=\"default\">t<c xml:space=\"preserve\"> u </c></a>"},
      {"//b", "<a><b><b>in</b></b></a>", "<b><b>in</b></b><b>in</b>"},
      {"/", "<a/>", ""},
      {"count(//a)", "<a/>", "error: Expression does not evaluate to node set"},
      {"/a", "<a>", "error: parse xml: line 1, column 3: no element found"},
  };
  for (const auto& c : cases) {
    // Eval prints a string result in quotes but an error bare, so the expected text is quoted
    // unless it is an error.
    const std::string want = c.want.starts_with("error: ") ? c.want : text::Quote(c.want);
    EXPECT_EQ(f_.Eval("GetXML(attributes[\"in\"], \"" + c.xpath + "\")", c.in), want) << c.xpath << " of " << c.in;
  }
}

// Each selected element gets its own copy of the inserted nodes, placed after its existing
// children. The inserted document's XML declaration is left out, while the target's own is kept.
// Selecting anything but elements is an error, with one line per offending node, as for "t" and
// "u". Empty elements come back as a start and end tag, so <c/> reads <c></c>.
TEST_F(XMLTest, InsertXML) {
  struct InsertCase {
    std::string xpath, in, sub, want;
  };
  const InsertCase cases[] = {
      {"/a", "<a></a>", "<b></b>", "<a><b></b></a>"},
      {"/", "", "<b></b>", "<b></b>"},
      {"//b", "<a><b/><b>t</b></a>", "<!--n--><c/>", "<a><b><!--n--><c></c></b><b>t<!--n--><c></c></b></a>"},
      {"/a", "<?xml version='1.0' encoding='UTF-8'?><a/>", "<?xml version='1.0'?><b/>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b></b></a>"},
      {"/a/@x", "<a x='1'/>", "<b/>", "error: InsertXML XPath selected non-element: \"x\""},
      {"/a|//text()", "<a>t<c>u</c></a>", "<b/>",
       "error: InsertXML XPath selected non-element: \"t\"\nInsertXML XPath selected non-element: \"u\""},
      {"/a", "<a/>", "", "error: parse xml: line 1, column 0: no element found"},
      {"count(/a)", "<a/>", "<b/>", "error: Expression does not evaluate to node set"},
  };
  for (const auto& c : cases) {
    const std::string want = c.want.starts_with("error: ") ? c.want : text::Quote(c.want);
    // The inserted document travels as an attribute value, so its quotes need no escaping inside
    // the expression.
    EXPECT_EQ(f_.Eval("InsertXML(attributes[\"in\"], \"" + c.xpath + "\", attributes[\"in2\"])", c.in, c.sub), want)
        << c.xpath << " of " << c.in;
  }
}

// RemoveXML must cope with selections that overlap: in //b|//b/@x|//b/text() the inner nodes
// belong to an element that is itself removed. The document node selected by "/" stays. Converted
// attributes become children after the existing ones, named without prefix, while xmlns
// declarations remain attributes. Text is wrapped where its element also has child elements, so
// "<a>t</a>" stays as it is, and white space between elements is wrapped too.
TEST_F(XMLTest, EditingConverters) {
  struct EditCase {
    std::string expr, in, want;
  };
  // The chain of 10001 levels is within the limit of the tree reader, and its error lacks the
  // "parse xml" prefix, so it arises in the conversion. The last row has as many levels but starts
  // at the root with /e, and wraps the single "x" put after the first start tag.
  const EditCase cases[] = {
      {"RemoveXML(attributes[\"in\"], \"//b\")", "<a><b/><c>t</c></a>", "<a><c>t</c></a>"},
      {"RemoveXML(attributes[\"in\"], \"//c/text()\")", "<a><b/><c>t</c></a>", "<a><b></b><c></c></a>"},
      {"RemoveXML(attributes[\"in\"], \"//b\")", "", ""},
      {"RemoveXML(attributes[\"in\"], \"//@x\")", "<a x='1' y='2'><b x='3'/></a>", "<a y=\"2\"><b></b></a>"},
      {"RemoveXML(attributes[\"in\"], \"//b|//b/@x|//b/text()\")", "<a><b x='1'><b>t</b></b></a>", "<a></a>"},
      {"RemoveXML(attributes[\"in\"], \"/a/node()\")", "<a><!--c--><![CDATA[d]]>e<?p q?></a>", "<a><?p q?></a>"},
      {"RemoveXML(attributes[\"in\"], \"/|/a/@p:x\")", "<a xmlns:p='u' p:x='1' x='2'/>",
       "<a xmlns:p=\"u\" x=\"2\"></a>"},
      {"RemoveXML(attributes[\"in\"], \"//b\")", "<?xml version='1.0'?>\n<!DOCTYPE a>\n<a>'\"&amp;&lt;&gt;<b/></a>",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<a>&#39;&#34;&amp;&lt;&gt;</a>"},
      {"RemoveXML(attributes[\"in\"], \"//b\")", "<!--top--><a/>", "<!--top--><a></a>"},
      {"ConvertAttributesToElementsXML(attributes[\"in\"])", "<a x='1'><b/></a>", "<a><b></b><x>1</x></a>"},
      {"ConvertAttributesToElementsXML(attributes[\"in\"], \"/a/b/@y\")", "<a x='1'><b y='2' p:z='3' xmlns:p='u'/></a>",
       "<a x=\"1\"><b p:z=\"3\" xmlns:p=\"u\"><y>2</y></b></a>"},
      {"ConvertAttributesToElementsXML(attributes[\"in\"], \"\")", "<a p:z='&lt;' xmlns:p='u'/>",
       "<a xmlns:p=\"u\"><z>&lt;</z></a>"},
      {"ConvertAttributesToElementsXML(attributes[\"in\"])", "",
       "error: parse xml: line 1, column 0: no element found"},
      {"ConvertTextToElementsXML(attributes[\"in\"])", "<a>t<b>u</b></a>", "<a><value>t</value><b>u</b></a>"},
      {"ConvertTextToElementsXML(attributes[\"in\"])", "<a>t</a>", "<a>t</a>"},
      {"ConvertTextToElementsXML(attributes[\"in\"], element_name=\"txt\")", "<a>t<b/>v<c>w<d/></c></a>",
       "<a><txt>t</txt><b></b><txt>v</txt><c><txt>w</txt><d></d></c></a>"},
      {"ConvertTextToElementsXML(attributes[\"in\"], \"//c\", \"\")", "<a>t<b/><c>w<d/></c></a>",
       "<a>t<b></b><c><value>w</value><d></d></c></a>"},
      {"ConvertTextToElementsXML(attributes[\"in\"])", "<a>\n  <b>u</b>\n</a>",
       "<a><value>\n  </value><b>u</b><value>\n</value></a>"},
      {"ConvertTextToElementsXML(attributes[\"in\"])", "<a>t<![CDATA[c]]><!--x--></a>",
       "<a>t<![CDATA[c]]><!--x--></a>"},
      {"ConvertTextToElementsXML(attributes[\"in\"], \"//a\")", "<a>t<a>u<b/></a></a>",
       "<a><value>t</value><a><value>u</value><b></b></a></a>"},
      {"ConvertTextToElementsXML(attributes[\"in\"])", Chain(xml::kMaxNestingDepth + 1),
       "error: exceeded maximum XML nesting depth of 10000"},
      {"ConvertTextToElementsXML(attributes[\"in\"], \"/e\")",
       Chain(xml::kMaxNestingDepth + 1).substr(0, 3) + "x" + Chain(xml::kMaxNestingDepth + 1).substr(3), ""},
  };
  for (const auto& c : cases) {
    // An empty want beside a non-empty input marks the deep document, whose full output would be
    // unwieldy to spell out. The RemoveXML row with both empty is compared as usual.
    if (c.want.empty() && !c.in.empty()) {
      // A 10001-level document converted from its root element: within the limit.
      EXPECT_EQ(f_.Eval(c.expr, c.in).substr(0, 16), "\"<e><value>x</va") << c.expr;
      continue;
    }
    const std::string want = c.want.starts_with("error: ") ? c.want : text::Quote(c.want);
    EXPECT_EQ(f_.Eval(c.expr, c.in), want) << c.expr << " of " << c.in;
  }
}

// A bad XPath literal must fail while the statement is parsed, before any document is seen. The
// rows name the prefix alone, since the rest of the message describes the individual expression.
TEST_F(XMLTest, CreateTime) {
  testutil::ExpectParseErrors(f_, {
                                      {"GetXML(\"<a/>\", \"///\")", "invalid xpath: "},
                                      {"InsertXML(\"<a/>\", \"[\", \"<b/>\")", "invalid xpath: "},
                                      {"RemoveXML(\"<a/>\", \"\")", "invalid xpath: "},
                                      {"ConvertAttributesToElementsXML(\"<a/>\", \"@@\")", "invalid xpath: "},
                                      {"ConvertTextToElementsXML(\"<a/>\", x_path=\"a[\")", "invalid xpath: "},
                                  });
  // Pairs each factory with the message it gives for an arguments record of another type.
  testutil::ExpectRecordChecks({
      {NewParseXMLFactory(), "ParseXMLFactory args must be of type *ParseXMLArguments[K]"},
      {NewParseSimplifiedXMLFactory(), "ParseSimplifiedXML args must be of type *ParseSimplifiedXMLAguments[K]"},
      {NewGetXMLFactory(), "GetXML args must be of type *GetXMLAguments[K]"},
      {NewInsertXMLFactory(), "InsertXML args must be of type *InsertXMLAguments[K]"},
      {NewRemoveXMLFactory(), "RemoveXML args must be of type *RemoveXMLAguments[K]"},
      {NewConvertAttributesToElementsXMLFactory(),
       "ConvertAttributesToElementsXML args must be of type *ConvertAttributesToElementsXMLAguments[K]"},
      {NewConvertTextToElementsXMLFactory(),
       "ConvertTextToElementsXML args must be of type *ConvertTextToElementsXMLAguments[K]"},
  });
}

// Random small documents queried by GetXML and by xmllint: every element holds something, texts
// hold no quotes and no line breaks, so that both write the selections alike.
class XMLGenerator {
 public:
  // A fixed seed repeats the same documents on one standard library. Another library may turn the
  // same random bits into other picks, so no expectation may depend on a particular document.
  explicit XMLGenerator(uint32_t seed) : rng_(seed) {}
  std::string Document() { return Element(0); }

 private:
  // Gives 0 to n - 1, so n must be at least 1, and Pick(1) is 0.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Nests at most four levels, depth 0 to 3. The recursion ends because an element at depth 3
  // takes a leaf instead of a child.
  std::string Element(int depth) {
    static const char* kNames[] = {"a", "b", "c"};
    // Escapes here are ones both writers spell alike. A quote in text would differ, since the tree
    // writer turns it into a numeric reference. Neighbouring leaves such as "x" and "t" are read
    // back as one text node, "xt".
    static const char* kTexts[] = {"x", "y &amp; z", "1 &lt; 2", "t", "&#233;t&#233;", "<?p q?>", "<!--k-->"};
    const std::string name = kNames[Pick(3)];
    std::string s = "<" + name;
    if (Pick(2)) s += " id=\"" + std::to_string(Pick(5)) + "\"";
    if (Pick(3) == 0) s += " k=\"v" + std::to_string(Pick(3)) + "\"";
    s += ">";
    // One to three items above depth 3 and exactly one at it. It is never zero, because an empty
    // element would be written <b></b> by one side and <b/> by the other.
    const int n = 1 + Pick(depth >= 3 ? 1 : 3);
    for (int i = 0; i < n; ++i) s += (depth < 3 && Pick(2)) ? Element(depth + 1) : std::string(kTexts[Pick(7)]);
    return s + "</" + name + ">";
  }
  std::mt19937 rng_;
};

// The shell gets the expression in single quotes, so it may contain double quotes, as in @k="v1",
// but no single ones. Messages on stderr are discarded and the exit status is not examined, so a
// selection that matches nothing comes back as an empty string, just as GetXMLText returns it.
std::string RunXmllint(const std::string& xpath, const std::string& file) {
  std::string out;
  FILE* p = popen(("xmllint --xpath '" + xpath + "' " + file + " 2>/dev/null").c_str(), "r");
  // The marker cannot equal a real selection, so a failed launch shows up as a mismatch.
  if (p == nullptr) return "<no xmllint>";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(GetXMLOracleTest, AgreesWithXmllint) {
  KES_REQUIRE_PEER("xmllint");
  // The list mixes positions, predicates, unions, a reverse axis and attributes, so that document
  // order and the removal of duplicate nodes are compared as well.
  const std::string xpaths[] = {"//a",
                                "//b",
                                "/*/b",
                                "//c/text()",
                                "//*[@id]",
                                "//b[1]",
                                "//*[c]",
                                "/*/*[2]",
                                "//a|//c",
                                "//b/ancestor::*",
                                "//text()",
                                "//@id",
                                "//*[@k=\"v1\"]/@k",
                                "//comment()/.."};
  XMLGenerator gen(1218);
  const std::string file = ::testing::TempDir() + "/getxml_oracle.xml";
  int compared = 0, non_empty = 0;
  for (int d = 0; d < 40; ++d) {
    const std::string doc = gen.Document();
    // The temporary stream is closed at the end of this statement, so the whole document is on
    // disk before xmllint opens the file.
    std::ofstream(file) << doc;
    for (const auto& xp : xpaths) {
      auto compiled = CompileXPath(xp);
      ASSERT_OK(compiled);
      auto ours = GetXMLText(doc, **compiled);
      ASSERT_OK(ours);
      // xmllint writes one selection per line, an attribute as ` name="value"`.
      std::string want;
      std::istringstream lines(RunXmllint(xp, file));
      for (std::string line; std::getline(lines, line);) {
        if (xp.find('@') != std::string::npos && xp.back() != ']' && line.starts_with(" ")) {
          line = line.substr(line.find('"') + 1);
          line.pop_back();
        }
        // The line breaks between selections are dropped, because GetXMLText writes none.
        want += line;
      }
      EXPECT_EQ(*ours, want) << xp << " of " << doc;
      ++compared;
      non_empty += !want.empty();
    }
  }
  // Guards against a run that passes by comparing empty strings. With 40 documents and 14
  // expressions there are 560 comparisons, so more than 280 must have selected something.
  EXPECT_GT(non_empty, compared / 2);
}

// One statement per converter, evaluated from many threads at once.
TEST_F(XMLTest, ConcurrentEvaluation) {
  // The compiled XPath is shared by the threads while each evaluation edits its own tree, so edits
  // by InsertXML or RemoveXML must not show in another thread's result.
  testutil::ExpectConcurrentEvaluation(
      f_, {
              {"ParseXML(attributes[\"in\"])", "<a x='1'>t<b>u</b></a>"},
              {"ParseSimplifiedXML(attributes[\"in\"])", "<a><b>1</b><b>2</b></a>"},
              {"GetXML(attributes[\"in\"], \"//b[@x]\")", "<a><b x='1'>t</b><b>u</b></a>"},
              {"InsertXML(attributes[\"in\"], \"//b\", \"<c/>\")", "<a><b/><b/></a>"},
              {"RemoveXML(attributes[\"in\"], \"//b|//@x\")", "<a x='1'><b/>t</a>"},
              {"ConvertAttributesToElementsXML(attributes[\"in\"])", "<a x='1'><b y='2'/></a>"},
              {"ConvertTextToElementsXML(attributes[\"in\"], \"//a\")", "<a>t<b/>u</a>"},
          });
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
