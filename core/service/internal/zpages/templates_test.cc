/*
 * Checks the rendered fragments as text, by exact comparison, by substring or by counting markers.
 * Render runs a writer into a string stream, and Count tells how often a marker occurs, which
 * stands for rows and columns. kEvil is the shared input full of special characters and kEvilText
 * its expected escaped form. The tests share only constants, so their order does not matter.
 * Markup is pinned down to spaces and line breaks, so a change of layout in the writers needs the
 * same change here.
 */
#include "core/service/internal/zpages/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kes::service::zpages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Takes any callable that accepts a std::ostream&; a fresh stream per call keeps the renders
// apart.
template <class F>
std::string Render(F&& write) {
  std::ostringstream out;
  write(out);
  return out.str();
}

// The search restarts one character after each match, so overlapping matches count too. Looking
// for "<tr" does not hit "</tr>", which makes it a count of rows.
size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Holds all five characters that AppendHTML turns into entities: "<", ">", the double quote, "&"
// and the single quote.
constexpr const char* kEvil = "<script>alert(\"x\")</script> & 'q'";
constexpr const char* kEvilText = "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;q&#39;";

TEST(ZPagesTest, PageHeaderIsSelfContained) {
  const std::string h = Render([](std::ostream& w) { WriteHTMLPageHeader(w, {kEvil}); });
  EXPECT_THAT(h, ::testing::StartsWith("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"));
  EXPECT_THAT(h, HasSubstr(std::string("<title>") + kEvilText + "</title>"));
  EXPECT_THAT(h, HasSubstr(std::string("<body>\n<h2>") + kEvilText + "</h2>\n"));
  EXPECT_THAT(h, HasSubstr("<link rel=\"shortcut icon\" href=\"data:,\">"));
  // Nothing is loaded from elsewhere: no script, no linked style sheet, no remote address.
  EXPECT_THAT(h, Not(HasSubstr("<script")));
  EXPECT_THAT(h, Not(HasSubstr("stylesheet")));
  // Catches absolute addresses as well as those that begin with "//"; the inline "data:," icon has
  // no slashes.
  EXPECT_THAT(h, Not(HasSubstr("//")));
  EXPECT_THAT(h, Not(HasSubstr("src=")));
  EXPECT_THAT(h, Not(HasSubstr("@import")));
  // The footer closes exactly the two elements that the page header leaves open.
  EXPECT_EQ(Render([](std::ostream& w) { WriteHTMLPageFooter(w); }), "</body>\n</html>\n");
}

