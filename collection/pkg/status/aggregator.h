// The component status aggregator: the status events of every component instance as a three-level
// tree (the collector at the root; one node per pipeline and one for all extensions; one leaf per
// component instance), each inner node with the aggregate status of its children and one event
// that explains it. Readers take copies, whole or from one pipeline down; subscribers get a fresh
// copy of one node after every change that touches it.
//
// Threads: one reader-writer lock. RecordStatus, Subscribe, unsubscribing and Close write;
// AggregateStatus reads. Copies handed out share nothing with the tree but the (immutable)
// events. Each subscription is a one-slot mailbox that the aggregator refills under its lock
// without blocking; subscribers wait on their own threads, or are called back (SetNotify).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/componentstatus/componentstatus.h"
#include "core/pdata/pcommon/map.h"

namespace kes::collection::status {

using componentstatus::Status;

// What the tree stores as a node's event.
class Event {
 public:
  virtual ~Event() = default;
  virtual pcommon::Map Attributes() const = 0;
  virtual const Error& Err() const = 0;
  virtual componentstatus::Status Status() const = 0;
  virtual std::chrono::system_clock::time_point Timestamp() const = 0;
};
using EventPtr = std::shared_ptr<const Event>;

// A component status event as a tree event (shared, never changed).
EventPtr FromComponentEvent(componentstatus::EventPtr event);
// A synthetic event: the status, the time, no error and an empty attribute map.
EventPtr NewStatusEvent(componentstatus::Status status, std::chrono::system_clock::time_point timestamp);

// One node of the tree (or of a copy). Leaves, and every node of a concise copy, have no children.
struct AggregateStatus {
  EventPtr Event;
  std::map<std::string, std::shared_ptr<AggregateStatus>> ComponentStatusMap;

  componentstatus::Status Status() const { return Event->Status(); }
  const Error& Err() const { return Event->Err(); }
  std::chrono::system_clock::time_point Timestamp() const { return Event->Timestamp(); }
  pcommon::Map Attributes() const { return Event->Attributes(); }
};

// Names a node: "" the root, "extensions" the extensions node, anything else a pipeline ID's text.
using Scope = std::string;
inline constexpr std::string_view kScopeAll = "";
inline constexpr std::string_view kScopeExtensions = "extensions";

// Verbose copies carry the whole subtree; concise copies the node's event only.
enum class Verbosity { kConcise, kVerbose };

// Which of the two lesser error statuses wins when both occur among a node's children.
enum class ErrorPriority { kPermanent = 0, kRecoverable = 1 };

// The receiving end of one subscription: holds at most one element, the latest state (an absent
// copy while the node does not exist).
class Subscription {
 public:
  enum class Take { kValue, kTimeout, kClosed };
  // Waits until an element is there (taken into out), the aggregator is closed (after any waiting
  // element was taken) or the deadline passes.
  Take WaitUntil(std::chrono::steady_clock::time_point deadline, std::optional<AggregateStatus>* out);
  Take Receive(std::optional<AggregateStatus>* out);
  // Takes the element without waiting: kValue, kClosed (empty and closed) or kTimeout (empty).
  Take TryTake(std::optional<AggregateStatus>* out);
  // fn runs after every refill and at the close, on the thread that records the status (with the
  // aggregator's lock held, this subscription's not): it must not block nor call the aggregator.
  // A subscriber that waits on no thread of its own takes the element with TryTake from there.
  void SetNotify(std::function<void()> fn);

 private:
  friend class Aggregator;
  void Replace(std::optional<AggregateStatus> value);
  void Close();
  void Notify();

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::optional<AggregateStatus>> slot_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> notify_;
};

// Ends one subscription; may be called after Close and more than once.
using UnsubscribeFunc = std::function<void()>;

class Aggregator : public std::enable_shared_from_this<Aggregator> {
 public:
  // Make it with std::make_shared (unsubscribing holds it weakly).
  explicit Aggregator(ErrorPriority priority);

  // Records the latest event of one instance and recomputes the nodes above it.
  void RecordStatus(const componentstatus::InstanceIDPtr& source, const componentstatus::EventPtr& event);
  // A copy of the node, or nullopt when the scope names no node.
  std::optional<AggregateStatus> GetAggregateStatus(std::string_view scope, Verbosity verbosity) const;
  // Files a subscription whose mailbox already holds the node's current copy (absent when the
  // node does not exist yet).
  std::pair<std::shared_ptr<Subscription>, UnsubscribeFunc> Subscribe(std::string_view scope, Verbosity verbosity);
  // Ends every subscription's mailbox.
  void Close();

 private:
  struct Sub {
    std::shared_ptr<Subscription> queue;
    Verbosity verbosity;
  };
  void NotifyLocked(const std::string& key, const AggregateStatus& node);

  mutable std::shared_mutex mu_;
  AggregateStatus aggregate_status_;
  std::map<std::string, std::vector<Sub>> subscriptions_;
  ErrorPriority priority_;
  bool closed_ = false;
};

// The key of a scope in the root's map: "" and "extensions" stay, t becomes "pipeline:" + t.
std::string ToKey(std::string_view scope);
// The node's new event from its children (exposed for tests).
EventPtr Aggregate(const AggregateStatus& node, ErrorPriority priority);
// A copy with the verbosity.
AggregateStatus Clone(const AggregateStatus& node, Verbosity verbosity);

}  // namespace kes::collection::status
