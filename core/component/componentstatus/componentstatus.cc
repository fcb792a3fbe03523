/*
 * Builds status events and instance identities and passes events on to a host that accepts them.
 * Both kinds of object are filled in here and handed out as shared pointers to const, so receivers
 * can share them. An instance keeps its pipelines as one text, which AddPipelines writes and
 * AllPipelineIDs splits again; the two must agree on its form.
 */
#include "core/component/componentstatus/componentstatus.h"

#include <algorithm>

namespace kes::componentstatus {

namespace {

// Indexed by the numeric value of Status, so the order must follow the enum.
constexpr std::string_view kNames[] = {
    "StatusNone",           "StatusStarting",   "StatusOK",       "StatusRecoverableError",
    "StatusPermanentError", "StatusFatalError", "StatusStopping", "StatusStopped"};

// Merges pipelines into a stored text. Adding traces/b and metrics to "logs " gives "logs metrics
// traces/b ". Anything after the last space of current would be lost, so each entry must end with
// one.
std::string AddPipelines(std::string_view current, const std::vector<pipeline::ID>& pipelines) {
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t i = 0; i < current.size(); ++i) {
    if (current[i] == ' ') {
      texts.emplace_back(current.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const auto& p : pipelines) texts.push_back(p.String());
  std::sort(texts.begin(), texts.end());
  // std::unique drops only neighbouring duplicates, which is why the sort comes first.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string out;
  for (const auto& t : texts) {
    out += t;
    out.push_back(' ');
  }
  return out;
}

}  // namespace

std::string_view StatusString(Status s) {
  auto v = static_cast<int32_t>(s);
  if (v < 0 || v > 7) return kNames[0];
  return kNames[v];
}

bool StatusIsError(Status s) {
  return s == StatusRecoverableError || s == StatusPermanentError || s == StatusFatalError;
}

EventPtr NewEvent(Status status, const std::vector<EventBuilderOption>& options) {
  std::shared_ptr<Event> e(new Event());
  e->timestamp_ = std::chrono::system_clock::now();
  e->status_ = status;
  // Options run in order after the time and status are set, so of two WithError options the later
  // one wins.
  for (const auto& o : options) o(*e);
  return e;
}

EventBuilderOption WithError(Error err) {
  return [err = std::move(err)](Event& e) { e.err_ = err; };
}

EventPtr NewRecoverableErrorEvent(const Error& err) { return NewEvent(StatusRecoverableError, {WithError(err)}); }
EventPtr NewPermanentErrorEvent(const Error& err) { return NewEvent(StatusPermanentError, {WithError(err)}); }
EventPtr NewFatalErrorEvent(const Error& err) { return NewEvent(StatusFatalError, {WithError(err)}); }

InstanceIDPtr NewInstanceID(component::ID component_id, component::Kind kind,
                            const std::vector<pipeline::ID>& pipelines) {
  return InstanceIDPtr(new InstanceID(std::move(component_id), kind, AddPipelines("", pipelines)));
}

InstanceIDPtr InstanceID::WithPipelines(const std::vector<pipeline::ID>& pipelines) const {
  return InstanceIDPtr(new InstanceID(component_id_, kind_, AddPipelines(pipeline_ids_, pipelines)));
}

void InstanceID::AllPipelineIDs(const std::function<bool(const pipeline::ID&)>& visitor) const {
  std::string buf;
  for (char c : pipeline_ids_) {
    if (c != ' ') {
      buf.push_back(c);
      continue;
    }
    pipeline::ID id;
    // An entry that does not parse is skipped without a call to the visitor; only a visitor
    // returning false ends the walk.
    if (!id.UnmarshalText(buf) && !visitor(id)) return;
    buf.clear();
  }
}

void ReportStatus(component::Host* host, const EventPtr& event) {
  if (host == nullptr) return;
  // Reporter is not a base of Host, so the cast looks for it in the host's actual class and yields
  // null if it is absent.
  if (auto* r = dynamic_cast<Reporter*>(host)) r->Report(event);
}

void ReportStatus(const std::shared_ptr<component::Host>& host, const EventPtr& event) {
  ReportStatus(host.get(), event);
}

}  // namespace kes::componentstatus