TEST(ZPagesTest, ComponentHeader) {
  struct Case {
    ComponentHeaderData data;
    std::string want;
  };
  // In order: a plain link; an endpoint ignored because Link is false; a name full of special
  // characters; a scheme outside the accepted list, replaced whole; a space, a double quote and
  // "<", percent-encoded; "&" and "'", which stay in the address and are then HTML-escaped.
  const Case cases[] = {
      {{"Pipelines", "pipelinez", true}, "<h6><a href=\"pipelinez\">Pipelines</a></h6>\n"},
      {{"exporter: debug", "pipelinez", false}, "<h6>exporter: debug</h6>\n"},
      {{kEvil, "", false}, std::string("<h6>") + kEvilText + "</h6>\n"},
      {{"x", "javascript:alert(1)", true}, "<h6><a href=\"#ZgotmplZ\">x</a></h6>\n"},
      {{"x", "https://example.test/a b\"<", true}, "<h6><a href=\"https://example.test/a%20b%22%3c\">x</a></h6>\n"},
      {{"x", "?q=a&b='c'", true}, "<h6><a href=\"?q=a&amp;b=&#39;c&#39;\">x</a></h6>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render([&](std::ostream& w) { WriteHTMLComponentHeader(w, c.data); }), c.want) << c.data.Name;
  }
}

TEST(ZPagesTest, ExtensionsTable) {
  EXPECT_EQ(Render([](std::ostream& w) { WriteHTMLExtensionsSummaryTable(w, {}); }),
            "<table style=\"border-spacing: 0\">\n</table>\n");
  // The second field is Enabled. The last entry has it false and is rendered all the same, as the
  // writer does not read it.
  SummaryExtensionsTableData data{{{"health_check", true}, {"zpages/a&b", true}, {kEvil, false}}};
  const std::string t = Render([&](std::ostream& w) { WriteHTMLExtensionsSummaryTable(w, data); });
  // The name is encoded for two places: in the address "'" is "%27" and "(" is "%28", while in the
  // text "'" is "&#39;" and "(" stays. Rows 0 and 2 carry the shading.
  EXPECT_EQ(t,
            "<table style=\"border-spacing: 0\">\n"
            "  <tr style=\"background: #eee\">\n"
            "    <td style=\"text-align: center\"><a href=\"?zextensionname=health_check\">health_check</a></td>\n"
            "  </tr>\n"
            "  <tr>\n"
            "    <td style=\"text-align: center\"><a href=\"?zextensionname=zpages%2fa%26b\">zpages/a&amp;b</a></td>\n"
            "  </tr>\n"
            "  <tr style=\"background: #eee\">\n"
            "    <td style=\"text-align: center\"><a "
            "href=\"?zextensionname=%3cscript%3ealert%28%22x%22%29%3c%2fscript%3e%20%26%20%27q%27\">" +
                std::string(kEvilText) +
                "</a></td>\n"
                "  </tr>\n"
                "</table>\n");
}

TEST(ZPagesTest, PipelinesTable) {
  const std::string empty = Render([](std::ostream& w) { WriteHTMLPipelinesSummaryTable(w, {}); });
  EXPECT_EQ(Count(empty, "<tr"), 1u);  // the header row only
  for (const char* title : {"FullName", "InputType", "MutatesData", "Receivers", "Processors", "Exporters"}) {
    EXPECT_THAT(empty, HasSubstr(std::string("<b>") + title + "</b>"));
  }
  EXPECT_THAT(empty, HasSubstr("<td style=\"text-align: left\"><b>FullName</b></td>"));
  // Six columns have five separators between them.
  EXPECT_EQ(Count(empty, "&nbsp;&nbsp;|&nbsp;&nbsp;"), 5u);

  SummaryPipelinesTableData data;
  // The pipeline ID holds "/" and "&" and one processor is "<p>", so the links must encode both
  // parts and the text must escape them.
  data.Rows.push_back({"traces/a&b", "traces", true, {"otlp", "count"}, {"batch", "<p>"}, {"debug"}});
  // This row has no processors, and "otlp" is an exporter here but a receiver above, so only the
  // pipeline name and zcomponentkind tell those links apart.
  data.Rows.push_back({"logs", "logs", false, {"filelog"}, {}, {"otlp"}});
  const std::string t = Render([&](std::ostream& w) { WriteHTMLPipelinesSummaryTable(w, data); });
  EXPECT_EQ(Count(t, "<tr"), 3u);
  EXPECT_EQ(Count(t, "<tr style=\"background: #eee\">"), 1u);
  EXPECT_THAT(t,
              HasSubstr("  <tr style=\"background: #eee\">\n    <td style=\"text-align: left\">traces/a&amp;b</td>"));
  EXPECT_THAT(t, HasSubstr("<td style=\"text-align: center\">true</td>"));
  EXPECT_THAT(t, HasSubstr("<td style=\"text-align: center\">false</td>"));
  EXPECT_THAT(
      t, HasSubstr("<td style=\"text-align: center\">"
                   "<a href=\"?zpipelinename=traces%2fa%26b&amp;zcomponentname=otlp&amp;zcomponentkind=receiver\">"
                   "otlp</a><br>"
                   "<a href=\"?zpipelinename=traces%2fa%26b&amp;zcomponentname=count&amp;zcomponentkind=receiver\">"
                   "count</a><br></td>"));
  // Two processors give three arrows: one in front and one after each link.
  EXPECT_THAT(
      t, HasSubstr("<td style=\"text-align: center\">&rarr;"
                   "<a href=\"?zpipelinename=traces%2fa%26b&amp;zcomponentname=batch&amp;zcomponentkind=processor\">"
                   "batch</a>&rarr;"
                   "<a href=\"?zpipelinename=traces%2fa%26b&amp;zcomponentname=%3cp%3e&amp;zcomponentkind=processor\">"
                   "&lt;p&gt;</a>&rarr;</td>"));
  // A pipeline without processors shows a single arrow.
  EXPECT_THAT(t, HasSubstr("<td style=\"text-align: center\">&rarr;</td>"));
  EXPECT_THAT(t, HasSubstr("<a href=\"?zpipelinename=logs&amp;zcomponentname=otlp&amp;zcomponentkind=exporter\">"
                           "otlp</a><br></td>"));
}

TEST(ZPagesTest, PropertiesTable) {
  EXPECT_EQ(Render([](std::ostream& w) {
              WriteHTMLPropertiesTable(w, {"Build Info", {}});
            }),
            "<b>Build Info:</b>\n<table style=\"border-spacing: 0\">\n</table>\n");
  // Three rows show the shading return on the third, and the heading and one value need escaping.
  PropertiesTableData data{"Runtime <Info>", {{"Command", "kescol"}, {"Version", "1.0 & more"}, {"x", "y"}}};
  const std::string t = Render([&](std::ostream& w) { WriteHTMLPropertiesTable(w, data); });
  EXPECT_EQ(t,
            "<b>Runtime &lt;Info&gt;:</b>\n"
            "<table style=\"border-spacing: 0\">\n"
            "  <tr style=\"background: #eee\">\n"
            "    <td style=\"text-align: center\"><b>Command</b></td>\n"
            "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
            "    <td style=\"text-align: center\">kescol</td>\n"
            "  </tr>\n"
            "  <tr>\n"
            "    <td style=\"text-align: center\"><b>Version</b></td>\n"
            "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
            "    <td style=\"text-align: center\">1.0 &amp; more</td>\n"
            "  </tr>\n"
            "  <tr style=\"background: #eee\">\n"
            "    <td style=\"text-align: center\"><b>x</b></td>\n"
            "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
            "    <td style=\"text-align: center\">y</td>\n"
            "  </tr>\n"
            "</table>\n");
}

TEST(ZPagesTest, FeaturesTable) {
  const std::string empty = Render([](std::ostream& w) { WriteHTMLFeaturesTable(w, {}); });
  EXPECT_EQ(Count(empty, "<tr"), 1u);
  // The shorter marker occurs once in each separator, since only one "&nbsp;" on each side touches
  // the bar. One separator stands before each of the six titles after ID.
  EXPECT_EQ(Count(empty, "&nbsp;|&nbsp;"), 6u);
  EXPECT_THAT(empty, HasSubstr("<td style=\"text-align: left\"><b>ID</b></td>"));
  for (const char* title : {"Enabled", "Description", "Stage", "From Version", "To Version", "Reference URL"}) {
    EXPECT_THAT(empty, HasSubstr(std::string("<td style=\"text-align: center\"><b>") + title + "</b></td>"));
  }
  // An empty ToVersion must still give a cell, or the later columns would shift.
  FeatureGateTableData data{{{"a.b", true, "does <things>", "Alpha", "v0.1.0", "", "https://x.test/?a=1&b=2"},
                             {"c", false, "", "Beta", "", "", ""}}};
  const std::string t = Render([&](std::ostream& w) { WriteHTMLFeaturesTable(w, data); });
  EXPECT_THAT(t, HasSubstr("  <tr style=\"background: #eee\">\n"
                           "    <td style=\"text-align: left\">a.b</td>\n"
                           "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
                           "    <td style=\"text-align: center\">true</td>\n"
                           "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
                           "    <td style=\"text-align: center\">does &lt;things&gt;</td>\n"
                           "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
                           "    <td style=\"text-align: center\">Alpha</td>\n"
                           "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
                           "    <td style=\"text-align: center\">v0.1.0</td>\n"
                           "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
                           "    <td style=\"text-align: center\"></td>\n"
                           "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
                           "    <td style=\"text-align: center\">https://x.test/?a=1&amp;b=2</td>\n"
                           "    <td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n"
                           "  </tr>\n"
                           "  <tr>\n"
                           "    <td style=\"text-align: left\">c</td>\n"));
  // Six separators in the heading plus seven in each of the two data rows, one after the ID and
  // one after each of the six values: 6 + 14 = 20.
  EXPECT_EQ(Count(t, "&nbsp;|&nbsp;"), 6u + 7u * 2u);
}

TEST(ZPagesTest, RowsAlternateStartingShaded) {
  SummaryExtensionsTableData data;
  for (int i = 0; i < 5; ++i) data.Rows.push_back({"e" + std::to_string(i), true});
  const std::string t = Render([&](std::ostream& w) { WriteHTMLExtensionsSummaryTable(w, data); });
  std::vector<bool> shaded;
  // Each hit is the start of one row; comparing at p then tells the shaded form from the plain
  // one.
  for (size_t p = t.find("<tr"); p != std::string::npos; p = t.find("<tr", p + 1)) {
    constexpr std::string_view kShaded = "<tr style=\"background: #eee\">";
    shaded.push_back(t.compare(p, kShaded.size(), kShaded) == 0);
  }
  EXPECT_EQ(shaded, (std::vector<bool>{true, false, true, false, true}));
}

TEST(ZPagesTest, RefusedWriteIsLogged) {
  std::ostringstream out;
  // A stream that is already bad refuses the write without the need for a real failing device.
  out.setstate(std::ios::badbit);
  ::testing::internal::CaptureStderr();
  // The writer returns nothing, so the captured error output is the only trace of the failure.
  WriteHTMLPageFooter(out);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // MatchesRegex has to match the whole text, so nothing may come before the time stamp; the
  // wording of the error is left open.
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                           "zpages: executing template: .*\n"));
}

}  // namespace
}  // namespace kes::service::zpages
