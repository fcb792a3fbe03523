/*
 * Turns single component events into summary events for the levels above them and hands out copies
 * of the result. RecordStatus replaces a leaf under each scope of its source, recomputes the scope
 * nodes first and the root last from them, and refills the mailboxes of the nodes it visits.
 * Aggregate picks or builds a node's event, and Clone makes the copy that a reader or subscriber
 * gets. The aggregator's lock is taken before a subscription's own lock, so code called back from
 * a mailbox must not go back into the aggregator.
 */
#include "collection/pkg/status/aggregator.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kes::collection::status {

namespace {

// Err() returns a reference into the wrapped event, so it is valid only while this wrapper or
// another owner keeps that event alive.
class ComponentEvent final : public Event {
 public:
  explicit ComponentEvent(componentstatus::EventPtr e) : e_(std::move(e)) {}
  pcommon::Map Attributes() const override { return e_->Attributes(); }
  const Error& Err() const override { return e_->Err(); }
  componentstatus::Status Status() const override { return e_->Status(); }
  std::chrono::system_clock::time_point Timestamp() const override { return e_->Timestamp(); }

 private:
  componentstatus::EventPtr e_;
};

// Stands for a status that no child event can represent. Attributes() is a view of the map owned
// here, so the event must outlive it.
class StatusEvent final : public Event {
 public:
  StatusEvent(componentstatus::Status status, std::chrono::system_clock::time_point ts)
      : status_(status), timestamp_(ts), attributes_(pcommon::NewMap()) {}
  pcommon::Map Attributes() const override { return attributes_.view(); }
  const Error& Err() const override { return err_; }
  componentstatus::Status Status() const override { return status_; }
  std::chrono::system_clock::time_point Timestamp() const override { return timestamp_; }

 private:
  componentstatus::Status status_;
  Error err_;
  std::chrono::system_clock::time_point timestamp_;
  pcommon::OwnedMap attributes_;
};

// The kind is part of the key so that one component ID used as both receiver and exporter gets two
// leaves under the same pipeline.
std::string SourceKey(const componentstatus::InstanceID& source) {
  std::string kind(source.Kind().String());
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  return kind + ":" + source.ComponentID().String();
}

// The checks run from strongest to weakest, so a starting child hides a permanent or recoverable
// error but not a fatal one. A mix with a stopped child counts as stopping, and an empty set gives
// StatusNone. With kRecoverable, the set {permanent, recoverable} gives the recoverable error.
componentstatus::Status AggregateStatusOf(const std::set<componentstatus::Status>& s, ErrorPriority priority) {
  using componentstatus::Status;
  if (s.size() == 1) return *s.begin();
  if (s.contains(Status::StatusFatalError)) return Status::StatusFatalError;
  if (s.contains(Status::StatusStarting)) return Status::StatusStarting;
  if (s.contains(Status::StatusStopping) || s.contains(Status::StatusStopped)) return Status::StatusStopping;
  const Status first = priority == ErrorPriority::kPermanent ? Status::StatusPermanentError : Status::StatusRecoverableError;
  const Status second = priority == ErrorPriority::kPermanent ? Status::StatusRecoverableError : Status::StatusPermanentError;
  if (s.contains(first)) return first;
  if (s.contains(second)) return second;
  return Status::StatusNone;
}

}  // namespace

EventPtr FromComponentEvent(componentstatus::EventPtr event) { return std::make_shared<ComponentEvent>(std::move(event)); }

EventPtr NewStatusEvent(componentstatus::Status status, std::chrono::system_clock::time_point timestamp) {
  return std::make_shared<StatusEvent>(status, timestamp);
}

std::string ToKey(std::string_view scope) {
  if (scope == kScopeAll || scope == kScopeExtensions) return std::string(scope);
  return "pipeline:" + std::string(scope);
}

