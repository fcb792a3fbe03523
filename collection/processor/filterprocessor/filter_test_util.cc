/*
 * Turns a compact text into telemetry batches and back, so that a test can state its input and
 * expected output as strings. ParseBatch splits the text into resources, scopes and items; the
 * builders make pdata from that one parsed form, and the Render overloads walk a batch through
 * RenderTree to give the same notation. Rendering is not a full inverse: it leaves out empty
 * braces and, for profiles, the samples. Harness shares its meter provider and log observer with
 * the settings it hands out, so what a processor records through them can be read back.
 */
#include "collection/processor/filterprocessor/filter_test_util.h"

#include <utility>

#include "core/component/identifiable.h"
#include "core/telemetryapi/trace.h"

namespace kes::filterprocessor::testutil {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Returns one piece more than there are separators and keeps empty pieces: "a,,b" gives "a", ""
// and "b", and an empty text gives one empty piece. The separator must not be empty, since find
// would then match at 0 every time and the loop would not end. The pieces are views, so the text
// behind s must outlive them.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t pos;
  while ((pos = s.find(sep)) != std::string_view::npos) {
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  out.push_back(s);
  return out;
}

// Items separated by commas that are not inside braces.
std::vector<Item> ParseItems(std::string_view s) {
  std::vector<Item> out;
  s = Trim(s);
  // A blank scope and "-" both mean no items; without this return the final add would produce one
  // item, nameless or named "-".
  if (s.empty() || s == "-") return out;
  int depth = 0;
  size_t start = 0;
  auto add = [&](std::string_view text) {
    text = Trim(text);
    Item item;
    auto brace = text.find('{');
    if (brace == std::string_view::npos) {
      item.name = std::string(text);
    } else {
      item.name = std::string(text.substr(0, brace));
      item.has_subs = true;
      // The closing brace is taken to be the last character, so nothing may follow it. For
      // "m{a,b}" the size is 6 and the brace is at 1, which gives substr(2, 3), "a,b".
      std::string_view inner = text.substr(brace + 1, text.size() - brace - 2);
      // Split would return one empty piece for "m{}", so blank braces are caught here and leave
      // subs empty.
      if (!Trim(inner).empty()) {
        for (auto sub : Split(inner, ",")) item.subs.emplace_back(Trim(sub));
      }
    }
    out.push_back(std::move(item));
  };
  // Commas inside braces separate sub-items, so a cut is made at depth 0 only. In "x{a,b},y" the
  // comma at 3 is passed over at depth 1, and the one at 6 ends the first item and moves start to
  // 7.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}') --depth;
    if (s[i] == ',' && depth == 0) {
      add(s.substr(start, i - start));
      start = i + 1;
    }
  }
  add(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ServiceOf(const pcommon::Resource& r) {
  auto [v, ok] = r.Attributes().Get("service.name");
  return ok ? v.AsString() : std::string();
}

std::string ItemText(const std::string& name, const std::vector<std::string>& subs, bool with_subs) {
  return with_subs ? name + "{" + Join(subs, ",") + "}" : name;
}

// Renders resources with their scopes; item(scope) renders one scope's items.
template <class Resources, class ScopesOf, class ScopeText>
std::string RenderTree(const Resources& resources, ScopesOf scopes_of, ScopeText scope_text) {
  std::vector<std::string> rs;
  for (int64_t i = 0; i < resources.Len(); ++i) {
    auto r = resources.At(i);
    auto scopes = scopes_of(r);
    std::vector<std::string> ss;
    for (int64_t j = 0; j < scopes.Len(); ++j) {
      std::string t = scope_text(scopes.At(j));
      // A scope without items becomes "-", which keeps it apart from a resource with no scopes:
      // "b: -" against "b: ".
      ss.push_back(t.empty() ? "-" : t);
    }
    rs.push_back(ServiceOf(r.Resource()) + ": " + Join(ss, " / "));
  }
  return Join(rs, " | ");
}

}  // namespace

// Cuts at "|", then at the first ":", then at "/", and leaves the items to ParseItems. Each
// resource needs its colon. The "|" and "/" cuts ignore braces, so neither character can be part
// of a name, while later colons stay in the item text.
std::vector<Resource> ParseBatch(std::string_view text) {
  std::vector<Resource> out;
  if (Trim(text).empty()) return out;
  for (auto rtext : Split(text, "|")) {
    Resource r;
    auto colon = rtext.find(':');
    r.service = std::string(Trim(rtext.substr(0, colon)));
    std::string_view rest = Trim(rtext.substr(colon + 1));
    // Only a blank remainder means no scopes; "-" is not blank and gives one empty scope. The
    // trimmed view serves this test alone, as ParseItems trims each scope itself.
    if (!rest.empty()) {
      for (auto stext : Split(rtext.substr(colon + 1), "/")) r.scopes.push_back(Scope{ParseItems(stext)});
    }
    out.push_back(std::move(r));
  }
  return out;
}

ptrace::Traces Traces(std::string_view text) {
  auto td = ptrace::NewTraces();
  for (const auto& r : ParseBatch(text)) {
    auto rs = td.ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("service.name", r.service);
    for (const auto& s : r.scopes) {
      auto ss = rs.ScopeSpans().AppendEmpty();
      for (const auto& item : s.items) {
        auto span = ss.Spans().AppendEmpty();
        span.SetName(item.name);
        for (const auto& sub : item.subs) span.Events().AppendEmpty().SetName(sub);
      }
    }
  }
  return td;
}

std::string Render(const ptrace::Traces& td) {
  return RenderTree(td.ResourceSpans(), [](const ptrace::ResourceSpans& rs) { return rs.ScopeSpans(); },
                    [](const ptrace::ScopeSpans& ss) {
                      std::vector<std::string> items;
                      for (int64_t i = 0; i < ss.Spans().Len(); ++i) {
                        auto span = ss.Spans().At(i);
                        std::vector<std::string> subs;
                        for (int64_t e = 0; e < span.Events().Len(); ++e) {
                          subs.emplace_back(span.Events().At(e).Name());
                        }
                        // Braces appear only for a span that has events, so "s{}" comes back as
                        // "s".
                        items.push_back(ItemText(std::string(span.Name()), subs, !subs.empty()));
                      }
                      return Join(items, ",");
                    });
}

pmetric::Metrics Metrics(std::string_view text) {
  auto md = pmetric::NewMetrics();
  for (const auto& r : ParseBatch(text)) {
    auto rm = md.ResourceMetrics().AppendEmpty();
    rm.Resource().Attributes().PutStr("service.name", r.service);
    for (const auto& s : r.scopes) {
      auto sm = rm.ScopeMetrics().AppendEmpty();
      for (const auto& item : s.items) {
        auto m = sm.Metrics().AppendEmpty();
        // The continue leaves the metric without a data kind, which is what "~" asks for;
        // sub-items written on such an item are not used.
        if (!item.name.empty() && item.name[0] == '~') {
          m.SetName(item.name.substr(1));
          continue;
        }
        m.SetName(item.name);
        auto points = m.SetEmptyGauge().DataPoints();
        for (const auto& sub : item.subs) {
          auto dp = points.AppendEmpty();
          dp.SetIntValue(1);
          dp.Attributes().PutStr("p", sub);
        }
      }
    }
  }
  return md;
}

std::string Render(const pmetric::Metrics& md) {
  return RenderTree(md.ResourceMetrics(), [](const pmetric::ResourceMetrics& rm) { return rm.ScopeMetrics(); },
                    [](const pmetric::ScopeMetrics& sm) {
                      std::vector<std::string> items;
                      for (int64_t i = 0; i < sm.Metrics().Len(); ++i) {
                        auto m = sm.Metrics().At(i);
                        // Every kind but a gauge is shown with "~", so in rendered text the mark
                        // means "not a gauge" rather than "empty".
                        if (m.Type() != pmetric::MetricTypeGauge) {
                          items.push_back("~" + std::string(m.Name()));
                          continue;
                        }
                        std::vector<std::string> subs;
                        auto points = m.Gauge().DataPoints();
                        for (int64_t p = 0; p < points.Len(); ++p) {
                          auto [v, ok] = points.At(p).Attributes().Get("p");
                          subs.push_back(ok ? v.AsString() : std::string());
                        }
                        items.push_back(ItemText(std::string(m.Name()), subs, !subs.empty()));
                      }
                      return Join(items, ",");
                    });
}

plog::Logs Logs(std::string_view text) {
  auto ld = plog::NewLogs();
  for (const auto& r : ParseBatch(text)) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("service.name", r.service);
    for (const auto& s : r.scopes) {
      auto sl = rl.ScopeLogs().AppendEmpty();
      // Only the item's name reaches the record: "m{a}" gives a log record whose body is "m".
      for (const auto& item : s.items) sl.LogRecords().AppendEmpty().Body().SetStr(item.name);
    }
  }
  return ld;
}

