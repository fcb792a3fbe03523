// The fixed HTML fragments of the service's diagnostic pages (zPages): page header and footer, a
// component heading and four kinds of table. Every inserted value is escaped for where it lands:
// element text and attribute values are HTML-escaped, values in the query part of a link address
// are percent-encoded, and a link address with a scheme other than http, https or mailto is
// replaced by "#ZgotmplZ". The pages are self-contained: they load nothing from other locations.
// Writers are safe to call from any number of threads.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kes::service::zpages {

struct HeaderData {
  std::string Title;
};

struct SummaryExtensionsTableRowData {
  std::string FullName;
  bool Enabled = false;  // not shown
};

struct SummaryExtensionsTableData {
  std::vector<SummaryExtensionsTableRowData> Rows;
};

struct SummaryPipelinesTableRowData {
  std::string FullName;
  std::string InputType;
  bool MutatesData = false;
  std::vector<std::string> Receivers;
  std::vector<std::string> Processors;
  std::vector<std::string> Exporters;
};

struct SummaryPipelinesTableData {
  std::vector<SummaryPipelinesTableRowData> Rows;
};

struct ComponentHeaderData {
  std::string Name;
  std::string ComponentEndpoint;
  bool Link = false;
};

struct PropertiesTableData {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Properties;
};

struct FeatureGateTableRowData {
  std::string ID;
  bool Enabled = false;
  std::string Description;
  std::string Stage;
  std::string FromVersion;
  std::string ToVersion;
  std::string ReferenceURL;
};

struct FeatureGateTableData {
  std::vector<FeatureGateTableRowData> Rows;
};

// Each writer renders its fragment into the stream. When the stream refuses the write, the writer
// logs "zpages: executing template: <error>" to standard error and returns; the caller is not told.
void WriteHTMLPageHeader(std::ostream& w, const HeaderData& data);
void WriteHTMLPageFooter(std::ostream& w);
void WriteHTMLComponentHeader(std::ostream& w, const ComponentHeaderData& data);
void WriteHTMLPropertiesTable(std::ostream& w, const PropertiesTableData& data);
void WriteHTMLExtensionsSummaryTable(std::ostream& w, const SummaryExtensionsTableData& data);
void WriteHTMLPipelinesSummaryTable(std::ostream& w, const SummaryPipelinesTableData& data);
void WriteHTMLFeaturesTable(std::ostream& w, const FeatureGateTableData& data);

}  // namespace kes::service::zpages