// Every child must already have an event. For an error, the earliest child event with that status
// is returned, so the node shows where the trouble began. Otherwise the newest event is used if
// its status matches. Example: Starting at t=3 and Stopped at t=5 aggregate to Starting, the
// newest event says Stopped, so a synthetic Starting event at t=5 is made.
EventPtr Aggregate(const AggregateStatus& node, ErrorPriority priority) {
  std::set<componentstatus::Status> statuses;
  for (const auto& [k, child] : node.ComponentStatusMap) statuses.insert(child->Status());
  const componentstatus::Status s = AggregateStatusOf(statuses, priority);
  const bool is_error = componentstatus::StatusIsError(s);
  EventPtr newest;
  EventPtr first_error;
  for (const auto& [k, child] : node.ComponentStatusMap) {
    const EventPtr& e = child->Event;
    if (!newest || e->Timestamp() > newest->Timestamp()) newest = e;
    if (is_error && e->Status() == s && (!first_error || e->Timestamp() < first_error->Timestamp())) first_error = e;
  }
  // Not null: an error status is chosen only when some child has it.
  if (is_error) return first_error;
  if (newest && newest->Status() == s) return newest;
  return NewStatusEvent(s, newest ? newest->Timestamp() : std::chrono::system_clock::time_point());
}

// Builds new nodes all the way down, so later changes to the tree do not show in a copy.
AggregateStatus Clone(const AggregateStatus& node, Verbosity verbosity) {
  AggregateStatus out;
  out.Event = node.Event;
  if (verbosity == Verbosity::kVerbose) {
    for (const auto& [k, child] : node.ComponentStatusMap) {
      out.ComponentStatusMap.emplace(k, std::make_shared<AggregateStatus>(Clone(*child, verbosity)));
    }
  }
  return out;
}

Subscription::Take Subscription::WaitUntil(std::chrono::steady_clock::time_point deadline,
                                           std::optional<AggregateStatus>* out) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping too, so an element or a close that came before the
  // call is not missed.
  cv_.wait_until(lock, deadline, [&] { return slot_.has_value() || closed_; });
  if (slot_) {
    *out = std::move(*slot_);
    slot_.reset();
    return Take::kValue;
  }
  // The slot was checked first, so the last element is still delivered after a close.
  return closed_ ? Take::kClosed : Take::kTimeout;
}

Subscription::Take Subscription::TryTake(std::optional<AggregateStatus>* out) {
  std::lock_guard lock(mu_);
  if (slot_) {
    *out = std::move(*slot_);
    slot_.reset();
    return Take::kValue;
  }
  return closed_ ? Take::kClosed : Take::kTimeout;
}

void Subscription::SetNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::make_shared<const std::function<void()>>(std::move(fn));
}

// Works on its own reference to the callback, so SetNotify may replace it during the call. The
// call is made with mu_ released because the callback may use TryTake, which locks it.
void Subscription::Notify() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    fn = notify_;
  }
  cv_.notify_all();
  if (fn && *fn) (*fn)();
}

Subscription::Take Subscription::Receive(std::optional<AggregateStatus>* out) {
  return WaitUntil(std::chrono::steady_clock::time_point::max(), out);
}

void Subscription::Replace(std::optional<AggregateStatus> value) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Overwrites an element not yet taken. An absent value still fills the slot: the taker gets
    // kValue with an empty *out.
    slot_ = std::move(value);
  }
  Notify();
}

void Subscription::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Notify();
}

Aggregator::Aggregator(ErrorPriority priority) : priority_(priority) {
  aggregate_status_.Event = FromComponentEvent(componentstatus::NewEvent(componentstatus::StatusNone));
}