std::string Render(const plog::Logs& ld) {
  return RenderTree(ld.ResourceLogs(), [](const plog::ResourceLogs& rl) { return rl.ScopeLogs(); },
                    [](const plog::ScopeLogs& sl) {
                      std::vector<std::string> items;
                      for (int64_t i = 0; i < sl.LogRecords().Len(); ++i) {
                        items.push_back(sl.LogRecords().At(i).Body().AsString());
                      }
                      return Join(items, ",");
                    });
}

pprofile::Profiles Profiles(std::string_view text) {
  auto pd = pprofile::NewProfiles();
  for (const auto& r : ParseBatch(text)) {
    auto rp = pd.ResourceProfiles().AppendEmpty();
    rp.Resource().Attributes().PutStr("service.name", r.service);
    for (const auto& s : r.scopes) {
      auto sp = rp.ScopeProfiles().AppendEmpty();
      for (const auto& item : s.items) {
        auto p = sp.Profiles().AppendEmpty();
        p.SetOriginalPayloadFormat(item.name);
        // Sub-items are counted but their text is not kept: "p{a,b}" gives two samples with
        // nothing set on them.
        for (size_t i = 0; i < item.subs.size(); ++i) p.Samples().AppendEmpty();
      }
    }
  }
  return pd;
}

