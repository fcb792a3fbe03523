/*
 * Builds a graph of operators from a list of configurations, then starts and stops it in
 * dependency order. Config::Build makes default ids distinct, builds the operators, links those
 * that name no outputs to the next one or to the default output, and passes them to
 * NewDirectedPipeline. There the operators resolve their outputs and become nodes keyed by a hash
 * of their id, and the graph is accepted only if its connections are valid and free of cycles.
 * Start and Stop each work once and sort the graph afresh.
 */
#include "collection/pkg/tramlet/pipeline/directed_pipeline.h"

#include <fmt/format.h>

#include <algorithm>

#include "collection/pkg/tramlet/operator/persister.h"
#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "core/base/hash.h"
#include "core/base/text.h"

namespace kes::tramlet::pipeline {

// Equal ids give equal node ids, which is how a duplicate is noticed. Maps keyed by it run in hash
// order, not in configuration order.
int64_t NodeID(std::string_view operator_id) { return static_cast<int64_t>(hash::Fnv1a64(operator_id)); }

// Renames only operators whose id equals their type, as it does when none is configured. The first
// keeps the plain type and later ones get a number: three of type noop become noop, noop1 and
// noop2. If another operator already has the id noop1, they become noop, noop2 and noop3. A second
// run changes nothing.
void DeduplicateIDs(std::vector<operators::Config>& ops) {
  std::map<std::string, int> counts;
  for (auto& op : ops) {
    if (op.ID() != op.Type()) continue;
    int& n = counts[op.Type()];
    if (n == 0) {
      ++n;
      continue;
    }
    std::string candidate = fmt::format("{}{}", op.Type(), n);
    for (size_t i = 0; i < ops.size();) {
      if (ops[i].ID() == candidate) {
        ++n;
        candidate = fmt::format("{}{}", op.Type(), n);
        // The new candidate may match an operator already passed, so the scan starts over.
        i = 0;
        continue;
      }
      ++i;
    }
    ++n;
    op.SetID(candidate);
  }
}

Result<std::shared_ptr<DirectedPipeline>> Config::Build(const component::TelemetrySettings& set) {
  if (set.Logger.Core() == nullptr) return NewError("logger must be provided");
  if (!Operators) return NewError("operators must be specified");
  if (Operators->empty()) return NewError("empty pipeline not allowed");
  DeduplicateIDs(*Operators);
  std::vector<std::shared_ptr<Operator>> ops;
  ops.reserve(Operators->size() + 1);
  for (const auto& cfg : *Operators) {
    auto op = cfg.Build(set);
    if (!op.ok()) return op.error();
    ops.push_back(std::move(op).value());
  }
  // Taken before the loop, because DefaultOutput may be appended inside it and must not be linked
  // itself.
  const size_t n = ops.size();
  for (size_t i = 0; i < n; ++i) {
    // Configured outputs are kept. If a, b and c have none, a is linked to b, b to c, and c to
    // DefaultOutput if there is one and c can output.
    if (!ops[i]->GetOutputIDs().empty()) continue;
    if (i + 1 < n) {
      ops[i]->SetOutputIDs({ops[i + 1]->ID()});
    } else if (ops[i]->CanOutput() && DefaultOutput != nullptr) {
      ops.push_back(DefaultOutput);
      ops[i]->SetOutputIDs({DefaultOutput->ID()});
    }
  }
  return NewDirectedPipeline(std::move(ops));
}

Result<std::shared_ptr<DirectedPipeline>> NewDirectedPipeline(std::vector<std::shared_ptr<Operator>> ops) {
  // All outputs are resolved before any node is made, since the nodes take their edges from
  // Outputs().
  for (const auto& op : ops) {
    if (!op->CanOutput()) continue;
    if (Error err = op->SetOutputs(ops)) return tramleterrors::WithDetails(err, {"operator_id", op->ID()});
  }
  auto p = std::shared_ptr<DirectedPipeline>(new DirectedPipeline());
  for (const auto& op : ops) {
    std::map<std::string, int64_t> outputs;
    if (op->CanOutput()) {
      for (Operator* o : op->Outputs()) outputs.emplace(o->ID(), NodeID(o->ID()));
    }
    const int64_t id = NodeID(op->ID());
    if (p->nodes_.count(id) != 0) {
      return tramleterrors::NewError(fmt::format("operator with id '{}' already exists in pipeline", op->ID()),
                                     "ensure that each operator has a unique `type` or `id`");
    }
    p->nodes_.emplace(id, std::make_shared<OperatorNode>(op, std::move(outputs), id));
  }
  for (const auto& [id, node] : p->nodes_) {
    for (const auto& [out_id, out_node] : node->OutputIDs()) {
      auto it = p->nodes_.find(out_node);
      if (it == p->nodes_.end()) {
        return tramleterrors::NewError("operators cannot be connected, because the output does not exist in the pipeline",
                                       "ensure that the output operator is defined",
                                       {"input_operator", node->DOTID(), "output_operator", out_id});
      }
      if (!it->second->Operator()->CanProcess()) {
        return tramleterrors::NewError(
            "operators cannot be connected, because the output operator can not process logs",
            "ensure that the output operator can process logs (like a parser or destination)",
            {"input_operator", node->DOTID(), "output_operator", out_id});
      }
      if (!p->out_[id].insert(out_node).second) {
        return tramleterrors::NewError("operators cannot be connected, because a connection already exists",
                                       "ensure that only a single connection exists between the two operators",
                                       {"input_operator", node->DOTID(), "output_operator", out_id});
      }
    }
  }
  std::vector<int64_t> order;
  if (!p->Sorted(order)) {
    std::set<int64_t> ids;
    for (const auto& [id, n] : p->nodes_) ids.insert(id);
    // Each cycle written from its member with the smallest id, the cycles in the order of those ids.
    std::vector<std::vector<std::string>> cycles;
    for (const auto& cycle : dag::Cycles(ids, p->out_, p->nodes_.size())) {
      std::vector<std::string> names;
      for (size_t i = 0; i + 1 < cycle.size(); ++i) names.push_back(p->nodes_.at(cycle[i])->DOTID());
      // Makes the text independent of where the cycle was entered: b, c, a is turned to a, b, c
      // and printed as (a -> b -> c -> a).
      std::rotate(names.begin(), std::min_element(names.begin(), names.end()), names.end());
      cycles.push_back(std::move(names));
    }
    std::sort(cycles.begin(), cycles.end());
    std::string text;
    for (const auto& names : cycles) {
      if (!text.empty()) text += ',';
      text += '(';
      for (const auto& n : names) {
        text += n;
        text += " -> ";
      }
      text += names.front();
      text += ')';
    }
    return tramleterrors::NewError("pipeline has a circular dependency",
                                   "ensure that all operators are connected in a straight, acyclic line",
                                   {"cycles", text});
  }
  return p;
}

bool DirectedPipeline::Sorted(std::vector<int64_t>& order) const {
  std::set<int64_t> ids;
  for (const auto& [id, n] : nodes_) ids.insert(id);
  return dag::TopologicalSort(ids, out_, nullptr, order);
}

std::vector<std::shared_ptr<Operator>> DirectedPipeline::Operators() const {
  std::vector<int64_t> order;
  std::vector<std::shared_ptr<Operator>> ops;
  if (!Sorted(order)) {
    for (const auto& [id, n] : nodes_) ops.push_back(n->Operator());
    return ops;
  }
  for (int64_t id : order) ops.push_back(nodes_.at(id)->Operator());
  return ops;
}

Result<std::string> DirectedPipeline::Render() const {
  std::string out = "digraph G {\n";
  for (const auto& [id, n] : nodes_) out += fmt::format(" {};\n", text::Quote(n->DOTID()));
  for (const auto& [from, tos] : out_) {
    for (int64_t to : tos) {
      out += fmt::format(" {} -> {};\n", text::Quote(nodes_.at(from)->DOTID()), text::Quote(nodes_.at(to)->DOTID()));
    }
  }
  out += "}\n";
  return out;
}

Error DirectedPipeline::Start(std::shared_ptr<operators::Persister> persister) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return NewError("pipeline already started");
    // Stays set when an operator fails to start, so Start cannot be repeated; operators already
    // started are left for Stop.
    started_ = true;
  }
  std::vector<std::shared_ptr<Operator>> ops = Operators();
  // Goes backwards through the sort, so receivers run before the operators that send to them.
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    Operator& op = **it;
    op.Logger().Debug("Starting operator");
    // The id is the storage prefix, so an operator whose id changes, even just by its number from
    // DeduplicateIDs, reads other keys.
    if (Error err = op.Start(operators::NewScopedPersister(op.ID(), persister))) return err;
    op.Logger().Debug("Started operator");
  }
  return Error();
}

Error DirectedPipeline::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return NewError("pipeline already stopped");
    stopped_ = true;
  }
  std::vector<Error> errs;
  // Senders stop first, while the operators they hand entries to are still running. An error does
  // not end the loop; the results are joined after all have been told to stop.
  for (const auto& op : Operators()) {
    op->Logger().Debug("Stopping operator");
    errs.push_back(op->Stop());
    op->Logger().Debug("Stopped operator");
  }
  return Join(errs, "; ");
}

}  // namespace kes::tramlet::pipeline