void Aggregator::RecordStatus(const componentstatus::InstanceIDPtr& source, const componentstatus::EventPtr& event) {
  std::vector<std::string> scopes;
  if (source->Kind() == component::KindExtension) {
    scopes.emplace_back(kScopeExtensions);
  } else {
    source->AllPipelineIDs([&](const pipeline::ID& id) {
      scopes.push_back(id.String());
      return true;
    });
  }
  const EventPtr leaf_event = FromComponentEvent(event);
  const std::string leaf_key = SourceKey(*source);

  std::unique_lock lock(mu_);
  for (const std::string& scope : scopes) {
    const std::string key = ToKey(scope);
    auto& node = aggregate_status_.ComponentStatusMap[key];
    // A new node has no event until Aggregate runs below; the exclusive lock keeps readers from
    // seeing it before then.
    if (!node) node = std::make_shared<AggregateStatus>();
    auto leaf = std::make_shared<AggregateStatus>();
    leaf->Event = leaf_event;
    node->ComponentStatusMap[leaf_key] = std::move(leaf);
    node->Event = Aggregate(*node, priority_);
    NotifyLocked(key, *node);
  }
  // Without children the root keeps the StatusNone event from the constructor; Aggregate would
  // replace it with one at the clock's epoch.
  if (!aggregate_status_.ComponentStatusMap.empty()) aggregate_status_.Event = Aggregate(aggregate_status_, priority_);
  NotifyLocked("", aggregate_status_);
}

std::optional<AggregateStatus> Aggregator::GetAggregateStatus(std::string_view scope, Verbosity verbosity) const {
  std::shared_lock lock(mu_);
  // The root is not an entry in its own map, so it needs its own branch.
  if (scope == kScopeAll) return Clone(aggregate_status_, verbosity);
  auto it = aggregate_status_.ComponentStatusMap.find(ToKey(scope));
  if (it == aggregate_status_.ComponentStatusMap.end()) return std::nullopt;
  return Clone(*it->second, verbosity);
}

std::pair<std::shared_ptr<Subscription>, UnsubscribeFunc> Aggregator::Subscribe(std::string_view scope,
                                                                                Verbosity verbosity) {
  // One lock covers both the first copy and the filing, so no update can fall between them.
  std::unique_lock lock(mu_);
  const std::string key = ToKey(scope);
  std::optional<AggregateStatus> copy;
  if (scope == kScopeAll) {
    copy = Clone(aggregate_status_, verbosity);
  } else if (auto it = aggregate_status_.ComponentStatusMap.find(key); it != aggregate_status_.ComponentStatusMap.end()) {
    copy = Clone(*it->second, verbosity);
  }
  auto queue = std::make_shared<Subscription>();
  subscriptions_[key].push_back(Sub{queue, verbosity});
  // Must precede Close, since a closed mailbox ignores Replace. A subscriber arriving after the
  // close thus gets one copy, then kClosed.
  queue->Replace(std::move(copy));
  if (closed_) queue->Close();
  std::weak_ptr<Aggregator> weak = weak_from_this();
  // Holds weak references, so keeping this function extends neither lifetime. It stops refills but
  // does not close the mailbox.
  UnsubscribeFunc unsubscribe = [weak, key, q = std::weak_ptr<Subscription>(queue)] {
    auto self = weak.lock();
    auto target = q.lock();
    if (!self || !target) return;
    std::unique_lock l(self->mu_);
    auto it = self->subscriptions_.find(key);
    if (it == self->subscriptions_.end()) return;
    std::erase_if(it->second, [&](const Sub& s) { return s.queue == target; });
    if (it->second.empty()) self->subscriptions_.erase(it);
  };
  return {queue, std::move(unsubscribe)};
}

void Aggregator::NotifyLocked(const std::string& key, const AggregateStatus& node) {
  auto it = subscriptions_.find(key);
  if (it == subscriptions_.end()) return;
  for (const Sub& s : it->second) s.queue->Replace(Clone(node, s.verbosity));
}

void Aggregator::Close() {
  std::unique_lock lock(mu_);
  // Makes later subscriptions close at once. RecordStatus still updates the tree afterwards, and
  // the entries stay filed for unsubscribing.
  closed_ = true;
  for (auto& [key, subs] : subscriptions_) {
    for (const Sub& s : subs) s.queue->Close();
  }
}

}  // namespace kes::collection::status