std::string Render(const pprofile::Profiles& pd) {
  return RenderTree(pd.ResourceProfiles(), [](const pprofile::ResourceProfiles& rp) { return rp.ScopeProfiles(); },
                    [](const pprofile::ScopeProfiles& sp) {
                      std::vector<std::string> items;
                      for (int64_t i = 0; i < sp.Profiles().Len(); ++i) {
                        items.emplace_back(sp.Profiles().At(i).OriginalPayloadFormat());
                      }
                      return Join(items, ",");
                    });
}

// The same meter provider sits in meters_ and in the settings, which is how Counter sees what a
// processor reports. The observer takes entries from debug level up, so low-level messages can be
// found through Logged too.
Harness::Harness(std::string name)
    : meters_(std::make_shared<telemetry::InMemoryMeterProvider>()) {
  auto [core, observed] = log::NewObserver(log::Level::kDebug);
  logs_ = observed;
  settings_.Logger = log::Logger(core);
  settings_.MeterProvider = meters_;
  settings_.TracerProvider = telemetry::NewNoopTracerProvider();
  settings_.ID = name.empty() ? component::NewID(metadata::Type())
                              : component::NewIDWithName(metadata::Type(), std::move(name));
}

// Collects on each call instead of keeping a snapshot. Points whose "filter" attribute differs
// from this harness's ID are skipped, and a missing metric gives -1 just as a missing point does.
int64_t Harness::Counter(std::string_view metric) const {
  auto got = meters_->Collect();
  const auto* m = got.Find(metadata::kScopeName, metric);
  if (m == nullptr) return -1;
  for (const auto& p : m->int_points) {
    auto v = p.attributes.Value("filter");
    if (v && v->AsString() == settings_.ID.String()) return p.value;
  }
  return -1;
}

}  // namespace kes::filterprocessor::testutil
